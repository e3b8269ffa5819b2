// The quantized CUDA backend on the fake libcuda.so.1, for the tests of the quantized road.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "kestrune_core/src/compute/quantized_cuda/backend.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"

namespace kestrune::test {

// The backend on device 0 of the fake configured by `config`; null where the backend refuses the
// device (too old, a required module refused).
inline std::unique_ptr<core::QuantizedCudaBackend> backend_on(const std::string& config = "gpu=cc:8.9") {
    auto backend = core::QuantizedCudaBackend::create(open_fake_driver(config));
    return backend ? std::move(backend).value() : nullptr;
}

}  // namespace kestrune::test
