#include "tests/cpp/core/gpu/harness/shared_memory.h"

#include <algorithm>

// The linker's bounds of the section holding the portable kernels' shared arrays; both null in a
// program that links none of them.
extern "C" {
extern unsigned char __start_kestrune_static_shared[] __attribute__((weak));
extern unsigned char __stop_kestrune_static_shared[] __attribute__((weak));
}

namespace kestrune::test::gpu {

void poison_static_shared() {
    if (__start_kestrune_static_shared == nullptr || __stop_kestrune_static_shared == nullptr) return;
    std::fill(__start_kestrune_static_shared, __stop_kestrune_static_shared, shared_poison);
}

}  // namespace kestrune::test::gpu
