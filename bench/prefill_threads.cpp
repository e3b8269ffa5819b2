// Prompt passes of one model on several threads at once against the same work in separate
// processes: the generation benchmark's model (a random F32 model with the shapes of a small
// real one: hidden 896, 14 query and 2 KV heads, feed-forward 4864, vocabulary 100352), each
// worker running the prompt pass that generation runs (a 512-token prompt on fresh caches).
// The processes are forked after the model is built, so they share its pages and nothing else.
// Rounds alternate between threads and processes and between 1, 2 and 4 workers; medians are
// reported with the load average, since other work on the machine moves every figure.
//
//   bash bench/prefill_threads.sh [rounds] [layers] [prompt tokens]
//
// Measured on an 8-core AMD EPYC shared with other builds (load average 3 to 5), 12 layers,
// 512-token prompts, medians of 3 rounds, tokens/s in all:
//
//   workers   matmul_2d on the serial BLIS            before: serial OpenBLAS behind one lock
//             threads   processes   ratio               threads   processes   ratio
//   1         189.1     183.1       1.03                195.1     188.1       1.04
//   2         371.1     359.8       1.03                229.2     372.5       0.62
//   4         731.5     711.1       1.03                234.6     734.3       0.32
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "bench/benchmark_model.h"
#include "kestrune_core/src/kv_cache.h"
#include "kestrune_core/src/loader.h"
#include "kestrune_core/src/test_utils.h"

using namespace kestrune::core;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Work {
    const Transformer& model;
    std::vector<std::uint32_t> prompt;

    // One prompt pass on fresh caches; false on failure.
    bool run() const {
        const ModelConfig& c = model.config();
        std::vector<KvCache> caches;
        for (std::size_t i = 0; i < c.num_layers; ++i) {
            caches.push_back(KvCache::create(prompt.size(), c.num_kv_heads, c.head_dim).value());
        }
        return model.forward(prompt, caches, Transformer::Logits::LastPosition).ok();
    }
};

// Seconds for `workers` threads of this process to run one prompt pass each, started together.
double on_threads(const Work& work, int workers) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            ++ready;
            while (!go) std::this_thread::yield();
            if (!work.run()) failed = true;
        });
    }
    while (ready < workers) std::this_thread::yield();
    const double t0 = now();
    go = true;
    for (auto& t : pool) t.join();
    const double took = now() - t0;
    if (failed) {
        std::fprintf(stderr, "a prompt pass failed\n");
        std::exit(1);
    }
    return took;
}

// Seconds for `workers` forked processes to run one prompt pass each, started together.
double on_processes(const Work& work, int workers) {
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) std::exit(1);
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
            _exit(work.run() ? 0 : 2);
        }
        children.push_back(pid);
    }
    for (int w = 0; w < workers; ++w) {
        char byte;
        if (read(ready[0], &byte, 1) != 1) std::exit(1);
    }
    const double t0 = now();
    const std::vector<char> bytes(static_cast<std::size_t>(workers), 1);
    if (write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
    bool failed = false;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    const double took = now() - t0;
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    if (failed) {
        std::fprintf(stderr, "a prompt pass failed in a child process\n");
        std::exit(1);
    }
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    TestModelConfig shape = kestrune::bench::benchmark_shape();
    if (argc > 2) shape.num_layers = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const std::size_t prompt_len = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 512;

    const auto dir = std::filesystem::temp_directory_path() / ("kestrune-bench-" + std::to_string(getpid()));
    const auto path = kestrune::bench::write_benchmark_model(shape, dir);
    auto built = build_model(path, nullptr);
    std::filesystem::remove_all(dir);
    if (!built) {
        std::fprintf(stderr, "load failed: %s\n", built.error().message.c_str());
        return 1;
    }
    Work work{std::get<Transformer>(*built), std::vector<std::uint32_t>(prompt_len)};
    std::mt19937 ids(2);
    for (auto& t : work.prompt) t = static_cast<std::uint32_t>(ids() % shape.vocab_size);
    std::printf("model: %u layers, backend %s; %zu-token prompt passes, %d rounds\n", shape.num_layers,
                work.model.backend_name().c_str(), prompt_len, rounds);
    print_load("before");

    const int counts[] = {1, 2, 4};
    std::map<int, std::vector<double>> thread_rates, process_rates;
    for (int round = 0; round < rounds; ++round) {
        for (int workers : counts) {
            const double tokens = static_cast<double>(workers) * static_cast<double>(prompt_len);
            // Which kind goes first alternates from round to round.
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn + round) % 2 == 0) {
                    thread_rates[workers].push_back(tokens / on_threads(work, workers));
                } else {
                    process_rates[workers].push_back(tokens / on_processes(work, workers));
                }
            }
        }
        print_load(("after round " + std::to_string(round + 1)).c_str());
    }
    std::printf("workers | threads of one engine, tokens/s in all | separate processes | threads / processes\n");
    for (int workers : counts) {
        const double t = median(thread_rates[workers]), p = median(process_rates[workers]);
        std::printf("%7d | %38.1f | %18.1f | %.2f\n", workers, t, p, t / p);
    }
    return 0;
}
