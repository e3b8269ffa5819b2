// libFuzzer target for the GGUF reader: parses the input as a GGUF file, builds the model
// configuration, and loads every tensor from the same bytes. Nothing may crash,
// hang or allocate beyond what the input can describe.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/model/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::core;
    std::span<const std::uint8_t> bytes(data, size);
    auto file = GgufFile::parse_bytes(bytes);
    if (!file) {
        (void)file.error().display();
        return 0;
    }
    auto config = ModelConfig::from_gguf(*file);
    if (!config) (void)config.error().display();
    auto mmap = GgufMmap::borrow(bytes, file->data_offset);
    for (const auto& info : file->tensors) {
        auto tensor = GgufFile::tensor_f32(info.name, file->tensors, mmap);
        if (!tensor) (void)tensor.error().display();
    }
    return 0;
}
