// Python entry points of image writing and the stage panel.
#include <string>
#include <vector>

#include "imageio/imageio.h"
#include "native.h"

namespace kalvexon::native {

void define_image_files(py::module_& m) {
    // Encoding and writing run without the interpreter lock: the tensor
    // lives in the caller's argument, which outlives the call, and the path
    // is a copy.
    m.def("imwrite", &imageio::imwrite, py::arg("tensor"), py::arg("path"), py::call_guard<py::gil_scoped_release>(),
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
            // The images stay alive in `held` while the panel is drawn
            // without the lock.
            py::gil_scoped_release unlocked;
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

}  // namespace kalvexon::native
