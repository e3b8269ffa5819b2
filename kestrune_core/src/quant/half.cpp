/*
 * Converts binary16 to binary32 either bit by bit or with the F16C instructions. cpu_has_f16c
 * caches its CPUID check in a function-local static, so each public entry picks a path per call
 * without repeating the check.
 */
#include "kestrune_core/src/quant/half.h"

#include <immintrin.h>

#include <bit>

namespace kestrune::core {

float half_to_float_software(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1F) {
        // Infinity, or a NaN with its payload moved up and the quiet bit set.
        bits = sign | 0x7F800000u | (mantissa << 13) | (mantissa ? 0x00400000u : 0u);
    } else if (exponent != 0) {
        // Rebiases the exponent from 15 to 127 (a difference of 112) and shifts the 10-bit
        // mantissa up 13 to fill 23 bits. Example: 0x3C00 has exponent 15, which becomes 127, with
        // mantissa 0, giving 1.0f.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise; 2^-14 x 0.m becomes 2^(e) x 1.f.
        std::uint32_t e = 113;
        // Shifts until the implicit bit (bit 10) is set, lowering the exponent once per shift.
        // Example: mantissa 1 takes 10 shifts, so e = 103, which is 2^-24, the smallest half.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
    return std::bit_cast<float>(bits);
}

bool cpu_has_f16c() {
    // F16C needs AVX register support. The && runs CPUID only when AVX is reported, and the static
    // is initialised once even across threads.
    static const bool has = __builtin_cpu_supports("avx") && [] {
        unsigned eax, ebx, ecx, edx;
        __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
        return (ecx & (1u << 29)) != 0;  // CPUID.1:ECX bit 29 is F16C
    }();
    return has;
}

__attribute__((target("f16c"))) float half_to_float_f16c(std::uint16_t h) {
    return _cvtsh_ss(h);
}

namespace {

__attribute__((target("avx,f16c"))) void halves_to_floats_f16c(const std::uint16_t* in, float* out, std::size_t n) {
    std::size_t i = 0;
    // Eight halves per unaligned 128-bit load, widened to a 256-bit store. The remainder is
    // converted one at a time.
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
}

}  // namespace

float half_to_float(std::uint16_t h) {
    return cpu_has_f16c() ? half_to_float_f16c(h) : half_to_float_software(h);
}

void halves_to_floats(const std::uint16_t* in, float* out, std::size_t n) {
    if (cpu_has_f16c()) {
        halves_to_floats_f16c(in, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = half_to_float_software(in[i]);
}

}  // namespace kestrune::core
