// Compares the SGEMM libraries that matmul_2d could use, for the shapes of a 0.5-billion-
// parameter model ([rows x 896] by [896 x 4864] and friends): one thread's rate, whether each
// gives right results when several threads call it at once, and the aggregate rate of 1, 2 and
// 4 threads each running its own [512 x 896] x [896 x 4864] products at the same time. Each
// library is opened with dlopen, so that all are measured in one run, and held to one thread
// per call where it has threads of its own. Libraries not installed are skipped; a library can
// be pointed elsewhere with the environment variables named below (to measure one from an
// unpacked package without installing it).
//
//   bench_sgemm_libraries [rows...]
//   KESTRUNE_BENCH_OPENBLAS_PTHREAD=.../libopenblas.so.0 KESTRUNE_BENCH_DNNL=.../libdnnl.so.2
//
// Measured on an 8-core AMD EPYC (AVX2, BLIS picks its zen2 kernels) shared with other builds
// (load average 4 to 8), two runs, GFLOP/s of one thread:
//
//   shape                        serial OpenBLAS  serial BLIS  oneDNN (OpenMP, 1)  threaded OpenBLAS (1)
//   [ 16 x 896] x [896 x 4864]   45.4  50.1       63.1  62.0   65.8  69.8
//   [128 x 896] x [896 x 4864]   86.7  87.8       82.2  82.1   88.7  91.3
//   [512 x 896] x [896 x  896]   95.8  96.0       92.6  95.4   96.8  97.8
//   [512 x 896] x [896 x 4864]   94.1  95.0       89.1  90.9   92.8  93.8          94.0
//   [512 x 4864] x [4864 x 896]  95.4  95.8       92.9  93.1   95.4  96.2          95.2
//
// Concurrent calls from 8 threads: wrong results from the serial OpenBLAS (hence the lock it
// needed), none from the others. [512 x 896] x [896 x 4864] on 1, 2 and 4 threads at once, in
// all: serial BLIS 86-90, 133-169, 192-332; oneDNN 90-92, 152-183, 190-348 (the spread is the
// machine's other work). The threaded OpenBLAS starts 7 threads when it is loaded; the others
// start none (oneDNN held to a team of one per calling thread).
//
// matmul_2d takes the serial BLIS: no thread of its own, safe to enter at once, within 3-6% of
// the serial OpenBLAS on the widest prompt shapes and faster on short prompts, and a plain
// Debian package. oneDNN is as fast, but brings an OpenMP runtime and the OpenCL loader into the
// host and needs the calling thread's OpenMP setting changed on every call; the threaded
// OpenBLAS starts threads at load and exports the same names as any other BLAS in the host.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Order { RowMajor = 101 };
enum Trans { NoTrans = 111 };
using CblasSgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float,
                            float*, int);
using DnnlSgemm = int (*)(char, char, std::int64_t, std::int64_t, std::int64_t, float, const float*, std::int64_t,
                          const float*, std::int64_t, float, float*, std::int64_t);
using SetThreads = void (*)(int);

struct Shape {
    int m, k, n;
};

// c = a . b, row-major, through one library.
using Product = std::function<void(const Shape&, const float*, const float*, float*)>;

struct Library {
    std::string label;
    Product product;
    // Run once on every thread before it calls the product (a per-thread thread count).
    std::function<void()> per_thread = [] {};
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double gflops(const Library& lib, const Shape& s, const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> c(std::size_t(s.m) * s.n);
    auto run = [&] { lib.product(s, a.data(), b.data(), c.data()); };
    run();
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds_since(t0));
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
            lib.per_thread();
            std::mt19937 rng(t);
            std::uniform_real_distribution<float> u(-1, 1);
            std::vector<float> a(s.m * s.k), b(s.k * s.n), want(s.m * s.n), got(s.m * s.n);
            for (auto& v : a) v = u(rng);
            for (auto& v : b) v = u(rng);
            naive(s, a.data(), b.data(), want.data());
            for (int r = 0; r < rounds; ++r) {
                lib.product(s, a.data(), b.data(), got.data());
                if (max_relative_error(got, want) > 1e-4) ++failures;
            }
        });
    }
    for (auto& th : pool) th.join();
    return failures == 0;
}

// `threads` threads each run `calls` products of the prefill's widest shape at the same time;
// the aggregate GFLOP/s of all of them.
double aggregate_gflops(const Library& lib, int threads, int calls) {
    const Shape s{512, 896, 4864};
    std::vector<float> b(std::size_t(s.k) * s.n, 0.25f);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            lib.per_thread();
            std::vector<float> a(std::size_t(s.m) * s.k, 0.5f), c(std::size_t(s.m) * s.n);
            lib.product(s, a.data(), b.data(), c.data());  // warm-up, outside the timing
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < calls; ++i) lib.product(s, a.data(), b.data(), c.data());
        });
    }
    while (ready < threads) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : pool) th.join();
    return 2.0 * s.m * s.n * s.k * threads * calls / seconds_since(t0) / 1e9;
}

