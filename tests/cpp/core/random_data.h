// Random values for the engine's C++ tests, drawn uniformly from [-scale, scale].
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "kestrune_core/src/tensor.h"

namespace kestrune::test {

inline std::vector<float> random_floats(std::size_t n, std::mt19937& rng, float scale = 1.0f) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Values of their own seed.
inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    return random_floats(n, rng, scale);
}

inline core::Tensor random_tensor(core::Shape shape, std::mt19937& rng, float scale = 0.3f) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    return core::Tensor{random_floats(n, rng, scale), std::move(shape)};
}

// A tensor of its own seed, values in [-1, 1].
inline core::Tensor random_tensor(core::Shape shape, std::uint32_t seed) {
    std::mt19937 rng(seed);
    return random_tensor(std::move(shape), rng, 1.0f);
}

}  // namespace kestrune::test
