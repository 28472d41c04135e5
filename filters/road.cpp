// The fused road. Two sweeps over the image, because the Sobel scale depends
// on the largest magnitude of the whole image:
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
// Then the tracking over the whole map on the caller's thread, and the edge
// map written out in bands. The kept magnitudes are the one full-size float
// intermediate: the scaled value of a pixel is its magnitude times a factor
// known only at the end of sweep 1.
//
// Options. sigma: one separable Gaussian instead of the 5 x 5 passes, run
// band by band as they are: the horizontal pass of each input row goes into
// a ring of rows, and a band's blurred rows are the vertical pass over the
// ring, so no blurred image is ever whole. thin: sweep 1 also writes a byte
// of gradient direction per pixel (only then), and sweep 2 suppresses along
// it (kernels::suppress_row); after the tracking, tracking::drop_corners takes
// the inner corners out of the contours' 4-connected steps. automatic:
// sweep 1 also counts the magnitudes in a histogram per chunk; the chunks'
// counts are summed once it ends (integers: any order gives the same sums)
// and give the thresholds of sweep 2.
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
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "filters/filters.h"
#include "filters/kernels.h"
#include "filters/noise.h"
#include "filters/parallel.h"
#include "filters/settings.h"
#include "filters/steps.h"
#include "filters/testing.h"
#include "filters/tracking.h"
#include "tensor/buffer.h"

namespace filters {

namespace {

using parallel::on_threads;
using parallel::spread;

// Magnitude rows per band. Every stage of a band (a few rows of the image
// width each) stays in L2. At 4096 x 4096, one thread, best of five: 8 rows
// 48.8 ms, 16 rows 49.5 ms, 32 rows 56.0 ms, 64 rows 49.9 ms a call keeping
// the magnitudes; computing them again, 16 rows was best (62.7 ms against
// 64.3 to 65.8 ms).
constexpr int kBandRows = 16;
// Rows per task of sweep 2 and of the output.
constexpr int kRowsPerTask = 64;
// Images of at least testing::kRecomputePixels edge pixels run sweep 2 from
// the pixels again (see there).
using testing::kRecomputePixels;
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

// 16-bit pixels or floats as grey levels of 8 bits (see RoadOptions::absolute):
// 257 * x and x / 255.0f give exactly x for every whole x up to 255.
void to_levels(PixelType type, float* row, int cols) {
    if (type == PixelType::u16) {
        for (int j = 0; j < cols; ++j) row[j] = row[j] / 257.0f;
    } else if (type == PixelType::f32 || type == PixelType::f64) {
        for (int j = 0; j < cols; ++j) row[j] = row[j] * 255.0f;
    }
}

void read_rows(const PixelSource& source, int first, int count, float* out, bool levels);

// The luma of rows of a colour source (Colour::grey): 0.299 R + 0.587 G +
// 0.114 B of each pixel's channels read as floats, in that order.
void read_luma(const PixelSource& source, int first, int count, float* out) {
    const std::size_t cols = static_cast<std::size_t>(source.cols);
    std::vector<float> green(cols), blue(cols);
    const PixelSource r = channel_of(source, 0), g = channel_of(source, 1), b = channel_of(source, 2);
    for (int i = 0; i < count; ++i) {
        float* o = out + static_cast<std::ptrdiff_t>(i) * source.cols;
        read_rows(r, first + i, 1, o, false);
        read_rows(g, first + i, 1, green.data(), false);
        read_rows(b, first + i, 1, blue.data(), false);
        for (std::size_t j = 0; j < cols; ++j) o[j] = 0.299f * o[j] + 0.587f * green[j] + 0.114f * blue[j];
    }
}

// Rows [first, first + count) of the source as floats, `cols` per row; as
// grey levels of 8 bits when `levels`. A colour source gives its luma.
void read_rows(const PixelSource& source, int first, int count, float* out, bool levels) {
    if (levels && source.type != PixelType::u8) {
        read_rows(source, first, count, out, false);
        for (int i = 0; i < count; ++i)
            to_levels(source.type, out + static_cast<std::ptrdiff_t>(i) * source.cols, source.cols);
        return;
    }
    if (source.channels > 1) {
        read_luma(source, first, count, out);
        return;
    }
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

using noise::kHistogramBins;

// Adds the finite magnitudes above 0 of `count` values to `bins`.
void count_magnitudes(const float* m, std::size_t count, std::uint64_t* bins) {
    // Without a branch: zeros (flat areas) and edges alternate at random
    // along a row, which a predicted branch pays for on every change. A
    // value not counted adds 0 to bin 0.
    for (std::size_t e = 0; e < count; ++e) {
        const float v = m[e];
        const bool counted = v > 0.0f && v <= FLT_MAX;
        bins[counted ? noise::bin_of(v) : 0] += counted ? 1 : 0;
    }
}

// The thresholds from the histogram of a map's unscaled magnitudes (the
// finite ones above 0): high is the larger of `share` times the lower bound
// of the bin that holds the k-th smallest counted magnitude, k =
// ceil(quantile * count) (at least 1), and `floor`, times the road's scale
// (the same multiply as the magnitudes get); low is ratio * high. No
// magnitude counted: high 255 (nothing is strong).
Thresholds choose_thresholds(const std::uint64_t* bins, float scale, float quantile, float share, float ratio,
                             float floor) {
    std::uint64_t total = 0;
    for (std::size_t b = 0; b < kHistogramBins; ++b) total += bins[b];
    if (total == 0) return {ratio * 255.0f, 255.0f};
    const auto k = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(
                                                 std::ceil(static_cast<double>(quantile) * static_cast<double>(total))),
                                             1, total);
    std::uint64_t seen = 0;
    std::size_t b = 0;
    for (; b < kHistogramBins; ++b) {
        seen += bins[b];
        if (seen >= k) break;
    }
    const float high = std::max(share * noise::bin_lower(b), floor) * scale;
    return {ratio * high, high};
}

// The rows the noise estimate reads (see noise::kSamples): sample k is the
// three rows from k * stride, for k < count.
struct NoiseSamples {
    int stride = 1;
    int count = 0;
};

NoiseSamples noise_samples(int rows, int cols) {
    const int interior = rows - 2;
    const long long pixels = static_cast<long long>(interior) * cols;
    NoiseSamples samples;
    samples.stride = static_cast<int>(std::max<long long>(1, (pixels + noise::kSamples - 1) / noise::kSamples));
    samples.count = interior > 0 ? (interior + samples.stride - 1) / samples.stride : 0;
    return samples;
}

NoiseSamples noise_samples(const PixelSource& source) { return noise_samples(source.rows, source.cols); }

// The histograms of `chunks` chunks, one after another, `width` counts
// each, summed into the first (integers: any order gives the same sums),
// which is all that is left.
void sum_chunks(std::vector<std::uint64_t>& bins, int chunks, std::size_t width = kHistogramBins) {
    for (int c = 1; c < chunks; ++c)
        for (std::size_t b = 0; b < width; ++b) bins[b] += bins[c * width + b];
    bins.resize(width);
}

// The noise sigma of noise histograms of `channels` channels, one after
// another: the channel's own for one; else, as the colour gradient takes
// the channels, the largest of theirs (the strongest channel) or the root
// mean square of them (the structure tensor's root mean square of the
// channels' gradients). A colour picture's channels are often unequally
// noisy, and a clean channel must not hide a noisy one, as pooling their
// samples would. The floor is then as high as for one channel of that
// sigma: what it must be where the channels' noise is one noise (most
// photographs, whose colours are interpolated from one sensor), and more
// than enough where it is three.
double sigma_of_channels(const std::vector<std::uint64_t>& bins, int channels, bool tensor) {
    if (channels == 1) return noise::sigma_of(bins);
    double largest = 0.0, squares = 0.0;
    for (int k = 0; k < channels; ++k) {
        const std::vector<std::uint64_t> one(bins.begin() + static_cast<std::ptrdiff_t>(k * kHistogramBins),
                                             bins.begin() + static_cast<std::ptrdiff_t>((k + 1) * kHistogramBins));
        const double sigma = noise::sigma_of(one);
        largest = std::max(largest, sigma);
        squares += sigma * sigma;
    }
    return tensor ? std::sqrt(squares / channels) : largest;
}

// The noise estimate's counts of a chunk of sweep 1, from the rows the chunk
// reads anyway: the samples whose first row is in [first, end) are counted
// as their last row arrives, the two rows before it kept across reads.
class NoiseTap {
public:
    NoiseTap(const NoiseSamples& samples, int cols, int first, int end, std::uint64_t* bins)
        : samples_(samples),
          cols_(cols),
          first_(first),
          end_(std::min(end, samples.count > 0 ? (samples.count - 1) * samples.stride + 1 : 0)),
          bins_(bins),
          carry_(static_cast<std::size_t>(2) * cols),
          scratch_(static_cast<std::size_t>(cols)) {}

