// Conversions of Python arguments to C++ values, with the error texts callers see:
// a TypeError names the argument ("argument 'x': ..."); an integer outside the target range is
// OverflowError "out of range integral type conversion attempted" without a prefix.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bind/ref.h"

namespace kestrune::py {

inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

std::string to_string(PyObject* obj, const char* arg);
std::int64_t to_i64(PyObject* obj, const char* arg);
std::uint64_t to_u64(PyObject* obj, const char* arg);
float to_f32(PyObject* obj, const char* arg);
double to_f64(PyObject* obj, const char* arg);
bool to_bool(PyObject* obj, const char* arg);
// Any sequence except a str; each element an int in [0, 2^32).
std::vector<std::uint32_t> to_u32_sequence(PyObject* obj, const char* arg);

Ref from_string(const std::string& s);
Ref from_bool(bool b);
Ref none();

}  // namespace kestrune::py
