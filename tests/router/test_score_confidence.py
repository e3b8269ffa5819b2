"""score_confidence: a fixed confidence for the number of signals in a features dict."""
import pytest

from _router_core import extract_features, score_confidence

NONE, ONE, TWO, THREE = 0.6000000238418579, 0.7200000286102295, 0.8500000238418579, 0.9300000071525574


class Alias(str):
    """A key with the text of another key that the dict still keeps apart from it."""

    __hash__ = object.__hash__
    __eq__ = object.__eq__


@pytest.mark.parametrize(
    "features, score",
    [
        ({}, NONE),
        (extract_features(""), NONE),
        ({"estimated_tokens": 50}, NONE),
        ({"estimated_tokens": 51}, ONE),
        ({"complexity_indicators": -3}, NONE),
        ({"code_marker_count": 1}, ONE),
        ({"complexity_indicators": 2, "code_marker_count": 1}, TWO),
        ({"complexity_indicators": 1, "code_marker_count": 1, "estimated_tokens": 51}, THREE),
        ({"complexity_indicators": 2**63 - 1, "code_marker_count": 9, "estimated_tokens": 2**63 - 1}, THREE),
        ({"complexity_indicators": True, "code_marker_count": True}, TWO),
        ({"estimated_tokens": -(2**63)}, NONE),
        ({"other": 7, "complexity_indicators": 1}, ONE),
        ({"Complexity_Indicators": 5}, NONE),
        # Two entries with one text: the later one is read, whichever of them is the plain str.
        ({"code_marker_count": 0, Alias("code_marker_count"): 1}, ONE),
        ({Alias("code_marker_count"): 1, "code_marker_count": 0}, NONE),
    ],
)
def test_scores(features, score):
    assert score_confidence(features) == score


def test_result_never_reaches_one():
    assert score_confidence({"complexity_indicators": 9, "code_marker_count": 9, "estimated_tokens": 999}) < 1.0


def test_dict_subclass_is_accepted():
    class Features(dict):
        pass

    assert score_confidence(Features(code_marker_count=1)) == ONE


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "features, error",
    [
        ([("code_marker_count", 1)], TypeError),
        (None, TypeError),
        ({1: 1}, TypeError),
        ({"extra": 0.5, "code_marker_count": 1}, TypeError),
        ({"extra": "1"}, TypeError),
        ({"extra": None}, TypeError),
        ({"extra": 2**63}, OverflowError),
        ({"extra": -(2**63) - 1}, OverflowError),
        ({"\ud800": 1}, UnicodeEncodeError),
    ],
)
def test_every_entry_is_converted(features, error):
    with pytest.raises(error) as info:
        score_confidence(features)
    if error is TypeError:
        assert "features" in str(info.value)


def test_values_with_index_are_integers():
    assert score_confidence({"code_marker_count": Index(2), "extra": Index(-1)}) == ONE


class Mutating:
    """A value whose integer conversion changes the dict being read."""

    def __init__(self, features, change):
        self.features, self.change = features, change

    def __index__(self):
        self.change(self.features)
        return 1


def _drop_other(d):
    d.pop("b", None)


def _add(d):
    d["new"] = 1


def _swap_key(d):
    d.pop("b", None)
    d["c"] = 1


def _clear(d):
    d.clear()


def _replace_value(d):
    d["b"] = 5


@pytest.mark.parametrize("change", [_drop_other, _add, _swap_key, _clear], ids=["drop", "add", "swap key", "clear"])
def test_changing_size_or_keys_while_reading_ends_the_call(change):
    # The values of "b" are only referenced by the dict: reading them after the change would
    # read freed memory (the sanitizer run of this suite would see it).
    features = {}
    features["a"] = Mutating(features, change)
    features["b"] = Index(10**6 + 7)
    with pytest.raises(RuntimeError, match="dictionary"):
        score_confidence(features)


def test_changing_a_value_but_no_key_is_accepted():
    features = {}
    features["code_marker_count"] = Mutating(features, _replace_value)
    features["b"] = Index(3)
    assert score_confidence(features) == ONE
