/*
 * Builds the table of the eleven PTX modules by expanding the module list once, pairing each
 * module's name with its entries array here and its generated PTX text. Each entries array names
 * one module's kernel functions, their parameter kinds in order and their dynamic shared array.
 * Lookups go first by module name, then by entry name within that module. Both scan linearly,
 * return null when nothing matches, and hand back pointers into static storage that lasts for the
 * program. A module line without a matching <name>_entries array here fails to compile.
 */
#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_set.h"

#include <array>

#include "kestrune_core/src/compute/quantized_cuda/ptx/embedded_texts.h"
#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_modules.h"

namespace kestrune::core::ptx {

namespace {

constexpr ParamKind P = ParamKind::Pointer;
constexpr ParamKind I = ParamKind::Int32;
constexpr ParamKind F = ParamKind::Float32;

// W, x or activation blocks, y, M, N, K, blocks per row.
constexpr std::array matmul_params{P, P, P, I, I, I, I};
// The length and order of each list are the kinds of its kernel's arguments in launch order, since
// the kind tells how each argument is passed.
constexpr std::array quantize_params{P, P, I, I, I};
constexpr std::array norm_params{P, P, P, I, I, F};
constexpr std::array residual_norm_params{P, P, P, P, I, I, F};
constexpr std::array silu_params{P, P, I};
constexpr std::array rope_params{P, P, P, I, I, I, I};
constexpr std::array fused_rope_params{P, P, P, P, I, I, I, I};
constexpr std::array vadd_params{P, P, P, I};
constexpr std::array bias_params{P, P, I, I};
constexpr std::array decode_params{P, P, P, P, I, I, I, I};
constexpr std::array prefill_params{P, P, P, P, I, I, I, I, I, I};

// The third field names the kernel's external dynamic shared array, here smem_input, which holds
// f32_matmul's staged x row; an empty string means the kernel declares none.
constexpr std::array<KernelEntry, 1> q4k_entries{{{"q4k_matmul_f32", matmul_params, "smem_input"}}};
constexpr std::array<KernelEntry, 1> q6k_entries{{{"q6k_matmul_f32", matmul_params, "smem_input"}}};
// elem is the one module with five entries; every other module has exactly one.
constexpr std::array<KernelEntry, 5> elem_entries{{
    {"rmsnorm_f32", norm_params, "sdata"},
    {"silu_mul_f32", silu_params, ""},
    {"rope_f32", rope_params, ""},
    {"vadd_f32", vadd_params, ""},
    {"bias_add_f32", bias_params, ""},
}};
constexpr std::array<KernelEntry, 1> attn_entries{{{"decode_attention_f32", decode_params, "smem"}}};
constexpr std::array<KernelEntry, 1> prefill_attn_entries{{{"prefill_attention_f32", prefill_params, "smem"}}};
constexpr std::array<KernelEntry, 1> q4k_dp4a_entries{{{"q4k_matmul_dp4a", matmul_params, ""}}};
constexpr std::array<KernelEntry, 1> q8_quant_entries{{{"quantize_q8_1", quantize_params, ""}}};
constexpr std::array<KernelEntry, 1> q4k_mma_entries{{{"q4k_matmul_mma", matmul_params, "smem_raw"}}};
constexpr std::array<KernelEntry, 1> fused_entries{{{"fused_bias_rope_f32", fused_rope_params, ""}}};
constexpr std::array<KernelEntry, 1> fused_rn_entries{{{"fused_residual_norm_f32", residual_norm_params, "sdata"}}};
constexpr std::array<KernelEntry, 1> fused_np_entries{{{"fused_rmsnorm_matmul_prep_f32", norm_params, "sdata"}}};

// One row of the table from a line of kernel_modules.h: its entries and text go by its name.
#define KESTRUNE_PTX_MODULE_ROW(name, cc, rule) {#name, "sm_" #cc, cc, ModuleRule::rule, name##_entries, name##_ptx},

// Built on first use: the texts are defined in another translation unit.
const auto& module_table() {
    // Being a function-local static, the table is built on the first call, after the PTX texts
    // defined in the other translation unit exist, so it never depends on cross-unit
    // initialization order. Rows keep the list's order, which is the load order.
    static const auto modules = std::to_array<KernelModule>({KESTRUNE_PTX_MODULES(KESTRUNE_PTX_MODULE_ROW)});
    return modules;
}

#undef KESTRUNE_PTX_MODULE_ROW

}  // namespace

// A view of the static table, valid for the whole program.
std::span<const KernelModule> kernel_modules() { return module_table(); }

// Exact name match over the eleven rows, in load order.
const KernelModule* find_kernel_module(std::string_view name) {
    for (const KernelModule& module : module_table())
        if (module.name == name) return &module;
    return nullptr;
}

// Searches only this module's entries, so a name that belongs to another module gives null.
const KernelEntry* find_kernel_entry(const KernelModule& module, std::string_view name) {
    for (const KernelEntry& entry : module.entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

}  // namespace kestrune::core::ptx
