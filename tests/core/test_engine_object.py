"""The engine object without a model: construction, properties and static members."""
import inspect

import pytest

from _kestrune_core import KestruneEngine


def test_class_metadata():
    assert KestruneEngine.__module__ == "builtins"
    assert KestruneEngine.__text_signature__ == "()"
    assert not KestruneEngine.__doc__
    assert str(inspect.signature(KestruneEngine)) == "()"


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"path": "x"}), (("a", "b"), {"c": 1})])
def test_constructor_refuses_arguments(args, kwargs):
    with pytest.raises(TypeError):
        KestruneEngine(*args, **kwargs)


def test_fresh_engine():
    engine = KestruneEngine()
    assert engine.model_path is None
    with pytest.raises(AttributeError):
        engine.model_path = "x"


def test_available_backends_on_class_and_instance():
    expected = ["cpu", "cuda", "wgpu", "quantized-cuda"]
    assert KestruneEngine.available_backends() == expected
    assert KestruneEngine().available_backends() == expected
    assert KestruneEngine.available_backends() is not KestruneEngine.available_backends()
    assert KestruneEngine.available_backends.__text_signature__ == "()"
    assert KestruneEngine.available_backends.__doc__ == "Return list of compute backends compiled into this build."
    with pytest.raises(TypeError):
        KestruneEngine.available_backends(1)