    /// Rows [first, first + count) of the source, just read into `rows`.
    void read(int first, int count, const float* rows) {
        auto row_at = [&](int q) {
            return q >= first ? rows + static_cast<std::ptrdiff_t>(q - first) * cols_
                              : carry_.data() + static_cast<std::ptrdiff_t>(q - (first - 2)) * cols_;
        };
        for (int r = std::max(first, first_ + 2); r < std::min(first + count, end_ + 2); ++r) {
            const int top = r - 2;
            if (top % samples_.stride != 0) continue;
            noise::count_mask_row(row_at(top), row_at(top + 1), row_at(r), 1, cols_ - 1, scratch_.data(), bins_);
        }
        // The two rows before the next read, when a sample may need them.
        const int next = first + count;
        if (count >= 2 && !wanted(next - 2) && !wanted(next - 1)) return;
        const float* last2 = row_at(next - 2);
        const float* last1 = row_at(next - 1);
        if (count == 1) {
            std::memmove(carry_.data(), last2, sizeof(float) * cols_);
        } else {
            std::memcpy(carry_.data(), last2, sizeof(float) * cols_);
        }
        std::memcpy(carry_.data() + cols_, last1, sizeof(float) * cols_);
    }

private:
    bool wanted(int top) const { return top >= first_ && top < end_ && top % samples_.stride == 0; }

    NoiseSamples samples_;
    int cols_;
    int first_, end_;  // the first rows of this chunk's samples
    std::uint64_t* bins_;
    std::vector<float> carry_;  // the rows just before the next read
    std::vector<float> scratch_;
};

// What sweep 1 computes besides the magnitudes and where the blur comes from.
struct Blur {
    int times = 1;  // 5 x 5 passes, when radius is 0
    const float* kernel5 = nullptr;
    std::vector<float> gauss;  // w[0 .. radius] of the Gaussian
    int radius = 0;            // 0: the passes
    int margin = 0;            // road_margin
    bool thin = false;         // direction codes
    bool levels = false;       // pixels read as grey levels of 8 bits
    int channels = 1;          // blurred one by one: kColourChannels, or 1 (grey or luma)
    bool tensor = false;       // of channels: the structure tensor, else the strongest
    // In a region: whether each map pixel's magnitude counts (Inside), one
    // byte a pixel of the map; the others become 0, which is neither
    // counted nor largest, so that the largest and the histogram are those
    // of a road over the region alone.
    const std::uint8_t* counted = nullptr;
};

// Zeroes the magnitudes that do not count; returns the largest of the rest.
float keep_counted(float* m, const std::uint8_t* counted, std::size_t count) {
    for (std::size_t e = 0; e < count; ++e) m[e] = counted[e] != 0 ? m[e] : 0.0f;
    float largest = kernels::kSobelMaxStart;
    for (std::size_t e = 0; e < count; ++e) largest = larger(largest, m[e]);
    return largest;
}

// The channels a road over `source` blurs one by one.
int blurred_channels(const PixelSource& source, Colour colour) {
    return source.channels > 1 && colour != Colour::grey ? kernels::kColourChannels : 1;
}

// The rows of a colour source of interleaved bytes, read for all three
// channels at once: the first channel's read fills its own rows and keeps
// the other two channels' of the same rows, which their reads then take.
class ColourRows {
public:
    /// Whether `source` is such a source.
    static bool fits(const PixelSource& source) {
        return source.channels > 1 && source.type == PixelType::u8 && source.channel_stride == 1 &&
               (source.col_stride == 3 || source.col_stride == 4);
    }

    explicit ColourRows(const PixelSource& source) : source_(source) {}

    void read(int channel, int first, int count, float* out) {
        const std::size_t cols = static_cast<std::size_t>(source_.cols);
        if (channel == 0) {
            for (auto& store : store_)
                if (store.size() < static_cast<std::size_t>(count) * cols)
                    store.resize(static_cast<std::size_t>(count) * cols);
            const auto* base = static_cast<const std::uint8_t*>(source_.data);
            for (int i = 0; i < count; ++i) {
                const std::size_t at = static_cast<std::size_t>(i) * cols;
                kernels::colour_bytes_to_floats(base + static_cast<std::ptrdiff_t>(first + i) * source_.row_stride,
                                                static_cast<int>(source_.col_stride), source_.cols, out + at,
                                                store_[0].data() + at, store_[1].data() + at);
            }
            first_ = first;
            count_ = count;
            return;
        }
        if (first != first_ || count != count_) throw std::logic_error("ColourRows: channels read out of step");
        std::memcpy(out, store_[channel - 1].data(), sizeof(float) * static_cast<std::size_t>(count) * cols);
    }

private:
    PixelSource source_;
    std::vector<float> store_[2];  // green and blue of the rows last read
    int first_ = -1, count_ = 0;
};

// The blurred rows of one channel (or grey) of a source, band after band:
// band(n) makes the n + 2 blurred rows under the next n magnitude rows, the
// first band's from magnitude row `first`.
//
// The 5 x 5 passes: the input of blur pass k + 1 (k < times) is stage[k];
// the first band fills it from row 0, later bands from row 4 (the carry
// holds what the rows above gave). The last pass writes `blurred`, whose rows
// 0 and 1 keep the band before's last two rows for the Sobel window.
//
// The Gaussian: blurred row b is the vertical pass over the horizontal
// passes of input rows b .. b + 2R, which a ring holds (input row r in ring
// row r mod its height) while a band's blurred rows are made.
class BandBlur {
public:
    /// With `shared`, the rows of channel `channel` come from there.
    BandBlur(const PixelSource& source, const Blur& blur, int first, NoiseTap* noise, ColourRows* shared = nullptr,
             int channel = 0)
        : source_(source),
          blur_(blur),
          noise_(noise),
          shared_(shared),
          channel_(channel),
          next_input_(first),
          s_(first),
          first_(first) {
        const int width = source.cols;
        if (blur.radius > 0) {
            const int radius = blur.radius;
            cols_ = width - 2 * radius;
            ring_rows_ = 2 * radius + kBandRows + 2;
            input_.resize(static_cast<std::size_t>(ring_rows_) * width);
            ring_ = tensor::Buffer<float>(static_cast<std::size_t>(ring_rows_) * cols_, false);
            window_.resize(static_cast<std::size_t>(ring_rows_));
        } else {
            const int times = blur.times;
            cols_ = width - 4 * times;
            for (int k = 0; k < times; ++k) {
                const int rows = kBandRows + 2 + 4 * (times - k);
                stage_.emplace_back(static_cast<std::size_t>(rows) * width_of(k), false);
                carry_.emplace_back(static_cast<std::size_t>(2 * 4) * width_of(k + 1), false);
            }
            carry_in_.assign(static_cast<std::size_t>(times), nullptr);
        }
        blurred_ = tensor::Buffer<float>(static_cast<std::size_t>(kBandRows + 2) * cols_, false);
    }

    /// Floats a blurred row.
    int cols() const { return cols_; }

    /// The n + 2 (n <= kBandRows) blurred rows of the next band, cols()
    /// floats apart.
    const float* band(int n) {
        if (s_ != first_) {
            // Keep the band before's last two rows. A band of one row
            // overlaps the rows it moves.
            std::memmove(blurred_.data(), blurred_.data() + static_cast<std::ptrdiff_t>(last_n_) * cols_,
                         sizeof(float) * 2 * cols_);
        }
        if (blur_.radius > 0) {
            gauss_band(n);
        } else {
            passes_band(n);
        }
        last_n_ = n;
        s_ += n;
        return blurred_.data();
    }

private:
    int width_of(int stage) const { return source_.cols - 4 * stage; }  // stage 0 is the input

    void read(int first, int count, float* out) {
        if (shared_ != nullptr) {
            shared_->read(channel_, first, count, out);
        } else {
            read_rows(source_, first, count, out, blur_.levels);
        }
        if (noise_ != nullptr) noise_->read(first, count, out);
    }

