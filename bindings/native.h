// Registration functions of the kalvexon._native module body, one per bound
// area.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.h"

namespace kalvexon::native {

namespace py = pybind11;
using tensor::Image;

void define_image_files(py::module_& m);
void define_display(py::module_& m);
void define_road(py::module_& m);

}  // namespace kalvexon::native
