// Random host tensors for the engine's C++ tests: values drawn uniformly from [-scale, scale].
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "kestrune_core/src/tensor.h"

namespace kestrune::core::testing {

inline Tensor random_tensor(Shape shape, std::mt19937& rng, float scale = 0.3f) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    Tensor t{std::vector<float>(n), std::move(shape)};
    for (auto& v : t.data) v = u(rng);
    return t;
}

// A tensor of its own seed, values in [-1, 1].
inline Tensor random_tensor(Shape shape, std::uint32_t seed) {
    std::mt19937 rng(seed);
    return random_tensor(std::move(shape), rng, 1.0f);
}

}  // namespace kestrune::core::testing
