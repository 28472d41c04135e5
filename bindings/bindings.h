// Registration functions of the _kalvexon module body, one per bound area.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.h"

namespace kalvexon {

namespace py = pybind11;
using tensor::Image;

void define_builders(py::module_& m);
void define_tensor_class(py::module_& m);
void define_image_functions(py::module_& m);
void define_filter_functions(py::module_& m);

}  // namespace kalvexon
