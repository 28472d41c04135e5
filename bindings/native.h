// Registration functions of the kalvexon._native module body, one per bound
// area, and the one rule every area follows for the Tensor type.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "imageio/imageio.h"
#include "tensor/tensor.h"

namespace kalvexon::native {

namespace py = pybind11;
using tensor::Image;

/// Makes sure the Tensor class is registered with pybind11, importing
/// _kalvexon (which registers it) when it is not. _kalvexon turns the
/// interpreter lock on, so this module imports it only when a Tensor has to
/// be made. Needs an attached thread state; safe from many threads at once.
void require_tensor_type();

/// Decoded grayscale pixels, handed to Python through the buffer protocol
/// as a 2-D view of "B", "H", "f" or "d" items (read_image's result).
class ImagePixels {
public:
    explicit ImagePixels(imageio::GrayPixels pixels) : pixels_(std::move(pixels)) {}
    const imageio::GrayPixels& pixels() const { return pixels_; }

private:
    imageio::GrayPixels pixels_;
};

/// Decodes the image file `src` as grayscale at its own depth, with the
/// interpreter lock released meanwhile. A file that cannot be read raises
/// the package's read errors (FileNotFoundError, NotAnImageError...: OSError
/// subclasses, through the translation define_image_files registers); a
/// path that cannot name a file (imageio::PathError), ValueError; any other
/// failure to decode, OSError with errno None.
std::unique_ptr<imageio::GrayPixels> read_pixels(const std::string& src);

/// A path or a message that holds one, as os.fsdecode gives it: bytes that
/// are not UTF-8 survive as surrogates instead of failing to decode.
py::object fs_text(const std::string& s);

/// Raises the package's RoutineTypeError: `routine` takes no argument of
/// this type, as `reason` says.
[[noreturn]] void refuse_type(const std::string& routine, const std::string& reason);

/// Registers, for every function of the module being defined, the
/// translations of imageio::WriteError and imageio::ReadError into OSError
/// and its subclasses, and of a tensor::Refusal into the package's
/// RoutineError of its kind (ValueError for a PathError). Each of the
/// package's native modules calls it once.
void register_file_errors();

/// Also registers the translations of register_file_errors.
void define_image_files(py::module_& m);
/// The functions that show windows: the kalvexon._windows module's.
void define_windows(py::module_& m);
void define_road(py::module_& m);
void define_chunks(py::module_& m);
void define_exchange(py::module_& m);

}  // namespace kalvexon::native

namespace pybind11::detail {

// Every Tensor that leaves this module goes through here: the class belongs
// to _kalvexon, which is imported on the first such result rather than with
// this module. Arguments need nothing: an object can only be a Tensor once
// _kalvexon is loaded. The name is fixed, so that signatures read
// "_kalvexon.Tensor" whether or not the class is registered when a function
// is defined.
template <>
class type_caster<tensor::Image> : public type_caster_base<tensor::Image> {
    using base = type_caster_base<tensor::Image>;

public:
    static constexpr auto name = const_name("_kalvexon.Tensor");

    static handle cast(const tensor::Image& src, return_value_policy policy, handle parent) {
        kalvexon::native::require_tensor_type();
        return base::cast(src, policy, parent);
    }
    static handle cast(tensor::Image&& src, return_value_policy policy, handle parent) {
        kalvexon::native::require_tensor_type();
        return base::cast(std::move(src), policy, parent);
    }
    static handle cast(const tensor::Image* src, return_value_policy policy, handle parent) {
        kalvexon::native::require_tensor_type();
        return base::cast(src, policy, parent);
    }
};

}  // namespace pybind11::detail
