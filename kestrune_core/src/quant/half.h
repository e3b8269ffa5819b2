// IEEE 754 binary16 ("half") to binary32 conversion. Exact for every value; a NaN keeps its
// sign and payload and is made quiet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::core {

// The portable conversion, bit by bit.
float half_to_float_software(std::uint16_t h);

// True when the processor converts halves itself (F16C), checked once at run time.
bool cpu_has_f16c();

// The processor's conversion; call only when cpu_has_f16c().
float half_to_float_f16c(std::uint16_t h);

// The conversion used by the engine: F16C when present, the software path otherwise.
float half_to_float(std::uint16_t h);

// Converts n halves, eight at a time on F16C.
void halves_to_floats(const std::uint16_t* in, float* out, std::size_t n);

}  // namespace kestrune::core
