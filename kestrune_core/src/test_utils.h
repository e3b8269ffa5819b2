// The synthetic test model: a small complete GGUF file of the "llama" layout with random
// 32-bit weights, so the engine can run without a real model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kestrune::core {

struct TestModelConfig {
    std::uint32_t hidden_size = 64;
    std::uint32_t num_heads = 4;
    std::uint32_t num_kv_heads = 2;
    std::uint32_t num_layers = 2;
    std::uint32_t vocab_size = 128;
    std::uint32_t intermediate_size = 128;
    std::uint32_t context_length = 256;
};

// Yields 32 random bits per call.
using RandomBits = std::function<std::uint32_t()>;

// A value uniform in [-0.1, 0.1): 23 random bits as the mantissa of 1.0, minus 1.0, scaled,
// and drawn again whenever rounding lands on 0.1.
float uniform_test_weight(const RandomBits& bits);

// The whole file, header to data, as version 3 GGUF.
std::vector<std::uint8_t> build_test_model(const TestModelConfig& config, const RandomBits& bits);

// Writes test_model.gguf into an existing directory (created or truncated) with weights from
// this thread's generator. Returns the path, or the io error's text; a directory holding a NUL byte
// is refused before anything is opened.
Result<std::string, std::string> write_test_model(const std::string& output_dir);

}  // namespace kestrune::core
