/*
 * Emulates a CUDA launch on the host. run_grid calls run_blocks, which builds one Block per launch
 * and runs it once for each block number from block_order. Each run starts one fiber per GPU
 * thread, and every fiber calls body. The device built-ins reach the running Block through the
 * thread-local current_block, record a wait in the caller's Fiber and switch back to the scheduler
 * in Block::run. Each round of that loop resumes every runnable fiber, then releases complete warp
 * operations, then a barrier, until every thread has ended or a rule fails. current_block,
 * mma_observer and stack_pool are per OS thread, and launch_lock serialises launches.
 */
#include "tests/cpp/core/fake_gpu/harness/harness.h"

#include <boost/context/fiber.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "tests/cpp/core/fake_gpu/harness/device_emulation.h"
#include "tests/cpp/core/fake_gpu/harness/mma_emulation.h"
#include "tests/cpp/core/fake_gpu/harness/shared_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestrune::test {

namespace {

using device::Index3;

// Warps are consecutive linear thread numbers in groups of this size, so a block whose count is
// not a multiple of it ends with a short warp.
constexpr int warp_size = 32;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t fiber_stack_bytes = 256 * 1024;  // room for the sanitizer's red zones
#else
constexpr std::size_t fiber_stack_bytes = 64 * 1024;
#endif

// Runnable fibers are resumed by the scheduler. Barrier, Shuffle and Mma name what a fiber is
// suspended at. Done is set once body has returned or unwound.
enum class Wait { Runnable, Barrier, Shuffle, Mma, Done };

struct Site {
    const char* file = nullptr;
    int line = 0;
    bool operator==(const Site& other) const {
        // Identical pointers skip the string compare. Otherwise the same line in files named by
        // equal text counts as one site.
        return line == other.line && (file == other.file || std::strcmp(file, other.file) == 0);
    }
};

// A GPU thread's own stack, kept by its Fiber for the whole launch: Boost.Context places its
// record at the top and never frees it.
struct BorrowedStack {
    unsigned char* base;
    // The stack grows down, so sp starts at the top of the fiber's buffer. The buffer is owned by
    // Fiber::stack, which is why deallocate does nothing.
    boost::context::stack_context allocate() {
        boost::context::stack_context stack;
        stack.size = fiber_stack_bytes;
        stack.sp = base + fiber_stack_bytes;
        return stack;
    }
    void deallocate(boost::context::stack_context&) noexcept {}
};

// Thrown on a thread left waiting by a failed launch, to unwind it through the kernel's frames.
struct AbandonedThread {};
// Thrown on a thread whose access would fault on the device: it ends there, and so does the launch.
struct FaultedThread {};

struct Fiber {
    // Shuffle inputs are mask, delta and value, and run_shuffle overwrites value with the result.
    // Multiply inputs are a, b and c, and run_mma overwrites c with d.
    boost::context::fiber context;  // the suspended thread; empty while it runs and once it ended
    std::unique_ptr<unsigned char[]> stack;
    Index3 thread{};
    Wait wait = Wait::Runnable;
    Site site;
    // Operands and results of the warp operation the fiber waits at.
    unsigned mask = 0;
    int delta = 0;
    std::uint32_t value = 0;
    std::array<unsigned, 4> a{};
    std::array<unsigned, 2> b{};
    std::array<int, 4> c{};
};

std::string where(const Site& site) { return std::string(site.file) + ":" + std::to_string(site.line); }

class Block;
// Set by Block::run and restored by run_blocks. The device built-ins dereference it, so they may
// only be called from a kernel body inside a launch.
thread_local Block* current_block = nullptr;
// Points at the innermost live MmaObserver's function; each observer keeps the previous pointer
// and puts it back when destroyed.
thread_local const std::function<void(const MmaOperands&)>* mma_observer = nullptr;

// Fiber stacks are kept for the next launch on this OS thread (1024 threads need 64 MiB).
thread_local std::vector<std::unique_ptr<unsigned char[]>> stack_pool;

// Reuses a pooled stack when one is free. A new one is left uninitialised, since the fiber writes
// before it reads.
std::unique_ptr<unsigned char[]> take_stack() {
    if (stack_pool.empty()) return std::make_unique_for_overwrite<unsigned char[]>(fiber_stack_bytes);
    std::unique_ptr<unsigned char[]> stack = std::move(stack_pool.back());
    stack_pool.pop_back();
    return stack;
}

// One block at a time: its fibers, its shared memory and the scheduler that runs them.
class Block {
public:
    // fibers_ and shared_ are sized from count_, which works because count_ is declared before
    // them. Thread coordinates come from the linear number with x fastest: in a block (8, 4, 2), t
    // = 45 gives x = 5, y = 5 % 4 = 1, z = 45 / 32 = 1.
    Block(const LaunchConfig& config, const std::function<void()>& body)
        : config_(config), body_(body), count_(config.block.x * config.block.y * config.block.z),
          fibers_(count_), shared_(config.shared_bytes) {
        for (Fiber& fiber : fibers_) fiber.stack = take_stack();
        for (unsigned t = 0; t < count_; ++t) {
            fibers_[t].thread = {t % config.block.x, (t / config.block.x) % config.block.y,
                                 t / (config.block.x * config.block.y)};
        }
    }