    void gauss_band(int n) {
        const int radius = blur_.radius;
        const int s = s_;
        const int b_first = s == first_ ? s : s + 2;
        const int b_end = s + n + 2;
        const int count = b_end + 2 * radius - next_input_;
        read(next_input_, count, input_.data());
        for (int i = 0; i < count; ++i, ++next_input_)
            kernels::gauss_row(input_.data() + static_cast<std::ptrdiff_t>(i) * source_.cols, cols_, blur_.gauss.data(),
                               radius, ring_.data() + static_cast<std::ptrdiff_t>(next_input_ % ring_rows_) * cols_);
        for (int k = 0; k < b_end - b_first + 2 * radius; ++k)
            window_[k] = ring_.data() + static_cast<std::ptrdiff_t>((b_first + k) % ring_rows_) * cols_;
        kernels::gauss_columns(window_.data(), b_end - b_first, cols_, blur_.gauss.data(), radius,
                               blurred_.data() + static_cast<std::ptrdiff_t>(b_first - s) * cols_, cols_);
    }

    void passes_band(int n) {
        const int times = blur_.times;
        const int width = source_.cols;
        const bool first_band = s_ == first_;
        // Each pass makes the rows the next stage lacks: in the first band
        // n + 2 + 4 * (times - k) for pass k, afterwards n.
        const int lead = first_band ? 0 : 4;
        const int read = first_band ? n + 2 + 4 * times : n;
        float* const input = stage_[0].data() + static_cast<std::ptrdiff_t>(lead) * width;
        this->read(next_input_, read, input);
        next_input_ += read;
        for (int k = 1; k <= times; ++k) {
            const int out_rows = first_band ? n + 2 + 4 * (times - k) : n;
            const int out_cols = width_of(k);
            float* pass_out = k < times ? stage_[k].data() + static_cast<std::ptrdiff_t>(lead) * out_cols
                                        : blurred_.data() + static_cast<std::ptrdiff_t>(first_band ? 0 : 2) * out_cols;
            float* carry_out = carry_[k - 1].data();
            if (carry_out == carry_in_[k - 1]) carry_out += 4 * static_cast<std::ptrdiff_t>(out_cols);
            kernels::blur5_band(stage_[k - 1].data(), width_of(k - 1), pass_out, out_cols, out_rows, out_cols,
                                blur_.kernel5, carry_in_[k - 1], carry_out);
            carry_in_[k - 1] = carry_out;
        }
    }

    PixelSource source_;
    const Blur& blur_;
    NoiseTap* noise_;
    ColourRows* shared_;
    int channel_;
    int next_input_;  // the first input row not read yet
    int s_;           // the first magnitude row of the next band
    int first_;
    int last_n_ = 0;
    int cols_ = 0;
    tensor::Buffer<float> blurred_;
    // The passes.
    std::vector<tensor::Buffer<float>> stage_;
    std::vector<tensor::Buffer<float>> carry_;
    std::vector<const float*> carry_in_;
    // The Gaussian.
    int ring_rows_ = 0;
    std::vector<float> input_;
    tensor::Buffer<float> ring_;
    std::vector<const float*> window_;
};

// Runs the blur and the Sobel magnitude over magnitude rows [first, last),
// band by band. `out.rows(s, n)` says where rows s .. s + n - 1 go (a row
// stride of the magnitude width), `out.codes(s, n)` where their direction
// codes go (asked for only when thin), `out.keep_blurred(s, n, channel,
// rows, cols)` is shown each band's blurred rows, and `out.done(s, n)`
// follows once they are all there. A colour source blurred channel by
// channel (Blur::channels) gives the colour gradient, and takes a noise tap
// per channel (`noise[k]`). Returns the largest magnitude.
template <class Out>
float magnitude_bands(const PixelSource& source, const Blur& blur, int first, int last, Out& out,
                      std::uint64_t* histogram, NoiseTap* noise = nullptr) {
    const int channels = blur.channels;
    std::optional<ColourRows> shared;
    if (channels > 1 && ColourRows::fits(source)) shared.emplace(source);
    std::vector<BandBlur> blurs;
    blurs.reserve(static_cast<std::size_t>(channels));
    for (int k = 0; k < channels; ++k)
        blurs.emplace_back(channels > 1 ? channel_of(source, k) : source, blur, first,
                           noise != nullptr ? noise + k : nullptr, shared ? &*shared : nullptr, k);
    const int blurred_cols = blurs[0].cols();
    const int mag_cols = blurred_cols - 2;
    const float* bands[kernels::kColourChannels] = {};
    float largest = kernels::kSobelMaxStart;
    for (int s = first; s < last;) {
        const int n = std::min(kBandRows, last - s);
        for (int k = 0; k < channels; ++k) bands[k] = blurs[k].band(n);
        float* m = out.rows(s, n);
        std::uint8_t* codes = blur.thin ? out.codes(s, n) : nullptr;
        float band_largest = channels > 1 ? kernels::colour_magnitudes(bands, blurred_cols, n, blurred_cols, m,
                                                                       mag_cols, codes, mag_cols, blur.tensor)
                                          : kernels::sobel_magnitudes(bands[0], blurred_cols, n, blurred_cols, m,
                                                                      mag_cols, codes, mag_cols);
        if (blur.counted != nullptr)
            band_largest = keep_counted(m, blur.counted + static_cast<std::ptrdiff_t>(s) * mag_cols,
                                        static_cast<std::size_t>(n) * mag_cols);
        largest = larger(largest, band_largest);
        if (histogram != nullptr) count_magnitudes(m, static_cast<std::size_t>(n) * mag_cols, histogram);
        for (int k = 0; k < channels; ++k) out.keep_blurred(s, n, k, bands[k], blurred_cols);
        out.done(s, n);
        s += n;
    }
    return largest;
}

// Magnitude rows into the whole-image buffer, and the blurred rows under
// them into another when there is one.
struct StoreRows {
    float* magnitudes;
    std::uint8_t* codes_;
    int cols;
    float* blurred_ = nullptr;  // Gradients::blurred
    std::size_t plane = 0;      // floats of one of its channels
    float* rows(int s, int) const { return magnitudes + static_cast<std::ptrdiff_t>(s) * cols; }
    std::uint8_t* codes(int s, int) const { return codes_ + static_cast<std::ptrdiff_t>(s) * cols; }
    // The band's blurred rows are those of map rows s - 1 .. s + n; each
    // band copies the ones below the two the band above copied, so that no
    // row is written twice, by two chunks at once.
    void keep_blurred(int s, int n, int channel, const float* blurred, int blurred_cols) const {
        if (blurred_ == nullptr) return;
        const int skip = s == 0 ? 0 : 2;
        std::memcpy(blurred_ + plane * channel + static_cast<std::ptrdiff_t>(s + skip) * blurred_cols,
                    blurred + static_cast<std::ptrdiff_t>(skip) * blurred_cols,
                    sizeof(float) * static_cast<std::size_t>(n + 2 - skip) * blurred_cols);
    }
    void done(int, int) const {}
};

// Magnitude rows into a band's scratch, for their largest only.
struct BandRows {
    std::vector<float> band;
    std::vector<std::uint8_t> code_band;
    BandRows(int cols, bool thin)
        : band(static_cast<std::size_t>(kBandRows) * cols),
          code_band(thin ? static_cast<std::size_t>(kBandRows) * cols : 0) {}
    float* rows(int, int) { return band.data(); }
    std::uint8_t* codes(int, int) { return code_band.data(); }
    void keep_blurred(int, int, int, const float*, int) const {}
    void done(int, int) const {}
};

// The map row (frame included) of magnitude row r: suppressed and
// classified from the unscaled magnitude rows around it, or the class of 0
// on the border.
// (`row` holds the magnitude rows r - 1 .. r + 1 at row - cols .. row + cols,
// which are read only off the border.)
void suppress_into(std::uint8_t* map_row, int r, int rows, int cols, const float* row, const std::uint8_t* codes,
                   float scale, Thresholds used) {
    map_row[0] = 0;
    map_row[cols + 1] = 0;
    if (r == 0 || r == rows - 1 || rows <= 2 || cols <= 2) {
        std::memset(map_row + 1, kernels::class_of(0.0f, used.low, used.high), static_cast<std::size_t>(cols));
        return;
    }
    kernels::suppress_row(row - cols, row, row + cols, codes, cols, scale, used.low, used.high, map_row + 1);
}

// Suppression and classification of map rows [first, last), fed the
// magnitude rows they need (first - 1 .. last, as far as they exist) in
// order, a band at a time, into a window that keeps the two rows before
// the band for the suppression's neighbours.
class Suppressor {
public:
    Suppressor(int rows, int cols, float scale, Thresholds used, bool thin, std::uint8_t* map, int first, int last)
        : rows_(rows),
          cols_(cols),
          scale_(scale),
          used_(used),
          map_(map),
          next_(first),
          last_(last),
          window_(static_cast<std::size_t>(kBandRows + 2) * cols),
          codes_(thin ? static_cast<std::size_t>(kBandRows + 2) * cols : 0),
          window_first_(std::max(first - 1, 0)) {}

