// Sweep 1: pixels, blur and Sobel magnitude band by band, chunk by chunk.
#include "filters/road/magnitudes.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "filters/parallel.h"
#include "filters/steps.h"

namespace filters::road_detail {

using noise::kHistogramBins;
using parallel::spread;

// Works in two passes over `count` elements. The first overwrites every magnitude whose `counted`
// byte is 0 with 0.0f, so the second takes its maximum over an array where a NaN or infinity at an
// excluded pixel is already gone. The caller's array is changed in place.
float keep_counted(float* m, const std::uint8_t* counted, std::size_t count) {
    for (std::size_t e = 0; e < count; ++e) m[e] = counted[e] != 0 ? m[e] : 0.0f;
    float largest = kernels::kSobelMaxStart;
    for (std::size_t e = 0; e < count; ++e) largest = larger(largest, m[e]);
    return largest;
}

// `m` holds map rows s to s + n - 1, each `cols` wide, and `band_largest` must be the maximum over
// exactly these rows. Without a histogram only the pixels outside `frame` are usually read: if the
// ring's largest is 3 and the band's is 9, the 9 must lie in the frame. If both are 9 the frame
// may hold less, so it is scanned. With a histogram the shortcut is skipped, because the frame's
// pixels must be visited to be counted.
float frame_largest(const float* m, int s, int n, int cols, const tracking::Box& frame, float band_largest,
                    std::uint64_t* histogram) {
    const auto row_at = [&](int r) { return m + static_cast<std::ptrdiff_t>(r - s) * cols; };
    if (histogram == nullptr) {
        // The band's largest is the frame's unless a pixel beyond the frame
        // has it: the ring is a few pixels a row.
        float ring = kernels::kSobelMaxStart;
        for (int r = s; r < s + n; ++r) {
            const float* row = row_at(r);
            const bool beyond = r < frame.top || r >= frame.bottom;
            // A row above or below the frame belongs to the ring over its whole width; any other
            // row gives only the columns left of the frame here and those right of it in the next
            // loop.
            for (int c = 0; c < (beyond ? cols : frame.left); ++c) ring = larger(ring, row[c]);
            if (!beyond)
                for (int c = frame.right; c < cols; ++c) ring = larger(ring, row[c]);
        }
        if (ring < band_largest) return band_largest;
    }
    float largest = kernels::kSobelMaxStart;
    // An empty frame must leave before the width below is cast to an unsigned count, where a
    // negative width would become huge.
    if (frame.right <= frame.left) return largest;
    for (int r = std::max(s, frame.top); r < std::min(s + n, frame.bottom); ++r) {
        const float* row = row_at(r) + frame.left;
        const std::size_t count = static_cast<std::size_t>(frame.right - frame.left);
        for (std::size_t e = 0; e < count; ++e) largest = larger(largest, row[e]);
        if (histogram != nullptr) count_magnitudes(row, count, histogram);
    }
    return largest;
}

// Sets up a blur that is fed top to bottom from map row `first`. Blurred row b is made from the
// input rows starting at b, so `first` is also the first input row to read. Buffers are sized for
// bands of at most kBandRows rows.
BandBlur::BandBlur(const PixelSource& source, const Blur& blur, int first, NoiseTap* noise, ColourRows* shared,
                   int channel)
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
        // The first band is the largest need: n + 2 blurred rows, each over 2 * radius + 1 input
        // rows, take n + 2 + 2 * radius input rows at once. For radius 3 and n = 8 that is 16. A
        // smaller ring would overwrite rows the column step still reads.
        ring_rows_ = 2 * radius + kBandRows + 2;
        input_.resize(static_cast<std::size_t>(ring_rows_) * width);
        ring_ = tensor::Buffer<float>(static_cast<std::size_t>(ring_rows_) * cols_, false);
        window_.resize(static_cast<std::size_t>(ring_rows_));
    } else {
        const int times = blur.times;
        cols_ = width - 4 * times;
        for (int k = 0; k < times; ++k) {
            // Stage k still has times - k passes ahead, each of which consumes 4 rows, so it must
            // hold that many more than the final band and its 2 extra rows.
            const int rows = kBandRows + 2 + 4 * (times - k);
            stage_.emplace_back(static_cast<std::size_t>(rows) * width_of(k), false);
            // Two halves of 4 rows each, as wide as the pass's output: one is read while the other
            // is written.
            carry_.emplace_back(static_cast<std::size_t>(2 * 4) * width_of(k + 1), false);
        }
        // Null tells a pass that no band came before it.
        carry_in_.assign(static_cast<std::size_t>(times), nullptr);
    }
    blurred_ = tensor::Buffer<float>(static_cast<std::size_t>(kBandRows + 2) * cols_, false);
}

