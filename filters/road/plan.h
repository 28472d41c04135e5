// How one road call runs: the request as the road takes it, the plan that
// says what each sweep does and keeps, and the sizes of the pieces the
// sweeps work in. Internal to the road; declared here for its parts and
// their tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "filters/road.h"
#include "filters/testing.h"
#include "filters/tracking.h"

namespace filters::road_detail {

// Magnitude rows per band. Every stage of a band (a few rows of the image
// width each) stays in L2. At 4096 x 4096, one thread, best of five: 8 rows
// 48.8 ms, 16 rows 49.5 ms, 32 rows 56.0 ms, 64 rows 49.9 ms a call keeping
// the magnitudes; computing them again, 16 rows was best (62.7 ms against
// 64.3 to 65.8 ms).
inline constexpr int kBandRows = 16;
// Rows per task of sweep 2, of the output and of the regions' passes.
inline constexpr int kRowsPerTask = 64;
// Fewest magnitude rows per chunk of sweep 1 (and samples per chunk of the
// noise estimate): a chunk's first band computes the 4 * times + 2 rows
// above it again, which chunks of this height keep to a few percent.
inline constexpr int kMinChunkRows = 128;
// Blur passes run band by band; more go over the whole image first. The
// bands of every fused pass are held at once, and the first band of a chunk
// holds 4 rows more per pass after it: the scratch of a chunk grows with the
// square of the fused passes.
inline constexpr int kFusedPasses = 4;

/// The 5 x 5 passes of `options` that run over the whole image before the
/// fused ones (see fused_source): 0 for a Gaussian or at most kFusedPasses.
inline int whole_image_passes(const RoadOptions& options) {
    return options.sigma == 0.0f && options.times > kFusedPasses ? options.times - kFusedPasses : 0;
}

/// The chunks a sweep over `count` rows (or samples) spreads: one, unless
/// parallel; then none of fewer than `least` rows, and at most four a
/// worker, so that the scheduler can even out their times.
int chunk_count(int count, int least, bool parallel, int workers);

/// The first row of chunk c of `chunks` over `count` rows; chunk `chunks`
/// starts at `count`.
inline int chunk_first(int count, int chunks, int c) {
    return static_cast<int>(static_cast<long long>(count) * c / chunks);
}

/// What a call asks for: the caller's options and what the road has made of
/// them so far.
struct Request {
    RoadOptions options;
    bool levels = false;           // the pixels still to be read as levels (RoadOptions::absolute)
    bool thresholds_only = false;  // sweep 1 alone: what auto_thresholds returns (automatic options)
    float noise_floor = 0.0f;      // of automatic thresholds: see noise_floor_of
    bool noise_measured = false;   // noise_floor holds the noise of the caller's pixels
    // A border's road over the framed copy (see Blur::ring): the map's
    // first and last `ring` rows and columns lie beyond the frame, 1 or 0
    // each (a region's box may keep clear of the copy's sides).
    bool ring = false;
    tracking::Box ring_sides{0, 0, 0, 0};
};

/// The request of `options` as they are (checked by the caller).
Request request_of(const RoadOptions& options);

/// The request of `options`, checked against the source: the options' own
/// ranges and the least image their blur takes ("ROUTINE: ...").
Request checked_request(const std::string& routine, const PixelSource& source, const RoadOptions& options);

/// What sweep 1 computes besides the magnitudes and where the blur comes from.
struct Blur {
    int times = 1;  // 5 x 5 passes, when radius is 0
    const float* kernel5 = nullptr;
    std::vector<float> gauss;  // w[0 .. radius] of the Gaussian
    int radius = 0;            // 0: the passes
    int margin = 0;            // road_margin
    bool write_codes = false;  // a direction code per magnitude (for thin suppression)
    bool levels = false;       // pixels read as grey levels of 8 bits
    int channels = 1;          // blurred one by one: kColourChannels, or 1 (grey or luma)
    bool tensor = false;       // of channels: the structure tensor, else the strongest
    // In a region: whether each map pixel's magnitude counts (Inside), one
    // byte a pixel of the map; the others become 0, which is neither
    // counted nor largest, so that the largest and the histogram are those
    // of a road over the region alone.
    const std::uint8_t* counted = nullptr;
    // Of a border's road: the map pixels of the image's frame, [top,
    // bottom) x [left, right) of the map; the others, a ring of one pixel
    // beyond it where the map reaches that far, count for neither the
    // largest nor the histogram, and are no edges.
    bool ring = false;
    tracking::Box frame{0, 0, 0, 0};
};

/// How a call runs: the blur, the extent of the edge map, what sweep 1
/// measures and keeps for sweep 2 and the caller, and the chunks of rows
/// of sweep 1.
struct Plan {
    Blur blur;
    int rows = 0, cols = 0;         // the edge map
    bool thin = false;              // sweep 2 suppresses along the direction codes
    bool automatic = false;         // thresholds from sweep 1's magnitudes
    bool keeps_histogram = false;   // sweep 1 counts the magnitudes in a histogram: a quantile below 1
    bool measures_noise = false;    // sweep 1 measures the noise of the pixels
    bool absolute = false;          // the magnitudes are not scaled
    bool keeps_magnitudes = false;  // sweep 1 keeps the magnitudes (and codes) for sweep 2
    bool keeps_blurred = false;     // and the blurred image, for the caller (Gradients)
    bool parallel = false;
    int chunks = 1;
    int chunk_first(int c) const { return road_detail::chunk_first(rows, chunks, c); }
    std::size_t pixels() const { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }
};

/// The plan of `request` over `source` (after the passes that run over the
/// whole image), on `workers` threads when `parallel`; `gradients`: the
/// caller keeps the gradients.
Plan plan_of(const PixelSource& source, const Request& request, const float* kernel5, bool parallel, int workers,
             testing::Magnitudes magnitudes, bool gradients);

}  // namespace filters::road_detail
