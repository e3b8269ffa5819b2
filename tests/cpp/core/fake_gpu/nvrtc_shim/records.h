// What the test-only NVRTC shim compiled, shared with the fake CUDA driver in the same process:
// each PTX text and each CUBIN image the shim handed out, with the CUDA C source it was compiled
// from. A library of its own that both link, so the loader gives them one copy of it. Tests only;
// never installed.
#pragma once

#include <cstddef>

extern "C" {

// Records that `ptx` was compiled from `source`; the first record of a text stays.
__attribute__((visibility("default"))) void kestrune_nvrtc_shim_record(const char* ptx, const char* source);

// The source `ptx` was compiled from, or null when the shim never produced that text. The pointer
// stays valid for the process.
__attribute__((visibility("default"))) const char* kestrune_nvrtc_shim_source_of(const char* ptx);

// Records that the CUBIN image of `size` bytes at `image` was compiled from `source`, and the PTX
// text that the same compilation gave (null when it gave none): a CUBIN's entries are read from
// it. The first record of an image stays.
__attribute__((visibility("default"))) void kestrune_nvrtc_shim_record_image(const void* image, std::size_t size,
                                                                            const char* source, const char* ptx);

// The source of the recorded CUBIN image that is exactly the `size` bytes at `image`, or null;
// `*ptx` then gets the PTX of the same compilation (null for none). Both stay valid for the
// process.
__attribute__((visibility("default"))) const char* kestrune_nvrtc_shim_source_of_image(const void* image,
                                                                                      std::size_t size,
                                                                                      const char** ptx);
}
