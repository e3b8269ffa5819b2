// What the portable kernels' CUDA prelude needs beyond the emulation header, for a variant
// compiled as host C++: a kernel is a plain function, and a shared array a static array in the
// section the harness poisons at every block start (shared_memory.h). The arrays exist once per
// program; the harness runs one launch at a time. Objects in a section of their own get no
// sanitizer red zones, so an index past an array's bound is left to the bounds check.
#pragma once

#include "tests/cpp/core/fake_gpu/harness/device_emulation.h"

#define __global__
#define __shared__ static __attribute__((section("kestrune_static_shared")))
