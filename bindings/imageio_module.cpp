// The kalvexon._imageio extension: writing image files, the stage panel and
// the display check for the kalvexon package. _kalvexon keeps its own fixed
// function table, so these live in a module of their own.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "imageio/imageio.h"

namespace py = pybind11;
using tensor::Image;

PYBIND11_MODULE(_imageio, m) {
    // _kalvexon registers the Tensor class; modules built on the same pybind11
    // internals share it, so it has to be imported before the first Tensor
    // argument or result crosses this module.
    py::module_::import("_kalvexon");
    m.doc() = "Image writing, the stage panel and the display check of the kalvexon package.";

    m.def("imwrite", &imageio::imwrite, py::arg("tensor"), py::arg("path"),
          R"doc(Write a rank-2 tensor as an 8-bit grayscale image file.

Parameters
----------
tensor : Tensor
    Rank-2 image. Each element is shown as ``imshow`` shows it: truncated
    toward zero to an integer whose low 8 bits are the pixel byte.
path : str or bytes
    Destination; the extension (``.png``, ``.jpg``, ``.bmp``, ...) picks
    the format.

Raises
------
RuntimeError
    "imwrite: ..." when the path is empty, holds a NUL byte, names no
    known format or cannot be written, or the image has no pixels;
    "tensor2mat: unsupported image format" when the rank is not 2.
)doc");

    m.def("display_available", &imageio::display_available,
          R"doc(Tell whether ``imshow`` can open a window.

Returns
-------
bool
    True when Qt's platform (``QT_QPA_PLATFORM``, else xcb) needs no display
    or its display server answers. When False, ``imshow`` raises
    RuntimeError instead of opening a window.
)doc");

    m.def(
        "stage_panel",
        [](const py::sequence& images, const py::sequence& labels) {
            // A sequence may hand out new objects on each access: hold every
            // item until the panel is built.
            std::vector<py::object> held;
            std::vector<const Image*> ims;
            for (const py::handle item : images) {
                held.push_back(py::reinterpret_borrow<py::object>(item));
                ims.push_back(&held.back().cast<const Image&>());
            }
            std::vector<std::string> texts;
            for (const py::handle item : labels) texts.push_back(item.cast<std::string>());
            return imageio::stage_panel(ims, texts);
        },
        py::arg("images"), py::arg("labels"),
        R"doc(Lay images side by side, each centred in its cell under its label.

Parameters
----------
images : sequence of Tensor
    Rank-2 images, shown with the byte mapping of ``imshow``.
labels : sequence of str
    One label per image, drawn above it.

Returns
-------
Tensor
    The panel: a rank-2 tensor of bytes on a dark gray background.

Raises
------
RuntimeError
    "stage_panel: ..." for no images, a label count that differs from the
    image count, or an image whose rank is not 2.
)doc");
}
