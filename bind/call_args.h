// Matching of classic (tuple, dict) call arguments, as a type's constructor receives them, to
// named parameters, with the same rules and texts as the fast-call parser.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace kestrune::py {

void match_call_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                          PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

template <std::size_t N>
std::array<PyObject*, N> parse_call_arguments(const char* function, const std::array<const char*, N>& names,
                                              PyObject* args, PyObject* kwargs, std::size_t required = N) {
    std::array<PyObject*, N> out{};
    match_call_arguments(function, names, required, args, kwargs, out);
    return out;
}

}  // namespace kestrune::py
