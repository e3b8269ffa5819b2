// Kernel bodies that the product does not run on Vulkan (flash attention, the matrix product) are
// compiled to test-only SPIR-V in tests/cpp/core/kernels/spirv; a test's Vulkan client can load
// them beside the product's own modules, so those bodies and their launches run on lavapipe.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_core/src/kernels/vulkan_client.h"

namespace kestrune::test {

inline std::vector<std::uint32_t> read_words(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

inline std::span<const std::uint32_t> test_and_product_spirv(std::string_view module) {
    static const auto flash = read_words(KESTRUNE_TEST_SPIRV_DIR "/flash_attn.spv");
    static const auto matmul = read_words(KESTRUNE_TEST_SPIRV_DIR "/matmul.spv");
    if (module == "flash_attn") return flash;
    if (module == "matmul") return matmul;
    return kernels::embedded_spirv(module);
}

}  // namespace kestrune::test
