// The _kestrune_gpu module body.
#include "extension/module_bodies.h"

namespace kestrune {

void fill_gpu_module(PyObject*) {}

}  // namespace kestrune
