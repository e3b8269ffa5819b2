// Model load on the 32-bit road against the machine: for an F32 file with the shapes of a small real
// model (hidden 896, 24 layers, vocabulary 100352, about 2.15 GB) and a Q4_K_M-like file of the
// same shapes, the load time (as the engine loads, fingerprint included) is set against the time
// of reading the F32 file's bytes once, on one thread, from the page cache into a fresh buffer,
// measured in the same rounds; the peak resident size during the load and the resident size
// after it are set against the bytes of the 32-bit weights. Rounds alternate the three
// measurements so that other work on the machine touches all of them alike; medians are reported
// with the load average.
//
//   bash bench/load.sh [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchmark_model.h"
#include "bench/quantized_benchmark_model.h"
#include "kestrune_core/src/loader.h"
#include "kestrune_core/src/model/prefix_cache_store.h"

using namespace kestrune::core;
namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Starts a new peak: the high-water mark becomes the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Seconds to read the whole file once with pread into a fresh, untouched buffer.
double read_once(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::size_t size = fs::file_size(path);
    const double t0 = now();
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = ::pread(fd, buffer.get() + done, std::min<std::size_t>(size - done, 1 << 30),
                                    static_cast<off_t>(done));
        if (got <= 0) {
            std::fprintf(stderr, "read failed\n");
            std::exit(1);
        }
        done += static_cast<std::size_t>(got);
    }
    const double seconds = now() - t0;
    ::close(fd);
    return seconds;
}

std::uint64_t weight_bytes(const ModelWeights& w) {
    auto bytes = [](const Tensor& t) { return t.data.size() * sizeof(float); };
    std::uint64_t total = bytes(w.token_embd) + bytes(w.output_norm) + bytes(w.output);
    for (const auto& l : w.layers) {
        for (const Tensor* t : {&l.wq, &l.wk, &l.wv, &l.wo, &l.w_gate, &l.w_up, &l.w_down, &l.attn_norm, &l.ffn_norm})
            total += bytes(*t);
        for (const auto* b : {&l.bq, &l.bk, &l.bv})
            if (*b) total += bytes(**b);
    }
    return total;
}

struct Load {
    double seconds;
    std::uint64_t peak_growth;   // peak resident size during the load, above the size before it
    std::uint64_t after_growth;  // resident size with the model built, above the size before it
    std::uint64_t weights;       // bytes of the 32-bit weights
};

Load load_once(const fs::path& path, const PromptPrefixStore* store) {
    const std::uint64_t before = status_bytes("VmRSS");
    reset_peak();
    const double t0 = now();
    auto built = build_model(path, store);
    const double seconds = now() - t0;
    if (!built) {
        std::fprintf(stderr, "load failed: %s\n", built.error().message.c_str());
        std::exit(1);
    }
    const auto& model = std::get<Transformer>(*built);
    return {seconds, status_bytes("VmHWM") - before, status_bytes("VmRSS") - before, weight_bytes(model.weights())};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_load_average(const char* when) {
    double avg[3] = {0, 0, 0};
    if (::getloadavg(avg, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, avg[0], avg[1], avg[2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const TestModelConfig shape = kestrune::bench::benchmark_shape();
    const fs::path dir = fs::temp_directory_path() / ("kestrune-load-bench-" + std::to_string(::getpid()));
    const fs::path f32 = kestrune::bench::write_benchmark_model(shape, dir);
    const fs::path q4km = kestrune::bench::write_quantized_benchmark_model(shape, dir);
    auto store = open_prefix_cache_store(dir / "cache");  // the engine fingerprints every load
    std::printf("F32 file %.2f GB, Q4_K_M-like file %.2f GB; %d rounds; fingerprinting %s\n",
                static_cast<double>(fs::file_size(f32)) / 1e9, static_cast<double>(fs::file_size(q4km)) / 1e9, rounds,
                store ? "on" : "off (no cache folder)");
    print_load_average("before");

    // One unmeasured pass brings both files into the page cache.
    read_once(f32);
    read_once(q4km);
    std::vector<double> read_s, f32_s, q_s, f32_ratio, q_ratio, f32_peak, f32_after, q_peak, q_after;
    for (int r = 0; r < rounds; ++r) {
        const double read = read_once(f32);
        const Load a = load_once(f32, store.get());
        const Load b = load_once(q4km, store.get());
        read_s.push_back(read);
        f32_s.push_back(a.seconds);
        q_s.push_back(b.seconds);
        f32_ratio.push_back(a.seconds / read);
        q_ratio.push_back(b.seconds / read);
        f32_peak.push_back(static_cast<double>(a.peak_growth) / static_cast<double>(a.weights));
        f32_after.push_back(static_cast<double>(a.after_growth) / static_cast<double>(a.weights));
        q_peak.push_back(static_cast<double>(b.peak_growth) / static_cast<double>(b.weights));
        q_after.push_back(static_cast<double>(b.after_growth) / static_cast<double>(b.weights));
        std::printf("round %d: read %.3f s | F32 load %.3f s (x%.2f), peak x%.3f | Q4_K_M load %.3f s (x%.2f), peak x%.3f\n",
                    r + 1, read, a.seconds, a.seconds / read, f32_peak.back(), b.seconds, b.seconds / read,
                    q_peak.back());
        std::fflush(stdout);
    }
    std::printf("medians: read of the F32 file %.3f s\n", median(read_s));
    std::printf("  F32     load %.3f s = x%.2f the read (goal 1.5); peak x%.3f, after x%.3f the weights (goal 1.10)\n",
                median(f32_s), median(f32_ratio), median(f32_peak), median(f32_after));
    std::printf("  Q4_K_M  load %.3f s = x%.2f the read (goal 2.0); peak x%.3f, after x%.3f the weights (goal 1.10)\n",
                median(q_s), median(q_ratio), median(q_peak), median(q_after));
    print_load_average("after");
    fs::remove_all(dir);
    return 0;
}
