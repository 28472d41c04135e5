// The separable Gaussian over a whole image from its two row kernels, band by
// band through a ring of rows as the fused road runs them, for the tests, the
// fuzz harness and the benchmarks to hold the kernels against the plain
// loops of tests/reference.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "filters/kernels.h"
#include "filters/steps.h"
#include "tensor/buffer.h"

namespace gauss_bands {

/// Output rows per band.
inline constexpr int kBandRows = 16;

/// One separable Gaussian blur of `sigma` over a rows x cols image, valid
/// region only: out (rows - 2R) x (cols - 2R), R = steps::gaussian_radius,
/// both at least 1. The horizontal pass of each input row goes into a ring
/// (input row r at ring row r mod its height), where the vertical pass of a
/// band reads it.
inline void blur(const float* in, int rows, int cols, float sigma, float* out) {
    namespace kernels = filters::kernels;
    const std::vector<float> w = filters::steps::gaussian_weights(sigma);
    const int radius = static_cast<int>(w.size()) - 1;
    const int out_rows = rows - 2 * radius, out_cols = cols - 2 * radius;
    const int ring_rows = 2 * radius + kBandRows;
    tensor::Buffer<float> ring(static_cast<std::size_t>(ring_rows) * out_cols, false);
    std::vector<const float*> window(static_cast<std::size_t>(ring_rows));
    int next = 0;  // the first input row not in the ring yet
    for (int first = 0; first < out_rows; first += kBandRows) {
        const int n = std::min(kBandRows, out_rows - first);
        for (; next < first + n + 2 * radius; ++next)
            kernels::gauss_row(in + static_cast<std::ptrdiff_t>(next) * cols, out_cols, w.data(), radius,
                               ring.data() + static_cast<std::ptrdiff_t>(next % ring_rows) * out_cols);
        for (int k = 0; k < n + 2 * radius; ++k)
            window[k] = ring.data() + static_cast<std::ptrdiff_t>((first + k) % ring_rows) * out_cols;
        kernels::gauss_columns(window.data(), n, out_cols, w.data(), radius,
                               out + static_cast<std::ptrdiff_t>(first) * out_cols, out_cols);
    }
}

}  // namespace gauss_bands
