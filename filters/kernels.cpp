// The filter kernels, compiled once per instruction set by Highway's
// foreach_target, and the entries that dispatch to the best variant the CPU
// runs. Each step's vector code lives in its own -inl.h.
//
// Exactness: each kernel computes per pixel the same rounded operations, in
// the same order, as the plain loops; vectors only run several pixels side
// by side. Where a kernel leaves an operation out, the comment at that spot
// shows why the bits cannot change.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filters/kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "filters/kernels.h"

#include "filters/blur-inl.h"
#include "filters/gauss-inl.h"
#include "filters/nms-inl.h"
#include "filters/pixels-inl.h"
#include "filters/sobel-inl.h"
#include "filters/store-inl.h"
#include "filters/threshold-inl.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

std::int64_t TargetOf() { return HWY_TARGET; }

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "filters/road.h"
#include "filters/testing.h"
#include "hwy/cache_control.h"
#include "tensor/buffer.h"

namespace filters::kernels {

HWY_EXPORT(TargetOf);
HWY_EXPORT(Blur5Band);
HWY_EXPORT(SobelMagnitudes);
HWY_EXPORT(ScaleRow);
HWY_EXPORT(EdgeBytesRow);
HWY_EXPORT(NmsBand);
HWY_EXPORT(ThresholdRow);
HWY_EXPORT(BytesToFloats);
HWY_EXPORT(WordsToFloats);
HWY_EXPORT(ClassifyRow);
HWY_EXPORT(EdgeRow);
HWY_EXPORT(GaussRow);
HWY_EXPORT(GaussColumns);
HWY_EXPORT(SobelDirections);
HWY_EXPORT(ThinRow);

namespace {

// Final results of at least this many bytes (the threshold marks and the
// hysteresis edges) are written with streaming stores. A fresh result far
// larger than the caches costs ordinary stores a read of every output line
// before it is overwritten, and pushes the input out of the cache. The steps
// whose result the next step of the road reads (blur, Sobel, NMS) keep
// ordinary stores: measured here, the next step reading it from the cache
// gains more than the streaming saves.
constexpr std::size_t kDefaultStreamBytes = std::size_t{8} << 20;
std::atomic<std::size_t> stream_bytes{kDefaultStreamBytes};

// Output rows per band of the whole-image blur: the input rows of one band
// stay in L2 while its strips move across. One pass at 4096 x 4096 (AVX-512,
// best of five): 4 rows 12.0 ms, 8 rows 11.7 ms, 16 rows 13.0 ms, 32 rows
// 15.6 ms.
constexpr int kBlurBandRows = 8;
// Rows of partial sums a band hands to the next: the four output rows after
// it have taken terms from its last four input rows.
constexpr int kBlurCarryRows = 4;
// Output rows per band of the whole-image Gaussian.
constexpr int kGaussBandRows = 16;

// Class marks of the edge tracking's byte map.
enum : std::uint8_t { kNone = 0, kWeak = 1, kStrong = 2, kReached = 3 };

// Depth-first from each strong pixel with an explicit stack, so a region as
// large as the image needs no call depth; a weak pixel is marked when
// pushed, so it is pushed at most once. The stack only grows as deep as a
// region needs.
template <class Index>
void track(std::uint8_t* base, int rows, int cols) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    const std::ptrdiff_t offsets[8] = {-stride - 1, -stride, -stride + 1, -1, 1, stride - 1, stride, stride + 1};
    std::vector<Index> stack;
    stack.reserve(4096);
    auto reach_from = [&](std::ptrdiff_t at) {
        for (std::ptrdiff_t off : offsets) {
            const std::ptrdiff_t next = at + off;
            if (base[next] == kWeak) {
                base[next] = kReached;
                stack.push_back(static_cast<Index>(next));
            }
        }
    };
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* p = base + (r + 1) * stride + 1;
        std::uint8_t* const end = p + cols;
        while ((p = static_cast<std::uint8_t*>(std::memchr(p, kStrong, static_cast<std::size_t>(end - p)))) !=
               nullptr) {
            reach_from(p - base);
            while (!stack.empty()) {
                const auto at = static_cast<std::ptrdiff_t>(stack.back());
                stack.pop_back();
                reach_from(at);
            }
            ++p;
        }
    }
}

std::int64_t dispatched_target() { return HWY_DYNAMIC_DISPATCH(TargetOf)(); }

}  // namespace

// --- Band kernels --------------------------------------------------------

void blur5_band(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride, int out_rows,
                int out_cols, const float* weights, const float* carry_in, float* carry_out) {
    HWY_DYNAMIC_DISPATCH(Blur5Band)(in, in_stride, out, out_stride, out_rows, out_cols, weights, carry_in, carry_out);
}

