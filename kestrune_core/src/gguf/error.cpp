/*
 * Builds the display texts of the GGUF reader's and weight loader's errors by switching on each
 * error's kind to choose which stored fields to print. A system call's errno becomes an Io error
 * that carries the system's description.
 */
#include "kestrune_core/src/gguf/error.h"

#include <cstdio>
#include <cstring>

namespace kestrune::core {

GgufError GgufError::os(int errno_value) {
    char buffer[256];
    // The GNU strerror_r returns the description, and that pointer may lead to a static string
    // rather than into buffer, so the returned pointer is used and buffer is not read directly.
    const char* description = strerror_r(errno_value, buffer, sizeof buffer);  // GNU form
    return io(std::string(description) + " (os error " + std::to_string(errno_value) + ")");
}

std::string GgufError::display() const {
    switch (kind_) {
        case Kind::InvalidMagic: {
            char text[80];
            // Both values print as eight hex digits, so the expected magic and the code actually
            // read can be compared digit by digit.
            std::snprintf(text, sizeof text, "Invalid GGUF magic: expected 0x%08X, got 0x%08X", a_, b_);
            return text;
        }
        case Kind::UnsupportedVersion:
            return "Unsupported GGUF version: " + std::to_string(a_) + " (only 2 and 3 supported)";
        case Kind::Io:
            return "IO error: " + text_;
        case Kind::InvalidValueType:
            return "Invalid metadata value type: " + std::to_string(a_);
        case Kind::Config:
            return "Config error: " + text_;
    }
    return {};
}

std::string WeightLoadError::display() const {
    switch (kind_) {
        case Kind::TensorNotFound:
            return "Tensor not found in GGUF: " + name_;
        case Kind::Dequantization:
            return "Dequantization error: " + quant_->display();
        case Kind::Gguf:
            return "GGUF read error: " + gguf_->display();
        case Kind::FileRead:
            // FileRead adds no prefix of its own: the wrapped Io error's display, "IO error: ...",
            // is the whole text.
            return gguf_->display();
    }
    return {};
}

}  // namespace kestrune::core
