/*
 * Converts Python argument objects into C++ strings, integers, floats, bools and integer vectors,
 * and C++ values back into Python objects. Integer conversions first take the object's __index__
 * value through as_index, then range-check it, either in int_in_range or, for unsigned values, by
 * sign and then PyLong_AsUnsignedLongLong. Failures become Raise or PythonError, and a TypeError
 * raised by Python gets the argument name as a prefix.
 */
#include "bind/convert.h"

#include <algorithm>
#include <limits>

#include "bind/errors.h"

namespace kestrune::py {

namespace {

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// The message names both the argument and the object's type: passing 3 as argument 'path' where a
// str is wanted gives "argument 'path': 'int' object cannot be converted to 'str'".
[[noreturn]] void wrong_type(PyObject* obj, const char* arg, const char* expected) {
    throw type_error(std::string("argument '") + arg + "': '" + type_name(obj) + "' object cannot be converted to '" +
                     expected + "'");
}

// The integer value of obj (or of its __index__), as a Python int.
Ref as_index(PyObject* obj, const char* arg) {
    PyObject* index = PyNumber_Index(obj);
    // A TypeError from an object without __index__ gets the argument prefix; any other pending
    // exception passes through unchanged.
    if (index == nullptr) rethrow_with_argument_prefix(arg);
    return Ref::steal(index);
}

// Converts an int to [lo, hi] as a signed 128-bit comparison would, without a prefix on overflow.
std::int64_t int_in_range(PyObject* integer, std::int64_t lo, std::int64_t hi) {
    int overflow = 0;
    // Values beyond long long set overflow instead of an error. Both that case and values outside
    // [lo, hi] become the same unprefixed OverflowError, so 4294967296 fails the u32 range [0,
    // 4294967295] exactly as 2^70 does.
    const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError();
    if (overflow != 0 || v < lo || v > hi) throw overflow_error(kOutOfRange);
    return v;
}

}  // namespace

std::string to_string(PyObject* obj, const char* arg) {
    if (!PyUnicode_Check(obj)) wrong_type(obj, arg, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) rethrow_with_argument_prefix(arg);
    return std::string(data, static_cast<std::size_t>(size));
}

std::int64_t to_i64(PyObject* obj, const char* arg) {
    Ref integer = as_index(obj, arg);
    return int_in_range(integer.get(), std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}

std::uint64_t to_u64(PyObject* obj, const char* arg) {
    Ref integer = as_index(obj, arg);
    // Comparing with 0 first rejects negatives with the shared range text rather than the message
    // PyLong_AsUnsignedLongLong would set. A failed comparison returns -1.
    const int sign = PyObject_RichCompareBool(integer.get(), Ref::steal(PyLong_FromLong(0)).get(), Py_LT);
    if (sign < 0) throw PythonError();
    if (sign == 1) throw overflow_error(kOutOfRange);
    const unsigned long long v = PyLong_AsUnsignedLongLong(integer.get());
    // All ones is both the error marker and the valid result 2^64-1, so PyErr_Occurred decides. An
    // OverflowError for values of 2^64 and above is swapped for the shared text.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError();
        PyErr_Clear();
        throw overflow_error(kOutOfRange);
    }
    return v;
}

double to_f64(PyObject* obj, const char* arg) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is a legal result, so only a pending exception marks failure.
    if (v == -1.0 && PyErr_Occurred()) rethrow_with_argument_prefix(arg);
    return v;
}

// The value is read at double precision and then rounded once to float.
float to_f32(PyObject* obj, const char* arg) { return static_cast<float>(to_f64(obj, arg)); }

bool to_bool(PyObject* obj, const char* arg) {
    // Only True and False pass; ints such as 0 or 1 are refused.
    if (!PyBool_Check(obj)) wrong_type(obj, arg, "bool");
    return obj == Py_True;
}

std::vector<std::uint32_t> to_u32_sequence(PyObject* obj, const char* arg) {
    // A str passes PySequence_Check, so it is refused here with its own message.
    if (PyUnicode_Check(obj)) {
        throw type_error(std::string("argument '") + arg + "': a str is not taken as a sequence of integers");
    }
    if (!PySequence_Check(obj)) wrong_type(obj, arg, "Sequence");
    const Py_ssize_t claimed = PySequence_Size(obj);
    if (claimed < 0) rethrow_with_argument_prefix(arg);
    std::vector<std::uint32_t> out;
    // A sequence may claim any length; reserve only what is certainly cheap.
    out.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(claimed, 1 << 16)));
    for (Py_ssize_t i = 0; i < claimed; ++i) {
        PyObject* item = PySequence_GetItem(obj, i);
        if (item == nullptr) rethrow_with_argument_prefix(arg);
        Ref owned = Ref::steal(item);
        Ref integer = as_index(owned.get(), arg);
        // Each element must lie in [0, 0xFFFFFFFF]; -1 or 4294967296 raises the unprefixed
        // OverflowError, and the partly filled vector is discarded.
        out.push_back(static_cast<std::uint32_t>(int_in_range(integer.get(), 0, 0xFFFFFFFFLL)));
    }
    return out;
}

Ref from_string(const std::string& s) {
    // surrogateescape turns invalid UTF-8 bytes into lone surrogates instead of failing.
    return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

Ref from_bool(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

Ref none() { return Ref::borrow(Py_None); }

}  // namespace kestrune::py
