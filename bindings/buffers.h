// Buffers taken from Python objects: one holder that releases them, and one
// reading of a buffer's format as the tree's pixel types.
#pragma once

#include <Python.h>

#include <optional>

#include <pybind11/pybind11.h>

#include "tensor/pixels.h"

namespace kalvexon::native {

/// A buffer taken from an object, released when it goes out of scope. The
/// exporter stays alive, and keeps the memory it handed out in place, until
/// then.
class HeldBuffer {
public:
    explicit HeldBuffer(PyObject* obj) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) throw pybind11::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const Py_buffer& get() const { return view_; }

private:
    Py_buffer view_{};
};

/// The pixel type of a struct-module format: 'B', 'H', 'f' or 'd' of the
/// item's size in the machine's byte order, alone or after a mark that
/// means that order here: '@' and '=' always, '<' on a little-endian
/// machine, '>' and '!' (network order, big-endian) on a big-endian one.
/// No format means bytes. Anything else is none.
inline std::optional<tensor::PixelType> pixel_type_of(const char* format, Py_ssize_t itemsize) {
    if (format == nullptr) format = "B";  // the buffer protocol's default
    const char* f = format;
    constexpr bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (*f == '@' || *f == '=' || (little && *f == '<') || (!little && (*f == '>' || *f == '!'))) ++f;
    if (f[0] == '\0' || f[1] != '\0') return std::nullopt;
    using tensor::PixelType;
    switch (f[0]) {
        case 'B': return itemsize == 1 ? std::optional(PixelType::u8) : std::nullopt;
        case 'H': return itemsize == 2 ? std::optional(PixelType::u16) : std::nullopt;
        case 'f': return itemsize == 4 ? std::optional(PixelType::f32) : std::nullopt;
        case 'd': return itemsize == 8 ? std::optional(PixelType::f64) : std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace kalvexon::native
