/*
 * Builds one table of the harness kernels that holds each kernel's name, the parameter kinds
 * derived from its host signature, a launcher that passes a driver-style parameter array to
 * launch_with_params, and the kernel's address cast to void(*)(). named_launchers() builds the
 * table once, as a function-local static, on its first call. launchers() copies just the
 * KernelEntryLauncher parts into a second static vector, so kernel_entry_launchers() can return a
 * span over it. Lookups by name or by address are linear scans that return the first match, or an
 * empty view or null when nothing matches.
 */
#include "tests/cpp/core/fake_gpu/harness/kernel_entries.h"

#include <type_traits>

#include "tests/cpp/core/fake_gpu/harness/kernels.h"

namespace kestrune::test {

namespace {

using core::ptx::ParamKind;

// Maps one parameter type to its ParamKind at compile time. A parameter of any other type, such as
// unsigned or double, fails the static_assert, so that kernel cannot be entered in the table.
template <class T>
constexpr ParamKind kind_of() {
    static_assert(std::is_pointer_v<T> || std::is_same_v<T, int> || std::is_same_v<T, float>,
                  "kernel parameters are device addresses, 32-bit counts or floats");
    if constexpr (std::is_pointer_v<T>) return ParamKind::Pointer;
    else if constexpr (std::is_same_v<T, int>) return ParamKind::Int32;
    else return ParamKind::Float32;
}

// The function-pointer argument is used only to deduce Params. For example, vadd_f32(const float*,
// const float*, float*, int) gives {Pointer, Pointer, Pointer, Int32}.
template <class... Params>
std::vector<ParamKind> kinds(void (*)(Params...)) {
    return {kind_of<Params>()...};
}

// Each kernel gets its own plain function, because the kernel is a template argument, so the
// launcher fits the table's function-pointer field without storing any state.
template <auto Kernel>
LaunchStatus launch_entry(const LaunchConfig& config, void* const* params) {
    return launch_with_params(Kernel, config, params);
}

// A launcher with the address of its kernel, by which launch() finds the name.
struct NamedLauncher {
    KernelEntryLauncher launcher;
    void (*kernel)();
};

// #kernel turns the identifier into a string literal, so each name equals the kernel's own
// identifier and its string_view stays valid for the whole program.
#define KESTRUNE_ENTRY(kernel) \
    NamedLauncher{{#kernel, kinds(kernel), launch_entry<kernel>}, reinterpret_cast<void (*)()>(kernel)}

// Entries are stored in the order listed, which is also the order kernel_entry_launchers() reports
// them in.
const std::vector<NamedLauncher>& named_launchers() {
    static const std::vector<NamedLauncher> all{
        KESTRUNE_ENTRY(q4k_matmul_f32),
        KESTRUNE_ENTRY(q6k_matmul_f32),
        KESTRUNE_ENTRY(rmsnorm_f32),
        KESTRUNE_ENTRY(silu_mul_f32),
        KESTRUNE_ENTRY(rope_f32),
        KESTRUNE_ENTRY(vadd_f32),
        KESTRUNE_ENTRY(bias_add_f32),
        KESTRUNE_ENTRY(decode_attention_f32),
        KESTRUNE_ENTRY(prefill_attention_f32),
        KESTRUNE_ENTRY(q4k_matmul_dp4a),
        KESTRUNE_ENTRY(quantize_q8_1),
        KESTRUNE_ENTRY(q4k_matmul_mma),
        KESTRUNE_ENTRY(fused_bias_rope_f32),
        KESTRUNE_ENTRY(fused_residual_norm_f32),
        KESTRUNE_ENTRY(fused_rmsnorm_matmul_prep_f32),
    };
    return all;
}

#undef KESTRUNE_ENTRY

const std::vector<KernelEntryLauncher>& launchers() {
    // The lambda is called once, during thread-safe static initialization, and copies the
    // launchers in the same order as named_launchers().
    static const std::vector<KernelEntryLauncher> all = [] {
        std::vector<KernelEntryLauncher> out;
        for (const NamedLauncher& named : named_launchers()) out.push_back(named.launcher);
        return out;
    }();
    return all;
}

}  // namespace

// The span refers to a static vector, so it stays valid until the program exits.
std::span<const KernelEntryLauncher> kernel_entry_launchers() { return launchers(); }

// Compares the stored address, cast to void(*)(), against the given one; a kernel that is not in
// the table gives an empty name.
std::string_view kernel_entry_name(void (*kernel)()) {
    for (const NamedLauncher& named : named_launchers())
        if (named.kernel == kernel) return named.launcher.name;
    return {};
}

// The returned pointer points into the static vector, so it never dangles; an unknown name gives
// null.
const KernelEntryLauncher* find_kernel_entry_launcher(std::string_view name) {
    for (const KernelEntryLauncher& launcher : launchers())
        if (launcher.name == name) return &launcher;
    return nullptr;
}

}  // namespace kestrune::test
