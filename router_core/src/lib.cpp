// The _router_core module body.
#include "extension/module_bodies.h"

namespace kestrune {

void fill_router_module(PyObject*) {}

}  // namespace kestrune
