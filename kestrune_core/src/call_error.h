// The failure of a load or generation step inside the engine, and the kind of Python exception
// the binding layer turns it into.
#pragma once

#include <string>
#include <utility>

namespace kestrune::core {

struct CallError {
    enum class Kind {
        Internal,     // a broken invariant or a limit of the data model: the internal-failure exception
        Runtime,      // an engine failure with its own text: RuntimeError
        OutOfMemory,  // an allocation that could not be had: MemoryError
    };
    Kind kind;
    std::string message;
};

inline CallError internal_error(std::string message) { return {CallError::Kind::Internal, std::move(message)}; }
inline CallError runtime_error(std::string message) { return {CallError::Kind::Runtime, std::move(message)}; }
inline CallError out_of_memory(std::string message) { return {CallError::Kind::OutOfMemory, std::move(message)}; }

}  // namespace kestrune::core
