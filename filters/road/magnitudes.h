// Sweep 1 of the road: the blur and the Sobel magnitude band by band over
// chunks of rows, with what it measures on the way (the largest magnitude,
// the histogram of the magnitudes, the noise) and what it keeps for sweep 2
// and the caller; and the blur passes that run over the whole image before
// the fused ones. Internal to the road; declared here for its parts and
// their tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "filters/kernels.h"
#include "filters/road.h"
#include "filters/road/noise_counts.h"
#include "filters/road/plan.h"
#include "filters/road/rows.h"
#include "filters/road/thresholds.h"
#include "tensor/buffer.h"

namespace filters::road_detail {

/// The larger of two magnitudes; NaN never wins (b is taken only when
/// larger), so any order of comparing gives the same largest.
inline float larger(float a, float b) { return b > a ? b : a; }

/// Zeroes the magnitudes that do not count; returns the largest of the rest.
float keep_counted(float* m, const std::uint8_t* counted, std::size_t count);

/// The largest of the magnitudes of rows [s, s + n) of a map `cols` wide
/// that lie in `frame` (Blur::frame), whose largest of all is
/// `band_largest`; their finite values above 0 also go into `histogram`
/// unless it is null.
float frame_largest(const float* m, int s, int n, int cols, const tracking::Box& frame, float band_largest,
                    std::uint64_t* histogram);

/// The blurred rows of one channel (or grey) of a source, band after band:
/// band(n) makes the n + 2 blurred rows under the next n magnitude rows, the
/// first band's from magnitude row `first`.
///
/// The 5 x 5 passes: the input of blur pass k + 1 (k < times) is stage[k];
/// the first band fills it from row 0, later bands from row 4 (the carry
/// holds what the rows above gave). The last pass writes `blurred`, whose rows
/// 0 and 1 keep the band before's last two rows for the Sobel window.
///
/// The Gaussian: blurred row b is the vertical pass over the horizontal
/// passes of input rows b .. b + 2R, which a ring holds (input row r in ring
/// row r mod its height) while a band's blurred rows are made.
class BandBlur {
public:
    /// With `shared`, the rows of channel `channel` come from there.
    BandBlur(const PixelSource& source, const Blur& blur, int first, NoiseTap* noise, ColourRows* shared = nullptr,
             int channel = 0);

    /// Floats a blurred row.
    int cols() const { return cols_; }

