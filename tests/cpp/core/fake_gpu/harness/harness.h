// Runs CUDA kernels compiled as host C++ (tests only). Each GPU thread is a fiber; the threads
// of a block run on the calling OS thread, each until it reaches a barrier, a warp shuffle, a
// tensor-core multiply or its end, and the blocks of a launch run one after another. Shared
// memory is poisoned at every block start. A launch fails when a barrier is reached after a
// thread of the block returned, when threads wait at different barriers, when a warp operation
// runs with an inactive lane, when a wide load is misaligned, or when a block wrote outside its
// dynamic shared memory. Launches are serialised across OS threads (the portable kernels' shared
// arrays are one per program).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/result.h"

namespace kestrune::test {

struct Dim3 {
    unsigned x = 1;
    unsigned y = 1;
    unsigned z = 1;
};

// The order in which the blocks of a launch run, and a block's threads are first run and resumed
// after each synchronisation: forward (blocks by x, then y, then z), both reversed, or both
// shuffled by the seed.
enum class ThreadOrder { Forward, Reverse, Shuffled };

struct LaunchConfig {
    Dim3 grid;
    Dim3 block;
    std::size_t shared_bytes = 0;
    ThreadOrder order = ThreadOrder::Forward;
    std::uint64_t seed = 0;  // for Shuffled
    // Starts the failure texts; launch() gives a kernel of the kernel set its entry name.
    std::string_view kernel = {};
};

// The failure text of a launch the emulation refused.
using LaunchStatus = Status<std::string>;

// Runs body once per thread of the grid, with the built-ins of the emulation header set.
LaunchStatus run_grid(const LaunchConfig& config, const std::function<void()>& body);

// The kernel set's entry name of a kernel compiled into the harness, or empty.
std::string_view kernel_entry_name(void (*kernel)());

template <class... Params>
LaunchConfig named(const LaunchConfig& config, void (*kernel)(Params...)) {
    LaunchConfig out = config;
    if (out.kernel.empty()) out.kernel = kernel_entry_name(reinterpret_cast<void (*)()>(kernel));
    return out;
}

// The operands of one warp's tensor-core multiply, by lane, as the lanes passed them.
struct MmaOperands {
    std::array<std::array<unsigned, 4>, 32> a;
    std::array<std::array<unsigned, 2>, 32> b;
    std::array<std::array<int, 4>, 32> c;
};

// While it lives, every tensor-core multiply on this OS thread is shown to `observer` first.
class MmaObserver {
public:
    explicit MmaObserver(std::function<void(const MmaOperands&)> observer);
    ~MmaObserver();
    MmaObserver(const MmaObserver&) = delete;
    MmaObserver& operator=(const MmaObserver&) = delete;

private:
    std::function<void(const MmaOperands&)> observer_;
    const std::function<void(const MmaOperands&)>* outer_;
};

// A kernel with its arguments, as a kernel launch passes them.
template <class... Params, class... Args>
LaunchStatus launch(void (*kernel)(Params...), const LaunchConfig& config, Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "argument count differs from the kernel's");
    const std::tuple<Params...> params(std::forward<Args>(args)...);
    return run_grid(named(config, kernel), [&] { std::apply(kernel, params); });
}

// A kernel with the driver's parameter array: params[i] points at the value of parameter i.
template <class... Params>
LaunchStatus launch_with_params(void (*kernel)(Params...), const LaunchConfig& config, void* const* params) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        const std::tuple<Params...> values(*static_cast<const Params*>(params[I])...);
        return run_grid(named(config, kernel), [&] { std::apply(kernel, values); });
    }(std::index_sequence_for<Params...>{});
}

}  // namespace kestrune::test
