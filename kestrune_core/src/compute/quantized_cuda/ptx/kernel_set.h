// The quantized CUDA path's kernel set: eleven PTX modules in the order they are loaded, with
// each module's target, entry functions (parameter kinds in order, shared array) and what its
// load outcome decides.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kestrune::core::ptx {

// How an entry parameter is passed: a device address (64 bits), a count (32-bit integer), or eps.
enum class ParamKind { Pointer, Int32, Float32 };

enum class ModuleRule {
    Required,       // a failed load fails the backend
    Optional,       // the outcome only decides whether its functions exist
    Dp4aProduct,    // optional; the quantizer is attempted only when this one loaded
    Dp4aQuantizer,  // attempted only after the dp4a product loaded; both make dp4a available
    MmaProduct,     // optional; decides whether the tensor-core product is available
};

struct KernelEntry {
    std::string_view name;
    std::span<const ParamKind> params;
    std::string_view shared_array;  // the external dynamic shared array, empty when none
};

struct KernelModule {
    std::string_view name;
    std::string_view target;  // "sm_89"
    int compute_capability;   // 89: the lowest device that can load the module
    ModuleRule rule;
    std::span<const KernelEntry> entries;
    std::string_view ptx;  // the committed text
};

// All eleven modules, in load order.
std::span<const KernelModule> kernel_modules();

const KernelModule* find_kernel_module(std::string_view name);
const KernelEntry* find_kernel_entry(const KernelModule& module, std::string_view name);

}  // namespace kestrune::core::ptx
