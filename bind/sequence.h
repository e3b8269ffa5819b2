// Reading Python sequences: anything the interpreter reports as a sequence, or an instance of
// collections.abc.Sequence, but never a str. The claimed length only sizes a reservation (and
// only up to a cap, unless it is the real length of a list or tuple); the elements are taken
// by iteration, so an object that lies about its length costs nothing.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "bind/errors.h"
#include "bind/ref.h"

namespace kestrune::py {

// Throws TypeError naming arg unless obj is such a sequence; `elements` says what a str would
// have been taken for ("numbers", "strings", ...).
void require_sequence(PyObject* obj, const char* arg, const char* elements);

// How many elements to reserve room for: the real length of an exact list or tuple, otherwise
// the claimed length up to a small cap (0 when len() fails; the elements decide).
std::size_t reservation_for(PyObject* sequence);

// Calls f(element) for each element of a sequence that require_sequence accepted, in iteration
// order. The element is held for the duration of the call. A TypeError raised while iterating
// is prefixed with the argument's name; other errors pass unchanged.
template <class F>
void for_each_element(PyObject* sequence, const char* arg, F&& f) {
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        // The list's live length, as its iterator would see it if f changes the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
            Ref element = Ref::borrow(PySequence_Fast_GET_ITEM(sequence, i));
            f(element.get());
        }
        return;
    }
    PyObject* raw_iterator = PyObject_GetIter(sequence);
    if (raw_iterator == nullptr) rethrow_with_argument_prefix(arg);
    Ref iterator = Ref::steal(raw_iterator);
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        Ref element = Ref::steal(raw);
        f(element.get());
    }
    if (PyErr_Occurred()) rethrow_with_argument_prefix(arg);
}

// A number as float() converts it, rounded to the nearest single-precision value (beyond its
// range: infinite). TypeError names arg; other errors (OverflowError for a huge int) pass.
float number_to_f32(PyObject* number, const char* arg);

// A sequence (not a str) of numbers into out, which is cleared first. A one-dimensional
// C-contiguous buffer of float32 or float64 values is read in place, to the same floats.
void to_f32_sequence(PyObject* obj, const char* arg, std::vector<float>& out);

}  // namespace kestrune::py
