// The fused road. Two sweeps over the image, because the Sobel scale depends
// on the largest magnitude of the whole image:
//
// 1. Chunks of rows, one task each: read the pixels as floats, run the blur
//    passes and the Sobel magnitude band by band (a few rows at a time, so
//    every stage reads what the one before just wrote while it is in cache),
//    and find the largest magnitude. Images below kRecomputePixels keep
//    every unscaled magnitude; larger ones keep none.
// 2. Bands of rows, one task each: scale the magnitudes (kept, or computed
//    again from the pixels as in sweep 1), suppress, and classify into the
//    byte map of the edge tracking.
//
// Then the tracking over the whole map on the caller's thread, and the edge
// map written out in bands. The kept magnitudes are the one full-size float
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
#include <stdexcept>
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

// Magnitude rows per band. Every stage of a band (a few rows of the image
// width each) stays in L2. At 4096 x 4096, one thread, best of five: 8 rows
// 48.8 ms, 16 rows 49.5 ms, 32 rows 56.0 ms, 64 rows 49.9 ms a call keeping
// the magnitudes; computing them again, 16 rows was best (62.7 ms against
// 64.3 to 65.8 ms).
constexpr int kBandRows = 16;
// Rows per task of sweep 2 and of the output.
constexpr int kRowsPerTask = 64;
// Images of at least this many edge pixels (128 MiB of magnitudes) run
// sweep 2 from the pixels again instead of keeping every magnitude of sweep
// 1. Measured here: at 4096 x 4096 in a warm loop, one thread, keeping took
// 54-56 ms a call and computing again 63-67 ms; the command line on an
// 8000 x 8000 PNG, keeping: 1.27 s and 512 MiB at its peak, computing
// again: 1.22 s and 267 MiB (a fresh buffer of 256 MiB costs its page
// faults, and the second sweep's reading of it, more than a second blur).
constexpr std::size_t kRecomputePixels = std::size_t{32} << 20;
// Fewest magnitude rows per chunk of sweep 1: a chunk's first band computes
// the 4 * times + 2 rows above it again, which chunks of this height keep
// to a few percent.
constexpr int kMinChunkRows = 128;
// Blur passes run band by band; more go over the whole image first. The
// bands of every fused pass are held at once, and the first band of a chunk
// holds 4 rows more per pass after it: the scratch of a chunk grows with the
// square of the fused passes.
constexpr int kFusedPasses = 4;

template <class T>
void convert_row(const unsigned char* src, std::ptrdiff_t col_stride, int cols, float* out) {
    if (col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        T values[256];
        for (std::ptrdiff_t j = 0; j < cols; j += 256) {
            const int n = static_cast<int>(std::min<std::ptrdiff_t>(256, cols - j));
            std::memcpy(values, src + j * col_stride, sizeof(T) * n);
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
        if (source.type == PixelType::u8 && source.col_stride == 1) {
            kernels::bytes_to_floats(row, source.cols, o);
            continue;
        }
        if (source.type == PixelType::u16 && source.col_stride == 2) {
            kernels::words_to_floats(reinterpret_cast<const std::uint16_t*>(row), source.cols, o);
            continue;
        }
        switch (source.type) {
            case PixelType::u8: convert_row<std::uint8_t>(row, source.col_stride, source.cols, o); break;
            case PixelType::u16: convert_row<std::uint16_t>(row, source.col_stride, source.cols, o); break;
            case PixelType::f32: convert_row<float>(row, source.col_stride, source.cols, o); break;
            case PixelType::f64: convert_row<double>(row, source.col_stride, source.cols, o); break;
        }
    }
}

float larger(float a, float b) { return b > a ? b : a; }

// Runs the blur passes and the Sobel magnitude over magnitude rows
// [first, last), band by band. `out.rows(s, n)` says where rows s .. s + n - 1
// go (a row stride of the magnitude width) and `out.done(s, n)` follows once
// they are there. Returns the largest magnitude.
template <class Out>
float magnitude_bands(const PixelSource& source, int times, const float* weights, int first, int last, Out& out) {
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
            float* pass_out = k < times ? stage[k].data() + static_cast<std::ptrdiff_t>(lead) * out_cols
                                        : blurred.data() + static_cast<std::ptrdiff_t>(first_band ? 0 : 2) * out_cols;
            float* carry_out = carry[k - 1].data();
            if (carry_out == carry_in[k - 1]) carry_out += 4 * static_cast<std::ptrdiff_t>(out_cols);
            kernels::blur5_band(stage[k - 1].data(), width_of(k - 1), pass_out, out_cols, out_rows, out_cols, weights,
                                carry_in[k - 1], carry_out);
            carry_in[k - 1] = carry_out;
        }
        largest = larger(largest, kernels::sobel_magnitudes(blurred.data(), blurred_cols, n, blurred_cols,
                                                            out.rows(s, n), mag_cols));
        out.done(s, n);
        // A band of one row overlaps the rows it moves.
        std::memmove(blurred.data(), blurred.data() + static_cast<std::ptrdiff_t>(n) * blurred_cols,
                     sizeof(float) * 2 * blurred_cols);
        s += n;
    }
    return largest;
}

