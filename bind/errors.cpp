/*
 * Turns C++ failures into pending Python exceptions and wraps C API results. check and
 * check_status turn null or negative C API returns into PythonError.
 * set_error_from_current_exception, called inside a catch block, maps PythonError, Raise,
 * bad_alloc and other exceptions onto Python exception classes. The Internal kind goes to a
 * kestrune.InternalError class created on first use.
 */
#include "bind/errors.h"

#include <new>

namespace kestrune::py {

Ref check(PyObject* p) {
    if (p == nullptr) throw PythonError();
    return Ref::steal(p);
}

void check_status(int rc) {
    if (rc < 0) throw PythonError();
}

Raise file_not_found(std::string path) { return Raise(ExcKind::FileNotFoundError, std::move(path)); }

PyObject* internal_failure_type() {
    // Lives as long as the process, like the type objects of the modules.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "kestrune.InternalError", "An internal failure of the native core ended the call.", PyExc_Exception, nullptr);
    return type;
}

namespace {

PyObject* exception_class(ExcKind kind) {
    switch (kind) {
        case ExcKind::TypeError: return PyExc_TypeError;
        case ExcKind::ValueError: return PyExc_ValueError;
        case ExcKind::OverflowError: return PyExc_OverflowError;
        case ExcKind::RuntimeError: return PyExc_RuntimeError;
        case ExcKind::MemoryError: return PyExc_MemoryError;
        case ExcKind::FileNotFoundError: return PyExc_FileNotFoundError;
        case ExcKind::Internal: return internal_failure_type();
    }
    return PyExc_RuntimeError;
}

void set_raise(const Raise& r) {
    PyObject* cls = exception_class(r.kind());
    if (cls == nullptr) return;  // creating the class failed and set its own error
    // "replace" turns invalid UTF-8 in a message into U+FFFD rather than failing to build the
    // text.
    PyObject* msg = PyUnicode_DecodeUTF8(r.message().data(), static_cast<Py_ssize_t>(r.message().size()), "replace");
    if (msg == nullptr) return;
    // PyErr_SetObject takes its own reference, so msg is released afterwards.
    PyErr_SetObject(cls, msg);
    Py_DECREF(msg);
}

void set_internal(const char* what) {
    PyObject* cls = internal_failure_type();
    if (cls != nullptr) PyErr_SetString(cls, what);
}

}  // namespace

void set_error_from_current_exception() noexcept {
    try {
        // Rethrowing dispatches on the type of the active exception. PythonError and Raise are
        // caught before std::exception, which they derive from.
        throw;
    } catch (const PythonError&) {
        // An exception already set is kept as it is. If none is set, InternalError is raised so
        // that the nullptr or -1 return still carries an exception.
        if (!PyErr_Occurred()) set_internal("a Python call failed without setting an exception");
    } catch (const Raise& r) {
        set_raise(r);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal(e.what());
    } catch (...) {
        set_internal("unknown C++ exception");
    }
}

void rethrow_with_argument_prefix(const char* name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // Normalising yields an exception instance whose str is the bare message, so "expected
        // int" becomes "argument 'x': expected int"; the original traceback is dropped.
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* text = value ? PyObject_Str(value) : nullptr;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        if (text == nullptr) throw PythonError();
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
        Py_DECREF(text);
    }
    throw PythonError();
}

}  // namespace kestrune::py
