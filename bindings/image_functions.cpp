// Python entry points of image reading and display.
#include <string>

#include "bindings.h"
#include "imageio/imageio.h"

namespace kalvexon {

void define_image_functions(py::module_& m) {
    m.def(
        "imread", [](const std::string& path) { return imageio::imread(path); }, py::arg("path"),
        "Read an image as grayscale Tensor<float>.");
    // The interpreter lock stays held while the window waits, so calls into
    // the module never overlap. Between the slices of the wait the signal
    // handlers run: Ctrl-C raises KeyboardInterrupt out of the wait, through
    // the windows library that the core's imshow loads on its first call.
    m.def(
        "imshow",
        [](const Image& t, const std::string& title, int delay_ms) {
            imageio::imshow(t, title, delay_ms, [] {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            });
        },
        py::arg("tensor"), py::arg("title") = "Tensor-library", py::arg("delay_ms") = 0,
        "Show a tensor in an OpenCV window.");
}

}  // namespace kalvexon
