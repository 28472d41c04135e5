// The whole edge detector in one call, the road: blur (5 x 5 passes or one
// Gaussian), Sobel magnitude (of grey pixels, or the colour gradient of three
// channels), non-maximum suppression and hysteresis, fused over bands of
// rows that stay in cache and spread over the cores, the tracking included.
// The result has the bits of the single steps run one after another. Its
// thresholds are the caller's or chosen from the image (the magnitudes and
// the noise); it runs on the whole image, inside a region of it, or on the
// windows of a split image whose stats and class maps add up to the whole
// image's (window_stats, combine_stats, window_classes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/buffer.h"
#include "tensor/pixels.h"

namespace filters {

using tensor::PixelSource;
using tensor::PixelType;

/// Where the edges go: exactly one of the two, rows x cols of the edge map
/// (see edges), `row_stride` elements from one row to the next (0: cols,
/// contiguous).
/// Bytes get 0 or 255, floats 0.0f or 255.0f.
/// The road writes its sink only after it last reads the source, so the
/// sink may lie in the source's own memory (8-bit pixels whose rows the map
/// takes over, for instance).
struct EdgeSink {
    std::uint8_t* bytes = nullptr;
    float* floats = nullptr;
    std::ptrdiff_t row_stride = 0;
    /// Elements from one row to the next of a map of `cols` columns.
    std::ptrdiff_t stride_for(int cols) const { return row_stride != 0 ? row_stride : cols; }
};

/// Automatic thresholds, chosen from the image: `high` is the larger of
/// `share` times the `quantile` of the gradient magnitudes of the map's
/// pixels whose magnitude is finite and above 0 (by default a tenth of the
/// strongest), and `noise_factor` times the standard deviation that the
/// image's noise gives each Sobel sum (noise::sigma_of of the pixels, times
/// noise::sobel_gain of the blur); `low` is `ratio` times `high`. The noise
/// term keeps noise from making edges, however much of the picture it
/// covers; the share keeps a clean picture's faint shading, and its
/// quantisation, from making them. Exactly: the k-th smallest unscaled
/// magnitude, k = ceil(quantile * count) (at least 1), is cut to the top 16
/// bits of its float (the lower bound of its bin in a histogram of 2^15
/// bins, each under 1/128 of its bound wide) and multiplied by `share` in
/// float; the noise term is rounded once to float; the larger of the two is
/// multiplied by the road's scale. No such pixel: high = 255, so that no
/// pixel is strong. The same for every thread count and instruction set.
///
/// The defaults scored best on the quality benchmark's fitting pictures
/// (bench/quality.py, make quality), noise sigma 1 to 30 on 8 bits, at one
/// 5 x 5 pass and at sigma 2.8.
inline constexpr float kAutoQuantile = 1.0f;
inline constexpr float kAutoShare = 0.1f;
inline constexpr float kAutoRatio = 0.55f;
inline constexpr float kAutoNoiseFactor = 5.0f;

/// Smallest and largest sigma of the Gaussian blur.
inline constexpr float kMinSigma = 0.5f;
inline constexpr float kMaxSigma = 10.0f;

/// How the channels of a colour image make one gradient.
enum class Colour {
    /// Luma first, 0.299 R + 0.587 G + 0.114 B in float (in that order),
    /// then the grey road: the weights a grey decode uses.
    grey,
    /// At each pixel the gradient of the channel whose magnitude is largest
    /// (the first of equal ones).
    strongest,
    /// The colour structure tensor: the magnitude is the square root of its
    /// largest eigenvalue over the three channels (the root mean square of
    /// the channels' magnitudes across the edge), the direction its
    /// eigenvector's (see kernels::colour_magnitudes).
    tensor,
};

/// What the blur, the Sobel step and the suppression see beyond the image's
/// frame, so that the edge map covers the whole frame.
enum class Border {
    /// Nothing: the map is the pixels whose every read lies in the frame,
    /// the frame less road_margin each side, as the single steps give it.
    none,
    /// The image reflected about its edge pixels (... 2 1 | 0 1 2 ...).
    reflect,
    /// The edge pixels repeated (... 0 0 | 0 1 2 ...).
    nearest,
    /// Zeros (... 0 0 | 0 1 2 ...: a dark surround).
    constant,
};

/// Everything a road does besides its input and output.
struct RoadOptions {
    /// Passes of the 5 x 5 blur (at least 1); used when sigma is 0.
    int times = 1;
    /// Above 0: one separable Gaussian blur of this sigma (kMinSigma to
    /// kMaxSigma) instead of the passes.
    float sigma = 0.0f;
    /// Suppression along the gradient direction (one-pixel contours) instead
    /// of the single steps' rule (a maximum along any of the four lines);
    /// see kernels::sobel_magnitudes and kernels::thin_row for the exact
    /// rule, and tracking::drop_corners for the step after the tracking.
    bool thin = false;
    /// Hysteresis thresholds on the scaled magnitude, unless `automatic`.
    float low = 0.0f;
    float high = 0.0f;
    bool automatic = false;
    float quantile = kAutoQuantile;
    float share = kAutoShare;
    float ratio = kAutoRatio;
    float noise_factor = kAutoNoiseFactor;
    /// Thresholds in grey levels of 8 bits instead of 0 to 255 of the
    /// image's strongest gradient: the pixels are read as levels (16-bit ones
    /// divided by 257, floats times 255, so the same picture in any of them
    /// reads the same) and the magnitudes are not scaled. The unscaled Sobel
    /// magnitude of such levels is what one threshold means on every image.
    bool absolute = false;
    /// 0: every core the process may use, 1: the caller's thread only, n: at
    /// most n threads. The bits do not depend on it.
    int threads = 0;
    /// Of a colour source (PixelSource::channels 3); a grey one has one way.
    /// The strongest channel scored best on the quality benchmark's colour
    /// pictures with automatic thresholds (bench/quality_colour.py).
    Colour colour = Colour::strongest;
    /// Beyond the frame. With a border other than none the map is the
    /// frame; hysteresis and the corner pass run on it alone, and the scale,
    /// the automatic thresholds and the noise come from the frame's own
    /// magnitudes and pixels.
    Border border = Border::none;
};

/// The region of an image the road looks at: rows x cols bytes, nonzero
/// inside, strides in bytes. A map pixel can be an edge only where the
/// pixels its class is made of (those within road_margin + 1 of it) are all
/// inside; the scale and the automatic thresholds come from the region's
/// own gradients and noise. So an all-inside region gives the map of no
/// region, and a rectangle the map of the image cut to it, in place.
struct Region {
    const std::uint8_t* data = nullptr;
    int rows = 0, cols = 0;
    std::ptrdiff_t row_stride = 0, col_stride = 1;
};

/// The thresholds a road used.
struct Thresholds {
    float low = 0.0f;
    float high = 0.0f;
};

/// Pixels the road trims from each border: the edge map's offset in the
/// input. 1 + 2 * times for the passes, 1 + ceil(3 * sigma) for sigma (the
/// Gaussian's radius, steps::gaussian_radius).
int road_margin(const RoadOptions& options);

/// The edge map's offset in the input: road_margin with Border::none, 0
/// with a border (the map is the input's frame).
int map_inset(const RoadOptions& options);

/// The fewest rows and columns of an image the road can run on: 2 *
/// road_margin + 1, for an edge map of one pixel.
inline int least_extent(const RoadOptions& options) { return 2 * road_margin(options) + 1; }

/// Runs the road into `sink` (rows and columns: the input's less twice
/// map_inset, at least 1 each). Returns the thresholds used. Throws
/// std::invalid_argument for a source too small or options out of range,
/// std::bad_alloc when memory runs out.
Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink);

