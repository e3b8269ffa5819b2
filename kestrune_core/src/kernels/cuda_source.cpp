#include "kestrune_core/src/kernels/cuda_source.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace kestrune::kernels {

namespace {

constexpr std::uint32_t kFirstValueId = 3;

// A body declares a float value as KR_CONST_FLOAT(<id>, name); every other value is unsigned.
bool declared_float(std::string_view body, std::uint32_t id) {
    return body.find("KR_CONST_FLOAT(" + std::to_string(id) + ",") != std::string_view::npos;
}

// Nine significant digits give back the same single-precision value. Written without the C
// library's locale: a host that set a comma as its decimal mark must not change the source.
std::string float_literal(std::uint32_t bits) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, static_cast<double>(std::bit_cast<float>(bits)),
                                       std::chars_format::scientific, 9);
    return std::string(text, written.ptr) + "f";
}

// The prelude guards itself for inclusion; inlined into one source its guard has no use.
std::string without_pragma_once(std::string_view text) {
    std::string out(text);
    if (auto at = out.find("#pragma once\n"); at != std::string::npos) out.erase(at, 13);
    return out;
}

}  // namespace

Result<std::string, std::string> cuda_source(const KernelTask& task) {
    const auto& d = declaration(task.kernel);
    const std::string_view body = embedded_kernel_text(std::string(d.module) + ".kernel");
    const std::string_view prelude = embedded_kernel_text("prelude_cuda.h");
    if (body.empty() || prelude.empty()) {
        return err(runtime_error(KernelRuntime::Cuda, "no source for the kernel module " + std::string(d.module)));
    }
    KESTRUNE_TRY_ASSIGN(const std::vector<std::uint32_t> values, compiled_values(task.kernel, task.values));

    std::string source = "// " + task.name() + "\n";
    const std::uint32_t size[] = {task.workgroup_size.x, task.workgroup_size.y, task.workgroup_size.z};
    for (std::uint32_t id = 0; id < kFirstValueId; ++id) {
        source += "#define KR_VALUE_" + std::to_string(id) + " " + std::to_string(size[id]) + "u\n";
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t id = kFirstValueId + static_cast<std::uint32_t>(i);
        const std::uint32_t v = values[i];
        source += "#define KR_VALUE_" + std::to_string(id) + " " +
                  (declared_float(body, id) ? float_literal(v) : std::to_string(v) + "u") + "\n";
    }
    source += without_pragma_once(prelude);
    source += body;
    return source;
}

// The kernel's single parameter as the prelude declares it: a pointer per tensor, a length per
// tensor, then the scalars and one spare word, in that order and with C layout.
std::vector<std::byte> kernel_arguments(std::span<const std::uint64_t> pointers, std::span<const std::uint32_t> lengths,
                                        std::span<const std::uint32_t> scalars) {
    std::vector<std::uint32_t> words(lengths.begin(), lengths.end());
    words.insert(words.end(), scalars.begin(), scalars.end());
    words.push_back(0);
    const std::size_t pointer_bytes = pointers.size_bytes();
    std::size_t total = pointer_bytes + words.size() * 4;
    total = (total + 7) / 8 * 8;  // the structure's alignment is its pointers'
    std::vector<std::byte> bytes(total);
    std::memcpy(bytes.data(), pointers.data(), pointer_bytes);
    std::memcpy(bytes.data() + pointer_bytes, words.data(), words.size() * 4);
    return bytes;
}

std::uint32_t declared_shared_bytes(const KernelTask& task) {
    if (task.kernel != Kernel::FlashAttention || task.values.empty()) return 0;
    return (task.values[0] + 4) * 4;
}

}  // namespace kestrune::kernels
