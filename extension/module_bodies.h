// The module body of each facility. Each fills the module it is given, in its own fixed order,
// through bind::add, and throws on failure. The same routine fills the stand-alone module of the
// facility and the submodule of _kestrune, so it never looks at the module's name.
#pragma once

#include <Python.h>

namespace kestrune {

void fill_core_module(PyObject* module);    // kestrune_core/src/lib.cpp
void fill_gpu_module(PyObject* module);     // gpu_detect/lib.cpp
void fill_relay_module(PyObject* module);   // relay_core/src/lib.cpp
void fill_router_module(PyObject* module);  // router_core/src/lib.cpp

}  // namespace kestrune
