// The pixels of an image argument, read as every function of the package's
// native module reads them: a Tensor, or any 2-D buffer.
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "buffers.h"
#include "native.h"
#include "tensor/refusal.h"

namespace kalvexon::native {

namespace py = pybind11;

// Turns an image or mask argument from Python into a data pointer, extents and byte strides for
// native loops. pixels_of first asks tensor_of whether it has a Tensor; anything else must export
// a buffer, whose format picks the pixel type and whose shape and strides read_as records. Pixels
// stay in the exporter's memory except for bools, which scale_bools copies. region_of reads masks
// along the same lines, with None meaning no region. The results carry the held buffer, since
// their pointers lead into it.
const tensor::Image* tensor_of(const py::handle& image) {
    const py::detail::type_info* tensor_type = py::detail::get_type_info(typeid(tensor::Image));
    // A null type_info means the class is not registered, so nothing can be a Tensor. The type
    // check also accepts Python subclasses.
    if (tensor_type == nullptr || !PyObject_TypeCheck(image.ptr(), tensor_type->type)) return nullptr;
    return &image.cast<const tensor::Image&>();  // the caller's `image` keeps it alive
}

namespace {

void read_as(Pixels& in, const Py_buffer& view, bool colour, const std::string& r);

/// Whether a buffer's items are bools: '?' of one byte, alone or after a
/// byte-order mark (which a byte does not need).
bool is_bool_format(const char* format, Py_ssize_t itemsize) {
    // A null format stands for unsigned bytes in the buffer protocol, so it is not bool.
    if (format == nullptr || itemsize != 1) return false;
    const char* f = format;
    if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
    return f[0] == '?' && f[1] == '\0';
}

/// The bools `in` reads, copied as bytes of 0 and 255 (any nonzero byte is
/// True), which `in` then reads instead: one rule for every routine, so a
/// bool image gives the very map of its uint8 copy.
void scale_bools(Pixels& in) {
    // A reference, so the writes at the end redirect the caller's source. The old pointer and
    // strides must be used up before that.
    tensor::PixelSource& s = in.source;
    const auto rows = static_cast<std::size_t>(std::max<long long>(in.rows, 0));
    const auto cols = static_cast<std::size_t>(std::max<long long>(in.cols, 0));
    const auto channels = static_cast<std::size_t>(s.channels);
    // At least one byte is allocated, so an empty image still gets a valid pointer. The array
    // starts uninitialised; the loops fill every byte that belongs to a pixel.
    in.bytes.reset(new std::uint8_t[std::max<std::size_t>(rows * cols * channels, 1)]);
    const auto* from = static_cast<const unsigned char*>(s.data);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t c = 0; c < channels; ++c) {
                // Offsets are computed signed and in bytes, because an exporter may give negative
                // strides, as a NumPy view with reversed rows does.
                const unsigned char v =
                    from[static_cast<std::ptrdiff_t>(i) * s.row_stride + static_cast<std::ptrdiff_t>(j) * s.col_stride +
                         static_cast<std::ptrdiff_t>(c) * s.channel_stride];
                in.bytes[(i * cols + j) * channels + c] = v != 0 ? 255 : 0;
            }
    s.data = in.bytes.get();
    // The copy is packed, whatever the layout it came from: 5 columns of 3 channels give strides
    // of 1, 3 and 15 bytes, and 5 columns of one channel give 0, 1 and 5.
    s.channel_stride = channels > 1 ? 1 : 0;
    s.col_stride = static_cast<std::ptrdiff_t>(channels);
    s.row_stride = static_cast<std::ptrdiff_t>(cols * channels);
}

}  // namespace

Pixels pixels_of(const char* routine, const py::handle& image, bool colour) {
    const std::string r(routine);
    Pixels in;
    if (const tensor::Image* t = tensor_of(image)) {
        if (t->rank != 2)
            throw tensor::BadArgument(r, "expected a 2-D image, got a Tensor of rank " + std::to_string(t->rank));
        in.tensor = true;
        in.rows = t->dims[0];
        in.cols = t->dims[1];
        in.source.data = t->data;
        in.source.type = tensor::PixelType::f32;
        in.source.col_stride = sizeof(float);
        // Strides are in bytes: a 4 x 6 Tensor has rows 24 bytes apart. The size is widened before
        // the product so that it is not computed in int.
        in.source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * t->dims[1];
        return in;
    }
    if (!PyObject_CheckBuffer(image.ptr()))
        refuse_type(r, "expected a Tensor or a 2-D buffer of bool, uint8, uint16, float32 or float64 pixels, got " +
                           std::string(Py_TYPE(image.ptr())->tp_name));
    in.held = std::make_unique<HeldBuffer>(image.ptr());
    const Py_buffer& view = in.held->get();
    // Bools are read as u8 at first, which fits their one-byte items, and pixel_type_of is not
    // asked about them.
    const bool bools = is_bool_format(view.format, view.itemsize);
    const std::optional<tensor::PixelType> type = bools ? tensor::PixelType::u8
                                                        : pixel_type_of(view.format, view.itemsize);
    if (!type)
        refuse_type(r, "pixels of format '" + std::string(view.format == nullptr ? "B" : view.format) +
                           "' are not supported; expected bool, uint8, uint16, float32 or float64");
    in.source.type = *type;
    read_as(in, view, colour, r);
    // This has to follow read_as, whose extents, channels and strides tell it where the bools lie.
    if (bools) scale_bools(in);
    return in;
}

