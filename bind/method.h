// Casts a METH_FASTCALL | METH_KEYWORDS function to the PyCFunction type of a PyMethodDef.
//   {"name", py::fastcall<name>(), METH_FASTCALL | METH_KEYWORDS, "name(a)\n--\n\nDoc"}
#pragma once

#include <Python.h>

namespace kestrune::py {

using FastCallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <FastCallKeywords F>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace kestrune::py