// Magnitude rows into the whole-image buffer.
struct StoreRows {
    float* magnitudes;
    int cols;
    float* rows(int s, int) const { return magnitudes + static_cast<std::ptrdiff_t>(s) * cols; }
    void done(int, int) const {}
};

// Magnitude rows into a band's scratch, for their largest only.
struct BandRows {
    std::vector<float> band;
    explicit BandRows(int cols) : band(static_cast<std::size_t>(kBandRows) * cols) {}
    float* rows(int, int) { return band.data(); }
    void done(int, int) const {}
};

// Suppression and classification of map rows [first, last), fed the
// magnitude rows they need (first - 1 .. last, as far as they exist) in
// order, a band at a time. Each fed row is scaled into a window that keeps
// the two rows before the band for the suppression's neighbours.
class Suppressor {
public:
    Suppressor(int rows, int cols, float scale, float low, float high, std::uint8_t* map, int first, int last)
        : rows_(rows),
          cols_(cols),
          scale_(scale),
          low_(low),
          high_(high),
          map_(map),
          next_(first),
          last_(last),
          interior_(rows > 2 && cols > 2),
          window_(static_cast<std::size_t>(kBandRows + 2) * cols),
          thin_(static_cast<std::size_t>(cols)),
          window_first_(std::max(first - 1, 0)) {}

    /// The magnitude rows this suppressor is fed, first to last.
    int feed_first() const { return std::max(next_ - 1, 0); }
    int feed_last() const { return std::min(last_ + 1, rows_); }

    /// The next n (<= kBandRows) magnitude rows in order, `stride` floats apart.
    void feed(int n, const float* magnitudes, std::ptrdiff_t stride) {
        if (window_count_ + n > kBandRows + 2) {
            // Keep the last two rows.
            std::memmove(window_.data(), window_.data() + static_cast<std::ptrdiff_t>(window_count_ - 2) * cols_,
                         sizeof(float) * 2 * cols_);
            window_first_ += window_count_ - 2;
            window_count_ = 2;
        }
        if (interior_) {
            for (int i = 0; i < n; ++i)
                kernels::scale_row(magnitudes + stride * i, cols_, scale_,
                                   window_.data() + static_cast<std::ptrdiff_t>(window_count_ + i) * cols_);
        }
        window_count_ += n;
        emit();
    }

