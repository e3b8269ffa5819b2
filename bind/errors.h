// Exceptions of the binding layer. Core code reports failures as values; binding code turns
// them into one of these, and boundary() turns these into the pending Python exception.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <utility>

#include "bind/ref.h"

namespace kestrune::py {

// A Python exception is already set (a C API call failed); it is left as it is.
struct PythonError : std::exception {
    const char* what() const noexcept override { return "Python exception set"; }
};

enum class ExcKind { TypeError, ValueError, OverflowError, RuntimeError, MemoryError, FileNotFoundError, Internal };

// An exception to raise in Python with a message of our own.
class Raise : public std::exception {
public:
    Raise(ExcKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ExcKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ExcKind kind_;
    std::string message_;
};

inline Raise type_error(std::string m) { return Raise(ExcKind::TypeError, std::move(m)); }
inline Raise value_error(std::string m) { return Raise(ExcKind::ValueError, std::move(m)); }
inline Raise overflow_error(std::string m) { return Raise(ExcKind::OverflowError, std::move(m)); }
inline Raise runtime_error(std::string m) { return Raise(ExcKind::RuntimeError, std::move(m)); }
inline Raise memory_error(std::string m) { return Raise(ExcKind::MemoryError, std::move(m)); }
// An internal failure: a broken invariant that must end the call, never the process.
inline Raise internal_failure(std::string m) { return Raise(ExcKind::Internal, std::move(m)); }
// FileNotFoundError whose only argument is the path as the caller gave it.
Raise file_not_found(std::string path);

// The exception class of internal failures; derives from Exception. Created once per process.
PyObject* internal_failure_type();

// Sets the Python exception for the exception being handled. Call only inside a catch block.
void set_error_from_current_exception() noexcept;

// Runs f at a boundary from Python: returns its result as a new reference, or nullptr with a
// Python exception set. No C++ exception escapes.
template <class F>
PyObject* boundary(F&& f) noexcept {
    try {
        return f().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The same for slots that return 0 on success and -1 on failure.
template <class F>
int boundary_status(F&& f) noexcept {
    try {
        f();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

// If the pending Python exception is a TypeError, replaces it by one whose message starts
// with "argument '<name>': ". Then throws PythonError.
[[noreturn]] void rethrow_with_argument_prefix(const char* name);

}  // namespace kestrune::py
