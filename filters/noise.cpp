// Noise estimate of an image and the noise of its Sobel step after the blur.
#include "filters/noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace filters::noise {

namespace {

// The median of |N(0, 1)|, and the L2 norm of the mask.
constexpr double kHalfNormalMedian = 0.6744897501960817;
constexpr double kMaskNorm = 6.0;

// Full 2-D convolution of a (ar x ac) with b (br x bc), both row-major.
std::vector<double> convolve(const std::vector<double>& a, int ar, int ac, const std::vector<double>& b, int br,
                             int bc) {
    const int rows = ar + br - 1, cols = ac + bc - 1;
    std::vector<double> out(static_cast<std::size_t>(rows) * cols, 0.0);
    for (int i = 0; i < ar; ++i)
        for (int j = 0; j < ac; ++j)
            for (int k = 0; k < br; ++k)
                for (int l = 0; l < bc; ++l) out[(i + k) * cols + (j + l)] += a[i * ac + j] * b[k * bc + l];
    return out;
}

double norm_of(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

}  // namespace

float bin_lower(std::size_t b) {
    const auto bits = static_cast<std::uint32_t>(b << kHistogramShift);
    float lower;
    std::memcpy(&lower, &bits, sizeof lower);
    return lower;
}

void count_mask_row(const float* above, const float* row, const float* below, int first, int end, float* scratch,
                    std::uint64_t* bins) {
    // The responses first, in a loop the compiler can vectorise (each is
    // rounded in the same order either way), then the counts.
    for (int j = first; j < end; ++j) {
        const float corners = (above[j - 1] + above[j + 1]) + (below[j - 1] + below[j + 1]);
        const float sides = (above[j] + below[j]) + (row[j - 1] + row[j + 1]);
        scratch[j] = std::fabs((corners - 2.0f * sides) + 4.0f * row[j]);
    }
    for (int j = first; j < end; ++j) {
        const float r = scratch[j];
        if (r <= 3.4e38f) ++bins[bin_of(r)];
    }
}

double sigma_of(const std::vector<std::uint64_t>& bins) {
    std::uint64_t total = 0;
    for (std::uint64_t c : bins) total += c;
    if (total == 0) return 0.0;
    const double half = 0.5 * static_cast<double>(total);
    // Most pixels see no response at all: a clean picture, whatever its
    // edges.
    if (static_cast<double>(bins[0]) >= half) return 0.0;
    // The occupied bin where the count passes half, with its neighbours.
    std::uint64_t seen = 0;
    std::size_t b = 0, previous = bins.size();
    for (; b < bins.size(); ++b) {
        if (bins[b] == 0) continue;
        if (static_cast<double>(seen + bins[b]) >= half) break;
        seen += bins[b];
        previous = b;
    }
    std::size_t next = b + 1;
    while (next < bins.size() && bins[next] == 0) ++next;
    // The value spreads evenly over half the gap to its nearer neighbour on
    // each side: whole responses over +-0.5, fine ones over their bin.
    const double v = bin_lower(b);
    double gap = previous < bins.size() ? v - bin_lower(previous) : 0.0;
    if (next < bins.size()) {
        const double up = bin_lower(next) - v;
        gap = gap > 0.0 ? std::min(gap, up) : up;
    }
    const double share = (half - static_cast<double>(seen)) / static_cast<double>(bins[b]);
    const double median = v + (share - 0.5) * gap;
    return median / (kMaskNorm * kHalfNormalMedian);
}

double sobel_gain(int times, const float* weights5, const std::vector<float>& gauss) {
    // gx: the column difference [-1 0 1] down the rows smoothed by [1 2 1].
    const std::vector<double> smooth = {1.0, 2.0, 1.0}, diff = {-1.0, 0.0, 1.0};
    if (!gauss.empty()) {
        // Separable: the norm is the product of the two one-axis norms.
        const int radius = static_cast<int>(gauss.size()) - 1;
        std::vector<double> w(static_cast<std::size_t>(2 * radius + 1));
        for (int k = -radius; k <= radius; ++k) w[k + radius] = gauss[std::abs(k)];
        const int n = 2 * radius + 1;
        return norm_of(convolve(w, 1, n, smooth, 1, 3)) * norm_of(convolve(w, 1, n, diff, 1, 3));
    }
    std::vector<double> kernel(9);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) kernel[i * 3 + j] = smooth[i] * diff[j];
    const std::vector<double> blur(weights5, weights5 + 25);
    int size = 3;
    for (int pass = 0; pass < times; ++pass) {
        kernel = convolve(kernel, size, size, blur, 5, 5);
        size += 4;
    }
    return norm_of(kernel);
}

}  // namespace filters::noise