// Returns the n + 2 blurred rows that the Sobel step needs for n map rows. Bands must be asked for
// in order, since each call advances `s_` and reuses what the last one left; the returned rows are
// overwritten by the next call.
const float* BandBlur::band(int n) {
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

// The noise tap sees the rows as read, before any blur, and in the order the bands ask for them.
void BandBlur::read(int first, int count, float* out) {
    if (shared_ != nullptr) {
        shared_->read(channel_, first, count, out);
    } else {
        read_rows(source_, first, count, out, blur_.levels);
    }
    if (noise_ != nullptr) noise_->read(first, count, out);
}

// Blurs each new input row along its columns once, keeps it in the ring, then combines ring rows
// vertically. With radius 3 and bands of 8, the first band reads input rows 0 to 15 for blurred
// rows 0 to 9. The second reads only 16 to 23 and makes blurred rows 10 to 17, since `band` has
// already moved 8 and 9 to the front.
void BandBlur::gauss_band(int n) {
    const int radius = blur_.radius;
    const int s = s_;
    const int b_first = s == first_ ? s : s + 2;
    const int b_end = s + n + 2;
    const int count = b_end + 2 * radius - next_input_;
    read(next_input_, count, input_.data());
    for (int i = 0; i < count; ++i, ++next_input_)
        kernels::gauss_row(input_.data() + static_cast<std::ptrdiff_t>(i) * source_.cols, cols_, blur_.gauss.data(),
                           radius, ring_.data() + static_cast<std::ptrdiff_t>(next_input_ % ring_rows_) * cols_);
    // The ring is indexed by absolute input row modulo its size, so consecutive rows may wrap
    // round; the pointer list gives them to the column step in image order.
    for (int k = 0; k < b_end - b_first + 2 * radius; ++k)
        window_[k] = ring_.data() + static_cast<std::ptrdiff_t>((b_first + k) % ring_rows_) * cols_;
    kernels::gauss_columns(window_.data(), b_end - b_first, cols_, blur_.gauss.data(), radius,
                           blurred_.data() + static_cast<std::ptrdiff_t>(b_first - s) * cols_, cols_);
}

// Chains the passes over one band. With times = 2 and n = 8, the first band reads 18 rows, pass 1
// makes 14 and pass 2 makes 10, which is n + 2. Every later band reads 8 rows and each pass makes
// 8.
void BandBlur::passes_band(int n) {
    const int times = blur_.times;
    const int width = source_.cols;
    const bool first_band = s_ == first_;
    // Each pass makes the rows the next stage lacks: in the first band
    // n + 2 + 4 * (times - k) for pass k, afterwards n.
    const int lead = first_band ? 0 : 4;
    const int read = first_band ? n + 2 + 4 * times : n;
    // After the first band the new rows go below a gap of 4. The gap is not refilled: what a pass
    // needs from the rows above reaches it through its carry.
    float* const input = stage_[0].data() + static_cast<std::ptrdiff_t>(lead) * width;
    // `this->` is needed because the local count `read` hides the method.
    this->read(next_input_, read, input);
    next_input_ += read;
    for (int k = 1; k <= times; ++k) {
        const int out_rows = first_band ? n + 2 + 4 * (times - k) : n;
        const int out_cols = width_of(k);
        float* pass_out = k < times ? stage_[k].data() + static_cast<std::ptrdiff_t>(lead) * out_cols
                                    : blurred_.data() + static_cast<std::ptrdiff_t>(first_band ? 0 : 2) * out_cols;
        float* carry_out = carry_[k - 1].data();
        // Switches to the other half when the first still holds the carry this pass is about to
        // read.
        if (carry_out == carry_in_[k - 1]) carry_out += 4 * static_cast<std::ptrdiff_t>(out_cols);
        kernels::blur5_band(stage_[k - 1].data(), width_of(k - 1), pass_out, out_cols, out_rows, out_cols,
                            blur_.kernel5, carry_in_[k - 1], carry_out);
        carry_in_[k - 1] = carry_out;
    }
}

namespace {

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
        // With bands of 8, the band at row 0 writes blurred rows 0 to 9 and the band at row 8
        // starts at row 10.
        const int skip = s == 0 ? 0 : 2;
        std::memcpy(blurred_ + plane * channel + static_cast<std::ptrdiff_t>(s + skip) * blurred_cols,
                    blurred + static_cast<std::ptrdiff_t>(skip) * blurred_cols,
                    sizeof(float) * static_cast<std::size_t>(n + 2 - skip) * blurred_cols);
    }
    void done(int, int) const {}
};

}  // namespace

