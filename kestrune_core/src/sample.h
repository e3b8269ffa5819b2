// Choosing the next token from one row of logits: greedy, or temperature and nucleus (top-p).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace kestrune::core {

// One 32-bit value per call.
using RandomDraw = std::function<std::uint32_t()>;

// A 32-bit value from the calling thread's generator, seeded from the operating system.
std::uint32_t thread_random_u32();

// Greedy when temperature <= 0 or below 1e-7 (the last of equal maxima wins); otherwise scales by
// the temperature, takes the softmax, keeps the smallest leading set of the probability-sorted
// candidates whose sum reaches top_p and draws among them with exactly one value from `draw`.
std::uint32_t sample_token(std::span<const float> logits, float temperature, float top_p,
                           const RandomDraw& draw = thread_random_u32);

}  // namespace kestrune::core