namespace {

void read_as(Pixels& in, const Py_buffer& view, bool colour, const std::string& r) {
    // Without `colour`, a 3-D buffer falls through to the refusal of anything but two axes.
    if (colour && view.ndim == 3) {
        const Py_ssize_t channels = view.shape[2];
        if (channels != 3 && channels != 4) {
            std::string shape = std::to_string(view.shape[0]) + " x " + std::to_string(view.shape[1]) + " x " +
                                std::to_string(channels);
            std::string hint;
            // The first extent only chooses the wording: 3 x 480 x 640 is refused for its 640
            // channels, and the hint then explains how to reorder it.
            if (view.shape[0] == 3 || view.shape[0] == 4)
                hint = "; for channels first, numpy.moveaxis(image, 0, -1) puts them last";
            throw tensor::BadArgument(r, "a colour image is rows x columns x 3 or 4 channels (channels last), got " +
                                             shape + hint);
        }
        in.source.channels = 3;  // an alpha channel is not read
        in.source.channel_stride = view.strides != nullptr ? view.strides[2] : view.itemsize;
        in.rows = view.shape[0];
        in.cols = view.shape[1];
        in.source.data = view.buf;
        // The step uses the buffer's own channel count, not the 3 that are read, so alpha is
        // stepped over. Packed uint8 RGBA with 640 columns gives 4 bytes per column and 2560 per
        // row.
        in.source.col_stride = view.strides != nullptr ? view.strides[1] : view.itemsize * channels;
        in.source.row_stride = view.strides != nullptr ? view.strides[0] : view.itemsize * channels * view.shape[1];
        return;
    }
    if (view.ndim != 2)
        throw tensor::BadArgument(r, (colour ? "expected a 2-D image or a colour one (rows x columns x channels), got "
                                             : "expected a 2-D image, got ") +
                                         std::to_string(view.ndim) + (view.ndim == 1 ? " axis" : " axes"));
    in.rows = view.shape[0];
    in.cols = view.shape[1];
    in.source.data = view.buf;
    // Exporters may leave the strides out for C order (ctypes always does).
    in.source.col_stride = view.strides != nullptr ? view.strides[1] : view.itemsize;
    in.source.row_stride = view.strides != nullptr ? view.strides[0] : view.itemsize * view.shape[1];
}

}  // namespace

RegionArgument region_of(const char* routine, const py::handle& mask) {
    RegionArgument out;
    if (mask.is_none()) return out;
    const std::string r(routine);
    const std::string expected = "mask must be a 2-D array of bool (or of uint8, nonzero inside), got ";
    if (!PyObject_CheckBuffer(mask.ptr())) refuse_type(r, expected + Py_TYPE(mask.ptr())->tp_name);
    out.held = std::make_unique<HeldBuffer>(mask.ptr());
    const Py_buffer& view = out.held->get();
    const char* format = view.format == nullptr ? "B" : view.format;
    // Both tests are needed: signed bytes also have an item size of 1, but their format is 'b'.
    if (view.itemsize != 1 || (std::string(format) != "?" && std::string(format) != "B"))
        refuse_type(r, expected + "items of format '" + format + "'");
    if (view.ndim != 2)
        throw tensor::BadArgument(r, "mask must be 2-D, got " + std::to_string(view.ndim) +
                                         (view.ndim == 1 ? " axis" : " axes"));
    filters::Region region;
    region.data = static_cast<const std::uint8_t*>(view.buf);
    // An extent too large for int is capped at INT_MAX, since a bare cast could turn it negative.
    region.rows = static_cast<int>(std::min<Py_ssize_t>(view.shape[0], INT_MAX));
    region.cols = static_cast<int>(std::min<Py_ssize_t>(view.shape[1], INT_MAX));
    // Items are one byte here, so the column count is also the byte stride of a packed row. It
    // comes from the view's shape, not from the capped region.cols.
    region.row_stride = view.strides != nullptr ? view.strides[0] : view.shape[1];
    region.col_stride = view.strides != nullptr ? view.strides[1] : 1;
    out.region = region;
    return out;
}

}  // namespace kalvexon::native
