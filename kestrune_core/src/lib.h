// The _kestrune_core module body: fills the module it is given (the stand-alone module or the
// submodule of _kestrune) in its fixed order, through the binding layer, and throws on failure.
#pragma once

#include <Python.h>

namespace kestrune {

void fill_core_module(PyObject* module);

}  // namespace kestrune
