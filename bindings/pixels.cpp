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

const tensor::Image* tensor_of(const py::handle& image) {
    const py::detail::type_info* tensor_type = py::detail::get_type_info(typeid(tensor::Image));
    if (tensor_type == nullptr || !PyObject_TypeCheck(image.ptr(), tensor_type->type)) return nullptr;
    return &image.cast<const tensor::Image&>();  // the caller's `image` keeps it alive
}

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
        in.source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * t->dims[1];
        return in;
    }
    if (!PyObject_CheckBuffer(image.ptr()))
        refuse_type(r, "expected a Tensor or a 2-D buffer of uint8, uint16, float32 or float64 pixels, got " +
                           std::string(Py_TYPE(image.ptr())->tp_name));
    in.held = std::make_unique<HeldBuffer>(image.ptr());
    const Py_buffer& view = in.held->get();
    const std::optional<tensor::PixelType> type = pixel_type_of(view.format, view.itemsize);
    if (!type)
        refuse_type(r, "pixels of format '" + std::string(view.format == nullptr ? "B" : view.format) +
                           "' are not supported; expected uint8, uint16, float32 or float64");
    in.source.type = *type;
    if (colour && view.ndim == 3) {
        const Py_ssize_t channels = view.shape[2];
        if (channels != 3 && channels != 4) {
            std::string shape = std::to_string(view.shape[0]) + " x " + std::to_string(view.shape[1]) + " x " +
                                std::to_string(channels);
            std::string hint;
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
        in.source.col_stride = view.strides != nullptr ? view.strides[1] : view.itemsize * channels;
        in.source.row_stride = view.strides != nullptr ? view.strides[0] : view.itemsize * channels * view.shape[1];
        return in;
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
    return in;
}

RegionArgument region_of(const char* routine, const py::handle& mask) {
    RegionArgument out;
    if (mask.is_none()) return out;
    const std::string r(routine);
    const std::string expected = "mask must be a 2-D array of bool (or of uint8, nonzero inside), got ";
    if (!PyObject_CheckBuffer(mask.ptr())) refuse_type(r, expected + Py_TYPE(mask.ptr())->tp_name);
    out.held = std::make_unique<HeldBuffer>(mask.ptr());
    const Py_buffer& view = out.held->get();
    const char* format = view.format == nullptr ? "B" : view.format;
    if (view.itemsize != 1 || (std::string(format) != "?" && std::string(format) != "B"))
        refuse_type(r, expected + "items of format '" + format + "'");
    if (view.ndim != 2)
        throw tensor::BadArgument(r, "mask must be 2-D, got " + std::to_string(view.ndim) +
                                         (view.ndim == 1 ? " axis" : " axes"));
    filters::Region region;
    region.data = static_cast<const std::uint8_t*>(view.buf);
    region.rows = static_cast<int>(std::min<Py_ssize_t>(view.shape[0], INT_MAX));
    region.cols = static_cast<int>(std::min<Py_ssize_t>(view.shape[1], INT_MAX));
    region.row_stride = view.strides != nullptr ? view.strides[0] : view.shape[1];
    region.col_stride = view.strides != nullptr ? view.strides[1] : 1;
    out.region = region;
    return out;
}

}  // namespace kalvexon::native
