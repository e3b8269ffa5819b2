// Module q4k_mma: Q4_K weights times 8-bit activation blocks on int8 tensor cores (m16n8k32).
// Block (bx, by): weight rows 64 bx .. +63 by tokens 64 by .. +63, 256 threads. Warp w owns
// 16 weight rows from 16 (w / 2) and 32 tokens from 32 (w % 2): four 16 x 8 result tiles.
#include "block_layouts.h"
#include "kernel_prelude.h"

namespace {

constexpr int tile = 64;
constexpr int tile_row_bytes = 48;  // 32 used; the padding spreads rows over the shared banks
constexpr int header_floats = 18;   // d, dmin, sc0..sc7, m0..m7
// Byte offsets in smem_raw (11264 bytes in all).
constexpr int weight_tile_at = 0;
constexpr int activation_tile_at = 3072;
constexpr int header_at = 6144;
constexpr int activation_scale_at = 10752;

struct Tiles {
    signed char* weights;
    signed char* activations;
    float* headers;
    float* activation_scales;  // d and s per token
};

// Threads 0..63 write d, dmin and the eight scales and minima of super-block sb of their row.
DEVICE_INLINE void fill_headers(const Tiles& tiles, const BlockQ4K* W, int N, int blocks_per_row, int rb, int sb,
                                int tid) {
    if (tid >= tile) return;
    float* h = tiles.headers + tid * header_floats;
    const int row = rb + tid;
    if (row >= N) {
        for (int i = 0; i < header_floats; ++i) h[i] = 0.0f;
        return;
    }
    const BlockQ4K* b = W + static_cast<long long>(row) * blocks_per_row + sb;
    h[0] = half_bits_to_float(b->d);
    h[1] = half_bits_to_float(b->dmin);
    for (int g = 0; g < 8; ++g) {
        const KSubBlockScale sm = k_sub_block_scale(b->scales, g);
        h[2 + g] = static_cast<float>(sm.scale);
        h[10 + g] = static_cast<float>(sm.min);
    }
}

// All 256 threads fill the weight and activation tiles of sub-block g; threads 0..63 the scales.
DEVICE_INLINE void fill_tiles(const Tiles& tiles, const BlockQ4K* W, const Q8ActivationBlock* A, int M, int N,
                              long long nb, int blocks_per_row, int rb, int tb, int sb, int g, int tid) {
    const long long block = 8LL * sb + g;
    for (int i = 0; i < 8; ++i) {
        const int e = tid + 256 * i;
        const int row = e / 32;
        const int col = e % 32;
        signed char nibble = 0;
        if (rb + row < N) {
            const BlockQ4K* b = W + static_cast<long long>(rb + row) * blocks_per_row + sb;
            const int byte = b->qs[32 * (g / 2) + col];
            nibble = static_cast<signed char>(g % 2 == 0 ? byte & 15 : byte >> 4);
        }
        tiles.weights[row * tile_row_bytes + col] = nibble;
        signed char q = 0;
        if (tb + row < M && block < nb) q = A[static_cast<long long>(tb + row) * nb + block].q[col];
        tiles.activations[row * tile_row_bytes + col] = q;
    }
    if (tid < tile) {
        float d = 0.0f;
        float s = 0.0f;
        if (tb + tid < M && block < nb) {
            const Q8ActivationBlock* a = A + static_cast<long long>(tb + tid) * nb + block;
            d = a->d;
            s = a->s;
        }
        tiles.activation_scales[2 * tid] = d;
        tiles.activation_scales[2 * tid + 1] = s;
    }
}

}  // namespace

KERNEL void q4k_matmul_mma(const unsigned char* W, const Q8ActivationBlock* A, float* y, int M, int N, int K,
                           int blocks_per_row) {
    DYNAMIC_SHARED(unsigned char, smem_raw);
    const Tiles tiles{reinterpret_cast<signed char*>(smem_raw + weight_tile_at),
                      reinterpret_cast<signed char*>(smem_raw + activation_tile_at),
                      reinterpret_cast<float*>(smem_raw + header_at),
                      reinterpret_cast<float*>(smem_raw + activation_scale_at)};
    const BlockQ4K* weights = reinterpret_cast<const BlockQ4K*>(W);
    const int tid = static_cast<int>(threadIdx.x);
    const int warp = tid / 32;
    const int lane = tid % 32;
    const int a = lane / 4;  // fragment row group
    const int b = lane % 4;  // fragment byte group
    const int rb = tile * static_cast<int>(blockIdx.x);
    const int tb = tile * static_cast<int>(blockIdx.y);
    const int warp_row = 16 * (warp / 2);   // within the tile
    const int warp_token = 32 * (warp % 2);  // within the tile
    const long long nb = (static_cast<long long>(K) + activation_block_elements - 1) / activation_block_elements;

    // acc[j][i]: token group j; i = 0, 1 weight row a, tokens 2b, 2b + 1; i = 2, 3 row a + 8.
    float acc[4][4] = {};
    for (int sb = 0; sb < blocks_per_row; ++sb) {
        fill_headers(tiles, weights, N, blocks_per_row, rb, sb, tid);
        for (int g = 0; g < 8; ++g) {
            fill_tiles(tiles, weights, A, M, N, nb, blocks_per_row, rb, tb, sb, g, tid);
            __syncthreads();
            const signed char* w_lo = tiles.weights + (warp_row + a) * tile_row_bytes;
            const signed char* w_hi = w_lo + 8 * tile_row_bytes;
            const unsigned frag_a[4] = {load_u32(w_lo + 4 * b), load_u32(w_hi + 4 * b), load_u32(w_lo + 16 + 4 * b),
                                        load_u32(w_hi + 16 + 4 * b)};
            for (int j = 0; j < 4; ++j) {
                const signed char* x_row = tiles.activations + (warp_token + 8 * j + a) * tile_row_bytes;
                const unsigned frag_b[2] = {load_u32(x_row + 4 * b), load_u32(x_row + 16 + 4 * b)};
                const int zero[4] = {0, 0, 0, 0};
                int c[4];
                mma_m16n8k32_s8(c, frag_a, frag_b, zero);
                for (int i = 0; i < 4; ++i) {
                    const float* h = tiles.headers + (warp_row + a + 8 * (i / 2)) * header_floats;
                    const float* x_scale = tiles.activation_scales + 2 * (warp_token + 8 * j + 2 * b + i % 2);
                    acc[j][i] = (((h[0] * h[2 + g]) * x_scale[0]) * static_cast<float>(c[i]) -
                                 (h[1] * h[10 + g]) * x_scale[1]) +
                                acc[j][i];
                }
            }
            __syncthreads();
        }
    }
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const int n = rb + warp_row + a + 8 * (i / 2);
            const int m = tb + warp_token + 8 * j + 2 * b + i % 2;
            if (n < N && m < M) y[static_cast<long long>(m) * N + n] = acc[j][i];
        }
    }
}
