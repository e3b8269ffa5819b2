// knn_search as Python sees it: argument conversion, the label check and the result list.
#pragma once

#include <Python.h>

namespace kestrune::router {

// METH_FASTCALL | METH_KEYWORDS entry point of knn_search(query, index_vectors, labels, k).
PyObject* knn_search_py(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kestrune::router
