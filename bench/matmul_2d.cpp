// The engine's matmul_2d on the shapes of a 0.5-billion-parameter model (hidden 896, KV width
// 128, feed-forward 4864, vocabulary 151936), one thread, then several threads at once. One-row
// products are also given as weight-streaming bandwidth beside a plain streaming read.
// Results are checked against a double-precision product on sampled entries.
//   bench_matmul_2d [rows...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "kestrune_core/src/tensor.h"

using kestrune::core::matmul_2d;
using kestrune::core::Tensor;

namespace {

using Clock = std::chrono::steady_clock;

Tensor random_tensor(std::size_t rows, std::size_t cols, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1, 1);
    Tensor t{std::vector<float>(rows * cols), {rows, cols}};
    for (auto& v : t.data) v = u(rng);
    return t;
}

template <class F>
double best_seconds(F&& f, int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

double max_sampled_error(const Tensor& a, const Tensor& b, const Tensor& c) {
    const std::size_t m = a.shape[0], k = a.shape[1], n = b.shape[1];
    double worst = 0;
    std::mt19937 rng(9);
    for (int s = 0; s < 64; ++s) {
        const std::size_t i = rng() % m, j = rng() % n;
        double want = 0;
        for (std::size_t p = 0; p < k; ++p) want += double(a.data[i * k + p]) * b.data[p * n + j];
        worst = std::max(worst, std::fabs(want - c.data[i * n + j]) / std::max(1.0, std::fabs(want)));
    }
    return worst;
}

// Sum of the buffer with sixteen independent lanes, vectorised like the product.
__attribute__((target_clones("avx512f", "avx2", "default")))
float sum_lanes(const float* data, std::size_t n) {
    float acc[16] = {};
    for (std::size_t i = 0; i + 16 <= n; i += 16)
        for (int l = 0; l < 16; ++l) acc[l] += data[i + l];
    float total = 0;
    for (float v : acc) total += v;
    return total;
}

// GB/s of a plain read of the buffer, one thread: the bound for streaming weights.
double read_bandwidth(const std::vector<float>& buffer) {
    volatile float sink = 0;
    const double s = best_seconds([&] { sink = sum_lanes(buffer.data(), buffer.size()); }, 5);
    (void)sink;
    return double(buffer.size()) * 4 / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> rows;
    for (int i = 1; i < argc; ++i) rows.push_back(std::size_t(std::atoi(argv[i])));
    if (rows.empty()) rows = {1, 16, 128, 512};
    std::printf("matmul_2d, one thread\n");
    struct Shape {
        const char* what;
        std::size_t k, n;
    } shapes[] = {{"attn_q/attn_output", 896, 896}, {"attn_k/attn_v", 896, 128}, {"ffn_gate/ffn_up", 896, 4864},
                  {"ffn_down", 4864, 896}, {"output", 896, 151936}};
    std::mt19937 rng(1);
    for (const auto& s : shapes) {
        const Tensor b = random_tensor(s.k, s.n, rng);
        for (std::size_t m : rows) {
            if (s.n > 100000 && m > 16) continue;  // the output head runs on the last row only
            const Tensor a = random_tensor(m, s.k, rng);
            Tensor c;
            const double secs = best_seconds([&] { c = matmul_2d(a, b).value(); }, m == 1 ? 20 : 5);
            const double gflops = 2.0 * double(m) * double(s.k) * double(s.n) / secs / 1e9;
            std::printf("  %-20s [%4zu x %5zu] x [%5zu x %6zu]  %8.3f ms  %6.1f GFLOP/s", s.what, m, s.k, s.k, s.n,
                        secs * 1e3, gflops);
            if (m == 1) std::printf("  %5.1f GB/s of weights", double(s.k * s.n) * 4 / secs / 1e9);
            std::printf("  max rel err %.1e\n", max_sampled_error(a, b, c));
        }
    }
    std::vector<float> big(std::size_t(896) * 151936, 1.0f);
    std::printf("single-thread streaming read: %.1f GB/s\n", read_bandwidth(big));

    // Several threads at once on [128 x 896] x [896 x 4864]: the library calls are serialised,
    // one-row products are not.
    const Tensor b = random_tensor(896, 4864, rng);
    for (std::size_t m : {std::size_t{1}, std::size_t{128}}) {
        const Tensor a = random_tensor(m, 896, rng);
        for (int threads : {1, 2, 4}) {
            const int calls = m == 1 ? 200 : 20;
            auto t0 = Clock::now();
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&] {
                    for (int i = 0; i < calls; ++i) (void)matmul_2d(a, b).value();
                });
            for (auto& th : pool) th.join();
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("  %d thread(s), [%3zu x 896] x [896 x 4864]: %6.1f GFLOP/s in all\n", threads, m,
                        2.0 * double(m) * 896 * 4864 * calls * threads / secs / 1e9);
        }
    }
}
