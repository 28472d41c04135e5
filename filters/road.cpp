// The fused road: the orchestration of one call. Its parts, each of one
// concern, are in filters/road/: reading pixels (rows), the noise
// estimate's counts (noise_counts), the scale and the thresholds
// (thresholds), the plan of a call (plan), the two sweeps (magnitudes,
// suppression), the regions (regions) and the windows of a split image
// (windows.cpp).
//
// Two sweeps over the image, because the Sobel scale depends on the largest
// magnitude of the whole image:
//
// 1. Chunks of rows, one task each: read the pixels as floats, run the blur
//    passes and the Sobel magnitude band by band (a few rows at a time, so
//    every stage reads what the one before just wrote while it is in cache),
//    and find the largest magnitude. Images below kRecomputePixels keep
//    every unscaled magnitude; larger ones keep none (a test may choose
//    either through testing::Schedule).
// 2. Bands of rows, one task each: scale the magnitudes (kept, or computed
//    again from the pixels as in sweep 1), suppress, and classify into the
//    byte map of the edge tracking.
//
// Then the tracking by the chunks' bands of rows, spread like the sweeps,
// with a short pass across each border between them
// (tracking::track_bands), and the edge map written out in bands. The kept
// magnitudes are the one full-size float intermediate: the scaled value of
// a pixel is its magnitude times a factor known only at the end of sweep 1.
//
// Options. sigma: one separable Gaussian instead of the 5 x 5 passes, run
// band by band as they are: the horizontal pass of each input row goes into
// a ring of rows, and a band's blurred rows are the vertical pass over the
// ring, so no blurred image is ever whole. More 5 x 5 passes than
// kFusedPasses: those beyond run over the whole image first, after the
// noise of the caller's pixels is measured. thin: sweep 1 also writes a
// byte of gradient direction per pixel (only then), and sweep 2 suppresses
// along it (kernels::suppress_row); after the tracking, tracking::drop_corners
// takes the inner corners out of the contours' 4-connected steps.
// automatic: sweep 1 also counts the magnitudes in a histogram per chunk
// (below the quantile 1) and the noise estimate's samples in the rows it
// reads; the chunks' counts are summed once it ends (integers: any order
// gives the same sums) and give the thresholds of sweep 2. A region: the
// road over its bounding box, with the magnitudes outside it not counted
// and the pixels near its border no edges.
//
// Exactness: every stage runs the kernels of the single steps on the same
// values in the same order. The blur hands its partial sums from band to
// band (blur5_band's carry), which gives the bits of one unbroken pass; a
// chunk's first band starts its passes from their first input row, as the
// single step does at the top of the image. The magnitudes are the single
// step's values before its scaling multiply, which sweep 2 then does. The
// largest magnitude does not depend on the order the chunks are compared
// in: NaN never wins, and among numbers the largest is the largest.
#include "filters/road.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "filters/kernels.h"
#include "filters/noise.h"
#include "filters/parallel.h"
#include "filters/road/magnitudes.h"
#include "filters/road/noise_counts.h"
#include "filters/road/plan.h"
#include "filters/road/regions.h"
#include "filters/road/rows.h"
#include "filters/road/suppression.h"
#include "filters/road/thresholds.h"
#include "filters/settings.h"
#include "filters/testing.h"
#include "filters/tracking.h"
#include "tensor/buffer.h"
#include "tensor/refusal.h"

