// Releases the interpreter lock for the lifetime of the guard.
#pragma once

#include <Python.h>

#include <utility>

namespace kestrune::py {

class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs f without the interpreter lock; f must not touch Python objects.
template <class F>
decltype(auto) without_gil(F&& f) {
    ReleaseGil released;
    return std::forward<F>(f)();
}

}  // namespace kestrune::py
