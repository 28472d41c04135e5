// Sobel gradient magnitude, scaled so that the largest becomes 255.
#include <stdexcept>

#include "filters/filters.h"
#include "filters/steps.h"

namespace filters {

Image sobel_operator(const Image& image) {
    // The checks of the two 3 x 3 correlations the magnitude is made of.
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows < 2 || cols < 2) throw std::runtime_error("conv: image is smaller than the kernel");
    if (rows == 2 || cols == 2) return Image(rows - 2, cols - 2);
    // steps::sobel writes every element.
    Image result(rows - 2, cols - 2, tensor::uninitialized);
    steps::sobel(image.data, rows, cols, result.data);
    return result;
}

}  // namespace filters
