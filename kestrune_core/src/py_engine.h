// The Python class KestruneEngine, filled into _kestrune_core by its module body.
#pragma once

#include <Python.h>

namespace kestrune {

PyTypeObject* engine_type();

}  // namespace kestrune
