// Python entry points of the edge-detection steps. The bindings only check
// what the Python functions promise to check and hand the result over by move.
#include <stdexcept>

#include "bindings.h"
#include "filters/filters.h"

namespace kalvexon {

void define_filter_functions(py::module_& m) {
    m.def(
        "gaussian_blur",
        [](const Image& image, int times) {
            if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
            return filters::gaussian_blur(image, times);
        },
        py::arg("image"), py::arg("times") = 1);
    m.def("sobel_operator", &filters::sobel_operator, py::arg("image"));
    m.def("non_max_suppression", &filters::non_max_suppression, py::arg("image"));
    m.def("double_threshold", &filters::double_threshold, py::arg("image"), py::arg("low"), py::arg("high"));
    m.def(
        "hysterisis",
        [](const Image& image, float low, float high) {
            if (low < 0.0f || high < 0.0f) throw std::runtime_error("hysterisis: thresholds must be >= 0");
            if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
            return filters::hysterisis(image, low, high);
        },
        py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace kalvexon