    // Waiting threads are unwound before their stacks go back to the pool, because a suspended
    // fiber still lives on its stack.
    ~Block() {
        abandon_waiting_threads();
        for (Fiber& fiber : fibers_) stack_pool.push_back(std::move(fiber.stack));
    }

    // Each block starts from poisoned dynamic and static shared memory and fresh fibers on the
    // same stacks. Warp operations are released before barriers. A fiber waiting at a shuffle has
    // a different site from those at a barrier, so release_barrier would otherwise fail. Idle
    // after both means no fiber waits at anything, so every fiber is Done.
    LaunchStatus run(const Index3& block, std::uint64_t block_number) {
        block_ = block;
        faulted_ = false;
        shared_.poison();
        poison_static_shared();
        const std::vector<unsigned> order = thread_order(block_number);
        for (unsigned t = 0; t < count_; ++t) start_fiber(t);
        current_block = this;
        for (;;) {
            Step step = Step::Progress;
            for (unsigned t : order) {
                if (fibers_[t].wait != Wait::Runnable) continue;
                resume(t);
                // A fault stops the round at once. The fibers still waiting are unwound by
                // abandon_waiting_threads before the error is returned.
                if (faulted_) {
                    step = Step::Failed;
                    break;
                }
            }
            if (step != Step::Failed) step = release_warp_operations();
            if (step == Step::Idle) step = release_barrier();
            if (step == Step::Failed) {
                abandon_waiting_threads();
                return err(failure_);
            }
            if (step == Step::Idle) {
                if (auto overrun = shared_.overrun()) return err(std::move(*overrun));
                return {};
            }
        }
    }

    void set_dims(const Dim3& block, const Dim3& grid) { dims_ = {{block.x, block.y, block.z}, {grid.x, grid.y, grid.z}}; }

    // running_ is set by resume before each switch, so this is the thread that called the
    // built-in.
    const Index3& thread_index() const { return fibers_[running_].thread; }
    const Index3& block_index() const { return block_; }
    const Index3& block_dim() const { return dims_.block; }
    const Index3& grid_dim() const { return dims_.grid; }
    unsigned char* shared() { return shared_.data(); }

    // Called on the running fiber: ends it and, once the scheduler has it back, the launch.
    [[noreturn]] void fault(std::string text) {
        failure_ = std::move(text);
        faulted_ = true;
        throw FaultedThread{};
    }