namespace filters {

namespace {

using namespace road_detail;
using parallel::on_threads;
using parallel::spread;
using tracking::Box;

// Adds the time since the last lap to a stage of `timings`, when there are
// any to fill.
class Stopwatch {
public:
    explicit Stopwatch(testing::Timings* timings) : timings_(timings) {
        if (timings_ != nullptr) last_ = std::chrono::steady_clock::now();
    }
    void lap(double testing::Timings::*stage) {
        if (timings_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        timings_->*stage += std::chrono::duration<double>(now - last_).count();
        last_ = now;
    }

private:
    testing::Timings* timings_;
    std::chrono::steady_clock::time_point last_;
};

// The noise floor of `request` from the noise estimate's counts of the
// `channels` it blurs (a histogram each, one after another), taken as the
// noise of the caller's pixels.
void take_noise(Request& request, const std::vector<std::uint64_t>& bins, int channels, const float* kernel5) {
    const double sigma = sigma_of_channels(bins, channels, request.options.colour == Colour::tensor);
    request.noise_floor = noise_floor_of(request.options, sigma, kernel5);
    request.noise_measured = true;
}

// The noise of an automatic request's input and the least high threshold
// (unscaled) it makes, measured apart from sweep 1: before the passes that
// run over the whole image, so that it is the input's noise through the
// whole blur.
void measure_noise(const PixelSource& source, Request& request, const float* kernel5, bool parallel, int workers) {
    if (!needs_noise(request.options) || request.noise_measured) return;
    const int channels = blurred_channels(source, request.options.colour);
    take_noise(request, mask_histogram(source, request.levels, parallel, workers, channels), channels, kernel5);
}

// The thresholds of sweep 2: the caller's, or chosen from the histogram and
// the noise.
Thresholds thresholds_of(const Request& request, const Plan& plan, const SweptMagnitudes& g) {
    const RoadOptions& options = request.options;
    if (!plan.automatic) return {options.low, options.high};
    if (!g.histogram.empty())
        return choose_thresholds(g.histogram.data(), g.scale, options.quantile, options.share, options.ratio,
                                 request.noise_floor);
    // The bin of the largest magnitude holds the last one counted; none is
    // counted when it is not above 0.
    const long long top = g.largest > 0.0f ? static_cast<long long>(noise::bin_of(g.largest)) : -1;
    return top_thresholds(top, g.scale, options.share, options.ratio, request.noise_floor);
}

// The tracking over the whole map by the chunks' bands of rows; one-pixel
// contours then lose the inner corners of their steps.
void track(std::uint8_t* map, const Plan& plan) {
    std::vector<int> firsts(static_cast<std::size_t>(plan.chunks) + 1);
    for (int b = 0; b <= plan.chunks; ++b) firsts[b] = plan.chunk_first(b);
    tracking::track_bands(map, plan.rows, plan.cols, firsts, plan.thin,
                          [&](int count, const std::function<void(int)>& body) {
                              spread(count, 1, plan.parallel, [&](int begin, int end) {
                                  for (int b = begin; b < end; ++b) body(b);
                              });
                          });
}

// The edge map from the class map into the sink, in bands of rows: of a
// border's road, the frame's part of the map alone.
void output_sweep(const std::uint8_t* map, const Plan& plan, const EdgeSink& sink) {
    const Box frame = plan.blur.ring ? plan.blur.frame : Box{0, 0, plan.rows, plan.cols};
    const int cols = frame.right - frame.left;
    if (cols <= 0) return;
    const std::ptrdiff_t sink_stride = sink.stride_for(cols);
    spread(frame.bottom - frame.top, kRowsPerTask, plan.parallel, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const std::uint8_t* cls = class_row(map, plan.cols, frame.top + i) + frame.left;
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * sink_stride;
            if (sink.bytes != nullptr) {
                kernels::edge_bytes_row(cls, cols, sink.bytes + at);
            } else {
                kernels::edge_row(cls, cols, sink.floats + at, false);
            }
        }
    });
}

// The road on what the passes that run over the whole image left (see
// fused_source): the two sweeps, the tracking and the output; inside a
// region when `inside` is not null (the source is then the region's
// bounding box).
Thresholds run_fused(const PixelSource& source, const Request& request, const float* kernel5,
                     const testing::Schedule& schedule, bool parallel, int workers, const EdgeSink& sink,
                     Gradients* kept, const Inside* inside) {
    Plan plan = plan_of(source, request, kernel5, parallel, workers, schedule.magnitudes, kept != nullptr);
    if (inside != nullptr) plan.blur.counted = inside->counted.data();
    Stopwatch watch(schedule.timings);
    SweptMagnitudes swept = magnitude_sweep(source, plan);
    watch.lap(&testing::Timings::gradient);
    Request measured = request;
    if (plan.measures_noise) take_noise(measured, swept.noise_bins, plan.blur.channels, kernel5);
    const Thresholds used = thresholds_of(measured, plan, swept);
    if (request.thresholds_only) return used;
    const tensor::Buffer<std::uint8_t> map = suppression_sweep(source, plan, swept, used);
    if (inside != nullptr) classes_inside(map.data(), plan, *inside);
    if (plan.blur.ring) clear_ring(map.data(), plan);
    watch.lap(&testing::Timings::suppression);
    track(map.data(), plan);
    watch.lap(&testing::Timings::tracking);
    output_sweep(map.data(), plan, sink);
    watch.lap(&testing::Timings::output);
    if (kept != nullptr) {
        kept->rows = plan.rows;
        kept->cols = plan.cols;
        kept->channels = plan.blur.channels;
        kept->colour = request.options.colour;
        kept->blurred = std::move(swept.blurred);
        kept->magnitudes = std::move(swept.magnitudes);
        kept->scale = swept.scale;
    }
    return used;
}

// The schedule of a call: the noise of the caller's pixels when passes run
// over the whole image first, those passes, then run_fused.
Thresholds run(const PixelSource& source, const Request& request, const testing::Schedule& schedule, bool parallel,
               int workers, const EdgeSink& sink, Gradients* kept, const Inside* inside = nullptr) {
    const Image kernel = gaussian_kernel();
    Request measured = request;
    if (whole_image_passes(request.options) > 0) {
        // The noise of the caller's pixels, before the passes that blur them.
        Stopwatch watch(schedule.timings);
        measure_noise(source, measured, kernel.data, parallel, workers);
        watch.lap(&testing::Timings::noise);
    }
    return fused_source(source, measured, kernel.data, [&](const PixelSource& fused, const Request& rest) {
        return run_fused(fused, rest, kernel.data, schedule, parallel, workers, sink, kept, inside);
    });
}

// The noise of the pixels inside a region, over its bounding box `box` as
// the whole image, as the road inside it takes it.
void noise_inside(const PixelSource& source, const Region& region, const Box& box, Request& request) {
    const Image kernel = gaussian_kernel();
    const int channels = blurred_channels(source, request.options.colour);
    PixelSource box_source = source;
    box_source.data = static_cast<const unsigned char*>(source.data) + source.row_stride * box.top +
                      source.col_stride * box.left;
    box_source.rows = box.bottom - box.top;
    box_source.cols = box.right - box.left;
    take_noise(request, mask_histogram_inside(box_source, region, box, request.levels, channels), channels,
               kernel.data);
}

// The road inside a region: over the region's bounding box, with the map
// outside it 0; dispatch_inside on the threads of a call. Of a border's
// road (request.ring), the source and the region are the framed copies and
// the sink is the frame's.
Thresholds run_inside(const PixelSource& source, Request request, const testing::Schedule& schedule,
                      const EdgeSink& sink, Gradients* kept, const Region& region, bool parallel, int workers) {
    const RoadOptions& options = request.options;
    const int margin = road_margin(options);
    const int ring = request.ring ? 1 : 0;
    const int whole_rows = source.rows - 2 * margin, whole_cols = source.cols - 2 * margin;
    const int map_rows = whole_rows - 2 * ring, map_cols = whole_cols - 2 * ring;
    const Box box = bounding_box(region, parallel);
    const int least = least_extent(options);
    const bool room = box.bottom - box.top >= least && box.right - box.left >= least;
    // The whole map's rows outside [top, bottom) and its columns outside
    // [left, right) of them are 0; the sink's are those less the ring.
    const int top = room ? box.top : 0, bottom = room ? box.bottom - 2 * margin : 0;
    const int left = room ? box.left : 0, right = room ? box.right - 2 * margin : 0;
    const auto in_sink = [&](int v, int extent) { return std::clamp(v - ring, 0, extent); };
    const Box kept_box{in_sink(top, map_rows), in_sink(left, map_cols), room ? in_sink(bottom, map_rows) : 0,
                       room ? in_sink(right, map_cols) : 0};
    zero_outside(sink, map_rows, map_cols, kept_box);
    if (kept != nullptr) *kept = Gradients{};
    if (!room) return options.automatic ? nothing_strong(options.ratio) : Thresholds{options.low, options.high};
    PixelSource box_source = source;
    box_source.data = static_cast<const unsigned char*>(source.data) + source.row_stride * box.top +
                      source.col_stride * box.left;
    box_source.rows = box.bottom - box.top;
    box_source.cols = box.right - box.left;
    const Inside inside = inside_of(region, box, margin, parallel);
    if (needs_noise(options) && !request.noise_measured) noise_inside(source, region, box, request);
    if (request.ring)
        request.ring_sides = {top == 0 ? 1 : 0, left == 0 ? 1 : 0, bottom == whole_rows ? 1 : 0,
                              right == whole_cols ? 1 : 0};
    const std::ptrdiff_t stride = sink.stride_for(map_cols);
    EdgeSink box_sink = sink;
    if (sink.bytes != nullptr) box_sink.bytes += stride * kept_box.top + kept_box.left;
    if (sink.floats != nullptr) box_sink.floats += stride * kept_box.top + kept_box.left;
    box_sink.row_stride = stride;
    const Thresholds used = run(box_source, request, schedule, parallel, workers, box_sink, kept, &inside);
    if (kept != nullptr) {
        kept->top = top - ring;
        kept->left = left - ring;
    }
    return used;
}

// The road of a border: the noise of the frame's own pixels (inside the
// region, when there is one), then the road over a copy of the image
// extended by road_margin + 1 pixels each side, whose map is the frame and
// a ring of one pixel around it that the suppression of the frame's pixels
// reads. The copy has the source's pixel type, so that every pixel is read
// as the road reads it; it costs (rows + 2 p) x (cols + 2 p) pixels, p the
// margin + 1, for the call.
Thresholds run_framed(const PixelSource& source, Request request, const testing::Schedule& schedule, bool parallel,
                      int workers, const EdgeSink& sink, Gradients* kept, const Region* region) {
    const int pad = road_margin(request.options) + 1;
    if (needs_noise(request.options)) {
        if (region == nullptr) {
            const Image kernel = gaussian_kernel();
            measure_noise(source, request, kernel.data, parallel, workers);
        } else {
            const Box box = bounding_box(*region, parallel);
            if (box.bottom > box.top) noise_inside(source, *region, box, request);
        }
    }
    const Framed copy = framed(source, pad, request.options.border, parallel);
    request.ring = true;
    if (region == nullptr) {
        request.ring_sides = {1, 1, 1, 1};
        const Thresholds used = run(copy.source, request, schedule, parallel, workers, sink, kept);
        if (kept != nullptr) kept->top = kept->left = -1;
        return used;
    }
    // Beyond the frame the region is what it is at the frame.
    PixelSource bytes;
    bytes.data = region->data;
    bytes.type = PixelType::u8;
    bytes.rows = region->rows;
    bytes.cols = region->cols;
    bytes.row_stride = region->row_stride;
    bytes.col_stride = region->col_stride;
    const Framed mask = framed(bytes, pad, Border::nearest, parallel);
    const Region wide{mask.pixels.data(), mask.source.rows, mask.source.cols, mask.source.row_stride, 1};
    return run_inside(copy.source, request, schedule, sink, kept, wide, parallel, workers);
}

Thresholds dispatch(const PixelSource& source, const Request& request, int threads, const testing::Schedule& schedule,
                    const EdgeSink& sink, Gradients* kept = nullptr) {
    return on_threads(threads, [&](bool parallel, int workers) {
        if (request.options.border != Border::none)
            return run_framed(source, request, schedule, parallel, workers, sink, kept, nullptr);
        return run(source, request, schedule, parallel, workers, sink, kept);
    });
}

Thresholds dispatch_inside(const std::string& routine, const PixelSource& source, const Request& request,
                           const testing::Schedule& schedule, const EdgeSink& sink, Gradients* kept,
                           const Region& region) {
    check_region(routine, region, source.rows, source.cols);
    return on_threads(request.options.threads, [&](bool parallel, int workers) {
        if (request.options.border != Border::none)
            return run_framed(source, request, schedule, parallel, workers, sink, kept, &region);
        return run_inside(source, request, schedule, sink, kept, region, parallel, workers);
    });
}

// The request of a call that writes into `sink`.
Request checked_request(const std::string& routine, const PixelSource& source, const RoadOptions& options,
                        const EdgeSink& sink) {
    const Request request = road_detail::checked_request(routine, source, options);
    if ((sink.bytes == nullptr) == (sink.floats == nullptr))
        throw tensor::BadArgument(routine, "exactly one of the sink's buffers is needed");
    return request;
}

}  // namespace

Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink) {
    return testing::edges(source, options, sink, testing::Schedule{});
}

