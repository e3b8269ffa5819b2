// Defines the multi-phase initialiser of a stand-alone facility module: one static definition
// with one execution slot that checks the module object and runs the facility's module body.
#pragma once

#include <Python.h>

#include "bind/module.h"

#define KESTRUNE_STANDALONE_MODULE(NAME, DOC, BODY)                                                  \
    namespace {                                                                                      \
    int exec_##NAME(PyObject* m) { return ::kestrune::py::exec_with_body(m, BODY); }                 \
    PyModuleDef_Slot slots_##NAME[] = {                                                              \
        {Py_mod_exec, reinterpret_cast<void*>(&exec_##NAME)},                                        \
        {0, nullptr},                                                                                \
    };                                                                                               \
    PyModuleDef definition_##NAME = {                                                                \
        PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr, slots_##NAME, nullptr, nullptr, nullptr,      \
    };                                                                                               \
    }                                                                                                \
    PyMODINIT_FUNC PyInit_##NAME() { return PyModuleDef_Init(&definition_##NAME); }
