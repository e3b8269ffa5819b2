#include "bind/float_buffer.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrune::py {

namespace {

// The struct-module format of a native float or double: "f" or "d", optionally marked native
// ('@'), or standard size ('='), or on a little-endian machine little-endian ('<'); for these
// two types the standard and native sizes are the same.
bool float_format(const char* format, char& letter) {
    std::string_view f = format == nullptr ? std::string_view("B") : std::string_view(format);
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little))) {
        f.remove_prefix(1);
    }
    if (f != "f" && f != "d") return false;
    letter = f[0];
    return true;
}

}  // namespace

FloatBuffer::FloatBuffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return;
    }
    char letter = 0;
    if (float_format(view_.format, letter) && view_.ndim >= 1 && view_.shape != nullptr) {
        kind_ = letter == 'f' ? Kind::F32 : Kind::F64;
        const Py_ssize_t item_size = kind_ == Kind::F32 ? 4 : 8;
        // Misaligned values (a view at an odd offset) take the sequence road too.
        valid_ = view_.itemsize == item_size && reinterpret_cast<std::uintptr_t>(view_.buf) % item_size == 0;
        count_ = static_cast<std::size_t>(view_.len / item_size);
    }
    // A refused buffer is not held while the caller reads obj as a sequence, which may run code
    // that resizes it.
    if (!valid_) PyBuffer_Release(&view_);
}

FloatBuffer::~FloatBuffer() {
    if (valid_) PyBuffer_Release(&view_);
}

void buffer_to_f32(const FloatBuffer& buffer, std::vector<float>& out) {
    out.resize(buffer.count());
    if (buffer.kind() == FloatBuffer::Kind::F32) {
        if (buffer.count() > 0) std::memcpy(out.data(), buffer.data(), buffer.count() * sizeof(float));
        return;
    }
    const auto* values = static_cast<const double*>(buffer.data());
    for (std::size_t i = 0; i < buffer.count(); ++i) out[i] = static_cast<float>(values[i]);
}

}  // namespace kestrune::py
