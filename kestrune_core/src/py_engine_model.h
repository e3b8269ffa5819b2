// The KestruneEngine members that need a model: loading, generation, and what a loaded model
// reports. Each is a Python entry point for the class's method table in lib.cpp.
#pragma once

#include <Python.h>

namespace kestrune {

PyObject* engine_load_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_generate_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_is_loaded(PyObject* self, void*);
PyObject* engine_memory_usage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_unload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* engine_backend_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kestrune