    /// The magnitude rows this suppressor is fed, first to last.
    int feed_first() const { return std::max(next_ - 1, 0); }
    int feed_last() const { return std::min(last_ + 1, rows_); }

    /// The next n (<= kBandRows) magnitude rows in order, `stride` floats
    /// apart, and when thin their direction codes, `stride` bytes apart.
    void feed(int n, const float* magnitudes, std::ptrdiff_t stride, const std::uint8_t* codes) {
        const bool thin = !codes_.empty();
        if (window_count_ + n > kBandRows + 2) {
            // Keep the last two rows.
            const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(window_count_ - 2) * cols_;
            std::memmove(window_.data(), window_.data() + from, sizeof(float) * 2 * cols_);
            if (thin) std::memmove(codes_.data(), codes_.data() + from, static_cast<std::size_t>(2) * cols_);
            window_first_ += window_count_ - 2;
            window_count_ = 2;
        }
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(window_count_) * cols_;
        for (int i = 0; i < n; ++i)
            std::memcpy(window_.data() + at + static_cast<std::ptrdiff_t>(i) * cols_, magnitudes + stride * i,
                        sizeof(float) * cols_);
        if (thin) std::memcpy(codes_.data() + at, codes, static_cast<std::size_t>(n) * cols_);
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
            const bool border = r == 0 || r == rows_ - 1 || rows_ <= 2 || cols_ <= 2;
            if (!border && r + 1 >= available) break;
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r - window_first_) * cols_;
            suppress_into(map_ + static_cast<std::ptrdiff_t>(r + 1) * (cols_ + 2), r, rows_, cols_, window_.data() + at,
                          codes_.empty() ? nullptr : codes_.data() + at, scale_, used_);
            ++next_;
        }
    }

    int rows_, cols_;
    float scale_;
    Thresholds used_;
    std::uint8_t* map_;
    int next_, last_;
    std::vector<float> window_;
    std::vector<std::uint8_t> codes_;  // direction codes of the window's rows, when thin
    int window_first_;
    int window_count_ = 0;
};

// Magnitude rows straight into a suppressor.
struct SuppressRows {
    BandRows band;
    Suppressor& suppressor;
    int cols;
    float* rows(int s, int n) { return band.rows(s, n); }
    std::uint8_t* codes(int s, int n) { return band.codes(s, n); }
    void keep_blurred(int, int, int, const float*, int) const {}
    void done(int, int n) { suppressor.feed(n, band.band.data(), cols, band.code_band.data()); }
};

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

// What a call asks for: the blur, the suppression and the thresholds.
struct Request {
    int times = 1;
    float sigma = 0.0f;
    bool thin = false;
    float low = 0.0f, high = 0.0f;
    bool automatic = false;
    float quantile = kAutoQuantile, share = kAutoShare, ratio = kAutoRatio, noise_factor = kAutoNoiseFactor;
    bool absolute = false;         // unscaled magnitudes (RoadOptions::absolute)
    bool levels = false;           // the pixels still to be read as levels
    Colour colour = Colour::grey;  // of a colour source
    bool thresholds_only = false;  // sweep 1 alone: what auto_thresholds returns
    float noise_floor = 0.0f;      // of automatic thresholds: see noise_floor_of
    bool noise_measured = false;   // noise_floor holds the noise of the caller's pixels
};

// How a call runs: the blur, the extent of the edge map, whether sweep 1
// keeps every magnitude for sweep 2, and the chunks of rows of sweep 1.
struct Plan {
    Blur blur;
    int rows = 0, cols = 0;  // the edge map
    bool thin = false;
    bool automatic = false;  // thresholds from sweep 1's magnitudes
    bool count = false;      // in a histogram: a quantile below 1
    bool noise = false;      // sweep 1 measures the noise of the pixels
    bool absolute = false;   // the magnitudes are not scaled
    bool store = false;      // sweep 1 keeps the magnitudes for sweep 2
    bool gradients = false;  // and the blurred image, for the caller
    bool parallel = false;
    int chunks = 1;
    int chunk_first(int c) const { return static_cast<int>(static_cast<long long>(rows) * c / chunks); }
    std::size_t pixels() const { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }
};

Plan plan_of(const PixelSource& source, const Request& request, const float* kernel5, bool parallel, int workers,
             testing::Magnitudes magnitudes, bool gradients) {
    Plan plan;
    Blur& blur = plan.blur;
    blur.times = request.times;
    blur.kernel5 = kernel5;
    if (request.sigma > 0.0f) {
        blur.gauss = steps::gaussian_weights(request.sigma);
        blur.radius = static_cast<int>(blur.gauss.size()) - 1;
    }
    RoadOptions extent;
    extent.times = request.times;
    extent.sigma = request.sigma;
    blur.margin = road_margin(extent);
    plan.rows = source.rows - 2 * blur.margin;
    plan.cols = source.cols - 2 * blur.margin;
    plan.thin = request.thin;
    blur.levels = request.levels;
    blur.channels = blurred_channels(source, request.colour);
    blur.tensor = request.colour == Colour::tensor;
    plan.absolute = request.absolute;
    plan.automatic = request.automatic || request.thresholds_only;
    // The quantile 1 is the largest finite magnitude, which the largest of
    // sweep 1 gives unless it is infinite.
    plan.count = plan.automatic && request.quantile < 1.0f;
    plan.noise = plan.automatic && request.noise_factor > 0.0f && !request.noise_measured;
    plan.gradients = gradients && !request.thresholds_only;
    plan.store = !request.thresholds_only &&
                 (gradients || (magnitudes == testing::Magnitudes::by_size ? plan.pixels() < kRecomputePixels
                                                                           : magnitudes == testing::Magnitudes::keep));
    // Sweep 1 keeps the direction codes only along with the magnitudes.
    blur.thin = request.thin && plan.store;
    plan.parallel = parallel;
    // A chunk's first band computes the 2 * margin rows above it again.
    const int min_chunk = std::max(kMinChunkRows, 16 * blur.margin);
    plan.chunks = parallel ? std::max(1, std::min(plan.rows / min_chunk, 4 * workers)) : 1;
    return plan;
}

// What sweep 1 leaves for the rest of the call.
struct Gradient {
    tensor::Buffer<float> magnitudes;       // unscaled, when the plan keeps them
    tensor::Buffer<float> blurred;          // Gradients::blurred, when the plan keeps the gradients
    tensor::Buffer<std::uint8_t> codes;     // direction codes, when kept and thin
    std::vector<std::uint64_t> histogram;   // of every chunk, when the plan counts
    std::vector<std::uint64_t> noise_bins;  // of the noise estimate, when the plan measures it
    float largest = 0.0f;                   // the largest magnitude
    float scale = 0.0f;                     // the Sobel scale of the whole image
};

// Sweep 1: the blur, the Sobel magnitude and the histogram, chunk by chunk.
Gradient magnitude_sweep(const PixelSource& source, const Plan& plan) {
    const int cols = plan.cols;
    Gradient g;
    // The whole-image buffers serve this call only: ordinary pages (see
    // tensor::Pages).
    g.magnitudes = tensor::Buffer<float>(plan.store ? plan.pixels() : 0, false, tensor::Pages::small);
    g.codes = tensor::Buffer<std::uint8_t>(plan.store && plan.thin ? plan.pixels() : 0, false, tensor::Pages::small);
    const std::size_t plane = (static_cast<std::size_t>(plan.rows) + 2) * (static_cast<std::size_t>(cols) + 2);
    g.blurred = tensor::Buffer<float>(plan.gradients ? plane * static_cast<std::size_t>(plan.blur.channels) : 0, false,
                                      tensor::Pages::small);
    std::vector<std::uint64_t> histograms(plan.count ? static_cast<std::size_t>(plan.chunks) * kHistogramBins : 0);
    std::vector<float> chunk_largest(static_cast<std::size_t>(plan.chunks), kernels::kSobelMaxStart);
    const NoiseSamples samples = noise_samples(source);
    const std::size_t noise_width = static_cast<std::size_t>(plan.blur.channels) * kHistogramBins;
    std::vector<std::uint64_t> noise_bins(plan.noise ? static_cast<std::size_t>(plan.chunks) * noise_width : 0);
    spread(plan.chunks, 1, plan.parallel, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            std::uint64_t* histogram = plan.count ? histograms.data() + c * kHistogramBins : nullptr;
            const int first = plan.chunk_first(c), last = plan.chunk_first(c + 1);
            // The last chunk reads the rows below the map too.
            // One tap a channel blurred: their counts add up.
            std::vector<NoiseTap> noise;
            if (plan.noise)
                for (int k = 0; k < plan.blur.channels; ++k)
                    noise.emplace_back(samples, source.cols, first, c + 1 < plan.chunks ? last : source.rows,
                                       noise_bins.data() + c * noise_width + k * kHistogramBins);
            NoiseTap* const tap = noise.empty() ? nullptr : noise.data();
            if (plan.store) {
                StoreRows out{g.magnitudes.data(), g.codes.data(), cols, plan.gradients ? g.blurred.data() : nullptr,
                              plane};
                chunk_largest[c] = magnitude_bands(source, plan.blur, first, last, out, histogram, tap);
            } else {
                BandRows out(cols, false);
                chunk_largest[c] = magnitude_bands(source, plan.blur, first, last, out, histogram, tap);
            }
        }
    });
    if (plan.noise) {
        sum_chunks(noise_bins, plan.chunks, noise_width);
        g.noise_bins = std::move(noise_bins);
    }
    float largest = kernels::kSobelMaxStart;
    for (float m : chunk_largest) largest = larger(largest, m);
    if (plan.automatic && !plan.count && largest > FLT_MAX) {
        // An infinite magnitude: the largest finite one takes the histogram.
        Plan counting = plan;
        counting.count = true;
        return magnitude_sweep(source, counting);
    }
    g.largest = largest;
    g.scale = plan.absolute ? 1.0f : steps::sobel_scale(largest);
    if (plan.count) {
        sum_chunks(histograms, plan.chunks);
        g.histogram = std::move(histograms);
    }
    return g;
}

