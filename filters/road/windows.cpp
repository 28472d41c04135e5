// The road over the windows of a split image: what each window adds to the
// image's scale and thresholds, and its class map by the image's.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "filters/filters.h"
#include "filters/parallel.h"
#include "filters/road.h"
#include "filters/road/magnitudes.h"
#include "filters/road/noise_counts.h"
#include "filters/road/plan.h"
#include "filters/road/regions.h"
#include "filters/road/rows.h"
#include "filters/road/suppression.h"
#include "filters/road/thresholds.h"
#include "filters/settings.h"

namespace filters {

using noise::kHistogramBins;
using parallel::on_threads;
using namespace road_detail;

namespace {

// Of a window of a border's split image (Window::pad): which sides of the
// window's map are the image map's ring, beyond the frame.
void ring_of(Request& request, const PixelSource& window, const RoadOptions& options, const Window* where) {
    // Without a pad the request stays as it was, with no ring to clear later.
    if (where == nullptr || where->pad == 0) return;
    const int margin = road_margin(options);
    // The image's map is smaller than the image by one margin on each side: 100 rows with a margin
    // of 3 give 94 map rows.
    const int map_rows = where->image_rows - 2 * margin, map_cols = where->image_cols - 2 * margin;
    request.ring = true;
    // Sides in the order top, left, bottom, right, 1 where the window's map touches the image
    // map's edge. With 94 map rows and a margin of 3, a window of 40 rows at top 60 reaches the
    // bottom, as 60 + 40 - 6 = 94; one at top 30 touches neither top nor bottom.
    request.ring_sides = {where->top == 0 ? 1 : 0, where->left == 0 ? 1 : 0,
                          where->top + window.rows - 2 * margin == map_rows ? 1 : 0,
                          where->left + window.cols - 2 * margin == map_cols ? 1 : 0};
}

}  // namespace

// Gathers what one window adds to the image-wide choice: its noise counts, its largest magnitude
// and, if that is infinite, the bin of its largest finite one. add_stats merges these over the
// windows and combine_stats turns the sum into a scale and thresholds for window_classes.
WindowStats window_stats(const PixelSource& window, const RoadOptions& options, const Window& where,
                         const Region* region) {
    check_options("window_stats", options);
    // A window reports only its largest magnitude, from which no lower quantile of the whole image
    // could be found.
    if (options.automatic && options.quantile < 1.0f)
        throw std::invalid_argument("window_stats: automatic thresholds of windows take the quantile 1");
    if (region != nullptr) check_region("window_stats", *region, window.rows, window.cols);
    WindowStats stats;
    // A window too small for the blur returns with this start value still in place.
    stats.largest = kernels::kSobelMaxStart;
    if (needs_noise(options))
        stats.noise_bins = window_mask_histogram(window, where, options.absolute,
                                                 blurred_channels(window, options.colour), region);
    // A window below the blur's least (a small chunk at the image's border)
    // holds no map pixel: its samples of the noise are all it adds.
    const int least = least_extent(options);
    if (window.rows < least || window.cols < least) return stats;
    // Checked above; the extent is the window's own business.
    Request request = request_of(options);
    // The first sweep then only looks for the largest magnitude. The tests further down read the
    // caller's `options`, where automatic is still as given.
    request.options.automatic = false;
    ring_of(request, window, options, &where);
    const Image kernel = gaussian_kernel();
    on_threads(options.threads, [&](bool parallel, int workers) {
        // Inside a region, the magnitudes whose pixels are all inside.
        const tensor::Buffer<std::uint8_t> counted = region != nullptr
                                                         ? windows_inside(*region,
                                                                          tracking::Box{0, 0, window.rows, window.cols},
                                                                          road_margin(options), parallel)
                                                         : tensor::Buffer<std::uint8_t>();
        fused_source(window, request, kernel.data, [&](const PixelSource& source, const Request& rest) {
            Plan plan = plan_of(source, rest, kernel.data, parallel, workers, testing::Magnitudes::recompute, false);
            // The plan only points at the mask, whose buffer is declared outside this callback and
            // so outlives both sweeps.
            if (region != nullptr) plan.blur.counted = counted.data();
            stats.largest = magnitude_sweep(source, plan).largest;
            // Above FLT_MAX means infinity. Only then is a second sweep with a histogram worth its
            // cost; for a finite largest, combine_stats finds the bin from the value itself.
            if (options.automatic && stats.largest > FLT_MAX) {
                // The bin the image's thresholds then take: its largest finite magnitude's.
                plan.automatic = plan.keeps_histogram = true;
                // This `counted` is the sweep's result and hides the region's buffer of the same
                // name, which plan.blur.counted still points to.
                const SweptMagnitudes counted = magnitude_sweep(source, plan);
                // From the top bin down to bin 1, stopping at the first that is not empty: with
                // entries in bins 5 and 9 it reports 9.
                for (std::size_t b = kHistogramBins; b-- > 1;)
                    if (counted.histogram[b] != 0) {
                        stats.finite_bin = static_cast<long long>(b);
                        break;
                    }
            }
            return 0;
        });
        return 0;
    });
    return stats;
}

// The two maxima and the sums of counts do not depend on how the windows are grouped. Empty noise
// counts on either side add nothing, so windows without samples can be merged too.
void add_stats(WindowStats& into, const WindowStats& more) {
    into.largest = larger(into.largest, more.largest);
    into.finite_bin = std::max(into.finite_bin, more.finite_bin);
    if (into.noise_bins.empty()) {
        into.noise_bins = more.noise_bins;
    } else if (!more.noise_bins.empty()) {
        // The counts hold kHistogramBins entries per channel, so a different size means a
        // different number of channels, and adding bin by bin would mix them up.
        if (more.noise_bins.size() != into.noise_bins.size())
            throw std::invalid_argument("add_stats: the noise counts of windows of other channels");
        for (std::size_t b = 0; b < into.noise_bins.size(); ++b) into.noise_bins[b] += more.noise_bins[b];
    }
}

ImageScale combine_stats(const WindowStats& all, const RoadOptions& options) {
    ImageScale image;
    image.scale = road_scale(options.absolute, all.largest);
    if (!options.automatic) {
        // The caller's own thresholds need neither the histogram nor the noise.
        image.used = {options.low, options.high};
        return image;
    }
    const Image kernel = gaussian_kernel();
    // The floor is 0, and so has no effect, when no noise term is asked for or no window brought
    // counts. The number of channels is recovered from the length of the counts.
    const float floor = needs_noise(options) && !all.noise_bins.empty()
                            ? noise_floor_of(options,
                                             sigma_of_channels(all.noise_bins,
                                                               static_cast<int>(all.noise_bins.size() / kHistogramBins),
                                                               options.colour == Colour::tensor),
                                             kernel.data)
                            : 0.0f;
    // Stays -1 when no finite magnitude above 0 was found, and top_thresholds then makes no pixel
    // strong.
    long long top = -1;
    if (all.largest > FLT_MAX) {
        if (all.finite_bin > 0) top = all.finite_bin;
    } else if (all.largest > 0.0f) {
        // At quantile 1 the chosen bin is the one holding the largest magnitude, so its value
        // alone stands in for a histogram of the image.
        top = static_cast<long long>(noise::bin_of(all.largest));
    }
    image.used = top_thresholds(top, image.scale, options.share, options.ratio, floor);
    return image;
}

// Writes the classes of one window by the image's scale and thresholds, so that windows classified
// separately agree with each other. `out` receives plan.rows rows of plan.cols bytes, `row_stride`
// bytes apart, without the map's frame.
void window_classes(const PixelSource& window, const RoadOptions& options, const ImageScale& image, std::uint8_t* out,
                    std::ptrdiff_t row_stride, const Region* region, const Window* where) {
    Request request = checked_request("window_classes", window, options);
    request.options.automatic = false;
    if (region != nullptr) check_region("window_classes", *region, window.rows, window.cols);
    ring_of(request, window, options, where);
    const Image kernel = gaussian_kernel();
    on_threads(options.threads, [&](bool parallel, int workers) {
        const Inside inside = region != nullptr ? inside_of(*region, tracking::Box{0, 0, window.rows, window.cols},
                                                            road_margin(options), parallel)
                                                : Inside{};
        fused_source(window, request, kernel.data, [&](const PixelSource& source, const Request& rest) {
            // The scale is the image's: the magnitudes are needed only as
            // the suppression reads them, computed again row by row.
            Plan plan = plan_of(source, rest, kernel.data, parallel, workers, testing::Magnitudes::recompute, false);
            if (region != nullptr) plan.blur.counted = inside.counted.data();
            SweptMagnitudes g;
            // Only the scale is filled in. That is enough because the plan is asked to recompute:
            // the sweep then reads nothing else of `g`, while a plan that keeps magnitudes would
            // read the empty buffers.
            g.scale = image.scale;
            const tensor::Buffer<std::uint8_t> map = suppression_sweep(source, plan, g, image.used);
            // The region and the ring are applied to the finished map, and before the copy, so
            // that `out` gets the final classes.
            if (region != nullptr) classes_inside(map.data(), plan, inside);
            if (plan.blur.ring) clear_ring(map.data(), plan);
            // class_row skips the frame, so each copy takes just the plan.cols map pixels of its
            // row.
            for (int i = 0; i < plan.rows; ++i)
                std::memcpy(out + static_cast<std::ptrdiff_t>(i) * row_stride, class_row(map.data(), plan.cols, i),
                            static_cast<std::size_t>(plan.cols));
            return 0;
        });
        return 0;
    });
}

}  // namespace filters
