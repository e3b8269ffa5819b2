#include "bind/call_args.h"

#include <vector>

#include "bind/args.h"
#include "bind/errors.h"
#include "bind/ref.h"

namespace kestrune::py {

void match_call_arguments(const char* function, std::span<const char* const> names, std::size_t required,
                          PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    // Lay the call out as a fast call: positional values, then keyword values, with their names.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> values;
    for (Py_ssize_t i = 0; i < nargs; ++i) values.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        kwnames = check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0;
        Py_ssize_t k = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), k++, Ref::borrow(key).release());
            values.push_back(value);
        }
    }
    // The dict's values stay borrowed from it for the whole call.
    match_arguments(function, names, required, values.data(), nargs, kwnames.get(), out);
}

}  // namespace kestrune::py
