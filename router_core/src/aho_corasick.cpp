#include "router_core/src/aho_corasick.h"

#include <algorithm>
#include <limits>

namespace kestrune::router {

Result<AhoCorasick, std::string> AhoCorasick::build(std::span<const std::string_view> patterns) {
    if (patterns.empty()) return err(std::string("Aho-Corasick: no patterns"));
    AhoCorasick ac;
    std::size_t width = 1;
    std::size_t max_states = 1;
    for (std::string_view p : patterns) {
        if (p.empty()) return err(std::string("Aho-Corasick: empty pattern"));
        max_states += p.size();
        ac.longest_pattern_ = std::max(ac.longest_pattern_, p.size());
        for (unsigned char b : p) {
            if (ac.byte_class_[b] != 0) continue;
            if (width > std::numeric_limits<std::uint8_t>::max()) {
                return err(std::string("Aho-Corasick: too many distinct bytes"));
            }
            ac.byte_class_[b] = static_cast<std::uint8_t>(width++);
        }
    }
    constexpr State kNone = std::numeric_limits<State>::max();
    if (max_states > (kNone - 1) / width) return err(std::string("Aho-Corasick: too many states"));

    // The trie, in state numbers: goto edges only, kNone where there is none.
    std::vector<State> table(max_states * width, kNone);
    std::vector<std::uint8_t> accepting(max_states, 0);
    std::size_t states = 1;
    for (std::string_view p : patterns) {
        std::size_t s = kRoot;
        for (unsigned char b : p) {
            State& edge = table[s * width + ac.byte_class_[b]];
            if (edge == kNone) edge = static_cast<State>(states++);
            s = edge;
        }
        accepting[s] = 1;
    }

    // Breadth-first, each state's missing edges take its fail state's (already complete) row,
    // which makes the trie a deterministic automaton; acceptance is inherited along fail links.
    std::vector<State> fail(states, kRoot);
    std::vector<State> order;
    order.reserve(states);
    for (std::size_t c = 0; c < width; ++c) {
        State& edge = table[c];
        if (edge == kNone) {
            edge = kRoot;
        } else {
            order.push_back(edge);
        }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const State s = order[i];
        if (accepting[fail[s]] != 0) accepting[s] = 1;
        for (std::size_t c = 0; c < width; ++c) {
            State& edge = table[s * width + c];
            const State via_fail = table[fail[s] * width + c];
            if (edge == kNone) {
                edge = via_fail;
            } else {
                fail[edge] = via_fail;
                order.push_back(edge);
            }
        }
    }

    // Renumber: accepting states last, and each state as its row offset.
    std::vector<State> renamed(states);
    State next_id = 0;
    for (std::size_t s = 0; s < states; ++s) {
        if (accepting[s] == 0) renamed[s] = static_cast<State>(next_id++ * width);
    }
    ac.first_accepting_ = static_cast<State>(next_id * width);
    for (std::size_t s = 0; s < states; ++s) {
        if (accepting[s] != 0) renamed[s] = static_cast<State>(next_id++ * width);
    }
    ac.table_.resize(states * width);
    for (std::size_t s = 0; s < states; ++s) {
        for (std::size_t c = 0; c < width; ++c) ac.table_[renamed[s] + c] = renamed[table[s * width + c]];
    }
    return ac;
}

bool AhoCorasick::contains(std::string_view text) const {
    constexpr std::size_t kParts = 4;
    constexpr std::size_t kMinSplitLength = 4096;
    const std::size_t n = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (n < kMinSplitLength || n / kParts < longest_pattern_) {
        State s = kRoot;
        for (std::size_t i = 0; i < n; ++i) {
            s = next(s, bytes[i]);
            if (accepting(s)) return true;
        }
        return false;
    }
    // Part k starts `overlap` bytes before k quarters, so every occurrence that ends within its
    // quarter lies wholly inside it; all parts run the same number of steps and stay in text.
    const std::size_t quarter = n / kParts;
    const std::size_t overlap = longest_pattern_ - 1;
    const std::size_t steps = n - (kParts - 1) * quarter + overlap;
    const unsigned char* part[kParts] = {bytes, bytes + quarter - overlap, bytes + 2 * quarter - overlap,
                                         bytes + 3 * quarter - overlap};
    State s0 = kRoot, s1 = kRoot, s2 = kRoot, s3 = kRoot;
    for (std::size_t i = 0; i < steps; ++i) {
        s0 = next(s0, part[0][i]);
        s1 = next(s1, part[1][i]);
        s2 = next(s2, part[2][i]);
        s3 = next(s3, part[3][i]);
        if (accepting(s0) | accepting(s1) | accepting(s2) | accepting(s3)) return true;
    }
    return false;
}

std::size_t AhoCorasick::count_non_overlapping(std::string_view text) const {
    std::size_t count = 0;
    State s = kRoot;
    for (unsigned char b : text) {
        s = next(s, b);
        if (accepting(s)) {
            ++count;
            s = kRoot;  // the next occurrence starts at or after this one's end
        }
    }
    return count;
}

}  // namespace kestrune::router
