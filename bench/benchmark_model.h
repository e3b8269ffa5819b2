// The benchmarks' model: a random F32 model with the shapes of a small real one (hidden 896, 14
// query and 2 KV heads, 24 layers, feed-forward 4864, vocabulary 100352), written as a GGUF file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include "kestrune_core/src/test_utils.h"

namespace kestrune::bench {

inline core::TestModelConfig benchmark_shape() {
    core::TestModelConfig shape;
    shape.hidden_size = 896;
    shape.num_heads = 14;
    shape.num_kv_heads = 2;
    shape.num_layers = 24;
    shape.vocab_size = 100352;
    shape.intermediate_size = 4864;
    shape.context_length = 4096;
    return shape;
}

// Writes the model of `shape`, its weights from a fixed seed, as dir/bench.gguf (dir is created).
inline std::filesystem::path write_benchmark_model(const core::TestModelConfig& shape, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto path = dir / "bench.gguf";
    std::mt19937 rng(1);
    const auto bytes = core::build_test_model(shape, [&] { return static_cast<std::uint32_t>(rng()); });
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace kestrune::bench
