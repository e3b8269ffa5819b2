// Errors of the GGUF reader and of the weight loader that reads tensors through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kestrune_core/src/quant/dequantize.h"

namespace kestrune::core {

class GgufError {
public:
    enum class Kind { InvalidMagic, UnsupportedVersion, Io, InvalidValueType, Config };

    static GgufError invalid_magic(std::uint32_t expected, std::uint32_t got) {
        return GgufError(Kind::InvalidMagic, expected, got, {});
    }
    static GgufError unsupported_version(std::uint32_t version) {
        return GgufError(Kind::UnsupportedVersion, version, 0, {});
    }
    // text: the io error's own message, e.g. "failed to fill whole buffer".
    static GgufError io(std::string text) { return GgufError(Kind::Io, 0, 0, std::move(text)); }
    // An io error of a system call: "{description} (os error {errno})".
    static GgufError os(int errno_value);
    static GgufError invalid_value_type(std::uint32_t code) { return GgufError(Kind::InvalidValueType, code, 0, {}); }
    static GgufError config(std::string text) { return GgufError(Kind::Config, 0, 0, std::move(text)); }

    Kind kind() const { return kind_; }
    // InvalidMagic: expected; UnsupportedVersion: the version; InvalidValueType: the code.
    std::uint32_t value() const { return a_; }
    std::uint32_t got() const { return b_; }
    const std::string& text() const { return text_; }
    std::string display() const;

private:
    GgufError(Kind kind, std::uint32_t a, std::uint32_t b, std::string text)
        : kind_(kind), a_(a), b_(b), text_(std::move(text)) {}

    Kind kind_;
    std::uint32_t a_, b_;
    std::string text_;
};

inline constexpr const char* kUnexpectedEof = "failed to fill whole buffer";

// Failure to load one tensor as 32-bit floats. FileRead is a read that failed although the tensor
// lay within the file when it was opened (the file shrank, or the system refused the read): it
// shows as the io error itself, since it says nothing about the tensor.
class WeightLoadError {
public:
    enum class Kind { TensorNotFound, Dequantization, Gguf, FileRead };

    static WeightLoadError tensor_not_found(std::string name) {
        return WeightLoadError(Kind::TensorNotFound, std::move(name), std::nullopt, std::nullopt);
    }
    static WeightLoadError dequantization(QuantError e) {
        return WeightLoadError(Kind::Dequantization, {}, std::move(e), std::nullopt);
    }
    static WeightLoadError gguf(GgufError e) { return WeightLoadError(Kind::Gguf, {}, std::nullopt, std::move(e)); }
    static WeightLoadError file_read(GgufError e) {
        return WeightLoadError(Kind::FileRead, {}, std::nullopt, std::move(e));
    }

    Kind kind() const { return kind_; }
    const std::string& tensor_name() const { return name_; }
    const QuantError& quant_error() const { return *quant_; }
    const GgufError& gguf_error() const { return *gguf_; }
    // "Tensor not found in GGUF: {}", "Dequantization error: {}", "GGUF read error: {}"; FileRead:
    // the io error's own text ("IO error: {}").
    std::string display() const;

private:
    WeightLoadError(Kind kind, std::string name, std::optional<QuantError> quant, std::optional<GgufError> gguf)
        : kind_(kind), name_(std::move(name)), quant_(std::move(quant)), gguf_(std::move(gguf)) {}

    Kind kind_;
    std::string name_;
    std::optional<QuantError> quant_;
    std::optional<GgufError> gguf_;
};

}  // namespace kestrune::core
