// The _relay_core module body.
#include "extension/module_bodies.h"

namespace kestrune {

void fill_relay_module(PyObject*) {}

}  // namespace kestrune
