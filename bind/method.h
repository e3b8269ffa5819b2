// Casts a METH_FASTCALL function, with or without METH_KEYWORDS, to the PyCFunction type of a
// PyMethodDef; the flags in the same PyMethodDef tell CPython its real signature.
//   {"name", py::fastcall<name>(), METH_FASTCALL | METH_KEYWORDS, "name(a)\n--\n\nDoc"}
#pragma once

#include <Python.h>

#include <concepts>

namespace kestrune::py {

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
using FastCallKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <auto F>
    requires std::same_as<decltype(F), FastCall> || std::same_as<decltype(F), FastCallKeywords>
constexpr PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace kestrune::py
