// Arrays from Python through the buffer protocol, checked and turned into
// the engine's views: NumPy arrays, Arrow buffers seen through NumPy, memory
// views. No NumPy API is needed for it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/array_view.hpp"
#include "lib/py_ref.hpp"

namespace kiv::batch {

// The element types the engine reads.
enum class Element { kFloat32, kInt64 };

// Holds one buffer export for as long as it lives; the views made from it
// are valid until then, also while the interpreter lock is released.
class HeldBuffer {
public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Exports `object` as an array of `element` with `axes` axes. On a wrong
    // kind of object or element type sets TypeError, on a wrong number of
    // axes ValueError, each naming `name`, and returns false.
    bool hold(PyObject* object, const char* name, Element element, int axes);

    std::size_t length(int axis = 0) const { return static_cast<std::size_t>(view_.shape[axis]); }

    template <typename T>
    View1<T> view1() const {
        return View1<T>{static_cast<const char*>(view_.buf), length(), view_.strides[0]};
    }

    template <typename T>
    View2<T> view2() const {
        return View2<T>{static_cast<const char*>(view_.buf), length(0), length(1), view_.strides[0],
                        view_.strides[1]};
    }

    // The values of a one-axis array, copied: offsets are few, and a copy
    // needs no alignment or layout of the caller's.
    std::vector<std::int64_t> int64_values() const;

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace kiv::batch
