/*
 * Matches a fast call's positional and keyword arguments to named parameter slots. It throws a
 * Python TypeError, worded like the interpreter's own, for too many positionals, an unknown or
 * repeated keyword, or an empty required slot. no_arguments reuses the matcher with no names.
 */
#include "bind/args.h"

#include <cstring>
#include <string>

#include "bind/errors.h"

namespace kestrune::py {

void match_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
    const auto count = names.size();
    if (static_cast<std::size_t>(nargs) > count) {
        throw type_error(std::string(function) + "() takes " + std::to_string(count) + " positional argument" +
                         (count == 1 ? "" : "s") + " but " + std::to_string(nargs) + " were given");
    }
    // Positionals fill slots in order; out must start all nullptr, since nullptr is what marks a
    // slot as not given.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const char* key_text = PyUnicode_AsUTF8(key);
        if (key_text == nullptr) throw PythonError();
        // count serves as "no name matched".
        std::size_t slot = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (std::strcmp(names[i], key_text) == 0) {
                slot = i;
                break;
            }
        }
        if (slot == count) {
            throw type_error(std::string(function) + "() got an unexpected keyword argument '" + key_text + "'");
        }
        if (out[slot] != nullptr) {
            throw type_error(std::string(function) + "() got multiple values for argument '" + key_text + "'");
        }
        // Keyword values follow the positional ones in args: with nargs 1, the second keyword's
        // value is args[2].
        out[slot] = args[nargs + k];
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) {
            throw type_error(std::string(function) + "() missing required argument '" + names[i] + "'");
        }
    }
}

void no_arguments(const char* function, Py_ssize_t nargs, PyObject* kwnames) {
    // With no names, count is 0, so any positional fails the first check and any keyword finds no
    // slot.
    match_arguments(function, {}, 0, nullptr, nargs, kwnames, {});
}

}  // namespace kestrune::py
