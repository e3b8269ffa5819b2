// Time to first token through the prefix cache, on the generation benchmark's model (a random F32
// model with the shapes of a small real one: hidden 896, 14 query and 2 KV heads, 24 layers,
// feed-forward 4864, vocabulary 100352). For a 128-token and a 512-token prompt: the cold call
// without a cache, the first call with one (a miss that stores the prefix), and the restored call.
//
//   bash bench/prefix_cache.sh [runs]
#include <unistd.h>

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
#include "kestrune_core/src/loader.h"
#include "kestrune_core/src/model/prefix_cache_store.h"
#include "kestrune_core/src/test_utils.h"

using namespace kestrune::core;
namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Seconds for one call that emits its first token (max_tokens 1).
double first_token(const Transformer& model, const std::vector<std::uint32_t>& prompt, PromptPrefixStore* store) {
    const auto config = GenerateConfig::from_model(model.config(), 1, 0.0f, 1.0f);
    const double t0 = now();
    auto ids = generate(model, prompt, config, store);
    const double seconds = now() - t0;
    if (!ids || ids->size() != 1) {
        std::fprintf(stderr, "generation failed\n");
        std::exit(1);
    }
    return seconds;
}

double best(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const TestModelConfig shape = kestrune::bench::benchmark_shape();

    const fs::path dir = fs::temp_directory_path() / ("kestrune-prefix-bench-" + std::to_string(::getpid()));
    const fs::path path = kestrune::bench::write_benchmark_model(shape, dir);
    // Loaded once through a store so that the model carries its file's fingerprint.
    auto loader_store = open_prefix_cache_store(dir / "loader");
    auto built = build_model(path, loader_store.get());
    fs::remove(path);
    if (!built) {
        std::fprintf(stderr, "load failed: %s\n", built.error().message.c_str());
        return 1;
    }
    const Transformer& model = std::get<Transformer>(*built);
    std::printf("model: hidden 896, 24 layers, vocabulary 100352 (F32); backend %s; best of %d runs\n",
                model.backend_name().c_str(), runs);

    for (std::size_t n : {128UL, 512UL}) {
        std::vector<std::uint32_t> prompt(n);
        std::mt19937 ids(static_cast<unsigned>(n));
        for (auto& t : prompt) t = static_cast<std::uint32_t>(ids() % shape.vocab_size);

        std::vector<double> cold, miss, restored;
        for (int r = 0; r < runs; ++r) {
            cold.push_back(first_token(model, prompt, nullptr));
            const fs::path cache_dir = dir / ("cache-" + std::to_string(n) + "-" + std::to_string(r));
            auto store = open_prefix_cache_store(cache_dir);
            miss.push_back(first_token(model, prompt, store.get()));
            restored.push_back(first_token(model, prompt, store.get()));
            fs::remove_all(cache_dir);
        }
        std::printf("%4zu-token prompt: cold %8.1f ms | first call with cache (stores) %8.1f ms | restored %8.1f ms"
                    " | cold / restored %.1fx\n",
                    n, best(cold) * 1e3, best(miss) * 1e3, best(restored) * 1e3, best(cold) / best(restored));
    }
    fs::remove_all(dir);
    return 0;
}