float sobel_magnitudes(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                       std::ptrdiff_t out_stride) {
    return HWY_DYNAMIC_DISPATCH(SobelMagnitudes)(in, in_stride, out_rows, cols, out, out_stride);
}

void scale_row(const float* in, int cols, float scale, float* out) {
    HWY_DYNAMIC_DISPATCH(ScaleRow)(in, cols, scale, out);
}

void edge_bytes_row(const std::uint8_t* cls, int cols, std::uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(EdgeBytesRow)(cls, cols, out);
}

void nms_band(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
              std::ptrdiff_t out_stride) {
    HWY_DYNAMIC_DISPATCH(NmsBand)(in, in_stride, out_rows, cols, out, out_stride);
}

void bytes_to_floats(const std::uint8_t* in, int cols, float* out) {
    HWY_DYNAMIC_DISPATCH(BytesToFloats)(in, cols, out);
}

void words_to_floats(const std::uint16_t* in, int cols, float* out) {
    HWY_DYNAMIC_DISPATCH(WordsToFloats)(in, cols, out);
}

void threshold_row(const float* in, std::int64_t count, float low, float high, float* out, bool stream) {
    HWY_DYNAMIC_DISPATCH(ThresholdRow)(in, count, low, high, out, stream);
}

void classify_row(const float* in, int cols, float low, float high, std::uint8_t* cls) {
    HWY_DYNAMIC_DISPATCH(ClassifyRow)(in, cols, low, high, cls);
}

void edge_row(const std::uint8_t* cls, int cols, float* out, bool stream) {
    HWY_DYNAMIC_DISPATCH(EdgeRow)(cls, cols, out, stream);
}

void gauss_row(const float* in, int out_cols, const float* weights, int radius, float* out) {
    HWY_DYNAMIC_DISPATCH(GaussRow)(in, out_cols, weights, radius, out);
}

void gauss_columns(const float* const* rows, int out_rows, int cols, const float* weights, int radius, float* out,
                   std::ptrdiff_t out_stride) {
    HWY_DYNAMIC_DISPATCH(GaussColumns)(rows, out_rows, cols, weights, radius, out, out_stride);
}

void sobel_directions(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, std::uint8_t* out,
                      std::ptrdiff_t out_stride) {
    HWY_DYNAMIC_DISPATCH(SobelDirections)(in, in_stride, out_rows, cols, out, out_stride);
}

void thin_row(const float* above, const float* row, const float* below, const std::uint8_t* codes, int cols,
              float* out) {
    HWY_DYNAMIC_DISPATCH(ThinRow)(above, row, below, codes, cols, out);
}

bool streams(std::size_t count) { return count * sizeof(float) >= stream_bytes.load(std::memory_order_relaxed); }

void finish_streams() { hwy::FlushStream(); }

// --- Step entries --------------------------------------------------------

void blur5(const float* in, int in_cols, float* out, int out_rows, int out_cols, const float* weights) {
    if (out_rows <= kBlurBandRows) {
        blur5_band(in, in_cols, out, out_cols, out_rows, out_cols, weights, nullptr, nullptr);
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
        blur5_band(in + static_cast<std::ptrdiff_t>(first) * in_cols, in_cols,
                   out + static_cast<std::ptrdiff_t>(first) * out_cols, out_cols, rows, out_cols, weights, carry_in,
                   last ? nullptr : carry_out);
        carry_in = carry_out;
        carry_out = carry_out == carry.data() ? carry.data() + carry_floats : carry.data();
    }
}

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

void gauss(const float* in, int rows, int cols, float sigma, float* out) {
    const std::vector<float> w = gaussian_weights(sigma);
    const int radius = static_cast<int>(w.size()) - 1;
    const int out_rows = rows - 2 * radius, out_cols = cols - 2 * radius;
    // Bands of output rows: the horizontal passes of the band's input rows
    // go into a ring (input row r at ring row r mod its height), where the
    // vertical pass reads them while they are in cache.
    const int ring_rows = 2 * radius + kGaussBandRows;
    tensor::Buffer<float> ring(static_cast<std::size_t>(ring_rows) * out_cols, false);
    std::vector<const float*> window(static_cast<std::size_t>(ring_rows));
    int next = 0;  // the first input row not in the ring yet
    for (int first = 0; first < out_rows; first += kGaussBandRows) {
        const int n = std::min(kGaussBandRows, out_rows - first);
        for (; next < first + n + 2 * radius; ++next)
            gauss_row(in + static_cast<std::ptrdiff_t>(next) * cols, out_cols, w.data(), radius,
                      ring.data() + static_cast<std::ptrdiff_t>(next % ring_rows) * out_cols);
        for (int k = 0; k < n + 2 * radius; ++k)
            window[k] = ring.data() + static_cast<std::ptrdiff_t>((first + k) % ring_rows) * out_cols;
        gauss_columns(window.data(), n, out_cols, w.data(), radius, out + static_cast<std::ptrdiff_t>(first) * out_cols,
                      out_cols);
    }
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
    const float scale = sobel_scale(sobel_magnitudes(in, cols, rows - 2, cols, out, out_cols));
    for (int i = 0; i < rows - 2; ++i) {
        float* row = out + static_cast<std::ptrdiff_t>(i) * out_cols;
        scale_row(row, out_cols, scale, row);
    }
}