    /// The n + 2 (n <= kBandRows) blurred rows of the next band, cols()
    /// floats apart.
    const float* band(int n);

private:
    int width_of(int stage) const { return source_.cols - 4 * stage; }  // stage 0 is the input
    void read(int first, int count, float* out);
    void gauss_band(int n);
    void passes_band(int n);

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

/// Runs the blur and the Sobel magnitude over magnitude rows [first, last),
/// band by band. `out.rows(s, n)` says where rows s .. s + n - 1 go (a row
/// stride of the magnitude width), `out.codes(s, n)` where their direction
/// codes go (asked for only when Blur::write_codes), `out.keep_blurred(s,
/// n, channel, rows, cols)` is shown each band's blurred rows, and
/// `out.done(s, n)` follows once they are all there. A colour source blurred
/// channel by channel (Blur::channels) gives the colour gradient, and takes
/// a noise tap per channel (`noise[k]`). Returns the largest magnitude.
template <class Out>
float magnitude_bands(const PixelSource& source, const Blur& blur, int first, int last, Out& out,
                      std::uint64_t* histogram, NoiseTap* noise = nullptr) {
    const int channels = blur.channels;
    std::optional<ColourRows> shared;
    if (channels > 1 && ColourRows::fits(source)) shared.emplace(source);
    std::vector<BandBlur> blurs;
    blurs.reserve(static_cast<std::size_t>(channels));
    for (int k = 0; k < channels; ++k)
        blurs.emplace_back(blurred_plane(source, channels, k), blur, first, noise != nullptr ? noise + k : nullptr,
                           shared ? &*shared : nullptr, k);
    const int blurred_cols = blurs[0].cols();
    const int mag_cols = blurred_cols - 2;
    const float* bands[kernels::kColourChannels] = {};
    float largest = kernels::kSobelMaxStart;
    for (int s = first; s < last;) {
        const int n = std::min(kBandRows, last - s);
        for (int k = 0; k < channels; ++k) bands[k] = blurs[k].band(n);
        float* m = out.rows(s, n);
        std::uint8_t* codes = blur.write_codes ? out.codes(s, n) : nullptr;
        float band_largest = channels > 1 ? kernels::colour_magnitudes(bands, blurred_cols, n, blurred_cols, m,
                                                                       mag_cols, codes, mag_cols, blur.tensor)
                                          : kernels::sobel_magnitudes(bands[0], blurred_cols, n, blurred_cols, m,
                                                                      mag_cols, codes, mag_cols);
        if (blur.counted != nullptr)
            band_largest = keep_counted(m, blur.counted + static_cast<std::ptrdiff_t>(s) * mag_cols,
                                        static_cast<std::size_t>(n) * mag_cols);
        if (blur.ring) {
            band_largest = frame_largest(m, s, n, mag_cols, blur.frame, band_largest, histogram);
        } else if (histogram != nullptr) {
            count_magnitudes(m, static_cast<std::size_t>(n) * mag_cols, histogram);
        }
        largest = larger(largest, band_largest);
        for (int k = 0; k < channels; ++k) out.keep_blurred(s, n, k, bands[k], blurred_cols);
        out.done(s, n);
        s += n;
    }
    return largest;
}

/// Magnitude rows into a band's scratch, for their largest only (and for
/// what sweep 2 does with each band).
struct BandRows {
    std::vector<float> band;
    std::vector<std::uint8_t> code_band;
    BandRows(int cols, bool codes)
        : band(static_cast<std::size_t>(kBandRows) * cols),
          code_band(codes ? static_cast<std::size_t>(kBandRows) * cols : 0) {}
    float* rows(int, int) { return band.data(); }
    std::uint8_t* codes(int, int) { return code_band.data(); }
    void keep_blurred(int, int, int, const float*, int) const {}
    void done(int, int) const {}
};

/// What sweep 1 leaves for the rest of the call.
struct SweptMagnitudes {
    tensor::Buffer<float> magnitudes;       // unscaled, when the plan keeps them
    tensor::Buffer<float> blurred;          // Gradients::blurred, when the plan keeps it
    tensor::Buffer<std::uint8_t> codes;     // direction codes, when the magnitudes are kept and thin
    std::vector<std::uint64_t> histogram;   // of the magnitudes, when the plan keeps it
    std::vector<std::uint64_t> noise_bins;  // of the noise estimate, when the plan measures it
    float largest = 0.0f;                   // the largest magnitude
    float scale = 0.0f;                     // the Sobel scale of the whole image
};

/// Sweep 1: the blur, the Sobel magnitude and the histogram, chunk by chunk.
SweptMagnitudes magnitude_sweep(const PixelSource& source, const Plan& plan);

/// The image after the blur passes beyond the fused ones, run over the whole
/// image one after another as the single step runs them.
struct Prelude {
    tensor::Buffer<float> pixels;
    PixelSource source;  // reads `pixels`
};

/// `passes` 5 x 5 passes over the whole of `source`; a colour source
/// blurred channel by channel (`channels` of them) gives a plane of each,
/// one after another.
Prelude whole_passes(const PixelSource& source, int passes, const float* kernel5, bool levels, int channels);

/// body(source, request) of the fused passes: when `request` has more
/// passes than fuse (whole_image_passes), those beyond run over the whole
/// source first and `body` gets what they leave, with the passes that fuse
/// and the pixels already read as levels; else `body` gets them as they are.
template <typename Body>
auto fused_source(const PixelSource& source, Request request, const float* kernel5, Body&& body) {
    const int whole = whole_image_passes(request.options);
    if (whole > 0) {
        const Prelude blurred = whole_passes(source, whole, kernel5, request.levels,
                                             blurred_channels(source, request.options.colour));
        request.options.times = kFusedPasses;
        request.levels = false;  // read as levels once, by the passes
        return body(blurred.source, request);
    }
    return body(source, request);
}

}  // namespace filters::road_detail
