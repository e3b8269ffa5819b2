// The machine's memory in bytes. A buffer larger than this can never be had; refusing it up
// front keeps such a request away from allocators that would rather abort than fail.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "common/checked.h"

namespace kestrune::core {

inline std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size)).value_or(UINT64_MAX);
}

}  // namespace kestrune::core