void nms(const float* in, int rows, int cols, float* out) {
    std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(cols));
    std::memset(out + static_cast<std::ptrdiff_t>(rows - 1) * cols, 0, sizeof(float) * static_cast<std::size_t>(cols));
    nms_band(in, cols, rows - 2, cols, out + cols, cols);
}

void double_threshold(const float* in, std::int64_t count, float low, float high, float* out) {
    // A contiguous image is one long row: only its two ends have partial
    // cache lines.
    const bool stream = streams(static_cast<std::size_t>(count));
    threshold_row(in, count, low, high, out, stream);
    if (stream) finish_streams();
}

void track_edges(std::uint8_t* map, int rows, int cols) {
    const std::size_t map_size = (static_cast<std::size_t>(rows) + 2) * (static_cast<std::size_t>(cols) + 2);
    if (map_size <= UINT32_MAX) {
        track<std::uint32_t>(map, rows, cols);
    } else {
        track<std::size_t>(map, rows, cols);
    }
}

void drop_corners(std::uint8_t* map, int rows, int cols) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    // Neighbours in turn around the pixel: E, NE, N, NW, W, SW, S, SE.
    const std::ptrdiff_t around[8] = {1, -stride + 1, -stride, -stride - 1, -1, stride - 1, stride, stride + 1};
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* const row = map + (r + 1) * stride + 1;
        for (int j = 0; j < cols; ++j) {
            // Eight pixels at once where none is an edge.
            if (j + 8 <= cols) {
                std::uint64_t word;
                std::memcpy(&word, row + j, sizeof word);
                if ((word & 0xFEFEFEFEFEFEFEFEull) == 0) {
                    j += 7;
                    continue;
                }
            }
            std::uint8_t* const p = row + j;
            if (*p < kStrong) continue;
            bool on[8];
            for (int k = 0; k < 8; ++k) on[k] = p[around[k]] >= kStrong;
            // The 8-connectivity number: runs of edge pixels around p, the
            // corner pixels counted only where they join two sides.
            // An inner corner: two side neighbours at right angles with the
            // corner pixel between them off.
            int runs = 0;
            bool corner = false;
            for (int k = 0; k < 8; k += 2) {
                runs += !on[k] && (on[k + 1] || on[(k + 2) % 8]);
                corner = corner || (on[k] && on[(k + 2) % 8] && !on[k + 1]);
            }
            if (corner && runs == 1) *p = kNone;
        }
    }
}

void hysteresis(const float* in, int rows, int cols, float low, float high, float* out) {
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
    std::memset(base, kNone, stride + 1);
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* const row = base + (r + 1) * stride + 1;
        classify_row(in + static_cast<std::ptrdiff_t>(r) * cols, cols, low, high, row);
        // The right frame pixel of this row and the left one of the next.
        row[cols] = kNone;
        row[cols + 1] = kNone;
    }
    std::memset(base + (rows + 1) * stride, kNone, stride);
    track_edges(base, rows, cols);
    const bool stream = streams(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        edge_row(base + (r + 1) * stride + 1, cols, out + static_cast<std::ptrdiff_t>(r) * cols, stream);
    if (stream) finish_streams();
}

}  // namespace filters::kernels

// --- Controls for the tests ------------------------------------------------

namespace filters::testing {

std::vector<std::int64_t> available_targets() { return hwy::SupportedAndGeneratedTargets(); }

void force_target(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }

std::string target_name(std::int64_t target) { return hwy::TargetName(target); }

std::string dispatched_target() { return hwy::TargetName(kernels::dispatched_target()); }

void set_stream_bytes(std::size_t bytes) {
    kernels::stream_bytes.store(bytes == 0 ? kernels::kDefaultStreamBytes : bytes, std::memory_order_relaxed);
}

}  // namespace filters::testing

#endif  // HWY_ONCE
