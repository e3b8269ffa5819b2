"""The router module: names and their order, docstrings, text signatures, the submodule."""
import inspect

import pytest

import _kestrune
import _router_core

FUNCTIONS = ["knn_search", "extract_features", "score_confidence", "classify_privacy"]


@pytest.mark.parametrize("module", [_router_core, _kestrune.router], ids=["standalone", "submodule"])
def test_names_in_order_and_version(module):
    assert module.__all__ == FUNCTIONS + ["ROUTER_VERSION"]
    assert module.ROUTER_VERSION == "0.1.0"
    for name in FUNCTIONS:
        assert getattr(module, name).__name__ == name


def test_module_docstring_is_one_line():
    doc = _router_core.__doc__
    assert doc and "\n" not in doc


@pytest.mark.parametrize(
    "name, parameters, doc",
    [
        ("knn_search", ["query", "index_vectors", "labels", "k"], None),
        ("extract_features", ["text"], "Extract routing features from text.\nReturns a dict of feature_name -> count."),
        ("score_confidence", ["features"], "Score confidence from extracted features.\nReturns a float in [0.0, 1.0]."),
        (
            "classify_privacy",
            ["text"],
            "Classify text into privacy tier using Aho-Corasick pattern matching.\n"
            'Returns "personal", "private", or "external".',
        ),
    ],
)
def test_signatures_and_docstrings(name, parameters, doc):
    fn = getattr(_router_core, name)
    assert list(inspect.signature(fn).parameters) == parameters
    if doc is not None:
        assert fn.__doc__ == doc
    else:
        lines = fn.__doc__.split("\n")
        assert len(lines) == 2 and "brute-force" in lines[0].lower()
        assert lines[1] == "Returns top-k (label, distance) pairs sorted by ascending distance."


def test_arguments_by_keyword_or_position():
    assert _router_core.classify_privacy(text="my ssn") == "personal"
    assert _router_core.extract_features(text="")["estimated_tokens"] == 0
    assert _router_core.score_confidence(features={}) == 0.6000000238418579
    assert _router_core.knn_search([1.0], [[2.0]], k=1, labels=["a"]) == [("a", 1.0)]


@pytest.mark.parametrize(
    "call",
    [
        lambda: _router_core.classify_privacy(),
        lambda: _router_core.classify_privacy("a", "b"),
        lambda: _router_core.extract_features(txt="a"),
        lambda: _router_core.knn_search([1.0], [[2.0]], ["a"]),
    ],
    ids=["missing", "too many", "unknown keyword", "knn missing k"],
)
def test_wrong_argument_lists_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
