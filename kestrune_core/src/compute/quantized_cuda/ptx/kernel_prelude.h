// What the kernel sources of this folder need beyond plain C++: nvcc gets the CUDA built-ins;
// a host build (the test harness) supplies emulations through KESTRUNE_KERNEL_HOST_PRELUDE.
// The kernels are compiled with --fmad=false: a multiply followed by an add stays two roundings
// unless the source writes fmaf.
#pragma once

#ifdef __CUDACC__
#include <cuda_fp16.h>

#define KERNEL extern "C" __global__
#define DEVICE_INLINE __device__ __forceinline__
// The one external shared array of a kernel (its name is part of the module's interface).
#define DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) type name[]

DEVICE_INLINE float half_bits_to_float(unsigned short bits) { return __half2float(__ushort_as_half(bits)); }

// Four bytes at a 4-byte aligned address as one word (the block layouts keep these aligned).
DEVICE_INLINE unsigned load_u32(const void* p) { return *static_cast<const unsigned*>(p); }

// m16n8k32 signed-byte tensor-core multiply of one warp, d = a * b + c (32-bit integer results).
// Fragments in the instruction's layout: a rows (lane/4, lane/4 + 8), bytes 4*(lane%4) and
// 16 + 4*(lane%4); b token lane/4, the same byte groups; d rows (lane/4, lane/4 + 8) and tokens
// 2*(lane%4), 2*(lane%4) + 1.
DEVICE_INLINE void mma_m16n8k32_s8(int d[4], const unsigned a[4], const unsigned b[2], const int c[4]) {
    asm volatile(
        "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32 {%0,%1,%2,%3}, {%4,%5,%6,%7}, {%8,%9}, "
        "{%10,%11,%12,%13};"
        : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3])
        : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(a[3]), "r"(b[0]), "r"(b[1]), "r"(c[0]), "r"(c[1]), "r"(c[2]),
          "r"(c[3]));
}
#else
#include KESTRUNE_KERNEL_HOST_PRELUDE
#endif

constexpr unsigned full_warp_mask = 0xffffffffu;

// Adds the 32 lane values of a warp by shuffling down 16, 8, 4, 2, 1; lane 0 ends with the total.
DEVICE_INLINE float warp_sum_down(float value) {
    for (int offset = 16; offset > 0; offset /= 2) value = value + __shfl_down_sync(full_warp_mask, value, offset);
    return value;
}
