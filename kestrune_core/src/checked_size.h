// Size arithmetic that reports overflow instead of wrapping.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>

namespace kestrune::core {

inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<std::size_t> checked_mul(std::optional<std::size_t> a, std::size_t b) {
    return a ? checked_mul(*a, b) : std::nullopt;
}
inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The machine's memory in bytes. A buffer larger than this can never be had; refusing it up
// front keeps such a request away from allocators that would rather abort than fail.
inline std::size_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return SIZE_MAX;
    return checked_mul(static_cast<std::size_t>(pages), static_cast<std::size_t>(page_size)).value_or(SIZE_MAX);
}

}  // namespace kestrune::core
