// The host side of kestrune_core/src/compute/quantized_cuda/ptx/kernel_prelude.h: CUDA's built-ins for kernel
// sources compiled as C++ and run by the harness (harness.h). Included through
// KESTRUNE_KERNEL_HOST_PRELUDE by the tests only.
#pragma once

#include <math.h>

#include <cstdint>
#include <cstring>

namespace kestrune::test::device {

struct Index3 {
    unsigned x;
    unsigned y;
    unsigned z;
};

// The calling fiber's view of the launch.
const Index3& thread_index();
const Index3& block_index();
const Index3& block_dim();
const Index3& grid_dim();
unsigned char* dynamic_shared();

// Points where a fiber waits for others; site names the source line.
void barrier(const char* file, int line);
std::uint32_t shuffle_down(unsigned mask, std::uint32_t value, int delta, const char* file, int line);
void mma_sync_s8(int d[4], const unsigned a[4], const unsigned b[2], const int c[4], const char* file, int line);

// IEEE half to float, exact for every input.
float half_to_float(unsigned short bits);

// Ends the launch with a failure naming the site and the address: a `bytes`-wide access at an
// address that is not a multiple of `bytes` faults on the device.
[[noreturn]] void misaligned_access(const void* p, unsigned bytes, const char* file, int line);

inline void require_aligned(const void* p, unsigned bytes, const char* file, int line) {
    if (reinterpret_cast<std::uintptr_t>(p) % bytes != 0) misaligned_access(p, bytes, file, line);
}

}  // namespace kestrune::test::device

#define KERNEL extern "C"
#define DEVICE_INLINE inline
#define DYNAMIC_SHARED(type, name) \
    type* const name = reinterpret_cast<type*>(::kestrune::test::device::dynamic_shared())

#define threadIdx (::kestrune::test::device::thread_index())
#define blockIdx (::kestrune::test::device::block_index())
#define blockDim (::kestrune::test::device::block_dim())
#define gridDim (::kestrune::test::device::grid_dim())
#define __syncthreads() ::kestrune::test::device::barrier(__FILE__, __LINE__)
#define __shfl_down_sync(mask, value, delta) \
    ::kestrune::test::device::shfl_down_at(mask, value, delta, __FILE__, __LINE__)
#define mma_m16n8k32_s8(d, a, b, c) ::kestrune::test::device::mma_sync_s8(d, a, b, c, __FILE__, __LINE__)

namespace kestrune::test::device {

inline float shfl_down_at(unsigned mask, float value, int delta, const char* file, int line) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = shuffle_down(mask, bits, delta, file, line);
    std::memcpy(&value, &bits, 4);
    return value;
}

inline int shfl_down_at(unsigned mask, int value, int delta, const char* file, int line) {
    return static_cast<int>(shuffle_down(mask, static_cast<std::uint32_t>(value), delta, file, line));
}

}  // namespace kestrune::test::device

struct __half {
    unsigned short bits;
};
inline __half __ushort_as_half(unsigned short bits) { return {bits}; }
inline float __half2float(__half h) { return ::kestrune::test::device::half_to_float(h.bits); }

// Signed four-way byte dot product with 32-bit accumulation.
inline int __dp4a(int a, int b, int c) {
    for (int i = 0; i < 4; ++i) {
        const int x = static_cast<signed char>(static_cast<std::uint32_t>(a) >> (8 * i));
        const int y = static_cast<signed char>(static_cast<std::uint32_t>(b) >> (8 * i));
        c += x * y;
    }
    return c;
}

inline float half_bits_to_float(unsigned short bits) { return __half2float(__ushort_as_half(bits)); }

// The device's load of one aligned word, global or shared.
inline unsigned load_u32_at(const void* p, const char* file, int line) {
    ::kestrune::test::device::require_aligned(p, 4, file, line);
    unsigned value;
    std::memcpy(&value, p, 4);
    return value;
}
#define load_u32(p) load_u32_at(p, __FILE__, __LINE__)
