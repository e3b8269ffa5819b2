// What the portable kernels' CUDA prelude needs beyond the emulation header, for a variant
// compiled as host C++: a kernel is a plain function and a shared array a per-OS-thread array
// (the threads of a block run as fibers of one OS thread, one block after another).
#pragma once

#include "tests/cpp/core/gpu/harness/device_emulation.h"

#define __global__
#define __shared__ static thread_local
