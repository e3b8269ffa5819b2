// The warp's m16n8k32 signed-byte tensor-core multiply on the host (tests only).
#pragma once

#include "tests/cpp/core/fake_gpu/harness/harness.h"

namespace kestrune::test {

// operands.c becomes a * b + c for A 16 x 32 and B 32 x 8 signed bytes (32-bit results,
// wrapping), every operand in the instruction's fragment layout: lane l holds a rows l/4 and
// l/4 + 8, bytes 4 (l%4) .. +3 and 16 + 4 (l%4) .. +3; b column l/4, the same bytes; c and d rows
// l/4 and l/4 + 8, columns 2 (l%4) and 2 (l%4) + 1.
void multiply_m16n8k32_s8(MmaOperands& operands);

}  // namespace kestrune::test
