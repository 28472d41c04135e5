// The whole-image steps: the blur in bands of rows with their partial sums
// carried over, the Gaussian's weights, the Sobel scale, suppression,
// thresholds and hysteresis, each on the row kernels.
#include "filters/steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "filters/kernels.h"
#include "filters/tracking.h"
#include "tensor/buffer.h"

namespace filters::steps {

namespace {

// Output rows per band of the whole-image blur: the input rows of one band
// stay in L2 while its strips move across. One pass at 4096 x 4096 (AVX-512,
// best of five): 4 rows 12.0 ms, 8 rows 11.7 ms, 16 rows 13.0 ms, 32 rows
// 15.6 ms.
constexpr int kBlurBandRows = 8;
// Rows of partial sums a band hands to the next: the four output rows after
// it have taken terms from its last four input rows.
constexpr int kBlurCarryRows = 4;

bool streams(std::size_t count, std::size_t stream_bytes) { return count * sizeof(float) >= stream_bytes; }

}  // namespace

void blur5(const float* in, int in_cols, float* out, int out_rows, int out_cols, const float* weights) {
    if (out_rows <= kBlurBandRows) {
        kernels::blur5_band(in, in_cols, out, out_cols, out_rows, out_cols, weights, nullptr, nullptr);
        return;
    }
    // Two carry buffers, read from one and written to the other: a strip
    // that overlaps the one before must still read the old sums.
    const std::size_t carry_floats = static_cast<std::size_t>(kBlurCarryRows) * static_cast<std::size_t>(out_cols);
    tensor::Buffer<float> carry(2 * carry_floats, false);
    const float* carry_in = nullptr;
    float* carry_out = carry.data();
    for (int first = 0; first < out_rows; first += kBlurBandRows) {
        const int rows = std::min(kBlurBandRows, out_rows - first);
        const bool last = first + rows == out_rows;
        kernels::blur5_band(in + static_cast<std::ptrdiff_t>(first) * in_cols, in_cols,
                            out + static_cast<std::ptrdiff_t>(first) * out_cols, out_cols, rows, out_cols, weights,
                            carry_in, last ? nullptr : carry_out);
        carry_in = carry_out;
        carry_out = carry_out == carry.data() ? carry.data() + carry_floats : carry.data();
    }
}

int gaussian_radius(float sigma) { return static_cast<int>(std::ceil(3.0 * static_cast<double>(sigma))); }

std::vector<float> gaussian_weights(float sigma) {
    const int radius = gaussian_radius(sigma);
    const double s = static_cast<double>(sigma);
    std::vector<double> exact(static_cast<std::size_t>(radius) + 1);
    double total = 0.0;
    for (int k = 0; k <= radius; ++k) {
        exact[k] = std::exp(-static_cast<double>(k) * k / (2.0 * s * s));
        total += k == 0 ? exact[k] : 2.0 * exact[k];
    }
    std::vector<float> w(exact.size());
    for (int k = 0; k <= radius; ++k) w[k] = static_cast<float>(exact[k] / total);
    // The centre makes the sum exactly 1: the others, from the outside in,
    // add to a float `rest` below 1, and rest + fl(1 - rest) rounds to 1
    // (1 - rest is exact when rest >= 0.5; otherwise the sum is within half
    // a unit of the last place below 1 of 1, and rounds to it).
    float rest = 0.0f;
    for (int k = radius; k >= 1; --k) rest = rest + (w[k] + w[k]);
    w[0] = 1.0f - rest;
    return w;
}

float sobel_scale(float largest) {
    // All magnitudes 0 would make the factor infinite and every pixel
    // 0 * inf = NaN; a factor of 0 keeps them 0 (and NaN magnitudes NaN).
    return largest == 0.0f ? 0.0f : 255.0f / largest;
}

void sobel(const float* in, int rows, int cols, float* out) {
    // The magnitudes go into the result and are scaled there once their
    // largest is known. At 4096 x 4096 (AVX-512, best of five) this took
    // 14.7 ms against 19.6 ms for a first pass taking only the largest
    // square and a second computing every magnitude again, scaled.
    const int out_cols = cols - 2;
    const float scale = sobel_scale(kernels::sobel_magnitudes(in, cols, rows - 2, cols, out, out_cols));
    for (int i = 0; i < rows - 2; ++i) {
        float* row = out + static_cast<std::ptrdiff_t>(i) * out_cols;
        kernels::scale_row(row, out_cols, scale, row);
    }
}

void nms(const float* in, int rows, int cols, float* out) {
    std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(cols));
    std::memset(out + static_cast<std::ptrdiff_t>(rows - 1) * cols, 0, sizeof(float) * static_cast<std::size_t>(cols));
    kernels::nms_band(in, cols, rows - 2, cols, out + cols, cols);
}

void double_threshold(const float* in, std::int64_t count, float low, float high, float* out,
                      std::size_t stream_bytes) {
    // A contiguous image is one long row: only its two ends have partial
    // cache lines.
    const bool stream = streams(static_cast<std::size_t>(count), stream_bytes);
    kernels::threshold_row(in, count, low, high, out, stream);
    if (stream) kernels::finish_streams();
}

void hysteresis(const float* in, int rows, int cols, float low, float high, float* out, std::size_t stream_bytes) {
    // Which pixels end at 255 does not depend on the order of the visits:
    // they are the strong pixels and the weak ones 8-connected to a strong
    // pixel through weak pixels. Tracking works on a byte map of classes with
    // a frame of kNone, so neighbour tests need no bounds checks, and the
    // float result is written once from the map at the end.
    const std::size_t stride = static_cast<std::size_t>(cols) + 2;
    const std::size_t map_size = (static_cast<std::size_t>(rows) + 2) * stride;
    // classify_row fills the inside; only the frame is cleared, not the
    // whole map a second time.
    tensor::Buffer<std::uint8_t> map(map_size, false);
    std::uint8_t* const base = map.data();
    std::memset(base, tracking::kNone, stride + 1);
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* const row = base + (r + 1) * stride + 1;
        kernels::classify_row(in + static_cast<std::ptrdiff_t>(r) * cols, cols, low, high, row);
        // The right frame pixel of this row and the left one of the next.
        row[cols] = tracking::kNone;
        row[cols + 1] = tracking::kNone;
    }
    std::memset(base + (rows + 1) * stride, tracking::kNone, stride);
    tracking::track_edges(base, rows, cols);
    const bool stream = streams(static_cast<std::size_t>(rows) * cols, stream_bytes);
    for (int r = 0; r < rows; ++r)
        kernels::edge_row(base + (r + 1) * stride + 1, cols, out + static_cast<std::ptrdiff_t>(r) * cols, stream);
    if (stream) kernels::finish_streams();
}

}  // namespace filters::steps
