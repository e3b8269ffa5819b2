// Matching of fast-call arguments (positional and keyword) to named parameters.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace kestrune::py {

// Matches args/kwnames of a METH_FASTCALL|METH_KEYWORDS call against `names`. The first
// `required` parameters must be given; later ones may be absent (nullptr). Returned pointers
// are borrowed from the call. `function` names the callable in error messages, e.g.
// "KestruneEngine.load_model".
void match_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

template <std::size_t N>
std::array<PyObject*, N> parse_arguments(const char* function, const std::array<const char*, N>& names,
                                         PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                         std::size_t required = N) {
    std::array<PyObject*, N> out{};
    match_arguments(function, names, required, args, nargs, kwnames, out);
    return out;
}

// Refuses any argument: for callables that take none.
void no_arguments(const char* function, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kestrune::py
