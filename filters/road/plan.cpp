// The plan of a road call: what each sweep does and keeps.
#include "filters/road/plan.h"

#include <algorithm>

#include "filters/road/rows.h"
#include "filters/road/thresholds.h"
#include "filters/settings.h"
#include "filters/steps.h"

namespace filters::road_detail {

using testing::kRecomputePixels;

int chunk_count(int count, int least, bool parallel, int workers) {
    return parallel ? std::max(1, std::min(count / least, 4 * workers)) : 1;
}

Request request_of(const RoadOptions& options) {
    Request request;
    request.options = options;
    request.levels = options.absolute;
    return request;
}

Request checked_request(const std::string& routine, const PixelSource& source, const RoadOptions& options) {
    check_options(routine, options);
    check_extent(routine, source.rows, source.cols, options);
    return request_of(options);
}

Plan plan_of(const PixelSource& source, const Request& request, const float* kernel5, bool parallel, int workers,
             testing::Magnitudes magnitudes, bool gradients) {
    const RoadOptions& options = request.options;
    Plan plan;
    Blur& blur = plan.blur;
    blur.times = options.times;
    blur.kernel5 = kernel5;
    if (options.sigma > 0.0f) {
        blur.gauss = steps::gaussian_weights(options.sigma);
        blur.radius = static_cast<int>(blur.gauss.size()) - 1;
    }
    blur.margin = road_margin(options);
    plan.rows = source.rows - 2 * blur.margin;
    plan.cols = source.cols - 2 * blur.margin;
    plan.thin = options.thin;
    blur.levels = request.levels;
    blur.channels = blurred_channels(source, options.colour);
    blur.tensor = options.colour == Colour::tensor;
    plan.absolute = options.absolute;
    plan.automatic = options.automatic;
    // The quantile 1 is the largest finite magnitude, which the largest of
    // sweep 1 gives unless it is infinite.
    plan.keeps_histogram = plan.automatic && options.quantile < 1.0f;
    plan.measures_noise = needs_noise(options) && !request.noise_measured;
    plan.keeps_blurred = gradients && !request.thresholds_only;
    plan.keeps_magnitudes = !request.thresholds_only && (gradients || (magnitudes == testing::Magnitudes::by_size
                                                                           ? plan.pixels() < kRecomputePixels
                                                                           : magnitudes == testing::Magnitudes::keep));
    // Sweep 1 writes the direction codes only along with the magnitudes it
    // keeps; recomputed ones get theirs in sweep 2.
    blur.write_codes = options.thin && plan.keeps_magnitudes;
    plan.parallel = parallel;
    blur.ring = request.ring;
    if (request.ring) {
        const tracking::Box& sides = request.ring_sides;
        blur.frame = {sides.top, sides.left, plan.rows - sides.bottom, plan.cols - sides.right};
    }
    // A chunk's first band computes the 2 * margin rows above it again.
    plan.chunks = chunk_count(plan.rows, std::max(kMinChunkRows, 16 * blur.margin), parallel, workers);
    return plan;
}

}  // namespace filters::road_detail
