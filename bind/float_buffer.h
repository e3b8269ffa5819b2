// FloatBuffer: a read-only view of an object's C-contiguous buffer of native float32 or float64
// values (numpy arrays, array.array, memoryview), so that numbers held in such an object are
// read in place instead of one Python object at a time.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <vector>

namespace kestrune::py {

class FloatBuffer {
public:
    enum class Kind { F32, F64 };

    // Asks obj for its buffer. Any refusal (no buffer, not C-contiguous, another element type,
    // a foreign byte order) leaves the view invalid and no Python error set: the caller then
    // reads obj as a sequence, which converts those values correctly, only slower.
    explicit FloatBuffer(PyObject* obj);
    ~FloatBuffer();
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;

    bool valid() const { return valid_; }
    Kind kind() const { return kind_; }
    int ndim() const { return view_.ndim; }
    std::size_t extent(int axis) const { return static_cast<std::size_t>(view_.shape[axis]); }
    std::size_t count() const { return count_; }
    const void* data() const { return view_.buf; }

private:
    Py_buffer view_{};
    bool valid_ = false;
    Kind kind_ = Kind::F32;
    std::size_t count_ = 0;
};

// Every element of a valid buffer, each rounded to single precision as a Python float would be
// (float64 to the nearest float32, beyond its range: infinite), into out, which is cleared first.
void buffer_to_f32(const FloatBuffer& buffer, std::vector<float>& out);

}  // namespace kestrune::py
