// What the test-only NVRTC shim compiled, shared with the fake CUDA driver in the same process:
// each PTX text the shim handed out, with the CUDA C source it was compiled from. A library of
// its own that both link, so the loader gives them one copy of it. Tests only; never installed.
#pragma once

extern "C" {

// Records that `ptx` was compiled from `source`; the first record of a text stays.
__attribute__((visibility("default"))) void kestrune_nvrtc_shim_record(const char* ptx, const char* source);

// The source `ptx` was compiled from, or null when the shim never produced that text. The pointer
// stays valid for the process.
__attribute__((visibility("default"))) const char* kestrune_nvrtc_shim_source_of(const char* ptx);
}
