// A small Aho-Corasick automaton over bytes: case-sensitive, unanchored, standard semantics
// (a match is reported as soon as the automaton reads the last byte of any pattern).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kestrune::router {

class AhoCorasick {
public:
    // Fails (with a message) for an empty pattern list, an empty pattern, or more states than
    // the table can index.
    static Result<AhoCorasick, std::string> build(std::span<const std::string_view> patterns);

    // True if any pattern occurs in text. Long texts are scanned as four overlapping parts at
    // once: the automaton's steps form one dependent chain per part, and four chains keep the
    // processor busier than one.
    bool contains(std::string_view text) const;

    // Non-overlapping occurrences: from the current position, the occurrence that ends first
    // among those starting at or after it is counted, and the search resumes at its end.
    std::size_t count_non_overlapping(std::string_view text) const;

private:
    // A state is the offset of its row in table_ (state number x class count), so a step is one
    // addition and one load. Accepting states (some pattern ends there, itself or along its
    // fail links) are numbered last, so acceptance is one comparison.
    using State = std::uint32_t;
    static constexpr State kRoot = 0;

    AhoCorasick() = default;
    State next(State s, unsigned char byte) const { return table_[s + byte_class_[byte]]; }
    bool accepting(State s) const { return s >= first_accepting_; }

    // Bytes that occur in no pattern share class 0, so a row has one column per distinct
    // pattern byte plus one.
    std::uint8_t byte_class_[256] = {};
    std::vector<State> table_;
    State first_accepting_ = 0;
    std::size_t longest_pattern_ = 0;
};

}  // namespace kestrune::router
