// The 32-bit road on a random F32 model of about half a billion parameters with the shapes of a
// small real model (hidden 896, 14 query and 2 KV heads, 24 layers, feed-forward 4864,
// vocabulary 100352): load time, prefill rate for a 512-token prompt, decode rate, and, on the
// same machine in the same run, one thread's memory bandwidth (a streaming read of a buffer as
// large as the weights) and matmul_2d's rate on [512 x 896] by [896 x 4864], as ratios.
//
//   bash bench/generation.sh [decode steps]
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench/benchmark_model.h"
#include "kestrune_core/src/generate.h"
#include "kestrune_core/src/kv_cache.h"
#include "kestrune_core/src/loader.h"
#include "kestrune_core/src/tensor.h"
#include "kestrune_core/src/test_utils.h"

using namespace kestrune::core;

// GCC 12's AVX-512 reduction builds on an intentionally undefined vector (-Wuninitialized).
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double t0 = now();
        f();
        best = std::min(best, now() - t0);
    }
    return best;
}

// Sums the buffer with independent vector accumulators, prefetching ahead: the fastest plain
// read of memory one thread can do, the bound that a one-row product is measured against.
__attribute__((target("avx512f"))) float read_avx512(const float* p, std::size_t n) {
    __m512 a = _mm512_setzero_ps(), b = a, c = a, d = a;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (int line = 0; line < 4; ++line) _mm_prefetch(reinterpret_cast<const char*>(p + i + 1024 + 16 * line), _MM_HINT_T0);
        a = _mm512_add_ps(a, _mm512_loadu_ps(p + i));
        b = _mm512_add_ps(b, _mm512_loadu_ps(p + i + 16));
        c = _mm512_add_ps(c, _mm512_loadu_ps(p + i + 32));
        d = _mm512_add_ps(d, _mm512_loadu_ps(p + i + 48));
    }
    float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d)));
    for (; i < n; ++i) s += p[i];
    return s;
}

__attribute__((target("avx2"))) float read_avx2(const float* p, std::size_t n) {
    __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        _mm_prefetch(reinterpret_cast<const char*>(p + i + 1024), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p + i + 1040), _MM_HINT_T0);
        a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
        b = _mm256_add_ps(b, _mm256_loadu_ps(p + i + 8));
        c = _mm256_add_ps(c, _mm256_loadu_ps(p + i + 16));
        d = _mm256_add_ps(d, _mm256_loadu_ps(p + i + 24));
    }
    __m256 s4 = _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d));
    float lanes[8];
    _mm256_storeu_ps(lanes, s4);
    float s = 0;
    for (float v : lanes) s += v;
    for (; i < n; ++i) s += p[i];
    return s;
}