// The histogram of |noise mask| over the interior pixels of the source,
// summed over chunks of rows (see noise.h).
// A colour source blurred channel by channel (`channels` of them) counts
// each channel's samples in a histogram of its own, one after another.
std::vector<std::uint64_t> mask_histogram(const PixelSource& source, bool levels, bool parallel, int workers,
                                          int channels = 1) {
    const NoiseSamples sampled = noise_samples(source);
    const int stride = sampled.stride, samples = sampled.count;
    const int chunks = parallel ? std::max(1, std::min(samples / kMinChunkRows, 4 * workers)) : 1;
    auto chunk_first = [&](int c) { return static_cast<int>(static_cast<long long>(samples) * c / chunks); };
    const std::size_t width = static_cast<std::size_t>(channels) * kHistogramBins;
    std::vector<std::uint64_t> bins(static_cast<std::size_t>(chunks) * width, 0);
    spread(chunks, 1, parallel, [&](int begin, int end) {
        const std::size_t cols = static_cast<std::size_t>(source.cols);
        std::vector<float> rows(4 * cols);
        for (int c = begin; c < end; ++c) {
            for (int k = chunk_first(c); k < chunk_first(c + 1); ++k)
                for (int channel = 0; channel < channels; ++channel) {
                    read_rows(channels > 1 ? channel_of(source, channel) : source, k * stride, 3, rows.data(), levels);
                    noise::count_mask_row(rows.data(), rows.data() + cols, rows.data() + 2 * cols, 1, source.cols - 1,
                                          rows.data() + 3 * cols, bins.data() + c * width + channel * kHistogramBins);
                }
        }
    });
    sum_chunks(bins, chunks, width);
    return bins;
}

// The noise of an automatic request's input and the least high threshold
// (unscaled) it makes; before the passes that run over the whole image, so
// that it is the input's noise through the whole blur.
// The least high threshold (unscaled) that the noise sigma of the
// caller's pixels makes for `request`: noise_factor times the noise of the
// Sobel step after the request's blur.
float noise_floor_of(const Request& request, double sigma, const float* kernel5) {
    const std::vector<float> gauss = request.sigma > 0.0f ? steps::gaussian_weights(request.sigma)
                                                          : std::vector<float>{};
    const double gain = noise::sobel_gain(request.times, kernel5, gauss);
    return static_cast<float>(static_cast<double>(request.noise_factor) * sigma * gain);
}

void measure_noise(const PixelSource& source, Request& request, const float* kernel5, bool parallel, int workers) {
    if (!(request.automatic || request.thresholds_only) || request.noise_factor == 0.0f || request.noise_measured)
        return;
    const int channels = blurred_channels(source, request.colour);
    const double sigma = sigma_of_channels(mask_histogram(source, request.levels, parallel, workers, channels),
                                           channels, request.colour == Colour::tensor);
    request.noise_floor = noise_floor_of(request, sigma, kernel5);
    request.noise_measured = true;
}

// The thresholds of sweep 2: the caller's, or chosen from the histogram and
// the noise.
Thresholds thresholds_of(const Request& request, const Plan& plan, const Gradient& g) {
    if (!plan.automatic) return {request.low, request.high};
    if (!g.histogram.empty())
        return choose_thresholds(g.histogram.data(), g.scale, request.quantile, request.share, request.ratio,
                                 request.noise_floor);
    // The bin of the largest magnitude holds the last one counted; none is
    // counted when it is not above 0.
    std::vector<std::uint64_t> top(kHistogramBins, 0);
    if (g.largest > 0.0f) top[noise::bin_of(g.largest)] = 1;
    return choose_thresholds(top.data(), g.scale, 1.0f, request.share, request.ratio, request.noise_floor);
}

// Sweep 2: the scaled magnitudes (kept, or computed again from the pixels as
// in sweep 1), suppressed and classified into the class map of the
// tracking, which has a frame of class 0 around the edge map.
tensor::Buffer<std::uint8_t> suppression_sweep(const PixelSource& source, const Plan& plan, const Gradient& g,
                                               Thresholds used) {
    const int rows = plan.rows, cols = plan.cols;
    const bool thin = plan.thin;
    const std::size_t map_stride = static_cast<std::size_t>(cols) + 2;
    tensor::Buffer<std::uint8_t> map((static_cast<std::size_t>(rows) + 2) * map_stride, false, tensor::Pages::small);
    std::uint8_t* const base = map.data();
    std::memset(base, 0, map_stride);
    std::memset(base + (rows + 1) * map_stride, 0, map_stride);
    if (plan.store) {
        // Straight from the kept magnitudes.
        spread(rows, kRowsPerTask, plan.parallel, [&](int begin, int end) {
            for (int r = begin; r < end; ++r) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * cols;
                suppress_into(base + static_cast<std::ptrdiff_t>(r + 1) * map_stride, r, rows, cols,
                              g.magnitudes.data() + at, thin ? g.codes.data() + at : nullptr, g.scale, used);
            }
        });
    } else {
        Blur again = plan.blur;
        again.thin = thin;
        spread(plan.chunks, 1, plan.parallel, [&](int begin, int end) {
            for (int c = begin; c < end; ++c) {
                Suppressor suppressor(rows, cols, g.scale, used, thin, base, plan.chunk_first(c),
                                      plan.chunk_first(c + 1));
                SuppressRows out{BandRows(cols, thin), suppressor, cols};
                magnitude_bands(source, again, suppressor.feed_first(), suppressor.feed_last(), out, nullptr);
                suppressor.finish();
            }
        });
    }
    return map;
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

// The edge map from the class map into the sink, in bands of rows.
void output_sweep(const std::uint8_t* map, const Plan& plan, const EdgeSink& sink) {
    const int cols = plan.cols;
    const std::size_t map_stride = static_cast<std::size_t>(cols) + 2;
    const std::ptrdiff_t sink_stride = sink.row_stride != 0 ? sink.row_stride : cols;
    spread(plan.rows, kRowsPerTask, plan.parallel, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            const std::uint8_t* cls = map + (i + 1) * map_stride + 1;
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * sink_stride;
            if (sink.bytes != nullptr) {
                kernels::edge_bytes_row(cls, cols, sink.bytes + at);
            } else {
                kernels::edge_row(cls, cols, sink.floats + at, false);
            }
        }
    });
}

// The image after the blur passes beyond the fused ones, run over the whole
// image one after another as the single step runs them.
struct Prelude {
    tensor::Buffer<float> pixels;
    PixelSource source;  // reads `pixels`
};

