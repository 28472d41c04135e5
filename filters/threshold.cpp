// Double threshold and hysteresis edge tracking.
#include <cstdint>
#include <stdexcept>

#include "filters/filters.h"
#include "filters/steps.h"

namespace filters {

Image double_threshold(const Image& image, float low, float high) {
    // A rank below 2 has no second extent to read.
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows <= 0 || cols <= 0) return Image(rows, cols);  // new tensors read as zero
    // The element access refuses another rank at the first pixel read.
    (void)image(0, 0);
    // Every element is written below.
    Image result(rows, cols, tensor::uninitialized);
    steps::double_threshold(image.data, static_cast<std::int64_t>(rows) * cols, low, high, result.data);
    return result;
}

Image hysterisis(const Image& image, float low, float high) {
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows <= 0 || cols <= 0) return Image(rows, cols);
    (void)image(0, 0);
    Image result(rows, cols, tensor::uninitialized);  // every element is written below
    steps::hysteresis(image.data, rows, cols, low, high, result.data);
    return result;
}

}  // namespace filters
