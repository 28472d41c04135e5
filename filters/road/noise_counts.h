// The road's counts for the noise estimate (filters/noise.h): which rows it
// samples, and the counts of the samples of a whole image, of the rows a
// chunk of sweep 1 reads anyway, of a region and of a window of a split
// image. Internal to the road; declared here for its parts and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/noise.h"
#include "filters/road.h"
#include "filters/tracking.h"

namespace filters::road_detail {

/// The rows the noise estimate reads (see noise::kSamples): sample k is the
/// three rows from k * stride, for k < count.
struct NoiseSamples {
    int stride = 1;
    int count = 0;
};

NoiseSamples noise_samples(int rows, int cols);
inline NoiseSamples noise_samples(const PixelSource& source) { return noise_samples(source.rows, source.cols); }

/// The histograms of `chunks` chunks, one after another, `width` counts
/// each, summed into the first (integers: any order gives the same sums),
/// which is all that is left.
void sum_chunks(std::vector<std::uint64_t>& bins, int chunks, std::size_t width = noise::kHistogramBins);

/// The noise sigma of noise histograms of `channels` channels, one after
/// another: the channel's own for one; else, as the colour gradient takes
/// the channels, the largest of theirs (the strongest channel) or the root
/// mean square of them (`tensor`: the structure tensor's root mean square
/// of the channels' gradients). A colour picture's channels are often
/// unequally noisy, and a clean channel must not hide a noisy one, as
/// pooling their samples would. The floor is then as high as for one
/// channel of that sigma: what it must be where the channels' noise is one
/// noise (most photographs, whose colours are interpolated from one
/// sensor), and more than enough where it is three.
double sigma_of_channels(const std::vector<std::uint64_t>& bins, int channels, bool tensor);

/// The noise estimate's counts of a chunk of sweep 1, from the rows the chunk
/// reads anyway: the samples whose first row is in [first, end) are counted
/// as their last row arrives, the two rows before it kept across reads.
class NoiseTap {
public:
    NoiseTap(const NoiseSamples& samples, int cols, int first, int end, std::uint64_t* bins);

    /// Rows [first, first + count) of the source, just read into `rows`.
    void read(int first, int count, const float* rows);

private:
    bool wanted(int top) const { return top >= first_ && top < end_ && top % samples_.stride == 0; }

    NoiseSamples samples_;
    int cols_;
    int first_, end_;  // the first rows of this chunk's samples
    std::uint64_t* bins_;
    std::vector<float> carry_;  // the rows just before the next read
    std::vector<float> scratch_;
};

/// The histogram of |noise mask| over the interior pixels of the source,
/// summed over chunks of rows (see noise.h). A colour source blurred
/// channel by channel (`channels` of them) counts each channel's samples in
/// a histogram of its own, one after another.
std::vector<std::uint64_t> mask_histogram(const PixelSource& source, bool levels, bool parallel, int workers,
                                          int channels = 1);

/// The noise estimate's counts of the samples whose 3 x 3 window lies inside
/// the region, over the region's box as the whole image (its samples'
/// stride): all of them for a box that is all inside.
std::vector<std::uint64_t> mask_histogram_inside(const PixelSource& box_source, const Region& region,
                                                 const tracking::Box& box, bool levels, int channels);

/// The noise estimate's counts of the samples of the whole image that
/// `where` owns (see WindowStats::noise_bins), read from `window`: of each
/// of `channels` planes (blurred_plane), and with a `region` of the window
/// only those whose 3 x 3 pixels are inside it.
std::vector<std::uint64_t> window_mask_histogram(const PixelSource& window, const Window& where, bool levels,
                                                 int channels = 1, const Region* region = nullptr);

}  // namespace filters::road_detail
