// Choosing the compute backend of a 32-bit model: CUDA device 0, else WebGPU's default
// adapter, else the CPU. A probe that fails is dropped; nothing reaches the caller.
#pragma once

#include <memory>

#include "kestrune_core/src/compute/backend.h"

namespace kestrune::core {

std::unique_ptr<ComputeBackend> choose_compute_backend();

}  // namespace kestrune::core