    /// Rows left that need no magnitudes (the last row is all zero).
    void finish() { emit(); }

private:
    void emit() {
        const int available = window_first_ + window_count_;  // magnitude rows below this are in the window
        while (next_ < last_) {
            const int r = next_;
            const bool border = !interior_ || r == 0 || r == rows_ - 1;
            if (!border && r + 1 >= available) break;
            if (border) {
                std::fill(thin_.begin(), thin_.end(), 0.0f);
            } else {
                kernels::nms_band(window_.data() + static_cast<std::ptrdiff_t>(r - 1 - window_first_) * cols_, cols_, 1,
                                  cols_, thin_.data(), cols_);
            }
            std::uint8_t* row = map_ + static_cast<std::ptrdiff_t>(r + 1) * (cols_ + 2);
            row[0] = 0;
            kernels::classify_row(thin_.data(), cols_, low_, high_, row + 1);
            row[cols_ + 1] = 0;
            ++next_;
        }
    }

    int rows_, cols_;
    float scale_, low_, high_;
    std::uint8_t* map_;
    int next_, last_;
    bool interior_;
    std::vector<float> window_;
    std::vector<float> thin_;
    int window_first_;
    int window_count_ = 0;
};

// Magnitude rows straight into a suppressor.
struct SuppressRows {
    BandRows band;
    Suppressor& suppressor;
    int cols;
    float* rows(int s, int n) { return band.rows(s, n); }
    void done(int, int n) { suppressor.feed(n, band.band.data(), cols); }
};

std::atomic<int> road_mode{0};

// Runs body(begin, end) over [0, count) in pieces of at most `grain`, on
// the caller's thread alone or spread by the scheduler.
template <class Body>
void spread(int count, int grain, bool parallel, const Body& body) {
    // In 64 bits: a piece may end at nearly INT_MAX rows.
    auto pieces = [&](int begin, int end) {
        for (long long first = begin; first < end; first += grain)
            body(static_cast<int>(first), static_cast<int>(std::min<long long>(first + grain, end)));
    };
    if (!parallel || count <= grain) {
        pieces(0, count);
        return;
    }
    int token = 0;
    ordered_before(&token);
    // The tasks run with the caller's floating-point settings (rounding,
    // denormals), as the caller's own thread would; an arena otherwise keeps
    // the settings of the thread that first made it.
    tbb::task_group_context context(tbb::task_group_context::bound,
                                    tbb::task_group_context::default_traits | tbb::task_group_context::fp_settings);
    tbb::parallel_for(
        tbb::blocked_range<int>(0, count, grain),
        [&](const tbb::blocked_range<int>& r) {
            ordered_after(&token);
            pieces(r.begin(), r.end());
            ordered_before(&token);
        },
        context);
    ordered_after(&token);
}

