#include "bind/sequence.h"

#include <algorithm>
#include <string>

#include "bind/float_buffer.h"

namespace kestrune::py {

namespace {

// A claimed length is believed only this far; more room comes as elements arrive.
constexpr Py_ssize_t kUnbackedReservationCap = 4096;

bool is_abc_sequence(PyObject* obj) {
    Ref abc = check(PyImport_ImportModule("collections.abc"));
    Ref sequence_class = check(PyObject_GetAttrString(abc.get(), "Sequence"));
    const int is_instance = PyObject_IsInstance(obj, sequence_class.get());
    check_status(is_instance);
    return is_instance == 1;
}

}  // namespace

void require_sequence(PyObject* obj, const char* arg, const char* elements) {
    if (PyUnicode_Check(obj)) {
        throw type_error(std::string("argument '") + arg + "': a str is not taken as a sequence of " + elements);
    }
    if (PySequence_Check(obj) || is_abc_sequence(obj)) return;
    throw type_error(std::string("argument '") + arg + "': '" + Py_TYPE(obj)->tp_name +
                     "' object cannot be converted to 'Sequence'");
}

std::size_t reservation_for(PyObject* sequence) {
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence));
    }
    const Py_ssize_t claimed = PyObject_Size(sequence);
    if (claimed < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(std::min(claimed, kUnbackedReservationCap));
}

float number_to_f32(PyObject* number, const char* arg) {
    const double v = PyFloat_AsDouble(number);
    if (v == -1.0 && PyErr_Occurred()) rethrow_with_argument_prefix(arg);
    return static_cast<float>(v);
}

void to_f32_sequence(PyObject* obj, const char* arg, std::vector<float>& out) {
    require_sequence(obj, arg, "numbers");
    out.clear();
    out.reserve(reservation_for(obj));
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // The common case, an exact list or tuple of exact floats, runs no Python code and takes
        // no references; any other element is held while it converts, as conversion may run
        // code that changes the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            PyObject* element = PySequence_Fast_GET_ITEM(obj, i);
            if (PyFloat_CheckExact(element)) {
                out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(element)));
            } else {
                Ref held = Ref::borrow(element);
                out.push_back(number_to_f32(held.get(), arg));
            }
        }
        return;
    }
    if (const FloatBuffer buffer(obj); buffer.valid() && buffer.ndim() == 1) {
        buffer_to_f32(buffer, out);
        return;
    }
    for_each_element(obj, arg, [&](PyObject* element) { out.push_back(number_to_f32(element, arg)); });
}

}  // namespace kestrune::py
