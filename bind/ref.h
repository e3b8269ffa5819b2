// Ref: an owned reference to a Python object. The only place outside bind/ where
// reference counts change is through this type.
#pragma once

#include <Python.h>

#include <utility>

namespace kestrune::py {

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return steal(p);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Takes ownership of the result of a C API call that returns a new reference;
// a null result means a Python exception is set and is thrown as PythonError.
Ref check(PyObject* p);
// For C API calls that return -1 with an exception set.
void check_status(int rc);

}  // namespace kestrune::py
