"""extract_features: five integer routing features of a text."""
import random
import re

import pytest

from _router_core import extract_features

CODE_MARKERS = ["```", "def ", "fn ", "class ", "import ", "function", "const ", "let ", "var "]
COMPLEXITY = ["compare", "analyze", "multiple", "synthesis", "comprehensive", "trade-off", "pros and cons",
              "step-by-step"]
WHITE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
KEYS = {"estimated_tokens", "code_marker_count", "complexity_indicators", "is_question", "has_system_context"}


def count_non_overlapping(text, patterns):
    """From each position, count the occurrence that ends first and resume at its end."""
    count, pos = 0, 0
    while True:
        ends = [at + len(p) for p in patterns if (at := text.find(p, pos)) >= 0]
        if not ends:
            return count
        count += 1
        pos = min(ends)


def reference(text):
    return {
        "estimated_tokens": len([w for w in re.split("[" + re.escape(WHITE_SPACE) + "]", text) if w]),
        "code_marker_count": count_non_overlapping(text, CODE_MARKERS),
        "complexity_indicators": count_non_overlapping(text.lower(), COMPLEXITY),
        "is_question": int("?" in text),
        "has_system_context": int(len(text.encode()) >= 201),
    }


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", dict.fromkeys(KEYS, 0)),
        (" \t\n  \u3000", {"estimated_tokens": 0}),
        ("  one  two\tthree \n", {"estimated_tokens": 3}),
        ("a\u00a0b\u3000c", {"estimated_tokens": 3}),
        ("a\x1cb\x1dc\x1ed\x1fe", {"estimated_tokens": 1}),
        ("a\u200bb", {"estimated_tokens": 1}),
        ("Def CLASS Function", {"code_marker_count": 0}),
        ("def function", {"code_marker_count": 2}),
        ("now import", {"code_marker_count": 0}),
        ("``````", {"code_marker_count": 2}),
        ("`````", {"code_marker_count": 1}),
        ("````", {"code_marker_count": 1}),
        ("COMPARE", {"complexity_indicators": 1}),
        ("comparer", {"complexity_indicators": 1}),
        ("step-by-step-by-step", {"complexity_indicators": 1}),
        ("function compare", {"code_marker_count": 1, "complexity_indicators": 1}),
        ("PROS AND CONS \u212aind of trade-off", {"complexity_indicators": 2}),
        ("why? no", {"is_question": 1}),
        ("no question", {"is_question": 0}),
        ("a" * 200, {"has_system_context": 0}),
        ("a" * 201, {"has_system_context": 1}),
        ("\u00e9" * 101, {"has_system_context": 1, "estimated_tokens": 1}),
        ("\u00e9" * 100, {"has_system_context": 0}),
    ],
)
def test_feature_cases(text, expected):
    features = extract_features(text)
    assert set(features) == KEYS
    assert all(type(v) is int for v in features.values())
    assert {k: features[k] for k in expected} == expected
    assert features == reference(text)


def test_agrees_with_reference_on_random_texts():
    rng = random.Random(99)
    alphabet = list("abcdefgpqrs-`?") + [" ", "\u00a0", "\u3000", "\x1c", "\u200b", "\u0130", "\u212a", "\u03a3"]
    words = CODE_MARKERS + COMPLEXITY + [m.upper() for m in COMPLEXITY] + ["Function", "Def ", "by-"]
    for _ in range(2000):
        parts = [rng.choice(words) if rng.random() < 0.5 else "".join(rng.choices(alphabet, k=rng.randrange(5)))
                 for _ in range(rng.randrange(12))]
        text = "".join(parts)
        assert extract_features(text) == reference(text), repr(text)


@pytest.mark.parametrize("value", [None, 3, b"text"])
def test_non_str_raises_type_error_naming_text(value):
    with pytest.raises(TypeError, match="text"):
        extract_features(value)


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        extract_features("\udfff?")