int threads_in_process() {
    int n = 0;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "Threads: %d", &n);
    if (f) std::fclose(f);
    return n;
}

const char* path_from(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    return set != nullptr ? set : fallback;
}

// Each library in its own namespace of symbols: two OpenBLAS builds export the same names.
void* open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND); }

std::vector<Library> open_libraries() {
    std::vector<Library> libs;
    const auto cblas = [&](const std::string& label, const char* path, bool threaded) {
        void* h = open_library(path);
        if (h == nullptr) {
            std::printf("%-24s not available: %s\n", label.c_str(), dlerror());
            return;
        }
        auto sgemm = reinterpret_cast<CblasSgemm>(dlsym(h, "cblas_sgemm"));
        std::printf("%-24s loaded from %s; threads in process: %d\n", label.c_str(), path, threads_in_process());
        if (threaded) {
            // One thread per call: the caller's.
            reinterpret_cast<SetThreads>(dlsym(h, "openblas_set_num_threads"))(1);
        }
        libs.push_back({label, [sgemm](const Shape& s, const float* a, const float* b, float* c) {
                            sgemm(RowMajor, NoTrans, NoTrans, s.m, s.n, s.k, 1.f, a, s.k, b, s.n, 0.f, c, s.n);
                        }});
    };
    cblas("openblas-serial", "/usr/lib/x86_64-linux-gnu/openblas-serial/libopenblas.so.0", false);
    cblas("openblas-pthread x1", path_from("KESTRUNE_BENCH_OPENBLAS_PTHREAD",
                                           "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0"),
          true);
    cblas("blis-serial", "/usr/lib/x86_64-linux-gnu/blis-serial/libblis.so.4", false);

    const char* dnnl_path = path_from("KESTRUNE_BENCH_DNNL", "/usr/lib/x86_64-linux-gnu/libdnnl.so.2");
    if (void* h = open_library(dnnl_path)) {
        auto sgemm = reinterpret_cast<DnnlSgemm>(dlsym(h, "dnnl_sgemm"));
        // oneDNN on OpenMP: a team of one on each calling thread, so no pool is ever started.
        auto set_threads = reinterpret_cast<SetThreads>(dlsym(h, "omp_set_num_threads"));
        std::printf("%-24s loaded from %s; threads in process: %d\n", "onednn (omp x1)", dnnl_path,
                    threads_in_process());
        if (sgemm != nullptr && set_threads != nullptr) {
            set_threads(1);
            libs.push_back({"onednn (omp x1)",
                            [sgemm](const Shape& s, const float* a, const float* b, float* c) {
                                sgemm('N', 'N', s.m, s.n, s.k, 1.f, a, s.k, b, s.n, 0.f, c, s.n);
                            },
                            [set_threads] { set_threads(1); }});
        }
    } else {
        std::printf("%-24s not available: %s\n", "onednn", dlerror());
    }
    return libs;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> rows;
    for (int i = 1; i < argc; ++i) rows.push_back(std::atoi(argv[i]));
    if (rows.empty()) rows = {1, 128, 512};
    const char* coretype = std::getenv("OPENBLAS_CORETYPE");
    std::printf("OPENBLAS_CORETYPE=%s\n", coretype ? coretype : "(unset)");

    const std::vector<Library> libs = open_libraries();
    // Projections of a 0.5B model: hidden 896, KV width 128, feed-forward 4864, vocabulary 151936.
    const Shape inner[] = {{0, 896, 896}, {0, 896, 128}, {0, 896, 4864}, {0, 4864, 896}};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);

    for (const Library& lib : libs) {
        std::printf("%s\n", lib.label.c_str());
        lib.per_thread();
        for (int m : rows) {
            for (Shape s : inner) {
                s.m = m;
                std::vector<float> a(std::size_t(s.m) * s.k), b(std::size_t(s.k) * s.n);
                for (auto& v : a) v = u(rng);
                for (auto& v : b) v = u(rng);
                std::vector<float> got(std::size_t(s.m) * s.n), want(got.size());
                lib.product(s, a.data(), b.data(), got.data());
                naive(s, a.data(), b.data(), want.data());
                std::printf("  [%4d x %4d] x [%4d x %4d]  %7.1f GFLOP/s  max rel err %.2e\n", s.m, s.k, s.k, s.n,
                            gflops(lib, s, a, b), max_relative_error(got, want));
            }
        }
        std::printf("  concurrent calls from 8 threads: %s\n",
                    concurrent_calls_agree(lib) ? "no wrong result in this run" : "WRONG RESULTS");
        for (int threads : {1, 2, 4}) {
            std::printf("  %d thread(s) at once, [512 x 896] x [896 x 4864]: %7.1f GFLOP/s in all\n", threads,
                        aggregate_gflops(lib, threads, 6));
        }
        std::printf("  threads in process now: %d\n", threads_in_process());
    }
}