float stream_read(const std::vector<float>& buffer) {
    if (__builtin_cpu_supports("avx512f")) return read_avx512(buffer.data(), buffer.size());
    return read_avx2(buffer.data(), buffer.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int decode_steps = argc > 1 ? std::atoi(argv[1]) : 32;
    const std::size_t prompt_len = 512;
    const TestModelConfig shape = kestrune::bench::benchmark_shape();
    const std::uint64_t h = shape.hidden_size, kv = h / shape.num_heads * shape.num_kv_heads,
                        ff = shape.intermediate_size, layers = shape.num_layers, vocab = shape.vocab_size;
    const std::uint64_t layer_params = 2 * h * h + 2 * h * kv + 3 * h * ff;
    // Read once per decode step: every layer matrix and the output projection (the embedding
    // contributes one row).
    const std::uint64_t streamed_params = layers * layer_params + h * vocab;
    const std::uint64_t params = streamed_params + h * vocab + layers * 2 * h + h;
    std::printf("model: %.3f billion parameters, %.2f GB of 32-bit weights\n", static_cast<double>(params) / 1e9, static_cast<double>(params) * 4 / 1e9);

    const auto dir = std::filesystem::temp_directory_path() / ("kestrune-bench-" + std::to_string(getpid()));
    const auto path = kestrune::bench::write_benchmark_model(shape, dir);

    double t0 = now();
    auto built = build_model(path, nullptr);
    const double load_s = now() - t0;
    std::filesystem::remove_all(dir);
    if (!built) {
        std::fprintf(stderr, "load failed: %s\n", built.error().message.c_str());
        return 1;
    }
    const Transformer& model = std::get<Transformer>(*built);
    std::printf("backend: %s\n", model.backend_name().c_str());
    std::printf("load: %.2f s\n", load_s);

    std::vector<std::uint32_t> prompt(prompt_len);
    std::mt19937 ids(2);
    for (auto& t : prompt) t = static_cast<std::uint32_t>(ids() % shape.vocab_size);
    auto fresh_caches = [&] {
        std::vector<KvCache> caches;
        for (std::uint64_t i = 0; i < layers; ++i)
            caches.push_back(KvCache::create(prompt_len + decode_steps + 1, shape.num_kv_heads, h / shape.num_heads).value());
        return caches;
    };
    // matmul_2d's rate, measured before the prompt passes and again at the end; the higher
    // figure is the one compared with (the machine may be busy with other work).
    float sink = 0;
    Tensor a{std::vector<float>(prompt_len * h, 0.5f), {prompt_len, h}};
    Tensor b{std::vector<float>(h * ff, 0.25f), {h, ff}};
    const auto gemm_rate_now = [&] {
        const double gemm_s = best_of(3, [&] { sink += matmul_2d(a, b).value().data[0]; });
        return 2.0 * static_cast<double>(prompt_len * h * ff) / gemm_s;
    };
    double gemm_rate = gemm_rate_now();

    // The best of three prompt passes, each on fresh caches, as the product rate is: with the
    // output head on every position and on the last one only, in alternating rounds. Both
    // must choose the same greedy next token.
    std::vector<KvCache> caches;
    const auto greedy = [](std::span<const float> row) {
        return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
    };
    double every_s = 1e300, prefill_s = 1e300;
    std::size_t every_id = 0, last_id = 0;
    for (int run = 0; run < 3; ++run) {
        for (const auto wanted : {Transformer::Logits::EveryPosition, Transformer::Logits::LastPosition}) {
            caches = fresh_caches();
            t0 = now();
            auto logits = model.forward(prompt, caches, wanted);
            const double took = now() - t0;
            if (!logits) {
                std::fprintf(stderr, "prefill failed: %s\n", logits.error().message.c_str());
                return 1;
            }
            const std::span<const float> last_row(logits->data.end() - static_cast<std::ptrdiff_t>(vocab), vocab);
            if (wanted == Transformer::Logits::EveryPosition) {
                every_s = std::min(every_s, took);
                every_id = greedy(last_row);
            } else {
                prefill_s = std::min(prefill_s, took);
                last_id = greedy(last_row);
            }
        }
    }
    // The products of the prompt pass: every layer for every position, the head for the last.
    const double prefill_flops =
        2.0 * (prompt_len * static_cast<double>(layers * layer_params) + static_cast<double>(h * vocab));
    std::printf("prefill, output head on every position (best of 3): %.2f s = %.1f tokens/s, greedy next id %zu\n",
                every_s, prompt_len / every_s, every_id);
    std::printf("prefill (best of 3): %zu tokens in %.2f s = %.1f tokens/s (%.1f GFLOP/s in the products), "
                "head on the last position only, greedy next id %zu (%s)\n",
                prompt_len, prefill_s, prompt_len / prefill_s, prefill_flops / prefill_s / 1e9, last_id,
                last_id == every_id ? "same" : "DIFFERENT");

    std::uint32_t token = prompt.back();
    t0 = now();
    for (int step = 0; step < decode_steps; ++step) {
        auto row = model.forward(std::span<const std::uint32_t>(&token, 1), caches);
        if (!row) {
            std::fprintf(stderr, "decode failed: %s\n", row.error().message.c_str());
            return 1;
        }
        token = static_cast<std::uint32_t>(std::max_element(row->data.begin(), row->data.end()) - row->data.begin());
    }
    const double decode_s = (now() - t0) / decode_steps;
    std::printf("decode: %.1f tokens/s (%.1f ms per token, %d steps after the prompt)\n", 1 / decode_s,
                decode_s * 1e3, decode_steps);

    // The machine, measured now: one thread reading a buffer as large as the streamed weights.
    std::vector<float> buffer(streamed_params, 1.0f);
    const double read_s = best_of(3, [&] { sink += stream_read(buffer); });
    const double bandwidth = static_cast<double>(streamed_params) * 4 / read_s;
    buffer = {};
    const double bound_tokens = bandwidth / (static_cast<double>(streamed_params) * 4);

    gemm_rate = std::max(gemm_rate, gemm_rate_now());

    std::printf("memory bandwidth, one thread: %.2f GB/s -> decode bound %.2f tokens/s\n", bandwidth / 1e9,
                bound_tokens);
    std::printf("matmul_2d [512 x 896] x [896 x 4864], one thread: %.1f GFLOP/s\n", gemm_rate / 1e9);
    std::printf("decode at %.0f%% of the bandwidth bound (goal 80%%)\n", 100 * (1 / decode_s) / bound_tokens);
    std::printf("prefill at %.0f%% of matmul_2d's rate (goal 70%%)\n", 100 * (prefill_flops / prefill_s) / gemm_rate);
    return sink == 12345.0f ? 2 : 0;
}