/// edges inside `region` (null: the whole image), which has the source's
/// rows and columns (std::invalid_argument otherwise). The map keeps its
/// extent; outside the region it is 0.
Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, const Region* region);

/// What a road call leaves besides its edge map, for the subpixel contours
/// (filters/contours.h): the last blurred image over the map and a frame of
/// one pixel, (rows + 2) x (cols + 2), whose row r + 1 and column c + 1 hold
/// the pixel under map pixel (r, c); the map's rows x cols unscaled Sobel
/// magnitudes, the values suppression compared; and their scale.
struct Gradients {
    int rows = 0, cols = 0;  // the edge map
    int top = 0, left = 0;   // where it lies in the road's whole map
    /// The blurred planes: one, or one per channel of a colour source that
    /// the road ran on its channels (Colour::strongest, Colour::tensor),
    /// each (rows + 2) x (cols + 2), one after another.
    int channels = 1;
    Colour colour = Colour::grey;
    tensor::Buffer<float> blurred;
    tensor::Buffer<float> magnitudes;
    float scale = 0.0f;
};

/// edges, also keeping the gradients of the call in `kept`. Inside a
/// region, `kept` covers the map over the region's bounding box, whose
/// corner in the map is (kept.top, kept.left). `routine` names the caller
/// in the message of a region of another size (see check_region).
Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, Gradients& kept,
                 const Region* region = nullptr, const std::string& routine = "edges");

/// The thresholds `automatic` chooses for `source` under `options` (inside
/// `region`, unless null), without suppressing or tracking. A region of
/// another size is refused as the routine "thresholds".
Thresholds auto_thresholds(const PixelSource& source, const RoadOptions& options, const Region* region = nullptr);

/// Whether any pixel of `source` is finite: always for integer pixels. A
/// source without one has no gradient to choose thresholds from, and
/// auto_thresholds gives it high = 255: no edge. Stops at the first finite
/// pixel, so an ordinary image costs one read.
bool has_finite_pixel(const PixelSource& source);

