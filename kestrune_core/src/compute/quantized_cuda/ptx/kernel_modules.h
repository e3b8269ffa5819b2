// The kernel modules, in the order they are loaded: X(name, cc, rule), one line each. cc is the
// compute capability of the module's .target (75: sm_75), the lowest device that can load it;
// rule is the ModuleRule of its load outcome. This is the one list of the modules: the kernel
// set's table and its text declarations expand it, and CMake (kernels.cmake) and
// scripts/generate-ptx.sh read its X(...) lines. A new module needs a line here, its .cu and its
// entries in kernel_set.cpp.
#pragma once

#define KESTRUNE_PTX_MODULES(X)    \
    X(q4k, 89, Required)           \
    X(q6k, 89, Required)           \
    X(elem, 89, Required)          \
    X(attn, 89, Required)          \
    X(prefill_attn, 75, Optional)  \
    X(q4k_dp4a, 61, Dp4aProduct)   \
    X(q8_quant, 61, Dp4aQuantizer) \
    X(q4k_mma, 80, MmaProduct)     \
    X(fused, 75, Optional)         \
    X(fused_rn, 75, Optional)      \
    X(fused_np, 75, Optional)