Thresholds testing::edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink,
                          const Schedule& schedule) {
    return dispatch(source, checked_request("edges", source, options, sink), options.threads, schedule, sink);
}

Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, const Region* region) {
    const Request request = checked_request("edges", source, options, sink);
    if (region != nullptr)
        return dispatch_inside("edges", source, request, testing::Schedule{}, sink, nullptr, *region);
    return dispatch(source, request, options.threads, testing::Schedule{}, sink);
}

Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, Gradients& kept,
                 const Region* region, const std::string& routine) {
    const Request request = checked_request(routine, source, options, sink);
    if (region != nullptr) return dispatch_inside(routine, source, request, testing::Schedule{}, sink, &kept, *region);
    return dispatch(source, request, options.threads, testing::Schedule{}, sink, &kept);
}

Thresholds auto_thresholds(const PixelSource& source, const RoadOptions& options, const Region* region) {
    RoadOptions automatic = options;
    automatic.automatic = true;
    Request request = road_detail::checked_request("thresholds", source, automatic);
    request.thresholds_only = true;
    if (region != nullptr) {
        // No sink: the map's zeros outside the region go nowhere.
        return dispatch_inside("thresholds", source, request, testing::Schedule{}, EdgeSink{}, nullptr, *region);
    }
    return dispatch(source, request, options.threads, testing::Schedule{}, EdgeSink{});
}

}  // namespace filters
