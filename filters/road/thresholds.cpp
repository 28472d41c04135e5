// The scale and the automatic thresholds of a road.
#include "filters/road/thresholds.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "filters/noise.h"
#include "filters/steps.h"

namespace filters::road_detail {

using noise::kHistogramBins;

// Settles the scale of the magnitudes and the low and high thresholds they are compared with.
// count_magnitudes fills a histogram, choose_thresholds walks it to a quantile, and top_thresholds
// takes the same walk over a histogram with a single entry. noise_floor_of supplies the lower
// limit for high, in the unscaled units of the bins.
float road_scale(bool absolute, float largest) { return absolute ? 1.0f : steps::sobel_scale(largest); }

void count_magnitudes(const float* m, std::size_t count, std::uint64_t* bins) {
    // Without a branch: zeros (flat areas) and edges alternate at random
    // along a row, which a predicted branch pays for on every change. A
    // value not counted adds 0 to bin 0.
    for (std::size_t e = 0; e < count; ++e) {
        const float v = m[e];
        // NaN fails the first comparison and infinity the second, so neither is counted.
        const bool counted = v > 0.0f && v <= FLT_MAX;
        bins[counted ? noise::bin_of(v) : 0] += counted ? 1 : 0;
    }
}

Thresholds choose_thresholds(const std::uint64_t* bins, float scale, float quantile, float share, float ratio,
                             float floor) {
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < kHistogramBins; ++b) total += bins[b];
    if (total == 0) return nothing_strong(ratio);
    // A rank from 1 to total: quantile 0.5 of 9 magnitudes gives 4.5, hence k = 5, and quantile 0
    // is raised to 1. As k never exceeds total, the walk below stops inside the histogram.
    const auto k = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(
                                                 std::ceil(static_cast<double>(quantile) * static_cast<double>(total))),
                                             1, total);
    std::uint64_t seen = 0;
    std::size_t b = 0;
    for (; b < kHistogramBins; ++b) {
        seen += bins[b];
        if (seen >= k) break;
    }
    // Share and floor are compared before scaling. A bin bound of 400, share 0.25, floor 60 and
    // scale 0.5 give high 50; ratio 0.4 then gives low 20.
    const float high = std::max(share * noise::bin_lower(b), floor) * scale;
    return {ratio * high, high};
}

Thresholds top_thresholds(long long bin, float scale, float share, float ratio, float floor) {
    std::vector<std::uint64_t> top(kHistogramBins, 0);
    // A bin of -1 leaves the histogram empty, which choose_thresholds answers with nothing_strong.
    if (bin >= 0) top[static_cast<std::size_t>(bin)] = 1;
    return choose_thresholds(top.data(), scale, 1.0f, share, ratio, floor);
}

float noise_floor_of(const RoadOptions& options, double sigma, const float* kernel5) {
    const std::vector<float> gauss = options.sigma > 0.0f ? steps::gaussian_weights(options.sigma)
                                                          : std::vector<float>{};
    const double gain = noise::sobel_gain(options.times, kernel5, gauss);
    return static_cast<float>(static_cast<double>(options.noise_factor) * sigma * gain);
}

}  // namespace filters::road_detail