/// The largest finite pixel of a source of float pixels (of any channel),
/// in one pass on `threads` (as RoadOptions::threads); NaN when none is
/// finite. Integer pixels have no such question (their range is their
/// type's): NaN too, without a read.
double largest_finite_pixel(const PixelSource& source, int threads = 0);

/// A window of a larger image, as a chunk of it with its halo: where the
/// window lies in the image and the input pixels it answers for, the chunk
/// (rows [own_top, own_bottom) and columns [own_left, own_right), in the
/// image's coordinates). The chunks of a split of the image each own their
/// pixels once, so that what windows count adds up to the image's counts.
struct Window {
    int image_rows = 0, image_cols = 0;
    int top = 0, left = 0;
    int own_top = 0, own_left = 0, own_bottom = 0, own_right = 0;
    /// Of a border's road over a split image: the image is the frame
    /// extended by `pad` (road_margin + 1) pixels each side, as the road of
    /// the border extends it (see RoadOptions::border), and its windows are
    /// run with Border::none. The map's ring of one pixel beyond the frame
    /// then counts for neither the scale nor the thresholds and is no
    /// edge, and the noise is the frame's own pixels', as in the road of
    /// the whole image.
    int pad = 0;
};

/// What a window adds to the image's scale and automatic thresholds; the
/// windows of a split combine into the image's by combine_stats.
struct WindowStats {
    /// The largest magnitude of the window's map (NaN never wins), or the
    /// running maximum's start for a window without one: every map pixel
    /// of a window is one of the image's, so the largest of the windows' is
    /// the image's, whatever they share.
    float largest = 0.0f;
    /// With an infinite `largest` and automatic thresholds: the histogram
    /// bin (noise::bin_of) of the largest finite magnitude above 0, -1 for
    /// none.
    long long finite_bin = -1;
    /// Of automatic thresholds: the noise estimate's counts of the samples
    /// whose middle row is the window's own, over its own columns; of a
    /// colour window the road takes channel by channel, a histogram of each
    /// channel, one after another, as the road over the whole image counts
    /// them.
    std::vector<std::uint64_t> noise_bins;
};

/// The stats of `window` under `options` (automatic thresholds at the
/// quantile 1 only). With a `region` (of the window's rows and columns: the
/// part of the image's region the window holds), the image is the region's
/// bounding box, as edges runs inside a region: only the magnitudes whose
/// pixels are all inside count, and only the noise samples whose 3 x 3
/// pixels are. Throws std::invalid_argument for options out of range, a
/// window below the blur's least, one that does not hold its own pixels'
/// samples with a pixel around them, or a region of another size.
WindowStats window_stats(const PixelSource& window, const RoadOptions& options, const Window& where,
                         const Region* region = nullptr);

/// Adds the stats of `more` to `into`: the larger of the largest
/// magnitudes (NaN never wins) and of the finite bins, the sums of the
/// noise counts. In any order and grouping, the windows of a split add up
/// to the same stats. Throws std::invalid_argument for noise counts of
/// another number of channels.
void add_stats(WindowStats& into, const WindowStats& more);

/// The image's Sobel scale and thresholds from the stats of its windows,
/// added up (the largest of `largest` and of `finite_bin`, the sums of the
/// noise bins): what a road over the whole image uses.
struct ImageScale {
    float scale = 0.0f;
    Thresholds used;
};
ImageScale combine_stats(const WindowStats& all, const RoadOptions& options);

/// The class map (tracking::kNone, kWeak, kStrong) of the window's map, by
/// the image's scale and thresholds: `out` gets the window's map rows x
/// cols (the window less twice road_margin each way), `row_stride` bytes
/// apart. Suppression and classification are local: a map pixel at least
/// one pixel inside the window's map has the class it has in the image.
/// With a `region` of the window (see window_stats), the map pixels that
/// cannot be edges inside it are kNone, as edges leaves them; with `where`
/// and its pad, so are the map's pixels beyond the frame.
void window_classes(const PixelSource& window, const RoadOptions& options, const ImageScale& image, std::uint8_t* out,
                    std::ptrdiff_t row_stride, const Region* region = nullptr, const Window* where = nullptr);

/// The noise sigma of `source` in its own units (see noise.h), on at most
/// `threads` threads as for RoadOptions::threads; the same for any of them.
/// A colour source's is the one automatic thresholds take under `colour`:
/// its luma's (Colour::grey), its noisiest channel's (Colour::strongest) or
/// the root mean square of its channels' (Colour::tensor); see
/// road_detail::sigma_of_channels. Throws std::invalid_argument for a
/// source of fewer than 3 rows or columns.
float noise_level(const PixelSource& source, int threads, Colour colour = Colour::strongest);

}  // namespace filters
