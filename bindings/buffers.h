// Buffers taken from Python objects: one holder that releases them, one
// reading of a buffer's format as the tree's pixel types, and the pixels of
// an image argument (a Tensor or a 2-D buffer) as every function reads them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include "filters/road.h"
#include "tensor/pixels.h"
#include "tensor/tensor.h"

namespace kalvexon::native {

/// A buffer taken from an object, released when it goes out of scope. The
/// exporter stays alive, and keeps the memory it handed out in place, until
/// then.
class HeldBuffer {
public:
    explicit HeldBuffer(PyObject* obj, int flags = PyBUF_RECORDS_RO) {
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) throw pybind11::error_already_set();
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

/// The Tensor `image` is, or null. The Tensor type exists only once
/// _kalvexon has been imported; before that no Tensor can have been made.
const tensor::Image* tensor_of(const pybind11::handle& image);

/// The pixels of a Tensor or of a 2-D buffer, checked for their kind and
/// rank in the words of `routine`; a buffer stays held (and its exporter
/// keeps its memory in place) as long as this lives. The extents are as
/// given: the caller checks that they fit `source`'s ints.
struct Pixels {
    tensor::PixelSource source;
    long long rows = 0;
    long long cols = 0;
    bool tensor = false;
    std::unique_ptr<HeldBuffer> held;
    /// The bytes of a buffer of bools, 0 and 255, which `source` reads.
    std::unique_ptr<std::uint8_t[]> bytes;
};

/// A buffer of bools (format '?') is read as bytes of 0 and 255: True is
/// full scale, and the pixels are those of the same map as uint8.
/// TypeError "ROUTINE: expected a Tensor or a 2-D buffer of ..." for
/// anything else, or "ROUTINE: pixels of format '...' are not supported"
/// for a buffer of another item; ValueError "ROUTINE: expected a 2-D image,
/// got ..." for another rank. With `colour`, a 3-D buffer of rows x columns
/// x 3 or 4 channels (red, green, blue and an alpha that is not read) is a
/// colour image.
Pixels pixels_of(const char* routine, const pybind11::handle& image, bool colour = false);

/// A region taken from a 2-D buffer of bools or bytes (nonzero inside); the
/// buffer stays held as long as `held` lives. None gives no region.
/// TypeError "ROUTINE: mask must be ..." for anything else.
struct RegionArgument {
    std::optional<filters::Region> region;
    std::unique_ptr<HeldBuffer> held;
    const filters::Region* get() const { return region ? &*region : nullptr; }
};
RegionArgument region_of(const char* routine, const pybind11::handle& mask);

}  // namespace kalvexon::native