    // Where an address lies, for a failure text: in shared memory or not.
    std::string describe_address(const void* address) const {
        char text[64];
        std::snprintf(text, sizeof text, "%p", address);
        if (const auto offset = shared_.offset_of(address))
            return std::string(text) + " (dynamic shared memory offset " + std::to_string(*offset) + ")";
        return text;
    }

    // Called on the running fiber: record where it waits and hand control back.
    Fiber& waiting_fiber(Wait wait, const char* file, int line) {
        Fiber& fiber = fibers_[running_];
        fiber.wait = wait;
        fiber.site = {file, line};
        return fiber;
    }
    void yield() { switch_to_scheduler(); }

private:
    struct Dims {
        Index3 block;
        Index3 grid;
    };

    // Shuffled order is seeded from the launch seed times a fixed constant plus the block number.
    // Each block therefore gets its own permutation, and the same seed repeats it.
    std::vector<unsigned> thread_order(std::uint64_t block_number) const {
        std::vector<unsigned> order(count_);
        std::iota(order.begin(), order.end(), 0u);
        if (config_.order == ThreadOrder::Reverse) std::reverse(order.begin(), order.end());
        if (config_.order == ThreadOrder::Shuffled) {
            std::mt19937_64 random(config_.seed * 0x9e3779b97f4a7c15ULL + block_number);
            std::shuffle(order.begin(), order.end(), random);
        }
        return order;
    }

    // Entry point of every fiber. Both unwinding exceptions end here, so a thread that faulted or
    // was abandoned still ends normally and is marked Done. Passing nullptr lets the sanitizer
    // release the fake stack. Returning the scheduler's context switches back and leaves the
    // fiber's context empty.
    boost::context::fiber thread_main(boost::context::fiber&& scheduler) {
        scheduler_ = std::move(scheduler);
        arrived_on_fiber();
        try {
            body_();
        } catch (const AbandonedThread&) {
        } catch (const FaultedThread&) {
        }
        fibers_[running_].wait = Wait::Done;
        leave_for_scheduler(nullptr);
        return std::move(scheduler_);
    }

    // The fiber does not run until its first resume. The lambda captures this, so the Block must
    // stay in place during the launch.
    void start_fiber(unsigned t) {
        Fiber& fiber = fibers_[t];
        fiber.wait = Wait::Runnable;
        fiber.context = boost::context::fiber(std::allocator_arg, BorrowedStack{fiber.stack.get()},
                                              [this](boost::context::fiber&& scheduler) {
                                                  return thread_main(std::move(scheduler));
                                              });
    }

    // A failed launch leaves threads waiting: each is resumed once more to unwind its stack.
    void abandon_waiting_threads() {
        // While abandoning_ is set, switch_to_scheduler throws on return instead of going back to
        // the kernel. A non-empty context means the fiber has not ended.
        abandoning_ = true;
        for (unsigned t = 0; t < count_; ++t) {
            if (fibers_[t].context) resume(t);
        }
        abandoning_ = false;
    }

    void resume(unsigned t) {
        running_ = t;
#if defined(__SANITIZE_ADDRESS__)
        void* fake_stack = nullptr;
        __sanitizer_start_switch_fiber(&fake_stack, fibers_[t].stack.get(), fiber_stack_bytes);
#endif
        // Returns the fiber's context suspended again, or an empty one once thread_main has
        // returned.
        fibers_[t].context = std::move(fibers_[t].context).resume();
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    }

    void arrived_on_fiber() {
#if defined(__SANITIZE_ADDRESS__)
        // On the first entry to a fiber, this completes the switch and records the scheduler's
        // stack bounds for later switches back.
        __sanitizer_finish_switch_fiber(nullptr, &scheduler_stack_, &scheduler_stack_bytes_);
#endif
    }

    // Runs on the fiber: the sanitizer learns of the switch before the scheduler resumes. A thread
    // that ended passes no slot, and its fake stack is released.
    void leave_for_scheduler(void** fake_stack) {
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_start_switch_fiber(fake_stack, scheduler_stack_, scheduler_stack_bytes_);
#else
        (void)fake_stack;
#endif
    }

    void switch_to_scheduler() {
        void* fake_stack = nullptr;
        leave_for_scheduler(&fake_stack);
        // A single scheduler_ serves every fiber. The yielding fiber gives it up, and whichever
        // fiber is resumed next receives the scheduler's new context here. This works only because
        // one fiber runs at a time.
        scheduler_ = std::move(scheduler_).resume();
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_finish_switch_fiber(fake_stack, &scheduler_stack_, &scheduler_stack_bytes_);
#endif
        // Only abandon_waiting_threads sets this flag.
        if (abandoning_) throw AbandonedThread{};
    }

    enum class Step { Progress, Idle, Failed };

    Step fail(std::string text) {
        failure_ = std::move(text);
        return Step::Failed;
    }

    // Every live thread now waits somewhere. Warps whose lanes all wait at one shuffle or one
    // tensor-core multiply run it.
    Step release_warp_operations() {
        bool any = false;
        for (unsigned first = 0; first < count_; first += warp_size) {
            const unsigned end = std::min(count_, first + warp_size);
            const Fiber* waiting = nullptr;
            for (unsigned t = first; t < end; ++t) {
                const Wait wait = fibers_[t].wait;
                if (wait == Wait::Shuffle || wait == Wait::Mma) {
                    waiting = &fibers_[t];
                    break;
                }
            }
            if (waiting == nullptr) continue;
            const char* what = waiting->wait == Wait::Shuffle ? "a shuffle" : "a tensor-core multiply";
            if (end - first < warp_size)
                return fail(std::string(what) + " at " + where(waiting->site) + " ran with inactive lanes: warp of " +
                           std::to_string(end - first) + " threads");
            for (unsigned t = first; t < end; ++t) {
                const Fiber& lane = fibers_[t];
                if (lane.wait != waiting->wait || !(lane.site == waiting->site))
                    return fail(std::string(what) + " at " + where(waiting->site) + " ran with inactive lane " +
                               std::to_string(t - first) + " (" + describe(lane) + ")");
                if (lane.wait == Wait::Shuffle && lane.mask != 0xffffffffu)
                    return fail("a shuffle at " + where(lane.site) + " with a partial mask is not emulated");
            }
            if (waiting->wait == Wait::Shuffle) run_shuffle(first);
            else run_mma(first);
            any = true;
        }
        return any ? Step::Progress : Step::Idle;
    }

    // With no warp operation pending: all live threads at one barrier go on; Idle when all ended.
    Step release_barrier() {
        const Fiber* at_barrier = nullptr;
        bool any_done = false;
        for (const Fiber& fiber : fibers_) {
            if (fiber.wait == Wait::Barrier && at_barrier == nullptr) at_barrier = &fiber;
            if (fiber.wait == Wait::Done) any_done = true;
        }
        if (at_barrier == nullptr) return Step::Idle;
        if (any_done) return fail("a barrier at " + where(at_barrier->site) + " was reached after a thread of the block returned");
        for (Fiber& fiber : fibers_) {
            if (!(fiber.site == at_barrier->site))
                return fail("threads wait at different barriers: " + where(at_barrier->site) + " and " + where(fiber.site));
        }
        for (Fiber& fiber : fibers_) fiber.wait = Wait::Runnable;
        return Step::Progress;
    }

    static std::string describe(const Fiber& fiber) {
        switch (fiber.wait) {
            case Wait::Done: return "returned";
            case Wait::Barrier: return "at the barrier at " + where(fiber.site);
            case Wait::Shuffle: return "at the shuffle at " + where(fiber.site);
            case Wait::Mma: return "at the tensor-core multiply at " + where(fiber.site);
            case Wait::Runnable: break;
        }
        return "running";
    }

    // Inputs are copied first, so each lane reads the others' inputs rather than results already
    // written. With delta 16, lane 3 receives lane 19's value, while lane 20 (source 36) keeps its
    // own.
    void run_shuffle(unsigned first) {
        std::array<std::uint32_t, warp_size> values;
        for (int lane = 0; lane < warp_size; ++lane) values[lane] = fibers_[first + lane].value;
        for (int lane = 0; lane < warp_size; ++lane) {
            Fiber& fiber = fibers_[first + lane];
            const int source = lane + fiber.delta;
            fiber.value = source < warp_size ? values[source] : values[lane];
            fiber.wait = Wait::Runnable;
        }
    }

    // The lanes' operands gathered, shown to the observer, multiplied, and d handed back.
    void run_mma(unsigned first) {
        MmaOperands operands;
        for (int lane = 0; lane < warp_size; ++lane) {
            const Fiber& f = fibers_[first + lane];
            operands.a[lane] = f.a;
            operands.b[lane] = f.b;
            operands.c[lane] = f.c;
        }
        if (mma_observer != nullptr) (*mma_observer)(operands);
        multiply_m16n8k32_s8(operands);
        for (int lane = 0; lane < warp_size; ++lane) {
            fibers_[first + lane].c = operands.c[lane];
            fibers_[first + lane].wait = Wait::Runnable;
        }
    }

    // These are references to the caller's objects, which outlive the Block because it lives
    // inside run_blocks.
    const LaunchConfig& config_;
    const std::function<void()>& body_;
    unsigned count_;
    std::vector<Fiber> fibers_;
    GuardedSharedMemory shared_;
    Index3 block_{};
    Dims dims_{};
    unsigned running_ = 0;
    std::string failure_;
    bool faulted_ = false;  // a thread ended with fault()
    boost::context::fiber scheduler_;  // the suspended scheduler while a thread runs
    bool abandoning_ = false;
    // Scheduler stack bounds recorded for the sanitizer's switches back from fibers; used only in
    // sanitizer builds.
    const void* scheduler_stack_ = nullptr;
    std::size_t scheduler_stack_bytes_ = 0;
};

Block& running_block() { return *current_block; }

// The blocks' linear numbers (x fastest) in the order the launch runs them.
std::vector<std::uint64_t> block_order(const LaunchConfig& config) {
    const Dim3& g = config.grid;
    std::vector<std::uint64_t> order(static_cast<std::uint64_t>(g.x) * g.y * g.z);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    if (config.order == ThreadOrder::Reverse) std::reverse(order.begin(), order.end());
    if (config.order == ThreadOrder::Shuffled) {
        std::mt19937_64 random(config.seed ^ 0x2545f4914f6cdd1dULL);
        std::shuffle(order.begin(), order.end(), random);
    }
    return order;
}

// One launch at a time in the process: the portable kernels' shared arrays exist once.
std::recursive_mutex launch_lock;

// The thread count is computed in 64 bits, so large dimensions cannot wrap below the limit. One
// Block serves every block of the launch, so stacks and shared memory are set up once. The first
// failing block ends the launch, and its coordinates start the text.
LaunchStatus run_blocks(const LaunchConfig& config, const std::function<void()>& body) {
    const Dim3& g = config.grid;
    const Dim3& b = config.block;
    if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0)
        return err(std::string("a grid or block dimension is 0"));
    if (static_cast<std::uint64_t>(b.x) * b.y * b.z > 1024) return err(std::string("more than 1024 threads per block"));
    const std::lock_guard lock(launch_lock);
    Block block(config, body);
    block.set_dims(b, g);
    Block* const outer = current_block;
    for (const std::uint64_t number : block_order(config)) {
        const unsigned x = static_cast<unsigned>(number % g.x);
        const unsigned y = static_cast<unsigned>(number / g.x % g.y);
        const unsigned z = static_cast<unsigned>(number / g.x / g.y);
        LaunchStatus status = block.run({x, y, z}, number);
        if (!status) {
            current_block = outer;
            return err("block (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) +
                       "): " + status.error());
        }
    }
    current_block = outer;
    return {};
}

}  // namespace

