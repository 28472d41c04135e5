// The fused road. Two sweeps over the image, because the Sobel scale depends
// on the largest magnitude of the whole image:
//
// 1. Chunks of rows, one task each: read the pixels as floats, run the blur
//    passes and the Sobel magnitude band by band (a few rows at a time, so
//    every stage reads what the one before just wrote while it is in cache),
//    keep the unscaled magnitudes and the largest of them.
// 2. Bands of rows, one task each: scale the magnitudes, suppress, and
//    classify into the byte map of the edge tracking.
//
// Then the tracking over the whole map on the caller's thread, and the edge
// map written out in bands. The magnitudes are the one full-size float
// intermediate: the scaled value of a pixel is its magnitude times a factor
// known only at the end of sweep 1.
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

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "filters/filters.h"
#include "filters/kernels.h"
#include "tensor/buffer.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace filters {

namespace {

// The scheduler's library is built without ThreadSanitizer, which therefore
// cannot see that starting a task orders what the caller wrote before it,
// nor that the end of parallel_for orders what the tasks wrote. These mark
// both edges for it; they are nothing in other builds.
#if defined(__SANITIZE_THREAD__)
void ordered_before(void* token) { __tsan_release(token); }
void ordered_after(void* token) { __tsan_acquire(token); }
#else
void ordered_before(void*) {}
void ordered_after(void*) {}
#endif

// Magnitude rows per band of sweep 1. Every stage of a band (a few rows of
// the image width each) stays in L2.
constexpr int kBandRows = 16;
// Rows per task of sweep 2 and of the output.
constexpr int kRowsPerTask = 64;
// Fewest magnitude rows per chunk of sweep 1: a chunk's first band computes
// the 4 * times + 2 rows above it again, which chunks of this height keep
// to a few percent.
constexpr int kMinChunkRows = 128;

template <class T>
void convert_row(const unsigned char* src, std::ptrdiff_t col_stride, int cols, float* out) {
    if (col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        T values[256];
        for (int j = 0; j < cols; j += 256) {
            const int n = std::min(256, cols - j);
            std::memcpy(values, src + static_cast<std::ptrdiff_t>(j) * col_stride, sizeof(T) * n);
            for (int q = 0; q < n; ++q) out[j + q] = static_cast<float>(values[q]);
        }
        return;
    }
    for (int j = 0; j < cols; ++j) {
        T v;
        std::memcpy(&v, src + static_cast<std::ptrdiff_t>(j) * col_stride, sizeof(T));
        out[j] = static_cast<float>(v);
    }
}

// Rows [first, first + count) of the source as floats, `cols` per row.
void read_rows(const PixelSource& source, int first, int count, float* out) {
    const auto* base = static_cast<const unsigned char*>(source.data);
    for (int i = 0; i < count; ++i) {
        const unsigned char* row = base + static_cast<std::ptrdiff_t>(first + i) * source.row_stride;
        float* o = out + static_cast<std::ptrdiff_t>(i) * source.cols;
        switch (source.type) {
            case PixelType::u8: convert_row<std::uint8_t>(row, source.col_stride, source.cols, o); break;
            case PixelType::u16: convert_row<std::uint16_t>(row, source.col_stride, source.cols, o); break;
            case PixelType::f32: convert_row<float>(row, source.col_stride, source.cols, o); break;
            case PixelType::f64: convert_row<double>(row, source.col_stride, source.cols, o); break;
        }
    }
}

float larger(float a, float b) { return b > a ? b : a; }

// Sweep 1 on magnitude rows [first, last): writes those rows of `magnitudes`
// (rows of mag_cols floats) and returns the largest of them.
float magnitude_chunk(const PixelSource& source, int times, const float* weights, int first, int last,
                      float* magnitudes) {
    const int width = source.cols;
    const int mag_cols = width - 4 * times - 2;
    const int blurred_cols = mag_cols + 2;
    auto width_of = [&](int stage) { return width - 4 * stage; };  // stage 0 is the input

    // The input of blur pass k + 1 (k < times) in stage[k]: the first band
    // fills it from row 0, later bands from row 4 (the carry holds what the
    // rows above gave). The last pass writes `blurred`, whose rows 0 and 1
    // keep the band before's last two rows for the Sobel window.
    std::vector<tensor::Buffer<float>> stage;
    std::vector<tensor::Buffer<float>> carry;
    for (int k = 0; k < times; ++k) {
        const int rows = kBandRows + 2 + 4 * (times - k);
        stage.emplace_back(static_cast<std::size_t>(rows) * width_of(k), false);
        carry.emplace_back(static_cast<std::size_t>(2 * 4) * width_of(k + 1), false);
    }
    tensor::Buffer<float> blurred(static_cast<std::size_t>(kBandRows + 2) * blurred_cols, false);
    std::vector<const float*> carry_in(static_cast<std::size_t>(times), nullptr);

    float largest = kernels::kSobelMaxStart;
    int next_input = first;  // the first input row not read yet
    for (int s = first; s < last;) {
        const int n = std::min(kBandRows, last - s);
        const bool first_band = s == first;
        // Each pass makes the rows the next stage lacks: in the first band
        // n + 2 + 4 * (times - k) for pass k, afterwards n.
        const int lead = first_band ? 0 : 4;
        const int read = first_band ? n + 2 + 4 * times : n;
        read_rows(source, next_input, read, stage[0].data() + static_cast<std::ptrdiff_t>(lead) * width);
        next_input += read;
        for (int k = 1; k <= times; ++k) {
            const int out_rows = first_band ? n + 2 + 4 * (times - k) : n;
            const int out_cols = width_of(k);
            float* out = k < times ? stage[k].data() + static_cast<std::ptrdiff_t>(lead) * out_cols
                                   : blurred.data() + static_cast<std::ptrdiff_t>(first_band ? 0 : 2) * out_cols;
            float* carry_out = carry[k - 1].data();
            if (carry_out == carry_in[k - 1]) carry_out += 4 * out_cols;
            kernels::blur5_band(stage[k - 1].data(), width_of(k - 1), out, out_cols, out_rows, out_cols, weights,
                                carry_in[k - 1], carry_out);
            carry_in[k - 1] = carry_out;
        }
        largest = larger(largest,
                         kernels::sobel_magnitudes(blurred.data(), blurred_cols, n, blurred_cols,
                                                   magnitudes + static_cast<std::ptrdiff_t>(s) * mag_cols, mag_cols));
        std::memcpy(blurred.data(), blurred.data() + static_cast<std::ptrdiff_t>(n) * blurred_cols,
                    sizeof(float) * 2 * blurred_cols);
        s += n;
    }
    return largest;
}

// Runs body(begin, end) over [0, count) in pieces of at most `grain`, on
// the caller's thread alone or spread by the scheduler.
template <class Body>
void spread(int count, int grain, bool parallel, const Body& body) {
    auto pieces = [&](int begin, int end) {
        for (int first = begin; first < end; first += grain) body(first, std::min(first + grain, end));
    };
    if (!parallel || count <= grain) {
        pieces(0, count);
        return;
    }
    int token = 0;
    ordered_before(&token);
    tbb::parallel_for(tbb::blocked_range<int>(0, count, grain), [&](const tbb::blocked_range<int>& r) {
        ordered_after(&token);
        pieces(r.begin(), r.end());
        ordered_before(&token);
    });
    ordered_after(&token);
}

void run(const PixelSource& source, float low, float high, int times, bool parallel, int workers,
         const EdgeSink& sink) {
    const int rows = static_cast<int>(road_extent(source.rows, times));
    const int cols = static_cast<int>(road_extent(source.cols, times));
    const Image kernel = gaussian_kernel();

    // Sweep 1.
    // The whole-image buffers serve this call only: ordinary pages (see
    // tensor::Pages).
    tensor::Buffer<float> magnitudes(static_cast<std::size_t>(rows) * cols, false, tensor::Pages::small);
    const int chunks = parallel ? std::max(1, std::min(rows / kMinChunkRows, 4 * workers)) : 1;
    std::vector<float> chunk_largest(static_cast<std::size_t>(chunks), kernels::kSobelMaxStart);
    auto chunk_first = [&](int c) { return static_cast<int>(static_cast<long long>(rows) * c / chunks); };
    spread(chunks, 1, parallel, [&](int begin, int end) {
        for (int c = begin; c < end; ++c)
            chunk_largest[c] = magnitude_chunk(source, times, kernel.data, chunk_first(c), chunk_first(c + 1),
                                               magnitudes.data());
    });
    float largest = kernels::kSobelMaxStart;
    for (float m : chunk_largest) largest = larger(largest, m);
    const float scale = kernels::sobel_scale(largest);

    // Sweep 2: suppression of the scaled magnitudes into the class map,
    // which has a frame of class 0 around the image.
    const std::size_t map_stride = static_cast<std::size_t>(cols) + 2;
    tensor::Buffer<std::uint8_t> map((static_cast<std::size_t>(rows) + 2) * map_stride, false, tensor::Pages::small);
    std::uint8_t* const base = map.data();
    std::memset(base, 0, map_stride);
    std::memset(base + (rows + 1) * map_stride, 0, map_stride);
    const bool interior = rows > 2 && cols > 2;  // else suppression leaves only zeros
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        // Scaled rows begin - 1 .. end, as far as they exist.
        const int lo = std::max(begin - 1, 0), hi = std::min(end + 1, rows);
        std::vector<float> scaled(static_cast<std::size_t>(hi - lo) * cols);
        std::vector<float> thin(static_cast<std::size_t>(cols));
        if (interior) {
            for (int i = lo; i < hi; ++i)
                kernels::scale_row(magnitudes.data() + static_cast<std::ptrdiff_t>(i) * cols, cols, scale,
                                   scaled.data() + static_cast<std::ptrdiff_t>(i - lo) * cols);
        }
        for (int i = begin; i < end; ++i) {
            if (interior && i > 0 && i < rows - 1) {
                kernels::nms_band(scaled.data() + static_cast<std::ptrdiff_t>(i - 1 - lo) * cols, cols, 1, cols,
                                  thin.data(), cols);
            } else {
                std::fill(thin.begin(), thin.end(), 0.0f);
            }
            std::uint8_t* row = base + (i + 1) * map_stride;
            row[0] = 0;
            kernels::classify_row(thin.data(), cols, low, high, row + 1);
            row[cols + 1] = 0;
        }
    });

    kernels::track_edges(base, rows, cols);

    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const std::uint8_t* cls = base + (i + 1) * map_stride + 1;
            if (sink.bytes != nullptr) {
                kernels::edge_bytes_row(cls, cols, sink.bytes + static_cast<std::ptrdiff_t>(i) * cols);
            } else {
                kernels::edge_row(cls, cols, sink.floats + static_cast<std::ptrdiff_t>(i) * cols, false);
            }
        }
    });
}

}  // namespace

void edges(const PixelSource& source, float low, float high, int times, int threads, const EdgeSink& sink) {
    if (threads == 1) {
        run(source, low, high, times, false, 1, sink);
        return;
    }
    if (threads <= 0) {
        const int workers = tbb::this_task_arena::max_concurrency();
        run(source, low, high, times, workers > 1, workers, sink);
        return;
    }
    // An arena of its own caps this call's threads; the workers come from the
    // one process-wide pool, so many callers at once never oversubscribe.
    // More threads than cores would only wait for each other.
    threads = std::min(threads, tbb::info::default_concurrency());
    if (threads == 1) {
        run(source, low, high, times, false, 1, sink);
        return;
    }
    tbb::task_arena arena(threads);
    arena.execute([&] { run(source, low, high, times, true, threads, sink); });
}

}  // namespace filters
