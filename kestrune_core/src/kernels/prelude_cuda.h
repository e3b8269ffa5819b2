// Maps the C subset of the portable kernels onto CUDA C for NVRTC. The entry takes one struct by
// value: a pointer and a length in elements per tensor parameter (inputs, then the output; the
// length is the smaller of the declared and the real one) and the runtime scalars. Compile-time
// value number `id` arrives as the macro KR_VALUE_<id>, defined on the compiler's command line.
// Accesses at or past a tensor's length read 0 and write nothing.
#pragma once

typedef unsigned int uint;

#define KR_PARAMS(tensors, scalars) \
    struct KrArgs { float* tensor[tensors]; uint len[tensors]; uint scalar[scalars + 1]; };

#define KR_CONST_UINT(id, name) constexpr uint name = KR_VALUE_##id;
#define KR_CONST_FLOAT(id, name) constexpr float name = KR_VALUE_##id;
#define KR_SCALAR(s) kr_args.scalar[s]
#define KR_SHARED __shared__
#define KR_PRECISE
#define KR_ENTRY(name) extern "C" __global__ void name(KrArgs kr_args)

#define KR_LOAD(t, i) ((i) < kr_args.len[t] ? kr_args.tensor[t][i] : 0.0f)
#define KR_STORE(t, i, value) \
    if ((i) < kr_args.len[t]) kr_args.tensor[t][i] = (value)

#define KR_THREAD_X threadIdx.x
#define KR_THREAD_Y threadIdx.y
#define KR_GROUP_X blockIdx.x
#define KR_GROUP_Y blockIdx.y
#define KR_GROUP_SIZE_X blockDim.x
#define KR_GROUP_SIZE_Y blockDim.y
#define KR_LINEAR_GROUP (blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z))

#define KR_EXP(x) expf(x)
#define KR_SQRT(x) sqrtf(x)
#define KR_BARRIER() __syncthreads()