// Each chunk of rows is swept on its own into its own slots for maximum, histogram and noise
// counts, so threads share no counter. The slots are merged afterwards by maxima and integer sums,
// which do not depend on the order the chunks finish in.
SweptMagnitudes magnitude_sweep(const PixelSource& source, const Plan& plan) {
    const int cols = plan.cols;
    SweptMagnitudes g;
    // The whole-image buffers serve this call only: ordinary pages (see
    // tensor::Pages).
    g.magnitudes = tensor::Buffer<float>(plan.keeps_magnitudes ? plan.pixels() : 0, false, tensor::Pages::small);
    g.codes = tensor::Buffer<std::uint8_t>(plan.keeps_magnitudes && plan.thin ? plan.pixels() : 0, false,
                                           tensor::Pages::small);
    const std::size_t plane = (static_cast<std::size_t>(plan.rows) + 2) * (static_cast<std::size_t>(cols) + 2);
    g.blurred = tensor::Buffer<float>(plan.keeps_blurred ? plane * static_cast<std::size_t>(plan.blur.channels) : 0,
                                      false, tensor::Pages::small);
    std::vector<std::uint64_t> histograms(plan.keeps_histogram ? static_cast<std::size_t>(plan.chunks) * kHistogramBins
                                                               : 0);
    std::vector<float> chunk_largest(static_cast<std::size_t>(plan.chunks), kernels::kSobelMaxStart);
    const NoiseSamples samples = noise_samples(source);
    const std::size_t noise_width = static_cast<std::size_t>(plan.blur.channels) * kHistogramBins;
    // Laid out by chunk, then channel, then bin.
    std::vector<std::uint64_t> noise_bins(plan.measures_noise ? static_cast<std::size_t>(plan.chunks) * noise_width
                                                              : 0);
    spread(plan.chunks, 1, plan.parallel, [&](int begin, int end) {
        for (int c = begin; c < end; ++c) {
            std::uint64_t* histogram = plan.keeps_histogram ? histograms.data() + c * kHistogramBins : nullptr;
            const int first = plan.chunk_first(c), last = plan.chunk_first(c + 1);
            // The last chunk reads the rows below the map too.
            // One tap a channel blurred: their counts add up.
            std::vector<NoiseTap> noise;
            if (plan.measures_noise)
                for (int k = 0; k < plan.blur.channels; ++k)
                    noise.emplace_back(samples, source.cols, first, c + 1 < plan.chunks ? last : source.rows,
                                       noise_bins.data() + c * noise_width + k * kHistogramBins);
            NoiseTap* const tap = noise.empty() ? nullptr : noise.data();
            if (plan.keeps_magnitudes) {
                StoreRows out{g.magnitudes.data(), g.codes.data(), cols,
                              plan.keeps_blurred ? g.blurred.data() : nullptr, plane};
                chunk_largest[c] = magnitude_bands(source, plan.blur, first, last, out, histogram, tap);
            } else {
                // When the magnitudes are not kept, the rows go to a band-sized buffer local to
                // the chunk, and the sweep yields just the maxima and counts.
                BandRows out(cols, false);
                chunk_largest[c] = magnitude_bands(source, plan.blur, first, last, out, histogram, tap);
            }
        }
    });
    if (plan.measures_noise) {
        sum_chunks(noise_bins, plan.chunks, noise_width);
        g.noise_bins = std::move(noise_bins);
    }
    float largest = kernels::kSobelMaxStart;
    for (float m : chunk_largest) largest = larger(largest, m);
    // The thresholds count finite magnitudes only, so an infinite maximum cannot stand in for
    // their largest. The sweep is then repeated from the start and this result dropped; the copy's
    // `keeps_histogram` makes the condition false, so it recurses at most once.
    if (plan.automatic && !plan.keeps_histogram && largest > FLT_MAX) {
        // An infinite magnitude: the largest finite one takes the histogram.
        Plan counting = plan;
        counting.keeps_histogram = true;
        return magnitude_sweep(source, counting);
    }
    g.largest = largest;
    g.scale = road_scale(plan.absolute, largest);
    if (plan.keeps_histogram) {
        sum_chunks(histograms, plan.chunks);
        g.histogram = std::move(histograms);
    }
    return g;
}