// A colour source blurred channel by channel (`channels` of them) gives
// a plane of each, one after another.
Prelude whole_passes(const PixelSource& source, int passes, const float* kernel5, bool levels, int channels) {
    int rows = source.rows, cols = source.cols;
    const std::size_t in_plane = static_cast<std::size_t>(rows) * cols;
    tensor::Buffer<float> image(in_plane * channels, false, tensor::Pages::small);
    for (int k = 0; k < channels; ++k)
        read_rows(channels > 1 ? channel_of(source, k) : source, 0, rows, image.data() + in_plane * k, levels);
    for (int pass = 0; pass < passes; ++pass) {
        const int out_rows = rows - 4, out_cols = cols - 4;
        const std::size_t plane = static_cast<std::size_t>(rows) * cols;
        const std::size_t out_plane = static_cast<std::size_t>(out_rows) * out_cols;
        tensor::Buffer<float> blurred(out_plane * channels, false, tensor::Pages::small);
        for (int k = 0; k < channels; ++k)
            steps::blur5(image.data() + plane * k, cols, blurred.data() + out_plane * k, out_rows, out_cols, kernel5);
        image = std::move(blurred);
        rows = out_rows;
        cols = out_cols;
    }
    Prelude prelude;
    prelude.source.channels = channels;
    prelude.source.channel_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * rows * cols;
    prelude.source.data = image.data();
    prelude.source.type = PixelType::f32;
    prelude.source.rows = rows;
    prelude.source.cols = cols;
    prelude.source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * cols;
    prelude.source.col_stride = sizeof(float);
    prelude.pixels = std::move(image);
    return prelude;
}

// A region in the terms of the map over its bounding box (see Region), one
// byte a map pixel: whether the magnitude counts (the pixels the blur and
// the Sobel step read for it are all inside) and whether it can be an edge
// (so are its eight neighbours' magnitudes).
struct Inside {
    tensor::Buffer<std::uint8_t> counted;
    tensor::Buffer<std::uint8_t> classed;
};

// Pixels that cannot be edges leave the class map (with its frame).
void classes_inside(std::uint8_t* map, const Plan& plan, const Inside& inside) {
    const std::size_t map_stride = static_cast<std::size_t>(plan.cols) + 2;
    spread(plan.rows, kRowsPerTask, plan.parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            std::uint8_t* row = map + (r + 1) * map_stride + 1;
            const std::uint8_t* classed = inside.classed.data() + static_cast<std::ptrdiff_t>(r) * plan.cols;
            for (int c = 0; c < plan.cols; ++c)
                if (classed[c] == 0) row[c] = tracking::kNone;
        }
    });
}

// The schedule of a call: the passes that do not fuse, the two sweeps, the
// tracking and the output; inside a region when `inside` is not null (the
// source is then the region's bounding box).
Thresholds run(const PixelSource& source, const Request& request, const testing::Schedule& schedule, bool parallel,
               int workers, const EdgeSink& sink, Gradients* kept, const Inside* inside = nullptr) {
    const Image kernel = gaussian_kernel();
    if (request.sigma == 0.0f && request.times > kFusedPasses) {
        // The noise of the caller's pixels, before the passes that blur them.
        Request rest = request;
        Stopwatch watch(schedule.timings);
        measure_noise(source, rest, kernel.data, parallel, workers);
        watch.lap(&testing::Timings::noise);
        const Prelude blurred = whole_passes(source, request.times - kFusedPasses, kernel.data, request.levels,
                                             blurred_channels(source, request.colour));
        rest.times = kFusedPasses;
        rest.levels = false;  // read as levels once, by the passes
        return run(blurred.source, rest, schedule, parallel, workers, sink, kept, inside);
    }
    Plan plan = plan_of(source, request, kernel.data, parallel, workers, schedule.magnitudes, kept != nullptr);
    if (inside != nullptr) plan.blur.counted = inside->counted.data();
    Stopwatch watch(schedule.timings);
    Gradient gradient = magnitude_sweep(source, plan);
    watch.lap(&testing::Timings::gradient);
    Request measured = request;
    if (plan.noise)
        measured.noise_floor = noise_floor_of(request,
                                              sigma_of_channels(gradient.noise_bins, plan.blur.channels,
                                                                plan.blur.tensor),
                                              kernel.data);
    const Thresholds used = thresholds_of(measured, plan, gradient);
    if (request.thresholds_only) return used;
    const tensor::Buffer<std::uint8_t> map = suppression_sweep(source, plan, gradient, used);
    if (inside != nullptr) classes_inside(map.data(), plan, *inside);
    watch.lap(&testing::Timings::suppression);
    track(map.data(), plan);
    watch.lap(&testing::Timings::tracking);
    output_sweep(map.data(), plan, sink);
    watch.lap(&testing::Timings::output);
    if (kept != nullptr) {
        kept->rows = plan.rows;
        kept->cols = plan.cols;
        kept->channels = plan.blur.channels;
        kept->colour = request.colour;
        kept->blurred = std::move(gradient.blurred);
        kept->magnitudes = std::move(gradient.magnitudes);
        kept->scale = gradient.scale;
    }
    return used;
}

Thresholds dispatch(const PixelSource& source, const Request& request, int threads, const testing::Schedule& schedule,
                    const EdgeSink& sink, Gradients* kept = nullptr) {
    return on_threads(threads, [&](bool parallel, int workers) {
        return run(source, request, schedule, parallel, workers, sink, kept);
    });
}

bool region_at(const Region& region, int r, int c) {
    return region.data[region.row_stride * r + region.col_stride * c] != 0;
}

// The rows and columns of a region's pixels, [top, bottom) x [left, right),
// all 0 when it has none.
using tracking::Box;

Box bounding_box(const Region& region, bool parallel) {
    // Each row's first and last inside column (-1: none), then their union.
    std::vector<int> first(static_cast<std::size_t>(region.rows), -1), last(first);
    spread(region.rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            int c = 0;
            while (c < region.cols && !region_at(region, r, c)) ++c;
            if (c == region.cols) continue;
            first[r] = c;
            c = region.cols - 1;
            while (!region_at(region, r, c)) --c;
            last[r] = c;
        }
    });
    Box box{region.rows, region.cols, 0, 0};
    for (int r = 0; r < region.rows; ++r) {
        if (first[r] < 0) continue;
        box.top = std::min(box.top, r);
        box.bottom = r + 1;
        box.left = std::min(box.left, first[r]);
        box.right = std::max(box.right, last[r] + 1);
    }
    if (box.bottom == 0) return Box{0, 0, 0, 0};
    return box;
}

// out[c] = a[c] & b[c] for c < n, out apart from both.
void and_bytes(std::uint8_t* __restrict out, const std::uint8_t* a, const std::uint8_t* b, int n) {
    for (int c = 0; c < n; ++c) out[c] = a[c] & b[c];
}

// The erosion of a map of 0 and 1 bytes, rows x cols, by a square of `side`
// pixels: 1 where the window whose top-left pixel it is holds only 1, (rows
// - side + 1) x (cols - side + 1), `cols - side + 1` bytes a row. Windows of
// twice the width are the AND of two of the width before, so each way takes
// a few passes of ANDs of whole rows, which run on vectors.
tensor::Buffer<std::uint8_t> erode(const tensor::Buffer<std::uint8_t>& in, int rows, int cols, int side,
                                   bool parallel) {
    const int out_rows = rows - side + 1, out_cols = cols - side + 1;
    tensor::Buffer<std::uint8_t> cur(static_cast<std::size_t>(rows) * out_cols, false);
    // Across the rows: the windows of width w of a row, cols - w + 1 of
    // them, from two of half the width.
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        std::vector<std::uint8_t> a(static_cast<std::size_t>(cols)), b(a.size());
        for (int r = begin; r < end; ++r) {
            const std::uint8_t* row = in.data() + static_cast<std::size_t>(r) * cols;
            std::memcpy(a.data(), row, static_cast<std::size_t>(cols));
            int w = 1;
            for (; 2 * w <= side; w *= 2) {
                and_bytes(b.data(), a.data(), a.data() + w, cols - 2 * w + 1);
                std::swap(a, b);
            }
            and_bytes(cur.data() + static_cast<std::size_t>(r) * out_cols, a.data(), a.data() + (side - w), out_cols);
        }
    });
    // Down the columns alike, a whole row at a time, between two buffers.
    tensor::Buffer<std::uint8_t> next(static_cast<std::size_t>(rows) * out_cols, false);
    auto and_rows = [&](int count, int step) {
        spread(count, kRowsPerTask, parallel, [&](int begin, int end) {
            for (int r = begin; r < end; ++r) {
                const std::uint8_t* row = cur.data() + static_cast<std::size_t>(r) * out_cols;
                and_bytes(next.data() + static_cast<std::size_t>(r) * out_cols, row,
                          row + static_cast<std::ptrdiff_t>(step) * out_cols, out_cols);
            }
        });
        std::swap(cur, next);
    };
    int w = 1;
    for (; 2 * w <= side; w *= 2) and_rows(rows - 2 * w + 1, w);
    and_rows(out_rows, side - w);
    return cur;
}

