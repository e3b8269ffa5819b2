// Module helpers: every name added to a module is also appended to its __all__.
#pragma once

#include <Python.h>

#include "bind/ref.h"

namespace kestrune::py {

// Sets module.name = value and appends name to module.__all__ (created on first use).
void add(PyObject* module, const char* name, Ref value);
// Adds a module-level function from a static method definition, under its own name.
void add_function(PyObject* module, PyMethodDef* def);
// A module body fills a module with its names, in its fixed order; it throws on failure and
// leaves the names added before the failing step in place.
using ModuleBody = void (*)(PyObject* module);
// The execution slot of a stand-alone module: checks that m is a module, then runs the body.
int exec_with_body(PyObject* m, ModuleBody body) noexcept;
// Throws TypeError unless m is a module object (or of a subclass of the module type).
void require_module(PyObject* m);

}  // namespace kestrune::py