// Runs `passes` blurs over the whole image and presents the result as a new float source. Each
// pass trims 2 pixels from every side, so rows and columns must both exceed 4 * passes. Zero
// passes give just the pixels read as floats.
Prelude whole_passes(const PixelSource& source, int passes, const float* kernel5, bool levels, int channels) {
    int rows = source.rows, cols = source.cols;
    const std::size_t in_plane = static_cast<std::size_t>(rows) * cols;
    tensor::Buffer<float> image(in_plane * channels, false, tensor::Pages::small);
    for (int k = 0; k < channels; ++k)
        read_rows(blurred_plane(source, channels, k), 0, rows, image.data() + in_plane * k, levels);
    for (int pass = 0; pass < passes; ++pass) {
        const int out_rows = rows - 4, out_cols = cols - 4;
        const std::size_t plane = static_cast<std::size_t>(rows) * cols;
        const std::size_t out_plane = static_cast<std::size_t>(out_rows) * out_cols;
        tensor::Buffer<float> blurred(out_plane * channels, false, tensor::Pages::small);
        // Input and output planes differ in size, so channel k starts at a different offset in
        // each.
        for (int k = 0; k < channels; ++k)
            steps::blur5(image.data() + plane * k, cols, blurred.data() + out_plane * k, out_rows, out_cols, kernel5);
        image = std::move(blurred);
        rows = out_rows;
        cols = out_cols;
    }
    Prelude prelude;
    prelude.source.channels = channels;
    // Strides are in bytes. A 100 x 80 image after two passes is 92 x 72, with a row stride of 288
    // and a channel stride of 26496.
    prelude.source.channel_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * rows * cols;
    prelude.source.data = image.data();
    prelude.source.type = PixelType::f32;
    prelude.source.rows = rows;
    prelude.source.cols = cols;
    prelude.source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * cols;
    prelude.source.col_stride = sizeof(float);
    // `source.data` was taken before this move and points into the same allocation, which `pixels`
    // now owns, so the source is usable only as long as that buffer lives.
    prelude.pixels = std::move(image);
    return prelude;
}

}  // namespace filters::road_detail
