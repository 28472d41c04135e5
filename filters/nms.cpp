// Non-maximum suppression along the four lines through each interior pixel.
#include <stdexcept>

#include "filters/filters.h"
#include "filters/steps.h"

namespace filters {

Image non_max_suppression(const Image& image) {
    // A rank below 2 has no second extent to read.
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows <= 2 || cols <= 2) return Image(rows, cols);  // all zero
    // steps::nms writes every element, the zero border included.
    Image result(rows, cols, tensor::uninitialized);
    // The first pixel read goes through the element access, which refuses a
    // tensor of another rank; the rest read the row-major buffer.
    (void)image(1, 1);
    steps::nms(image.data, rows, cols, result.data);
    return result;
}

}  // namespace filters
