// The fake CUDA driver's state: its configuration, the devices with their primary contexts, the
// live allocations, and the current context of each thread. For tests only; never installed.
//
// Configured by the one variable KESTRUNE_FAKE_CUDA, read at every cuInit (and at the first call
// of any entry point before that; a cuInit that finds it unchanged keeps the call counts): entries
// separated by ';'
//   driver=N              what cuDriverGetVersion reports (default 12080)
//   gpu=KEY:VALUE,...     one device; keys name (percent-decoded, %ff is the byte 0xff), cc
//                         (major.minor, default 8.9), total and free (bytes, default 8 GiB each),
//                         grid_y (the largest grid y of a launch, reported as the attribute
//                         CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y; default 65535), and fail, a
//                         '+'-joined list of get, retain, name, attr, mem
//   fail=ENTRY:CODE       entry point ENTRY (its exported name) returns CODE at every call
//   fail=ENTRY:CODE@N     ... at its N-th call only (1-based, counted since the configuration)
//   errtext=CODE:TEXT     cuGetErrorString's text for CODE (percent-decoded)
//   refuse=MODULE+...     refuse to load the kernels of these modules (by name): the committed
//                         texts, and NVRTC images of the portable kernels (flash_attn, silu, ...)
//   log=PATH              append one JSON line per accepted kernel launch to PATH (percent-decoded)
//   order=reverse|shuffled:SEED   the order in which a block's threads run (default forward)
// Device names are copied like an adversarial driver would: as many bytes as fit, with a NUL only
// if there is room. Codes the fake has no name for fail cuGetErrorName and cuGetErrorString.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_set.h"
#include "tests/cpp/core/fake_gpu/harness/kernel_entries.h"
#include "tests/cpp/core/fake_gpu/harness/portable_variants.h"

namespace fake_cuda {

using CuResult = int;
inline constexpr CuResult kSuccess = 0;
inline constexpr CuResult kInvalidValue = 1;
inline constexpr CuResult kOutOfMemory = 2;
inline constexpr CuResult kNotInitialized = 3;
inline constexpr CuResult kInvalidDevice = 101;
inline constexpr CuResult kInvalidImage = 200;
inline constexpr CuResult kInvalidContext = 201;
inline constexpr CuResult kNoBinaryForGpu = 209;
inline constexpr CuResult kInvalidPtx = 218;
inline constexpr CuResult kUnsupportedPtxVersion = 222;
inline constexpr CuResult kInvalidHandle = 400;
inline constexpr CuResult kNotFound = 500;
inline constexpr CuResult kLaunchFailed = 719;
inline constexpr CuResult kNotSupported = 801;

enum DeviceFailure : unsigned {
    kFailGet = 1,
    kFailRetain = 2,
    kFailName = 4,
    kFailAttribute = 8,
    kFailMemory = 16,
};

struct Device;

// A device's primary context; its address is the CUcontext handed out.
struct Context {
    Device* device = nullptr;
    int retains = 0;  // active while above 0
};

struct Device {
    int ordinal = 0;
    std::string name = "Fake CUDA Device";
    int major = 8, minor = 9;
    std::uint64_t total = 8ull << 30, free = 8ull << 30;
    unsigned max_grid_y = 65535;
    unsigned failures = 0;
    std::uint64_t allocated = 0;
    Context context;
};

struct Allocation {
    void* mapping;          // the whole mapping, guard pages included
    std::size_t mapped;     // its length
    std::size_t bytes;      // the bytes asked for
    Device* device;
};

struct Module;

// How the harness runs an entry: the driver's parameter array, as a launch passes it.
using RunEntry = kestrune::test::LaunchStatus (*)(const kestrune::test::LaunchConfig&, void* const*);

// An entry function of a loaded module; its address is the CUfunction handed out. An entry of the
// kernel set takes scalar parameters (`params`); a portable kernel's entry takes one argument
// block of `block_bytes` bytes: a device address per tensor, a length per tensor, the scalars.
struct Function {
    Module* module = nullptr;
    std::string name;
    std::vector<kestrune::core::ptx::ParamKind> params;  // as the text declares them
    RunEntry run = nullptr;
    const kestrune::test::PortableVariant* portable = nullptr;
    std::size_t block_bytes = 0;
};

// A loaded module; its address is the CUmodule handed out.
struct Module {
    Context* context = nullptr;
    std::string name;  // the kernel set's name for the committed text, or the portable kernel's
    std::string text;  // the loaded PTX; for a CUBIN image, the PTX of the same compilation
    const kestrune::test::PortableVariant* portable = nullptr;  // an NVRTC image's variant
    std::vector<std::unique_ptr<Function>> functions;  // those looked up so far
};

// A launch accepted and waiting for the next synchronisation point.
struct QueuedLaunch {
    RunEntry run;
    kestrune::test::LaunchConfig config;
    std::vector<std::uint64_t> values;  // one slot per parameter, the value in its low bytes
    std::vector<std::byte> block;       // a portable entry's argument block, copied at launch
};

struct InjectedFailure {
    CuResult code;
    unsigned long call;  // 0: every call
};

struct State {
    std::mutex lock;
    bool configured = false;
    std::optional<std::string> config;  // the configuration last read
    bool initialised = false;
    int driver_version = 12080;
    // Devices are kept across configurations so that handles stay valid; `device_count` says how
    // many the current one has.
    std::vector<std::unique_ptr<Device>> devices;
    int device_count = 0;
    std::map<std::string, InjectedFailure> failures;
    std::map<std::string, unsigned long> calls;
    std::map<CuResult, std::string> error_texts;
    std::map<std::uintptr_t, Allocation> allocations;  // by device address
    std::set<std::string> refused_modules;
    std::string launch_log;  // path, empty for none
    kestrune::test::ThreadOrder order = kestrune::test::ThreadOrder::Forward;
    std::uint64_t order_seed = 0;
    std::map<const Module*, std::unique_ptr<Module>> modules;
    std::set<const Function*> functions;  // live handles
    std::vector<QueuedLaunch> queued;
    CuResult failed_launch = kSuccess;  // a queued kernel's failure, reported at the next sync
};

State& state();

// Reads KESTRUNE_FAKE_CUDA into the state. Caller holds the lock.
void configure(State& s);

// Counts a call of `entry` and returns its injected failure, if this call has one. Configures
// the state on first use. Caller holds the lock.
std::optional<CuResult> injected(State& s, const char* entry);

// The calling thread's current context.
Context*& current_context();

// The current context if it is active, else kInvalidContext; kNotInitialized before cuInit.
CuResult require_context(State& s, Context** context);

// The device of an ordinal the current configuration knows.
Device* device_at(State& s, int ordinal);

// The allocation holding [address, address + bytes), or null.
const Allocation* allocation_holding(const State& s, std::uintptr_t address, std::size_t bytes);

// Runs every queued launch in order through the harness (a synchronisation point): success, or
// the failure of a kernel that failed since the last synchronisation. Caller holds the lock.
CuResult run_queued(State& s);

// Runs body(state) for entry point `entry` under the fake's lock, unless this call has an
// injected failure.
template <class Body>
CuResult enter(const char* entry, Body body) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (auto failure = injected(s, entry)) return *failure;
    return body(s);
}

// The same for calls that need an initialised driver and an active context on the calling
// thread: body(state, context).
template <class Body>
CuResult enter_with_context(const char* entry, Body body) {
    return enter(entry, [&](State& s) {
        Context* context = nullptr;
        if (const CuResult r = require_context(s, &context); r != kSuccess) return r;
        return body(s, *context);
    });
}

}  // namespace fake_cuda