void run(const PixelSource& source, float low, float high, int times, bool parallel, int workers,
         const EdgeSink& sink) {
    if (times > kFusedPasses) {
        // Passes beyond the fused ones go over the whole image first, one
        // after another, as the single step runs them.
        const Image kernel = gaussian_kernel();
        const int passes = times - kFusedPasses;
        int in_rows = source.rows, in_cols = source.cols;
        tensor::Buffer<float> image(static_cast<std::size_t>(in_rows) * in_cols, false, tensor::Pages::small);
        read_rows(source, 0, in_rows, image.data());
        for (int pass = 0; pass < passes; ++pass) {
            const int out_rows = in_rows - 4, out_cols = in_cols - 4;
            tensor::Buffer<float> blurred(static_cast<std::size_t>(out_rows) * out_cols, false, tensor::Pages::small);
            kernels::blur5(image.data(), in_cols, blurred.data(), out_rows, out_cols, kernel.data);
            image = std::move(blurred);
            in_rows = out_rows;
            in_cols = out_cols;
        }
        PixelSource blurred;
        blurred.data = image.data();
        blurred.type = PixelType::f32;
        blurred.rows = in_rows;
        blurred.cols = in_cols;
        blurred.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * in_cols;
        blurred.col_stride = sizeof(float);
        run(blurred, low, high, kFusedPasses, parallel, workers, sink);
        return;
    }
    const int rows = static_cast<int>(road_extent(source.rows, times));
    const int cols = static_cast<int>(road_extent(source.cols, times));
    const Image kernel = gaussian_kernel();
    const std::size_t pixels = static_cast<std::size_t>(rows) * cols;
    const int mode = road_mode.load(std::memory_order_relaxed);
    const bool store = mode == 0 ? pixels < kRecomputePixels : mode == 1;

    // A chunk's first band computes the 4 * times + 2 rows above it again.
    const int min_chunk = std::max(kMinChunkRows, 8 * (4 * times + 2));
    const int chunks = parallel ? std::max(1, std::min(rows / min_chunk, 4 * workers)) : 1;
    auto chunk_first = [&](int c) { return static_cast<int>(static_cast<long long>(rows) * c / chunks); };

    // Sweep 1. The whole-image buffers serve this call only: ordinary pages
    // (see tensor::Pages).
    tensor::Buffer<float> magnitudes(store ? pixels : 0, false, tensor::Pages::small);
    std::vector<float> chunk_largest(static_cast<std::size_t>(chunks), kernels::kSobelMaxStart);
    spread(chunks, 1, parallel, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            if (store) {
                StoreRows out{magnitudes.data(), cols};
                chunk_largest[c] = magnitude_bands(source, times, kernel.data, chunk_first(c), chunk_first(c + 1), out);
            } else {
                BandRows out(cols);
                chunk_largest[c] = magnitude_bands(source, times, kernel.data, chunk_first(c), chunk_first(c + 1), out);
            }
        }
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
    if (store) {
        spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
            Suppressor suppressor(rows, cols, scale, low, high, base, begin, end);
            for (int s = suppressor.feed_first(); s < suppressor.feed_last(); s += kBandRows) {
                const int n = std::min(kBandRows, suppressor.feed_last() - s);
                suppressor.feed(n, magnitudes.data() + static_cast<std::ptrdiff_t>(s) * cols, cols);
            }
            suppressor.finish();
        });
    } else {
        spread(chunks, 1, parallel, [&](int begin, int end) {
            for (int c = begin; c < end; ++c) {
                Suppressor suppressor(rows, cols, scale, low, high, base, chunk_first(c), chunk_first(c + 1));
                SuppressRows out{BandRows(cols), suppressor, cols};
                magnitude_bands(source, times, kernel.data, suppressor.feed_first(), suppressor.feed_last(), out);
                suppressor.finish();
            }
        });
    }

    kernels::track_edges(base, rows, cols);

    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const std::uint8_t* cls = base + (i + 1) * map_stride + 1;
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * (sink.row_stride != 0 ? sink.row_stride : cols);
            if (sink.bytes != nullptr) {
                kernels::edge_bytes_row(cls, cols, sink.bytes + at);
            } else {
                kernels::edge_row(cls, cols, sink.floats + at, false);
            }
        }
    });
}

}  // namespace

namespace testing {
void set_road_mode(int mode) { road_mode.store(mode, std::memory_order_relaxed); }
}  // namespace testing

void edges(const PixelSource& source, float low, float high, int times, int threads, const EdgeSink& sink) {
    if (times < 1 || road_extent(source.rows, times) < 1 || road_extent(source.cols, times) < 1)
        throw std::invalid_argument("edges: the image is too small for the blur passes");
    if ((sink.bytes == nullptr) == (sink.floats == nullptr))
        throw std::invalid_argument("edges: exactly one of the sink's buffers is needed");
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

int gaussian_radius(float sigma) { return static_cast<int>(std::ceil(3.0 * static_cast<double>(sigma))); }

int road_margin(const RoadOptions& options) {
    return options.sigma > 0.0f ? 1 + gaussian_radius(options.sigma) : 1 + 2 * options.times;
}

Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink) {
    if (options.sigma > 0.0f || options.thin || options.automatic)
        throw std::invalid_argument("edges: sigma, thin and automatic thresholds are not built yet");
    edges(source, options.low, options.high, options.times, options.threads, sink);
    return {options.low, options.high};
}

Thresholds auto_thresholds(const PixelSource&, const RoadOptions&) {
    throw std::invalid_argument("edges: automatic thresholds are not built yet");
}

}  // namespace filters