// Whether each window of (2 * reach + 1) x (2 * reach + 1) pixels of the
// region's box lies inside it, by the window's top-left pixel: rows x cols
// less 2 * reach each.
tensor::Buffer<std::uint8_t> windows_inside(const Region& region, const Box& box, int reach, bool parallel) {
    const int rows = box.bottom - box.top, cols = box.right - box.left;
    tensor::Buffer<std::uint8_t> bits(static_cast<std::size_t>(rows) * cols, false);
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            std::uint8_t* __restrict row = bits.data() + static_cast<std::size_t>(r) * cols;
            const std::uint8_t* in = region.data + region.row_stride * (box.top + r) + region.col_stride * box.left;
            if (region.col_stride == 1) {
                for (int c = 0; c < cols; ++c) row[c] = in[c] != 0 ? 1 : 0;
            } else {
                for (int c = 0; c < cols; ++c) row[c] = in[region.col_stride * c] != 0 ? 1 : 0;
            }
        }
    });
    return erode(bits, rows, cols, 2 * reach + 1, parallel);
}

// The noise estimate's counts of the samples whose 3 x 3 window lies inside
// the region, over the region's box as the whole image (its samples'
// stride): all of them for a box that is all inside.
std::vector<std::uint64_t> mask_histogram_inside(const PixelSource& box_source, const Region& region, const Box& box,
                                                 bool levels, int channels) {
    std::vector<std::uint64_t> bins(static_cast<std::size_t>(channels) * kHistogramBins, 0);
    const NoiseSamples samples = noise_samples(box_source);
    const std::size_t cols = static_cast<std::size_t>(box_source.cols);
    std::vector<float> rows(4 * cols);
    std::vector<std::uint8_t> fits(cols);
    for (int k = 0; k < samples.count; ++k) {
        const int top = k * samples.stride;
        // The centre columns whose window is inside.
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            bool all = true;
            for (int dr = 0; dr < 3 && all; ++dr)
                for (int dc = -1; dc <= 1 && all; ++dc)
                    all = region_at(region, box.top + top + dr, box.left + static_cast<int>(c) + dc);
            fits[c] = all ? 1 : 0;
        }
        for (int channel = 0; channel < channels; ++channel) {
            read_rows(channels > 1 ? channel_of(box_source, channel) : box_source, top, 3, rows.data(), levels);
            for (std::size_t c = 1; c + 1 < cols;) {
                if (fits[c] == 0) {
                    ++c;
                    continue;
                }
                std::size_t end = c;
                while (end + 1 < cols && fits[end] != 0) ++end;
                noise::count_mask_row(rows.data(), rows.data() + cols, rows.data() + 2 * cols, static_cast<int>(c),
                                      static_cast<int>(end), rows.data() + 3 * cols,
                                      bins.data() + channel * kHistogramBins);
                c = end;
            }
        }
    }
    return bins;
}

// The road inside a region: over the region's bounding box, with the map
// outside it 0.
// dispatch_inside on the threads of a call.
Thresholds run_inside(const PixelSource& source, Request request, const RoadOptions& options,
                      const testing::Schedule& schedule, const EdgeSink& sink, Gradients* kept, const Region& region,
                      bool parallel, int workers) {
    const int margin = road_margin(options);
    const int map_rows = source.rows - 2 * margin, map_cols = source.cols - 2 * margin;
    const Box box = bounding_box(region, parallel);
    const int least = 2 * margin + 1;
    const bool room = box.bottom - box.top >= least && box.right - box.left >= least;
    // The map's rows outside [top, bottom) and its columns outside
    // [left, right) of them are 0.
    const int top = room ? box.top : 0, bottom = room ? box.bottom - 2 * margin : 0;
    const int left = room ? box.left : 0, right = room ? box.right - 2 * margin : 0;
    const std::ptrdiff_t stride = sink.row_stride != 0 ? sink.row_stride : map_cols;
    for (int r = 0; r < map_rows && (sink.bytes != nullptr || sink.floats != nullptr); ++r) {
        const bool beside = r >= top && r < bottom;
        const int spans[2][2] = {{0, beside ? left : map_cols}, {beside ? right : map_cols, map_cols}};
        for (const auto& span : spans) {
            if (span[1] <= span[0]) continue;
            const std::ptrdiff_t at = stride * r + span[0];
            if (sink.bytes != nullptr) {
                std::memset(sink.bytes + at, 0, static_cast<std::size_t>(span[1] - span[0]));
            } else {
                std::fill(sink.floats + at, sink.floats + at + (span[1] - span[0]), 0.0f);
            }
        }
    }
    if (kept != nullptr) *kept = Gradients{};
    if (!room)
        return request.automatic || request.thresholds_only ? Thresholds{request.ratio * 255.0f, 255.0f}
                                                            : Thresholds{request.low, request.high};
    PixelSource box_source = source;
    box_source.data = static_cast<const unsigned char*>(source.data) + source.row_stride * box.top +
                      source.col_stride * box.left;
    box_source.rows = box.bottom - box.top;
    box_source.cols = box.right - box.left;
    Inside inside;
    inside.counted = windows_inside(region, box, margin, parallel);
    {
        // Classed: the counted magnitudes of the 3 x 3 pixels around.
        const int rows = box_source.rows - 2 * margin, cols = box_source.cols - 2 * margin;
        inside.classed = tensor::Buffer<std::uint8_t>(static_cast<std::size_t>(rows) * cols, true);
        Region counted{inside.counted.data(), rows, cols, cols, 1};
        if (rows >= 3 && cols >= 3) {
            const tensor::Buffer<std::uint8_t> core = windows_inside(counted, Box{0, 0, rows, cols}, 1, parallel);
            for (int r = 0; r + 2 < rows; ++r)
                std::memcpy(inside.classed.data() + static_cast<std::size_t>(r + 1) * cols + 1,
                            core.data() + static_cast<std::size_t>(r) * (cols - 2), static_cast<std::size_t>(cols - 2));
        }
    }
    const Image kernel = gaussian_kernel();
    if ((request.automatic || request.thresholds_only) && request.noise_factor > 0.0f) {
        const int channels = blurred_channels(source, request.colour);
        const double sigma = sigma_of_channels(mask_histogram_inside(box_source, region, box, request.levels, channels),
                                               channels, request.colour == Colour::tensor);
        request.noise_floor = noise_floor_of(request, sigma, kernel.data);
        request.noise_measured = true;
    }
    EdgeSink box_sink = sink;
    if (sink.bytes != nullptr) box_sink.bytes += stride * top + left;
    if (sink.floats != nullptr) box_sink.floats += stride * top + left;
    box_sink.row_stride = stride;
    const Thresholds used = run(box_source, request, schedule, parallel, workers, box_sink, kept, &inside);
    if (kept != nullptr) {
        kept->top = top;
        kept->left = left;
    }
    return used;
}

Thresholds dispatch_inside(const PixelSource& source, Request request, const RoadOptions& options,
                           const testing::Schedule& schedule, const EdgeSink& sink, Gradients* kept,
                           const Region& region) {
    if (region.rows != source.rows || region.cols != source.cols)
        throw std::invalid_argument("edges: the mask is " + std::to_string(region.rows) + " x " +
                                    std::to_string(region.cols) + " but the image is " + std::to_string(source.rows) +
                                    " x " + std::to_string(source.cols));
    return on_threads(options.threads, [&](bool parallel, int workers) {
        return run_inside(source, request, options, schedule, sink, kept, region, parallel, workers);
    });
}

// The request of `options`, checked against the source.
Request request_of(const PixelSource& source, const RoadOptions& options) {
    check_options("edges", options);
    check_extent("edges", source.rows, source.cols, options);
    Request request;
    request.times = options.times;
    request.sigma = options.sigma;
    request.thin = options.thin;
    request.low = options.low;
    request.high = options.high;
    request.automatic = options.automatic;
    request.quantile = options.quantile;
    request.share = options.share;
    request.ratio = options.ratio;
    request.noise_factor = options.noise_factor;
    request.absolute = options.absolute;
    request.levels = options.absolute;
    request.colour = options.colour;
    return request;
}

// The request of a call that writes into `sink`.
Request request_of(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink) {
    const Request request = request_of(source, options);
    if ((sink.bytes == nullptr) == (sink.floats == nullptr))
        throw std::invalid_argument("edges: exactly one of the sink's buffers is needed");
    return request;
}

}  // namespace

Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink) {
    return testing::edges(source, options, sink, testing::Schedule{});
}

Thresholds testing::edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink,
                          const Schedule& schedule) {
    return dispatch(source, request_of(source, options, sink), options.threads, schedule, sink);
}

Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, const Region* region) {
    const Request request = request_of(source, options, sink);
    if (region != nullptr)
        return dispatch_inside(source, request, options, testing::Schedule{}, sink, nullptr, *region);
    return dispatch(source, request, options.threads, testing::Schedule{}, sink);
}

Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, Gradients& kept,
                 const Region* region) {
    const Request request = request_of(source, options, sink);
    if (region != nullptr) return dispatch_inside(source, request, options, testing::Schedule{}, sink, &kept, *region);
    return dispatch(source, request, options.threads, testing::Schedule{}, sink, &kept);
}

