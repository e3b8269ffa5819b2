// The fixed phrase lists of the router. All are ASCII and matched as plain byte substrings:
// spaces are ordinary bytes and there are no word boundaries.
#pragma once

#include <array>
#include <string_view>

namespace kestrune::router {

// Matched on the lower-cased text; any one makes a text "personal".
inline constexpr std::array<std::string_view, 14> PERSONAL_PATTERNS = {
    "my name is",  "my address",  "my ssn",         "my social security", "my date of birth",
    "my medical",  "my health",   "my diagnosis",   "my credit card",     "my bank account",
    "my password", "my private key", "my phone",    "my email",
};

// Matched on the lower-cased text; any one makes a text "private" unless it is personal.
inline constexpr std::array<std::string_view, 9> PRIVATE_PATTERNS = {
    "internal",    "confidential", "proprietary",  "secret",      "our company",
    "our revenue", "our customers", "our api key", "our database",
};

// Matched case-sensitively on the text as given; a trailing space belongs to the pattern.
inline constexpr std::array<std::string_view, 9> CODE_MARKER_PATTERNS = {
    "```", "def ", "fn ", "class ", "import ", "function", "const ", "let ", "var ",
};

// Matched on the lower-cased text.
inline constexpr std::array<std::string_view, 8> COMPLEXITY_PATTERNS = {
    "compare",       "analyze",   "multiple",      "synthesis",
    "comprehensive", "trade-off", "pros and cons", "step-by-step",
};

}  // namespace kestrune::router
