// The kernels of kestrune_core/src/compute/quantized_cuda/ptx/*.cu as the harness builds them (host functions).
// Each module's translation unit includes this before its source, so a signature that differs
// from the source's is a compile error.
#pragma once

#include "kestrune_core/src/compute/quantized_cuda/ptx/block_layouts.h"

extern "C" {

// These are declared inside extern "C" with plain types, which kind_of in kernel_entries.cpp maps
// to ParamKind. The quantized weights arrive as raw bytes (unsigned char*), and shapes and counts
// as int, so they map to Pointer and Int32.
void q4k_matmul_f32(const unsigned char* W, const float* x, float* y, int M, int N, int K, int blocks_per_row);
void q6k_matmul_f32(const unsigned char* W, const float* x, float* y, int M, int N, int K, int blocks_per_row);
// quantize_q8_1 writes Q8ActivationBlock values, the same type that the dp4a and mma matmuls below
// take as their A input.
void quantize_q8_1(const float* x, Q8ActivationBlock* out, int rows, int K, int nb);
void q4k_matmul_dp4a(const unsigned char* W, const Q8ActivationBlock* A, float* y, int M, int N, int K,
                     int blocks_per_row);
void q4k_matmul_mma(const unsigned char* W, const Q8ActivationBlock* A, float* y, int M, int N, int K,
                    int blocks_per_row);

// rmsnorm_f32 and the two fused norm kernels have the only float scalar here, eps, which is the
// Float32 kind in their launchers.
void rmsnorm_f32(const float* x, const float* w, float* out, int rows, int dim, float eps);
// There is no separate output pointer, so the non-const gate is the only buffer the kernel can
// write.
void silu_mul_f32(float* gate, const float* up, int n);
void rope_f32(float* x, const float* cos, const float* sin, int seq_len, int n_heads, int head_dim, int start_pos);
void vadd_f32(const float* a, const float* b, float* out, int n);
void bias_add_f32(float* x, const float* bias, int rows, int cols);
void fused_bias_rope_f32(float* x, const float* bias, const float* cos, const float* sin, int seq_len, int n_heads,
                         int head_dim, int start_pos);
void fused_residual_norm_f32(const float* a, const float* b, const float* w, float* out, int rows, int dim, float eps);
void fused_rmsnorm_matmul_prep_f32(const float* x, const float* w, float* out, int rows, int dim, float eps);

// n_kv_heads is a separate parameter from n_heads, so the key and value caches can hold fewer
// heads than the query. prefill additionally takes seq_len and start_pos.
void decode_attention_f32(const float* q, const float* k_cache, const float* v_cache, float* out, int n_heads,
                          int n_kv_heads, int head_dim, int kv_len);
void prefill_attention_f32(const float* q, const float* k_cache, const float* v_cache, float* out, int n_heads,
                           int n_kv_heads, int head_dim, int seq_len, int kv_len, int start_pos);
}
