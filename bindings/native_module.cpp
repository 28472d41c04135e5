// Entry of the kalvexon._native extension: the native functions of the
// kalvexon package. _kalvexon keeps its own fixed function table, so every
// function beyond it lives in this module.
#include "native.h"

PYBIND11_MODULE(_native, m) {
    using namespace kalvexon::native;
    // _kalvexon registers the Tensor class; modules built on the same pybind11
    // internals share it, so it has to be imported before the first Tensor
    // argument or result crosses this module.
    py::module_::import("_kalvexon");
    m.doc() = "Native functions of the kalvexon package: image writing, the stage panel and the display check.";

    define_image_files(m);
    define_display(m);
    define_road(m);
}
