// Compares the SGEMM libraries that matmul_2d could use, on one thread, for the shapes of a
// 0.5-billion-parameter model ([rows x 896] by [896 x 4864] and friends), and checks that each
// gives right results when several threads call it at once. Each library is opened with dlopen
// so that both are measured in one run; run it with and without OPENBLAS_CORETYPE set.
//
//   bench_sgemm_libraries [rows...]
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Order { RowMajor = 101 };
enum Trans { NoTrans = 111 };
using Sgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float,
                       float*, int);

struct Library {
    const char* label;
    const char* path;
    Sgemm sgemm = nullptr;
};

struct Shape {
    int m, k, n;
};

void naive(const Shape& s, const float* a, const float* b, float* c) {
    for (int i = 0; i < s.m; ++i) {
        for (int j = 0; j < s.n; ++j) c[i * s.n + j] = 0;
        for (int p = 0; p < s.k; ++p) {
            float av = a[i * s.k + p];
            for (int j = 0; j < s.n; ++j) c[i * s.n + j] += av * b[p * s.n + j];
        }
    }
}

double max_relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        double scale = std::max(1.0, std::fabs(double(want[i])));
        worst = std::max(worst, std::fabs(double(got[i]) - want[i]) / scale);
    }
    return worst;
}

double gflops(const Library& lib, const Shape& s, const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> c(std::size_t(s.m) * s.n);
    auto run = [&] { lib.sgemm(RowMajor, NoTrans, NoTrans, s.m, s.n, s.k, 1.f, a.data(), s.k, b.data(), s.n, 0.f, c.data(), s.n); };
    run();
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return 2.0 * s.m * s.n * s.k / best / 1e9;
}

// Several threads multiply different matrices at once, many times; every result must match.
bool concurrent_calls_agree(const Library& lib) {
    const Shape s{64, 256, 192};
    const int threads = 8, rounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::uniform_real_distribution<float> u(-1, 1);
            std::vector<float> a(s.m * s.k), b(s.k * s.n), want(s.m * s.n), got(s.m * s.n);
            for (auto& v : a) v = u(rng);
            for (auto& v : b) v = u(rng);
            naive(s, a.data(), b.data(), want.data());
            for (int r = 0; r < rounds; ++r) {
                lib.sgemm(RowMajor, NoTrans, NoTrans, s.m, s.n, s.k, 1.f, a.data(), s.k, b.data(), s.n, 0.f, got.data(), s.n);
                if (max_relative_error(got, want) > 1e-4) ++failures;
            }
        });
    }
    for (auto& th : pool) th.join();
    return failures == 0;
}

int threads_in_process() {
    int n = 0;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "Threads: %d", &n);
    if (f) std::fclose(f);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> rows;
    for (int i = 1; i < argc; ++i) rows.push_back(std::atoi(argv[i]));
    if (rows.empty()) rows = {1, 128, 512};
    const char* coretype = std::getenv("OPENBLAS_CORETYPE");
    std::printf("OPENBLAS_CORETYPE=%s\n", coretype ? coretype : "(unset)");

    Library libs[] = {
        {"openblas-serial", "/usr/lib/x86_64-linux-gnu/openblas-serial/libopenblas.so.0"},
        {"blis-serial", "/usr/lib/x86_64-linux-gnu/blis-serial/libblis.so.4"},
    };
    // Projections of a 0.5B model: hidden 896, KV width 128, feed-forward 4864, vocabulary 151936.
    const Shape inner[] = {{0, 896, 896}, {0, 896, 128}, {0, 896, 4864}, {0, 4864, 896}};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);

    for (auto& lib : libs) {
        void* h = dlopen(lib.path, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            std::printf("%-16s not available: %s\n", lib.label, dlerror());
            continue;
        }
        lib.sgemm = reinterpret_cast<Sgemm>(dlsym(h, "cblas_sgemm"));
        std::printf("%-16s loaded; threads in process: %d\n", lib.label, threads_in_process());
        for (int m : rows) {
            for (Shape s : inner) {
                s.m = m;
                std::vector<float> a(std::size_t(s.m) * s.k), b(std::size_t(s.k) * s.n);
                for (auto& v : a) v = u(rng);
                for (auto& v : b) v = u(rng);
                std::vector<float> got(std::size_t(s.m) * s.n), want(got.size());
                lib.sgemm(RowMajor, NoTrans, NoTrans, s.m, s.n, s.k, 1.f, a.data(), s.k, b.data(), s.n, 0.f, got.data(), s.n);
                naive(s, a.data(), b.data(), want.data());
                std::printf("  [%4d x %4d] x [%4d x %4d]  %7.1f GFLOP/s  max rel err %.2e\n", s.m, s.k, s.k, s.n,
                            gflops(lib, s, a, b), max_relative_error(got, want));
            }
        }
        std::printf("  concurrent calls from 8 threads: %s\n", concurrent_calls_agree(lib) ? "no wrong result in this run" : "WRONG RESULTS");
    }
}