Thresholds auto_thresholds(const PixelSource& source, const RoadOptions& options, const Region* region) {
    RoadOptions automatic = options;
    automatic.automatic = true;
    Request request = request_of(source, automatic);
    request.thresholds_only = true;
    if (region != nullptr) {
        // No sink: the map's zeros outside the region go nowhere.
        EdgeSink none;
        none.bytes = nullptr;
        return dispatch_inside(source, request, automatic, testing::Schedule{}, none, nullptr, *region);
    }
    return dispatch(source, request, options.threads, testing::Schedule{}, EdgeSink{});
}

namespace {

// The road's own passes over `source` as `request` asks them: the passes
// beyond the fused ones over the whole source first, as run() does, then
// `body` on what they leave.
template <typename Body>
auto fused_source(const PixelSource& source, Request request, const float* kernel5, Body&& body) {
    if (request.sigma == 0.0f && request.times > kFusedPasses) {
        const Prelude blurred = whole_passes(source, request.times - kFusedPasses, kernel5, request.levels,
                                             blurred_channels(source, request.colour));
        request.times = kFusedPasses;
        request.levels = false;
        return body(blurred.source, request);
    }
    return body(source, request);
}

// The noise estimate's counts of the samples of the whole image that
// `where` owns (see WindowStats::noise_bins), read from `window`.
std::vector<std::uint64_t> window_mask_histogram(const PixelSource& window, const Window& where, bool levels) {
    std::vector<std::uint64_t> bins(kHistogramBins, 0);
    const NoiseSamples samples = noise_samples(where.image_rows, where.image_cols);
    const int first_col = std::max(1, where.own_left), end_col = std::min(where.image_cols - 1, where.own_right);
    if (first_col >= end_col || samples.count == 0) return bins;
    if (first_col - 1 < where.left || end_col + 1 > where.left + window.cols)
        throw std::invalid_argument("window_stats: the window does not hold a column around its own");
    const std::size_t cols = static_cast<std::size_t>(window.cols);
    std::vector<float> rows(4 * cols);
    // Sample k reads the image's rows k * stride .. + 2; its middle row
    // says whose it is.
    const long long first_k = std::max(0LL, (static_cast<long long>(where.own_top) - 1 + samples.stride - 1) /
                                                samples.stride);
    for (long long k = first_k; k < samples.count; ++k) {
        const long long top = k * samples.stride;
        if (top + 1 >= where.own_bottom) break;
        if (top < where.top || top + 3 > where.top + window.rows)
            throw std::invalid_argument("window_stats: the window does not hold a row around its own");
        read_rows(window, static_cast<int>(top - where.top), 3, rows.data(), levels);
        noise::count_mask_row(rows.data(), rows.data() + cols, rows.data() + 2 * cols, first_col - where.left,
                              end_col - where.left, rows.data() + 3 * cols, bins.data());
    }
    return bins;
}

}  // namespace

WindowStats window_stats(const PixelSource& window, const RoadOptions& options, const Window& where) {
    check_options("window_stats", options);
    if (options.automatic && options.quantile < 1.0f)
        throw std::invalid_argument("window_stats: automatic thresholds of windows take the quantile 1");
    WindowStats stats;
    stats.largest = kernels::kSobelMaxStart;
    if (options.automatic && options.noise_factor > 0.0f)
        stats.noise_bins = window_mask_histogram(window, where, options.absolute);
    // A window below the blur's least (a small chunk at the image's border)
    // holds no map pixel: its samples of the noise are all it adds.
    const int least = 2 * road_margin(options) + 1;
    if (window.rows < least || window.cols < least) return stats;
    Request request = request_of(window, options);
    request.automatic = false;
    const Image kernel = gaussian_kernel();
    on_threads(options.threads, [&](bool parallel, int workers) {
        fused_source(window, request, kernel.data, [&](const PixelSource& source, const Request& rest) {
            Plan plan = plan_of(source, rest, kernel.data, parallel, workers, testing::Magnitudes::recompute, false);
            stats.largest = magnitude_sweep(source, plan).largest;
            if (options.automatic && stats.largest > FLT_MAX) {
                // The bin the image's thresholds then take: its largest finite magnitude's.
                plan.automatic = plan.count = true;
                const Gradient counted = magnitude_sweep(source, plan);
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

void add_stats(WindowStats& into, const WindowStats& more) {
    into.largest = larger(into.largest, more.largest);
    into.finite_bin = std::max(into.finite_bin, more.finite_bin);
    if (into.noise_bins.empty()) {
        into.noise_bins = more.noise_bins;
    } else if (!more.noise_bins.empty()) {
        for (std::size_t b = 0; b < kHistogramBins; ++b) into.noise_bins[b] += more.noise_bins[b];
    }
}

ImageScale combine_stats(const WindowStats& all, const RoadOptions& options) {
    ImageScale image;
    image.scale = options.absolute ? 1.0f : steps::sobel_scale(all.largest);
    if (!options.automatic) {
        image.used = {options.low, options.high};
        return image;
    }
    Request request;
    request.times = options.times;
    request.sigma = options.sigma;
    request.noise_factor = options.noise_factor;
    const Image kernel = gaussian_kernel();
    const float floor = options.noise_factor > 0.0f && !all.noise_bins.empty()
                            ? noise_floor_of(request, noise::sigma_of(all.noise_bins), kernel.data)
                            : 0.0f;
    std::vector<std::uint64_t> top(kHistogramBins, 0);
    if (all.largest > FLT_MAX) {
        if (all.finite_bin > 0) top[static_cast<std::size_t>(all.finite_bin)] = 1;
    } else if (all.largest > 0.0f) {
        top[noise::bin_of(all.largest)] = 1;
    }
    image.used = choose_thresholds(top.data(), image.scale, 1.0f, options.share, options.ratio, floor);
    return image;
}

void window_classes(const PixelSource& window, const RoadOptions& options, const ImageScale& image, std::uint8_t* out,
                    std::ptrdiff_t row_stride) {
    Request request = request_of(window, options);
    request.automatic = false;
    const Image kernel = gaussian_kernel();
    on_threads(options.threads, [&](bool parallel, int workers) {
        fused_source(window, request, kernel.data, [&](const PixelSource& source, const Request& rest) {
            // The scale is the image's: the magnitudes are needed only as
            // the suppression reads them, computed again row by row.
            const Plan plan = plan_of(source, rest, kernel.data, parallel, workers, testing::Magnitudes::recompute,
                                      false);
            Gradient g;
            g.scale = image.scale;
            const tensor::Buffer<std::uint8_t> map = suppression_sweep(source, plan, g, image.used);
            const std::size_t map_stride = static_cast<std::size_t>(plan.cols) + 2;
            for (int i = 0; i < plan.rows; ++i)
                std::memcpy(out + static_cast<std::ptrdiff_t>(i) * row_stride, map.data() + (i + 1) * map_stride + 1,
                            static_cast<std::size_t>(plan.cols));
            return 0;
        });
        return 0;
    });
}

namespace {

template <typename T>
bool any_finite(const PixelSource& source) {
    const auto* base = static_cast<const unsigned char*>(source.data);
    for (int i = 0; i < source.rows; ++i)
        for (int j = 0; j < source.cols; ++j) {
            T v;
            std::memcpy(&v,
                        base + static_cast<std::ptrdiff_t>(i) * source.row_stride +
                            static_cast<std::ptrdiff_t>(j) * source.col_stride,
                        sizeof v);
            if (std::isfinite(v)) return true;
        }
    return false;
}

}  // namespace

bool has_finite_pixel(const PixelSource& source) {
    if (source.channels > 1) {
        for (int k = 0; k < source.channels; ++k)
            if (has_finite_pixel(channel_of(source, k))) return true;
        return false;
    }
    switch (source.type) {
        case PixelType::f32: return any_finite<float>(source);
        case PixelType::f64: return any_finite<double>(source);
        default: return source.rows > 0 && source.cols > 0;
    }
}

float noise_level(const PixelSource& source, int threads) {
    if (source.rows < 3 || source.cols < 3)
        throw std::invalid_argument("noise: an image of at least 3 rows and 3 columns is needed");
    return on_threads(threads, [&](bool parallel, int workers) {
        return static_cast<float>(noise::sigma_of(mask_histogram(source, false, parallel, workers)));
    });
}

}  // namespace filters
