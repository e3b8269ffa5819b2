"""Module start-up: names, orders, docstrings and the shared engine type."""
import subprocess
import sys
import textwrap

import pytest

import _kestrune
import _kestrune_core


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=False)


def test_top_module_mounts_four_facilities_then_version():
    assert _kestrune.__all__ == ["core", "gpu", "relay", "router", "__version__"]
    assert _kestrune.__version__ == "0.7.5"
    for name in ("core", "gpu", "relay", "router"):
        sub = getattr(_kestrune, name)
        assert type(sub) is type(sys)
        assert sub.__name__ == name


def test_core_module_names_and_versions():
    assert _kestrune_core.KESTRUNE_CORE_VERSION == "0.1.0"
    assert _kestrune.core.KESTRUNE_CORE_VERSION == "0.1.0"
    assert _kestrune_core.__all__[:2] == ["KESTRUNE_CORE_VERSION", "KestruneEngine"]
    assert _kestrune.core.__all__ == _kestrune_core.__all__
    assert _kestrune_core.__doc__ == ""


def test_engine_type_is_shared_between_modules():
    assert _kestrune.core.KestruneEngine is _kestrune_core.KestruneEngine


def test_top_module_docstring():
    assert _kestrune.__doc__.splitlines() == [
        "Unified Kestrune Python extension module.",
        "",
        "Re-exports the native Kestrune packages as submodules:",
        "  _kestrune.core   -- inference engine (GGUF, transformer, generation)",
        "  _kestrune.gpu    -- GPU detection (NVIDIA, AMD, Apple, Intel)",
        "  _kestrune.relay  -- tunnel client (WebSocket relay)",
        "  _kestrune.router -- kNN router + privacy classification",
    ]


def test_submodules_are_not_importable_by_dotted_name():
    with pytest.raises(ModuleNotFoundError):
        __import__("_kestrune.core")
    from _kestrune import core  # noqa: F401  (the attribute works)

    for name in ("core", "gpu", "relay", "router"):
        assert f"_kestrune.{name}" not in sys.modules


@pytest.mark.parametrize("module", ["_kestrune", "_kestrune_core", "_kestrune_gpu", "_relay_core", "_router_core"])
def test_import_starts_no_thread(module):
    result = run_python(f"""
        import os
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        import {module}
        print(before, threads())
    """)
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    assert after == before


def test_both_modules_in_one_process_share_the_type():
    result = run_python("""
        import _kestrune_core, _kestrune
        assert _kestrune_core is not _kestrune.core
        assert _kestrune_core.KestruneEngine is _kestrune.core.KestruneEngine
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr
