// The emulation harness itself: the faults it must catch, shared-memory poisoning and guards,
// thread and block orders, and the semantics of its barrier, shuffle and tensor-core multiply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_prelude.h"
#include "tests/cpp/core/fake_gpu/harness/harness.h"
#include "tests/cpp/core/fake_gpu/harness/kernel_entries.h"
#include "tests/cpp/core/fake_gpu/harness/portable_prelude.h"
#include "tests/cpp/core/fake_gpu/kernel_test_support.h"

namespace kestrune::test {
namespace {

// Builds a single block of `threads` threads along x, running in forward order with seed 0 unless
// told otherwise.
LaunchConfig one_block(unsigned threads, std::size_t shared_bytes = 0, ThreadOrder order = ThreadOrder::Forward,
                       std::uint64_t seed = 0) {
    return {{1, 1, 1}, {threads, 1, 1}, shared_bytes, order, seed};
}

// On success it returns text that contains none of the expected failure messages, so a find()
// check fails and prints it.
std::string failure_of(const LaunchStatus& status) { return status.ok() ? std::string("(launch succeeded)") : status.error(); }

// Thread 3 returns while the rest wait, so the barrier is reached after a thread of the block has
// already returned.
void barrier_after_return() {
    if (threadIdx.x == 3) return;
    __syncthreads();
}

// Even and odd threads reach two different __syncthreads calls, which the test expects to be
// reported as different barriers.
void divergent_barriers() {
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
    } else {
        __syncthreads();
    }
}

// Lane 7 returns before a full-mask shuffle, so the shuffle names a lane that can no longer take
// part.
void shuffle_after_return() {
    if (threadIdx.x == 7) return;
    (void)__shfl_down_sync(full_warp_mask, 1.0f, 1);
}

// With a single 32-thread warp, lane 9 is waiting at the barrier while the other lanes shuffle
// with it.
void shuffle_beside_barrier() {
    if (threadIdx.x == 9) __syncthreads();
    (void)__shfl_down_sync(full_warp_mask, 1.0f, 1);
}

// With 40 threads, the second warp holds only 8 threads, so the full mask names lanes that do not
// exist.
void shuffle_everywhere() { (void)__shfl_down_sync(full_warp_mask, 1.0f, 1); }

// Lane 31 returns before the warp-wide multiply; all operands are zero because only the lane's
// absence is under test.
void mma_after_return() {
    if (threadIdx.x == 31) return;
    const unsigned a[4] = {};
    const unsigned b[2] = {};
    const int c[4] = {};
    int d[4];
    mma_m16n8k32_s8(d, a, b, c);
}

// Each case runs in all three thread orders with seed 5, and the failure must contain the case's
// text and name block (0, 0, 0).
TEST(KernelHarness, RefusesFaultyKernels) {
    struct Case {
        const char* name;
        void (*kernel)();
        unsigned threads;
        const char* failure;
    };
    const Case cases[] = {
        {"barrier after a return", barrier_after_return, 64, "after a thread of the block returned"},
        {"different barriers", divergent_barriers, 64, "threads wait at different barriers"},
        {"shuffle with a returned lane", shuffle_after_return, 64, "inactive lane 7 (returned)"},
        {"shuffle with a lane at a barrier", shuffle_beside_barrier, 32, "inactive lane 9 (at the barrier"},
        {"shuffle in a partial warp", shuffle_everywhere, 40, "inactive lanes: warp of 8 threads"},
        {"tensor-core multiply with a returned lane", mma_after_return, 32, "inactive lane 31 (returned)"},
    };
    for (const Case& c : cases) {
        for (ThreadOrder order : {ThreadOrder::Forward, ThreadOrder::Reverse, ThreadOrder::Shuffled}) {
            const std::string failure = failure_of(launch(c.kernel, one_block(c.threads, 0, order, 5)));
            EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
            EXPECT_NE(failure.find("block (0, 0, 0)"), std::string::npos) << failure;
        }
    }
    // A zero dimension, or 1025 threads in one block, must be refused with exactly these messages.
    EXPECT_EQ(failure_of(launch(barrier_after_return, {{1, 1, 1}, {0, 1, 1}})), "a grid or block dimension is 0");
    EXPECT_EQ(failure_of(launch(barrier_after_return, {{1, 1, 1}, {1025, 1, 1}})), "more than 1024 threads per block");
}

// Counts the threads whose frames were unwound: a failed launch must not leave any suspended.
int unwound_threads = 0;
// Its destructor runs only when a thread's frame is destroyed, which is how unwinding is counted.
struct CountsUnwinding {
    ~CountsUnwinding() { ++unwound_threads; }
};

// Thread 0 returns while 63 threads wait at the barrier, so the launch fails with threads still
// suspended.
void waits_at_a_barrier_another_thread_skips() {
    const CountsUnwinding frame;
    if (threadIdx.x == 0) return;
    __syncthreads();
}

TEST(KernelHarness, FailedLaunchUnwindsItsWaitingThreadsAndTheNextLaunchRuns) {
    unwound_threads = 0;
    EXPECT_NE(failure_of(launch(waits_at_a_barrier_another_thread_skips, one_block(64))).find("after a thread"),
              std::string::npos);
    EXPECT_EQ(unwound_threads, 64);  // the one that returned and the 63 left at the barrier
    // The following launch succeeding shows that the failed one left no suspended threads or
    // barrier state behind.
    EXPECT_TRUE(launch(shuffle_everywhere, one_block(64)).ok());
}

// Reads its shared slot before writing it, then passes a value to its neighbour through a barrier.
void read_then_exchange(float* seen, float* got) {
    // Views the launch's dynamic shared memory as a float array, one slot per thread.
    DYNAMIC_SHARED(float, exchange);
    const unsigned j = threadIdx.x;
    const unsigned at = blockIdx.x * blockDim.x + j;
    // The slot is read before any thread writes it, so it must still hold the NaN poison.
    seen[at] = exchange[j];
    exchange[j] = static_cast<float>(at);
    __syncthreads();
    // The barrier orders this read after the neighbour's write. With 48 threads, thread 47 reads
    // slot 0, which thread 0 of the same block wrote.
    got[at] = exchange[(j + 1) % blockDim.x];
}

TEST(KernelHarness, PoisonsSharedMemoryAtEveryBlockAndOrdersItByBarriers) {
    const unsigned threads = 48;
    for (ThreadOrder order : {ThreadOrder::Forward, ThreadOrder::Reverse, ThreadOrder::Shuffled}) {
        std::vector<float> seen(2 * threads, 0.0f);
        std::vector<float> got(2 * threads, 0.0f);
        // Two blocks share one dynamic region, so the second block sees NaN only if poisoning
        // happens again at its start. The region is sized at 48 floats.
        const LaunchConfig config{{2, 1, 1}, {threads, 1, 1}, threads * sizeof(float), order, 11};
        ASSERT_TRUE(launch(read_then_exchange, config, seen.data(), got.data()).ok());
        for (unsigned i = 0; i < 2 * threads; ++i) {
            EXPECT_TRUE(std::isnan(seen[i])) << i;
            const unsigned block = i / threads;
            // For example, i = 47 expects 0 * 48 + 0 = 0, and i = 95 expects 1 * 48 + 0 = 48.
            EXPECT_EQ(got[i], static_cast<float>(block * threads + (i % threads + 1) % threads)) << i;
        }
    }
}

// The linear index is x + blockDim.x * y, so an 8 x 4 block records 0 to 31.
void record_start(std::vector<unsigned>* started) {
    started->push_back(threadIdx.x + blockDim.x * threadIdx.y);
    __syncthreads();
}

TEST(KernelHarness, RunsThreadsInTheRequestedOrder) {
    auto order_of = [](ThreadOrder order, std::uint64_t seed) {
        std::vector<unsigned> started;
        const LaunchConfig config{{1, 1, 1}, {8, 4, 1}, 0, order, seed};
        EXPECT_TRUE(launch(record_start, config, &started).ok());
        return started;
    };
    std::vector<unsigned> forward(32);
    for (unsigned i = 0; i < 32; ++i) forward[i] = i;
    const std::vector<unsigned> reverse(forward.rbegin(), forward.rend());
    EXPECT_EQ(order_of(ThreadOrder::Forward, 0), forward);
    EXPECT_EQ(order_of(ThreadOrder::Reverse, 0), reverse);
    const auto shuffled = order_of(ThreadOrder::Shuffled, 1);
    // The same seed must repeat its order, a different seed must change it, and a shuffled order
    // must still be a permutation of the forward one.
    EXPECT_EQ(order_of(ThreadOrder::Shuffled, 1), shuffled);
    EXPECT_NE(order_of(ThreadOrder::Shuffled, 2), shuffled);
    EXPECT_NE(shuffled, forward);
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), forward.begin()));
}

// Only thread 0 records, so each block appears once; its linear index x + 3 (y + 2 z) runs 0 to 11
// over the 3 x 2 x 2 grid.
void record_block(std::vector<unsigned>* ran) {
    if (threadIdx.x == 0) ran->push_back(blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z));
}

TEST(KernelHarness, RunsBlocksInTheRequestedOrder) {
    auto order_of = [](ThreadOrder order, std::uint64_t seed) {
        std::vector<unsigned> ran;
        const LaunchConfig config{{3, 2, 2}, {4, 1, 1}, 0, order, seed};
        EXPECT_TRUE(launch(record_block, config, &ran).ok());
        return ran;
    };
    std::vector<unsigned> forward(12);
    std::iota(forward.begin(), forward.end(), 0u);
    const std::vector<unsigned> reverse(forward.rbegin(), forward.rend());
    EXPECT_EQ(order_of(ThreadOrder::Forward, 0), forward);
    EXPECT_EQ(order_of(ThreadOrder::Reverse, 0), reverse);
    const auto shuffled = order_of(ThreadOrder::Shuffled, 1);
    EXPECT_EQ(order_of(ThreadOrder::Shuffled, 1), shuffled);
    EXPECT_NE(order_of(ThreadOrder::Shuffled, 2), shuffled);
    EXPECT_NE(shuffled, forward);
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), forward.begin()));
}

// A fixed-size shared array as the portable kernels' variants declare theirs.
__shared__ float fixed_slots[16];

// Each block writes its slots after reading them, so a later block sees poison only if the fixed
// array is filled again.
void read_fixed_then_write(float* seen) {
    const unsigned j = threadIdx.x;
    seen[blockIdx.x * blockDim.x + j] = fixed_slots[j];
    __syncthreads();
    fixed_slots[j] = static_cast<float>(j);
}

TEST(KernelHarness, PoisonsFixedSizeSharedArraysAtEveryBlock) {
    // Over two launches of three blocks each, every read must see poison despite the writes that
    // earlier blocks and launches left.
    for (int launch_number = 0; launch_number < 2; ++launch_number) {
        std::vector<float> seen(3 * 16, 0.0f);
        ASSERT_TRUE(launch(read_fixed_then_write, {{3, 1, 1}, {16, 1, 1}}, seen.data()).ok());
        // All bits set means every byte still holds the 0xff poison.
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(bits_of(seen[i]), 0xffffffffu) << i;
    }
}

// Every thread makes one access of `bytes` at `offset` from a 16-byte aligned address, in global
// or dynamic shared memory: four bytes through load_u32, wider ones through the check that wide
// loads make.
void wide_access(const unsigned char* global, bool shared, int offset, unsigned bytes) {
    // The dynamic region is 256-byte aligned and the global buffer is alignas(16), so `offset`
    // alone decides whether an access is aligned.
    DYNAMIC_SHARED(unsigned char, smem);
    const unsigned char* at = (shared ? smem : global) + offset;
    if (bytes == 4) {
        (void)load_u32(at);
    } else {
        // Accesses wider than four bytes pass this file and line to require_aligned, and the test
        // expects the failure to name that site.
        device::require_aligned(at, bytes, __FILE__, __LINE__);
    }
}

TEST(KernelHarness, RefusesMisalignedWideAccessesNamingTheSiteAndTheAddress) {
    struct Case {
        bool shared;
        int offset;
        unsigned bytes;
        const char* failure;  // empty: the launch succeeds
    };
    const Case cases[] = {
        {false, 8, 4, ""},
        {false, 2, 4, "a misaligned 4-byte access at "},
        {true, 12, 4, ""},
        {true, 6, 4, "(dynamic shared memory offset 6)"},
        {false, 8, 8, ""},
        {false, 4, 8, "a misaligned 8-byte access at "},
        {true, 32, 16, ""},
        {true, 8, 16, "a misaligned 16-byte access at "},
    };
    // 64 bytes covers the largest case, offset 32 plus 16 bytes.
    alignas(16) unsigned char global[64] = {};
    for (const Case& c : cases) {
        for (ThreadOrder order : {ThreadOrder::Forward, ThreadOrder::Shuffled}) {
            // Each case uses 64 threads, 64 bytes of dynamic shared memory and seed 3.
            const LaunchStatus status = launch(wide_access, one_block(64, 64, order, 3), global, c.shared, c.offset, c.bytes);
            const std::string what = std::string(c.shared ? "shared" : "global") + " offset " + std::to_string(c.offset) +
                                     ", " + std::to_string(c.bytes) + " bytes";
            if (*c.failure == '\0') {
                EXPECT_TRUE(status.ok()) << what << ": " << status.error();
                continue;
            }
            const std::string failure = failure_of(status);
            EXPECT_NE(failure.find(c.failure), std::string::npos) << what << ": " << failure;
            EXPECT_NE(failure.find("kernel_harness_test.cpp:"), std::string::npos) << what << ": " << failure;
            char address[32];
            // For global memory, the failure must contain the address printed with %p.
            // Shared-memory cases check the offset text in the case table instead.
            std::snprintf(address, sizeof address, "address %p", static_cast<const void*>(global + c.offset));
            if (!c.shared) {
                EXPECT_NE(failure.find(address), std::string::npos) << what << ": " << failure;
            }
        }
    }
}

// Only thread 0 writes, so each block makes exactly one write at `index`.
void write_shared_float(int index) {
    DYNAMIC_SHARED(float, smem);
    if (threadIdx.x == 0) smem[index] = 1.0f;
}

TEST(KernelHarness, RefusesWritesOutsideTheDynamicSharedMemory) {
    struct Case {
        std::size_t shared_bytes;
        int index;
        const char* failure;  // empty: the launch succeeds
    };
    // Byte offsets are index * 4, so -1 gives -4 and 1000 gives 4000. Index 12000 of a 40000-byte
    // region gives 48000, inside the back guard, which is at least as long as the region. With 0
    // bytes, index 0 already lands in the guard.
    const Case cases[] = {
        {64, 15, ""},
        {64, 16, "a write outside the 64 bytes of dynamic shared memory, at offset 64"},
        {64, -1, "a write outside the 64 bytes of dynamic shared memory, at offset -4"},
        {64, 1000, "a write outside the 64 bytes of dynamic shared memory, at offset 4000"},
        {0, 0, "a write outside the 0 bytes of dynamic shared memory, at offset 0"},
        {40000, 12000, "a write outside the 40000 bytes of dynamic shared memory, at offset 48000"},
    };
    for (const Case& c : cases) {
        const LaunchStatus status = launch(write_shared_float, {{2, 1, 1}, {32, 1, 1}, c.shared_bytes}, c.index);
        const std::string what = std::to_string(c.shared_bytes) + " bytes, index " + std::to_string(c.index);
        if (*c.failure == '\0') {
            EXPECT_TRUE(status.ok()) << what << ": " << status.error();
        } else {
            EXPECT_NE(failure_of(status).find(c.failure), std::string::npos) << what << ": " << failure_of(status);
        }
    }
}

// Every thread reads one float past the 32-float region, which falls in the back guard's NaN
// pattern.
void read_past_shared(float* out) {
    DYNAMIC_SHARED(float, smem);
    out[threadIdx.x] = smem[blockDim.x + threadIdx.x];
}

TEST(KernelHarness, ReadsPastTheDynamicSharedMemoryAreNaN) {
    std::vector<float> out(32, 0.0f);
    ASSERT_TRUE(launch(read_past_shared, one_block(32, 32 * sizeof(float)), out.data()).ok());
    for (float v : out) EXPECT_TRUE(std::isnan(v));
}

void shuffle_lanes(int delta, float* out) {
    const unsigned lane = threadIdx.x % 32;
    out[threadIdx.x] = __shfl_down_sync(full_warp_mask, static_cast<float>(threadIdx.x), delta);
    (void)lane;
}

TEST(KernelHarness, ShuffleDownTakesTheLaneAboveOrKeepsItsOwn) {
    std::vector<float> out(64);
    // Runs two warps in shuffled order with seed 3 and a shift of 3.
    ASSERT_TRUE(launch(shuffle_lanes, one_block(64, 0, ThreadOrder::Shuffled, 3), 3, out.data()).ok());
    for (unsigned t = 0; t < 64; ++t) {
        const unsigned lane = t % 32;
        // Lanes 29 to 31 have no source lane 3 above them, so they keep their own value: t = 30
        // gives 30, while t = 33 (lane 1) gives 36.
        EXPECT_EQ(out[t], static_cast<float>(lane + 3 < 32 ? t + 3 : t)) << t;
    }
}

// Each lane loads its fragments from row-major A [16 x 32] and token-major B [8 x 32].
void mma_from_matrices(const signed char* a, const signed char* b, const int* c, int* d) {
    // g = lane / 4 and t = lane % 4 select the rows and bytes of the fragment layout.
    const int lane = static_cast<int>(threadIdx.x);
    const int g = lane / 4;
    const int t = lane % 4;
    // A is row-major with 32 bytes per row, so each load_u32 packs four consecutive k bytes of one
    // row.
    const unsigned frag_a[4] = {load_u32(a + 32 * g + 4 * t), load_u32(a + 32 * (g + 8) + 4 * t),
                                load_u32(a + 32 * g + 16 + 4 * t), load_u32(a + 32 * (g + 8) + 16 + 4 * t)};
    // B is token-major, so column g's k bytes are contiguous, 32 bytes per column.
    const unsigned frag_b[2] = {load_u32(b + 32 * g + 4 * t), load_u32(b + 32 * g + 16 + 4 * t)};
    // C and D are row-major 16 x 8; lane (g, t) holds columns 2t and 2t + 1 of rows g and g + 8.
    const int frag_c[4] = {c[8 * g + 2 * t], c[8 * g + 2 * t + 1], c[8 * (g + 8) + 2 * t], c[8 * (g + 8) + 2 * t + 1]};
    int frag_d[4];
    mma_m16n8k32_s8(frag_d, frag_a, frag_b, frag_c);
    d[8 * g + 2 * t] = frag_d[0];
    d[8 * g + 2 * t + 1] = frag_d[1];
    d[8 * (g + 8) + 2 * t] = frag_d[2];
    d[8 * (g + 8) + 2 * t + 1] = frag_d[3];
}

TEST(KernelHarness, TensorCoreMultiplyIsTheIntegerProductInTheFragmentLayout) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(-128, 127);
    std::vector<signed char> a(16 * 32), b(8 * 32);
    std::vector<int> c(16 * 8), d(16 * 8);
    for (auto& v : a) v = static_cast<signed char>(byte(random));
    for (auto& v : b) v = static_cast<signed char>(byte(random));
    // Scaling by 1000 pushes c past the byte range. The products add at most 32 * 128 * 128 =
    // 524288, so the reference sum does not wrap.
    for (auto& v : c) v = byte(random) * 1000;
    ASSERT_TRUE(launch(mma_from_matrices, one_block(32, 0, ThreadOrder::Reverse), a.data(), b.data(), c.data(),
                       d.data())
                    .ok());
    for (int row = 0; row < 16; ++row) {
        for (int col = 0; col < 8; ++col) {
            int expected = c[8 * row + col];
            // The reference reads B token-major as b[32 * col + k], matching how the lanes loaded
            // it.
            for (int k = 0; k < 32; ++k) expected += a[32 * row + k] * b[32 * col + k];
            EXPECT_EQ(d[8 * row + col], expected) << row << ", " << col;
        }
    }
}

void add_scalar(float* x, float addend, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    // With 4 threads and n = 3, thread 3 fails the check and writes nothing.
    if (static_cast<int>(i) < n) x[i] = x[i] + addend;
}

TEST(KernelHarness, LaunchesFromADriverParameterArray) {
    std::vector<float> x{1.0f, 2.0f, 3.0f};
    float* data = x.data();
    float addend = 0.5f;
    int n = 3;
    // As in a driver launch, each entry is the address of one argument, in the kernel's parameter
    // order.
    void* params[] = {&data, &addend, &n};
    ASSERT_TRUE(launch_with_params(add_scalar, {{2, 1, 1}, {2, 1, 1}}, params).ok());
    EXPECT_EQ(x, (std::vector<float>{1.5f, 2.5f, 3.5f}));
}

// Every entry of the kernel-set table has a launcher whose host signature has the table's
// parameter kinds, and the launcher runs the kernel from a driver-style parameter array.
TEST(KernelHarness, LaunchesEveryTableEntryByName) {
    // Counts the entries in the kernel-set table so they can be compared with the number of
    // launchers.
    std::size_t entries = 0;
    for (const core::ptx::KernelModule& module : core::ptx::kernel_modules()) {
        for (const core::ptx::KernelEntry& entry : module.entries) {
            ++entries;
            const KernelEntryLauncher* launcher = find_kernel_entry_launcher(entry.name);
            ASSERT_NE(launcher, nullptr) << entry.name;
            EXPECT_EQ(launcher->params, std::vector<core::ptx::ParamKind>(entry.params.begin(), entry.params.end()))
                << entry.name;
        }
    }
    // Equal counts mean there is no launcher without a table entry, since every entry found its
    // own launcher by name.
    EXPECT_EQ(kernel_entry_launchers().size(), entries);
    // A name that is not in the table must give null.
    EXPECT_EQ(find_kernel_entry_launcher("q5k_matmul_f32"), nullptr);

    std::vector<float> a{1.0f, 2.0f}, b{0.25f, 0.5f}, out(2, 0.0f);
    const float* a_at = a.data();
    const float* b_at = b.data();
    float* out_at = out.data();
    int n = 2;
    // The arguments follow vadd_f32's order a, b, out, n; the 32 threads cover n = 2, and the rest
    // are left idle by the kernel.
    void* params[] = {&a_at, &b_at, &out_at, &n};
    ASSERT_TRUE(find_kernel_entry_launcher("vadd_f32")->launch({{1, 1, 1}, {32, 1, 1}}, params).ok());
    EXPECT_EQ(out, (std::vector<float>{1.25f, 2.5f}));
}

}  // namespace
}  // namespace kestrune::test
