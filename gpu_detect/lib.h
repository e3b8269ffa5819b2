// The _kestrune_gpu module body: fills the module it is given (the stand-alone module or the
// submodule of _kestrune) in its fixed order, through the binding layer, and throws on failure.
#pragma once

#include <Python.h>

namespace kestrune {

void fill_gpu_module(PyObject* module);

}  // namespace kestrune
