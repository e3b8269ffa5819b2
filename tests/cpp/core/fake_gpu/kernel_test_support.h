// What the kernel tests share: launching in every thread order with the same bits, bitwise
// comparison, random data and the warp's shuffle-down tree on the host.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/core/fake_gpu/harness/harness.h"
#include "tests/cpp/core/fake_gpu/harness/kernels.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::test {

inline std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Equal bit patterns (NaN included); reports the first difference.
inline void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (bits_of(got[i]) != bits_of(want[i])) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", want " << want[i];
            return;
        }
    }
}

// Runs the launch with threads in forward, reverse and a seeded shuffled order; every order must
// give the same bits. `run` launches with the order of the config it is given and returns the
// output. Returns the forward order's output.
inline std::vector<float> run_in_every_order(const LaunchConfig& config,
                                             const std::function<std::vector<float>(const LaunchConfig&)>& run,
                                             const std::string& what) {
    LaunchConfig forward = config;
    forward.order = ThreadOrder::Forward;
    const std::vector<float> first = run(forward);
    for (std::uint64_t seed : {1u, 2u}) {
        LaunchConfig other = config;
        other.order = seed == 1 ? ThreadOrder::Reverse : ThreadOrder::Shuffled;
        other.seed = seed;
        expect_same_bits(run(other), first, what + (seed == 1 ? " (reverse order)" : " (shuffled order)"));
    }
    return first;
}

inline void expect_launch(const LaunchStatus& status) { ASSERT_TRUE(status.ok()) << status.error(); }

inline unsigned ceil_div(long long a, long long b) { return static_cast<unsigned>((a + b - 1) / b); }

// Lane 0's value after the warp adds its 32 lanes by shuffling down 16, 8, 4, 2, 1 (a lane whose
// partner is beyond the warp adds its own value, as the shuffle returns it).
inline float warp_tree_total(std::array<float, 32> lanes) {
    for (int offset = 16; offset > 0; offset /= 2) {
        std::array<float, 32> next;
        for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l + offset < 32 ? l + offset : l];
        lanes = next;
    }
    return lanes[0];
}

}  // namespace kestrune::test
