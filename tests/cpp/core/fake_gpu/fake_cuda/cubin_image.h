// CUBIN images as the fake driver reads them: the ELF header of NVIDIA's machine code, which gives
// the image's length (its header tables end it) and the architecture it was built for.
#pragma once

#include <cstddef>
#include <optional>

namespace fake_cuda {

struct CubinHeader {
    std::size_t size = 0;  // bytes up to the end of its last header table
    int arch = 0;          // 89 for sm_89
};

// Whether the image starts with the ELF magic; reads no further than a NUL that ends a text first.
bool starts_as_elf(const void* image);

// The header of a 64-bit little-endian ELF image for the CUDA machine, or nothing.
std::optional<CubinHeader> read_cubin_header(const void* image);

// Machine code runs on devices of its own major version whose minor version is not below its own.
bool device_runs_cubin(int major, int minor, int arch);

}  // namespace fake_cuda