LaunchStatus run_grid(const LaunchConfig& config, const std::function<void()>& body) {
    LaunchStatus status = run_blocks(config, body);
    // A failure text is prefixed with the kernel name only when config.kernel is not empty.
    if (status || config.kernel.empty()) return status;
    return err(std::string(config.kernel) + ": " + status.error());
}

// The address of observer_ stays fixed because the class cannot be copied or moved. Observers must
// be destroyed in reverse order of creation for the restore to be right.
MmaObserver::MmaObserver(std::function<void(const MmaOperands&)> observer)
    : observer_(std::move(observer)), outer_(mma_observer) {
    mma_observer = &observer_;
}

MmaObserver::~MmaObserver() { mma_observer = outer_; }

namespace device {

const Index3& thread_index() { return running_block().thread_index(); }
const Index3& block_index() { return running_block().block_index(); }
const Index3& block_dim() { return running_block().block_dim(); }
const Index3& grid_dim() { return running_block().grid_dim(); }
unsigned char* dynamic_shared() { return running_block().shared(); }

// When yield returns, release_barrier has let every thread of the block past this site.
void barrier(const char* file, int line) {
    running_block().waiting_fiber(Wait::Barrier, file, line);
    running_block().yield();
}

// The fiber reference survives the yield. By then run_shuffle has replaced value with the source
// lane's input.
std::uint32_t shuffle_down(unsigned mask, std::uint32_t value, int delta, const char* file, int line) {
    Fiber& fiber = running_block().waiting_fiber(Wait::Shuffle, file, line);
    fiber.mask = mask;
    fiber.value = value;
    fiber.delta = delta;
    running_block().yield();
    return fiber.value;
}

// c is copied before the yield and d written after it, so d and c may be the same array.
void mma_sync_s8(int d[4], const unsigned a[4], const unsigned b[2], const int c[4], const char* file, int line) {
    Fiber& fiber = running_block().waiting_fiber(Wait::Mma, file, line);
    std::copy(a, a + 4, fiber.a.begin());
    std::copy(b, b + 2, fiber.b.begin());
    std::copy(c, c + 4, fiber.c.begin());
    running_block().yield();
    std::copy(fiber.c.begin(), fiber.c.end(), d);
}

// fault throws, so the function never returns, as its declaration promises.
void misaligned_access(const void* p, unsigned bytes, const char* file, int line) {
    Block& block = running_block();
    block.fault("a misaligned " + std::to_string(bytes) + "-byte access at " + where({file, line}) + ": address " +
                block.describe_address(p));
}

// For example, 0x3c00 has exponent 15 and mantissa 0, giving 1024 × 2^(15-25) = 1.0. Exponent 31
// is infinity or NaN, with the mantissa moved into the float's fraction. The sign is ORed in last,
// so 0x8000 gives -0.0.
float half_to_float(unsigned short bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const int exponent = (bits >> 10) & 31;
    const std::uint32_t mantissa = bits & 0x3ffu;
    float magnitude;
    if (exponent == 31) {
        const std::uint32_t special = 0x7f800000u | (mantissa << 13);
        std::memcpy(&magnitude, &special, 4);
    } else if (exponent == 0) {
        magnitude = ldexpf(static_cast<float>(mantissa), -24);  // subnormal: exact
    } else {
        magnitude = ldexpf(static_cast<float>(mantissa | 0x400u), exponent - 25);
    }
    std::uint32_t out;
    std::memcpy(&out, &magnitude, 4);
    out |= sign;
    std::memcpy(&magnitude, &out, 4);
    return magnitude;
}

}  // namespace device

}  // namespace kestrune::test
