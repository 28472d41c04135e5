// Sobel gradient magnitude, scaled so that the largest becomes 255.
#include <stdexcept>
#include <vector>

#include "filters/filters.h"
#include "filters/simd.h"

namespace filters {

Image sobel_operator(const Image& image) {
    // The checks of the two 3 x 3 correlations the magnitude is made of.
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows < 2 || cols < 2) throw std::runtime_error("conv: image is smaller than the kernel");
    if (rows == 2 || cols == 2) return Image(rows - 2, cols - 2);
    // sobel_scaled writes every element.
    Image result(rows - 2, cols - 2, tensor::uninitialized);

    std::vector<std::uint8_t> nonfinite(static_cast<std::size_t>(rows));
    const float largest = simd::sobel_max(image.data, rows, cols, nonfinite.data());
    // All magnitudes 0 would make the factor infinite and every pixel
    // 0 * inf = NaN; a factor of 0 keeps them 0 (and NaN magnitudes NaN).
    const float scale = largest == 0.0f ? 0.0f : 255.0f / largest;
    simd::sobel_scaled(image.data, rows, cols, scale, nonfinite.data(), result.data);
    return result;
}

}  // namespace filters
