// The noise of an image, as automatic thresholds need it: an estimate of the
// standard deviation of white noise in the pixels, and what such noise makes
// of the Sobel step after the blur.
//
// The estimate is Immerkaer's mask, the product of two second differences
//     1 -2  1
//    -2  4 -2
//     1 -2  1
// whose response to any plane, and to any surface that is quadratic along
// one axis only (lighting that falls off, a vignette), is exactly 0. White
// noise of sigma gives a response of sigma * 6 (the mask's L2 norm); edges
// and texture give large responses on a minority of pixels, which the median
// of |response| ignores. sigma = median / (6 * 0.6745), 0.6745 being the
// median of |N(0, 1)|.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace filters::noise {

/// Bins of the histograms of nonnegative floats: one per value of the top 16
/// bits of the float (sign 0, the exponent and 7 bits of mantissa), so a bin
/// spans less than 1/128 of its lower bound. Counts are integers: summing
/// the histograms of any split of an image gives the same totals.
inline constexpr int kHistogramShift = 16;
inline constexpr std::size_t kHistogramBins = std::size_t{1} << (31 - kHistogramShift);

/// The bin of a finite float >= 0 (inline: it counts every sample).
inline std::size_t bin_of(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits >> kHistogramShift;
}
/// The smallest float of bin `b`.
float bin_lower(std::size_t b);

/// The estimate reads about this many pixels at most: the interior rows 1,
/// 1 + k, 1 + 2k ... with the least k that keeps them to it. A million
/// responses put the median within a few tenths of a percent, and a large
/// image costs no more than a small one.
inline constexpr long long kSamples = 1LL << 20;

/// Adds |mask response| of the pixels [first, end) of a row (with its rows
/// above and below; 1 <= first, and end at most the row's length less 1) to
/// `bins`; `scratch` holds `end` floats. A response that is not finite (an
/// infinite or NaN pixel nearby) is not counted. The estimate counts the
/// interior pixels of each row it reads, [1, cols - 1).
void count_mask_row(const float* above, const float* row, const float* below, int first, int end, float* scratch,
                    std::uint64_t* bins);

/// The noise sigma of the responses counted in `bins`; 0 when none was, or
/// when at least half of them are 0. The median of a histogram of separate
/// values (integers, or floats in bins far narrower than their gaps) is
/// read between them as though each value spread evenly over half the gap
/// to its nearer neighbour on each side, so the estimate of an 8-bit
/// picture is not held to the steps of its whole responses.
double sigma_of(const std::vector<std::uint64_t>& bins);

/// The standard deviation of one Sobel sum (gx or gy: they have the same
/// by symmetry) for white noise of sigma 1 after the blur: `times` passes of
/// the 5 x 5 kernel `weights5` (25, row-major), or when `gauss` is not empty
/// one separable Gaussian of those weights (w[0 .. R]). Computed in double.
double sobel_gain(int times, const float* weights5, const std::vector<float>& gauss);

}  // namespace filters::noise
