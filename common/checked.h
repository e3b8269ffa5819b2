// Size arithmetic on 64-bit sizes that reports overflow as std::nullopt instead of wrapping.
// Every count, byte size and offset computed from outside input (file headers, shapes, call
// arguments) goes through these.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<std::uint64_t> checked_mul(std::optional<std::uint64_t> a, std::uint64_t b) {
    return a ? checked_mul(*a, b) : std::nullopt;
}

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<std::uint64_t> checked_add(std::optional<std::uint64_t> a, std::uint64_t b) {
    return a ? checked_add(*a, b) : std::nullopt;
}

// The product of all factors (1 for none).
inline std::optional<std::uint64_t> checked_product(std::initializer_list<std::uint64_t> factors) {
    std::optional<std::uint64_t> out = 1;
    for (std::uint64_t f : factors) out = checked_mul(out, f);
    return out;
}

// Kernels read their counts as signed 32-bit integers: a count handed to one must be below 2^31.
inline std::optional<std::uint32_t> kernel_count(std::uint64_t value) {
    if (value >= (std::uint64_t{1} << 31)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The failure of a count that kernel_count refuses: "count out of range for {kernel}: {value}".
inline std::string count_out_of_range(std::string_view kernel, std::uint64_t value) {
    return "count out of range for " + std::string(kernel) + ": " + std::to_string(value);
}

}  // namespace kestrune
