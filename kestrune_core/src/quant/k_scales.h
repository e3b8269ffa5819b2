// The 6-bit scale and minimum of sub-block j (0..7) of a Q4_K or Q5_K super-block, unpacked from
// its 12 scale bytes. Host decoding and the device kernels both read them through this function.
#pragma once

#ifdef __CUDACC__
#define KESTRUNE_HOST_DEVICE_INLINE __host__ __device__ __forceinline__
#else
#define KESTRUNE_HOST_DEVICE_INLINE inline
#endif

namespace kestrune::core {

struct KSubBlockScale {
    int scale;
    int min;
};

KESTRUNE_HOST_DEVICE_INLINE KSubBlockScale k_sub_block_scale(const unsigned char* scales, int j) {
    if (j < 4) return {scales[j] & 63, scales[j + 4] & 63};
    return {(scales[j + 4] & 15) | ((scales[j - 4] >> 6) << 4), (scales[j + 4] >> 4) | ((scales[j] >> 6) << 4)};
}

}  // namespace kestrune::core

#undef KESTRUNE_HOST_DEVICE_INLINE
