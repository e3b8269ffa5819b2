// A quantized companion of the benchmark model: the same shapes, laid out like a Q4_K_M file
// (matrices in Q4_K, the value and down projections of every other layer and the output head in
// Q6_K, norms in F32; as quantizers do, a row whose length is not a multiple of the 256 values of
// a K block falls back to Q5_0 for Q4_K and Q8_0 for Q6_K). The block bytes are random apart from their scales, which are fixed small
// values; what is measured is reading and expanding them, not what they compute.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/quant/dequantize.h"
#include "kestrune_core/src/test_utils.h"

namespace kestrune::bench {

namespace quantized_model_detail {

struct Entry {
    std::string name;
    std::vector<std::uint64_t> dims;  // innermost first
    core::GgmlType type;
};

// The K type wanted, or its fallback when rows of `row_length` values cannot hold whole K blocks.
inline core::GgmlType row_type(core::GgmlType wanted, std::uint64_t row_length) {
    if (row_length % 256 == 0) return wanted;
    return wanted == core::GgmlType::Q6K ? core::GgmlType::Q8_0 : core::GgmlType::Q5_0;
}

inline std::vector<Entry> entries(const core::TestModelConfig& c) {
    using core::GgmlType;
    const std::uint64_t h = c.hidden_size, kv = std::uint64_t{c.num_kv_heads} * (c.hidden_size / c.num_heads),
                        f = c.intermediate_size, v = c.vocab_size;
    std::vector<Entry> e{{"token_embd.weight", {h, v}, GgmlType::Q4K}};
    for (std::uint32_t layer = 0; layer < c.num_layers; ++layer) {
        const std::string p = "blk." + std::to_string(layer) + ".";
        const GgmlType wide = layer % 2 == 0 ? GgmlType::Q6K : GgmlType::Q4K;
        e.push_back({p + "attn_norm.weight", {h}, GgmlType::F32});
        e.push_back({p + "attn_q.weight", {h, h}, GgmlType::Q4K});
        e.push_back({p + "attn_k.weight", {h, kv}, GgmlType::Q4K});
        e.push_back({p + "attn_v.weight", {h, kv}, wide});
        e.push_back({p + "attn_output.weight", {h, h}, GgmlType::Q4K});
        e.push_back({p + "ffn_norm.weight", {h}, GgmlType::F32});
        e.push_back({p + "ffn_gate.weight", {h, f}, GgmlType::Q4K});
        e.push_back({p + "ffn_up.weight", {h, f}, GgmlType::Q4K});
        e.push_back({p + "ffn_down.weight", {f, h}, wide});
    }
    e.push_back({"output_norm.weight", {h}, GgmlType::F32});
    e.push_back({"output.weight", {h, v}, GgmlType::Q6K});
    for (auto& entry : e) entry.type = entry.type == GgmlType::F32 ? entry.type : row_type(entry.type, entry.dims[0]);
    return e;
}

template <class T>
void put(std::ofstream& out, T value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof value);  // little-endian host
}

inline void put_string(std::ofstream& out, const std::string& s) {
    put<std::uint64_t>(out, s.size());
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace quantized_model_detail

// Writes dir/bench-q4km.gguf (dir must exist) and returns its path.
inline std::filesystem::path write_quantized_benchmark_model(const core::TestModelConfig& c,
                                                            const std::filesystem::path& dir) {
    using namespace quantized_model_detail;
    const auto path = dir / "bench-q4km.gguf";
    const auto tensors = entries(c);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    put<std::uint32_t>(out, core::kGgufMagic);
    put<std::uint32_t>(out, 3);
    put<std::uint64_t>(out, tensors.size());
    put<std::uint64_t>(out, 7);
    put_string(out, "general.architecture");
    put<std::uint32_t>(out, static_cast<std::uint32_t>(core::GgufValueType::String));
    put_string(out, "llama");
    for (const auto& [key, value] : {std::pair<const char*, std::uint32_t>{"llama.embedding_length", c.hidden_size},
                                     {"llama.attention.head_count", c.num_heads},
                                     {"llama.attention.head_count_kv", c.num_kv_heads},
                                     {"llama.block_count", c.num_layers},
                                     {"llama.feed_forward_length", c.intermediate_size},
                                     {"llama.context_length", c.context_length}}) {
        put_string(out, key);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(core::GgufValueType::U32));
        put<std::uint32_t>(out, value);
    }
    std::vector<std::uint64_t> sizes;
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        std::uint64_t n = 1;
        for (auto d : t.dims) n *= d;
        sizes.push_back(*core::dequantized_source_bytes(*core::block_layout(t.type), n));
        put_string(out, t.name);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(t.dims.size()));
        for (auto d : t.dims) put<std::uint64_t>(out, d);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(t.type));
        put<std::uint64_t>(out, offset);
        offset += (sizes.back() + 31) / 32 * 32;
    }
    const auto header_end = static_cast<std::uint64_t>(out.tellp());
    out.write(std::string((32 - header_end % 32) % 32, '\0').data(), static_cast<std::streamsize>((32 - header_end % 32) % 32));

    std::mt19937_64 rng(1);
    const std::uint16_t small_scale = 0x1400;  // about 0.001 as a half
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        std::vector<std::uint8_t> bytes((sizes[i] + 31) / 32 * 32);
        for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
            const std::uint64_t r = rng();
            std::memcpy(bytes.data() + k, &r, 8);
        }
        const auto layout = *core::block_layout(tensors[i].type);
        if (tensors[i].type == core::GgmlType::F32) {
            const float one = 1.0f;
            for (std::size_t k = 0; k + 4 <= sizes[i]; k += 4) std::memcpy(bytes.data() + k, &one, 4);
        } else {
            // d of Q6_K in its last two bytes, of the others in their first two (then dmin for Q4_K).
            const std::size_t at = tensors[i].type == core::GgmlType::Q6K ? layout.bytes - 2 : 0;
            for (std::size_t b = 0; b + layout.bytes <= sizes[i]; b += layout.bytes) {
                std::memcpy(bytes.data() + b + at, &small_scale, 2);
                if (tensors[i].type == core::GgmlType::Q4K) std::memcpy(bytes.data() + b + 2, &small_scale, 2);
            }
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return path;
}

}  // namespace kestrune::bench
