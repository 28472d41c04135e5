// The numbers the road compares its magnitudes with: the Sobel scale and the
// thresholds, the caller's or chosen from a histogram of the magnitudes and
// the noise (see RoadOptions::automatic and the kAuto constants). Internal
// to the road; declared here for its parts and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/road.h"

namespace filters::road_detail {

/// Whether `options` need the noise of the pixels: automatic thresholds with
/// a noise term (a noise_factor above 0).
inline bool needs_noise(const RoadOptions& options) { return options.automatic && options.noise_factor > 0.0f; }

/// The thresholds of a map with no magnitude to choose from (none finite
/// and above 0): high 255, so that no pixel is strong, and low its `ratio`.
inline Thresholds nothing_strong(float ratio) { return {ratio * 255.0f, 255.0f}; }

/// The factor the road multiplies the unscaled magnitudes by: 1 for
/// absolute thresholds (RoadOptions::absolute), else steps::sobel_scale of
/// the largest.
float road_scale(bool absolute, float largest);

/// Adds the finite magnitudes above 0 of `count` values to `bins`
/// (noise::kHistogramBins of them, by noise::bin_of).
void count_magnitudes(const float* m, std::size_t count, std::uint64_t* bins);

/// The thresholds from the histogram of a map's unscaled magnitudes (the
/// finite ones above 0): high is the larger of `share` times the lower bound
/// of the bin that holds the k-th smallest counted magnitude, k =
/// ceil(quantile * count) (at least 1), and `floor`, times the road's scale
/// (the same multiply as the magnitudes get); low is ratio * high. No
/// magnitude counted: nothing_strong.
Thresholds choose_thresholds(const std::uint64_t* bins, float scale, float quantile, float share, float ratio,
                             float floor);

/// choose_thresholds at the quantile 1 of a map whose largest counted
/// magnitude lies in histogram bin `bin` (-1: none is counted).
Thresholds top_thresholds(long long bin, float scale, float share, float ratio, float floor);

/// The least high threshold (unscaled) that the noise sigma of the caller's
/// pixels makes under `options`: noise_factor times the noise of the Sobel
/// step after their blur.
float noise_floor_of(const RoadOptions& options, double sigma, const float* kernel5);

}  // namespace filters::road_detail
