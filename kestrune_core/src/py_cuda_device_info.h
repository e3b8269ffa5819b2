// cuda_device_info: the module function that lists the machine's CUDA devices as JSON.
#pragma once

#include <Python.h>

namespace kestrune::core {

PyMethodDef* cuda_device_info_def();

}  // namespace kestrune::core
