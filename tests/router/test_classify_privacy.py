"""classify_privacy: tiers by fixed phrases on Unicode-lower-cased text."""
import random

import pytest

from _router_core import classify_privacy

PERSONAL = ["my name is", "my address", "my ssn", "my social security", "my date of birth", "my medical",
            "my health", "my diagnosis", "my credit card", "my bank account", "my password", "my private key",
            "my phone", "my email"]
PRIVATE = ["internal", "confidential", "proprietary", "secret", "our company", "our revenue", "our customers",
           "our api key", "our database"]


def reference_tier(text):
    lower = text.lower()
    if any(p in lower for p in PERSONAL):
        return "personal"
    if any(p in lower for p in PRIVATE):
        return "private"
    return "external"


@pytest.mark.parametrize(
    "text, tier",
    [
        ("", "external"),
        ("My SSN is 123", "personal"),
        ("write to MY EMAIL today", "personal"),
        ("our database holds my address", "personal"),
        ("internalize", "private"),
        ("secretary", "private"),
        ("my phones", "personal"),
        ("my  name is Bob", "external"),
        ("myname is Bob", "external"),
        ("our API key", "private"),
        ("our API-key", "external"),
        ("MY NAME \u0130S", "external"),  # U+0130 lower-cases to i + U+0307
        ("OUR API \u212aEY", "private"),  # the Kelvin sign lower-cases to k
        ("MY BAN\u212a ACCOUNT", "personal"),
        ("\uff2d\uff39 \uff33\uff33\uff2e", "external"),  # full-width letters stay full-width
        ("\u043cy ssn", "external"),  # a Cyrillic em is not m
        ("\u039f\u0394\u039f\u03a3 my email \u03a3", "personal"),
        ("CONFIDENTIAL\u00df", "private"),
        ("weather today", "external"),
    ],
)
def test_tiers(text, tier):
    assert classify_privacy(text) == tier
    assert reference_tier(text) == tier


# Characters whose lower-casing matters: they become ASCII letters, grow, or must stay apart.
TRICKY = ["\u0130", "\u212a", "\u03a3", "\u1e9e", "\u017f", "\u0131", "\u00df", "\u023a", "\ufb03", "\u0307",
          "\u0410", "\u03bc", "-", " ", "  ", ".", "\u00a0"]


def random_text(rng):
    pieces = []
    for _ in range(rng.randrange(6)):
        phrase = rng.choice(PERSONAL + PRIVATE)
        if rng.random() < 0.3:
            a = rng.randrange(len(phrase))
            phrase = phrase[a:rng.randrange(a, len(phrase) + 1)]
        chars = []
        for ch in phrase:
            roll = rng.random()
            if roll < 0.2:
                ch = ch.upper()
            elif roll < 0.23 and ch == "k":
                ch = "\u212a"
            elif roll < 0.26 and ch == "i":
                ch = "\u0130"
            elif roll < 0.28:
                ch = rng.choice(TRICKY)
            chars.append(ch)
        pieces.append("".join(chars))
        pieces.append(rng.choice(["", " ", rng.choice(TRICKY)]))
    return "".join(pieces)


def test_agrees_with_python_lower_on_random_texts():
    rng = random.Random(2024)
    seen = set()
    for _ in range(3000):
        text = random_text(rng)
        expected = reference_tier(text)
        seen.add(expected)
        assert classify_privacy(text) == expected, repr(text)
    assert seen == {"personal", "private", "external"}


def test_long_text_with_phrase_at_the_end():
    text = "\u03a3\u0130 " * 100_000 + "Our Revenue"
    assert classify_privacy(text) == "private"


@pytest.mark.parametrize("value", [None, 5, b"my ssn", ["my ssn"]])
def test_non_str_raises_type_error_naming_text(value):
    with pytest.raises(TypeError, match="text"):
        classify_privacy(value)


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        classify_privacy("my ssn \ud800")
