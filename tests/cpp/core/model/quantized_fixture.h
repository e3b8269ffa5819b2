// Small model files for the quantized road, built in memory: the tensor descriptions and the
// bytes behind them. Block-encoded tensors hold seeded random bytes (the road copies them as they
// are); F32 tensors hold seeded values in [-1, 1].
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/model/config.h"
#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::test {

// Built by quantized_fixture through repeated add calls. Each call appends one tensor's bytes and
// records its offset into bytes in file.tensors. random is shared by all calls, so the same
// sequence of adds gives the same bytes.
struct QuantizedFixture {
    core::ModelConfig config;
    core::GgufFile file;
    std::vector<std::uint8_t> bytes;  // the data section; the whole "file" here

    core::GgufMmap mapping() const { return core::GgufMmap::borrow(bytes, 0); }
    core::TensorInfo& info(const std::string& name) {
        for (core::TensorInfo& t : file.tensors)
            if (t.name == name) return t;
        // An unknown name throws std::out_of_range carrying the name.
        throw std::out_of_range(name);
    }
    // The file bytes of a tensor.
    std::vector<std::uint8_t> stored(const std::string& name) {
        const core::TensorInfo& t = info(name);
        std::uint64_t n = 1;
        for (auto d : t.dims) n *= d;
        // Types with no block layout, such as F32, fall back to {1, 4}. This matches the four
        // bytes per value that add writes for F32.
        const auto layout = core::block_layout(t.ggml_type).value_or(core::BlockLayout{1, 4});
        const std::size_t size = *core::dequantized_source_bytes(layout, n);
        return {bytes.begin() + static_cast<std::ptrdiff_t>(t.offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(t.offset + size)};
    }

    // Appends a tensor of `dims` (the file's order, innermost first) at a 32-byte boundary.
    void add(const std::string& name, std::vector<std::uint64_t> dims, core::GgmlType type) {
        // Rounds up to a multiple of 32: for example 1030 + 31 = 1061, which divides to 33 and
        // gives 1056.
        bytes.resize((bytes.size() + 31) / 32 * 32);
        // The offset is taken after the padding, so it points at the first byte of this tensor.
        const std::uint64_t offset = bytes.size();
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        // F32 values are drawn from [-1, 1] and stored as their in-memory bytes.
        if (type == core::GgmlType::F32) {
            std::uniform_real_distribution<float> value(-1.0f, 1.0f);
            for (std::uint64_t i = 0; i < n; ++i) {
                const float v = value(random);
                std::uint8_t raw[4];
                std::memcpy(raw, &v, 4);
                bytes.insert(bytes.end(), raw, raw + 4);
            }
        } else {
            const auto layout = core::block_layout(type).value_or(core::BlockLayout{1, 4});
            const std::size_t size = *core::dequantized_source_bytes(layout, n);
            const std::size_t start = bytes.size();
            // The whole block region is filled with random bytes first; the scale fields are
            // overwritten afterwards.
            for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(random()));
            // Finite, small block scales (half floats between about 0.0001 and 0.0002), so that
            // activations stay moderate through the layers.
            const auto scale = [&](std::size_t at) {
                const auto half = static_cast<std::uint16_t>(0x0800 + random() % 0x0400);
                std::memcpy(&bytes[at], &half, 2);
            };
            // Steps one block at a time by layout.bytes. Q4K gets scales at block offsets 0 and 2,
            // and Q6K at offset 208. Other types keep their random bytes.
            for (std::size_t block = start; block < bytes.size(); block += layout.bytes) {
                if (type == core::GgmlType::Q4K) scale(block), scale(block + 2);
                if (type == core::GgmlType::Q6K) scale(block + 208);
            }
        }
        file.tensors.push_back({name, std::move(dims), type, offset});
    }

    // The fixed seed makes every fixture of one shape byte-identical across runs.
    std::mt19937 random{20};
};

// With the defaults, hidden equals heads x head_dim: 4 x 64 = 256. Tests override single fields
// with designated initializers.
struct FixtureShape {
    std::string architecture = "qwen2";
    std::size_t hidden = 256, heads = 4, kv_heads = 2, head_dim = 64, ff = 512, vocab = 300, layers = 2;
    std::size_t context = 64;
    bool biases = false;
    bool output = true;  // an "output.weight" of its own; else the embedding's blocks serve
    core::GgmlType matrix_type = core::GgmlType::Q4K;
};

inline QuantizedFixture quantized_fixture(const FixtureShape& s) {
    QuantizedFixture f;
    core::ModelConfig& c = f.config;
    c.architecture = s.architecture;
    c.hidden_size = s.hidden;
    c.num_attention_heads = s.heads;
    c.num_kv_heads = s.kv_heads;
    c.num_layers = s.layers;
    c.intermediate_size = s.ff;
    c.vocab_size = s.vocab;
    c.max_seq_len = s.context;
    c.head_dim = s.head_dim;
    // Rows of the query and of the key and value projections. With the defaults these are 4 x 64 =
    // 256 and 2 x 64 = 128.
    const std::uint64_t q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
    // Dimensions are innermost first, so {hidden, vocab} is vocab rows of hidden values. The
    // embedding is always Q4K, and v and ffn_down are always Q6K. The other matrices take
    // matrix_type, and norms and biases are F32.
    f.add("token_embd.weight", {s.hidden, s.vocab}, core::GgmlType::Q4K);
    f.add("output_norm.weight", {s.hidden}, core::GgmlType::F32);
    if (s.output) f.add("output.weight", {s.hidden, s.vocab}, core::GgmlType::Q6K);
    for (std::size_t l = 0; l < s.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        f.add(p + "attn_norm.weight", {s.hidden}, core::GgmlType::F32);
        f.add(p + "attn_q.weight", {s.hidden, q}, s.matrix_type);
        f.add(p + "attn_k.weight", {s.hidden, kv}, s.matrix_type);
        f.add(p + "attn_v.weight", {s.hidden, kv}, core::GgmlType::Q6K);
        f.add(p + "attn_output.weight", {q, s.hidden}, s.matrix_type);
        f.add(p + "ffn_norm.weight", {s.hidden}, core::GgmlType::F32);
        f.add(p + "ffn_gate.weight", {s.hidden, s.ff}, s.matrix_type);
        f.add(p + "ffn_up.weight", {s.hidden, s.ff}, s.matrix_type);
        f.add(p + "ffn_down.weight", {s.ff, s.hidden}, core::GgmlType::Q6K);
        if (s.biases) {
            f.add(p + "attn_q.bias", {q}, core::GgmlType::F32);
            f.add(p + "attn_k.bias", {kv}, core::GgmlType::F32);
            f.add(p + "attn_v.bias", {kv}, core::GgmlType::F32);
        }
    }
    return f;
}

}  // namespace kestrune::test
