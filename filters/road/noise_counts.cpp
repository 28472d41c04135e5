// The samples of the noise estimate, counted over the pieces a road reads.
#include "filters/road/noise_counts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "filters/parallel.h"
#include "filters/road/plan.h"
#include "filters/road/regions.h"
#include "filters/road/rows.h"

namespace filters {

namespace road_detail {

using noise::kHistogramBins;
using parallel::spread;

// A sample's first row can be any of rows 0 .. rows - 3, and the stride is the rounded-up quotient
// of the pixels in those rows by noise::kSamples, so larger images skip rows. With 10 rows and a
// stride of 3, interior is 8 and count is (8 + 2) / 3 = 3: the samples start at rows 0, 3 and 6,
// and the last reads row 8. Fewer than 3 rows give a count of 0.
NoiseSamples noise_samples(int rows, int cols) {
    const int interior = rows - 2;
    const long long pixels = static_cast<long long>(interior) * cols;
    NoiseSamples samples;
    // At least 1 even when there are no pixels, since the stride is a divisor here and in the
    // callers.
    samples.stride = static_cast<int>(std::max<long long>(1, (pixels + noise::kSamples - 1) / noise::kSamples));
    samples.count = interior > 0 ? (interior + samples.stride - 1) / samples.stride : 0;
    return samples;
}

// Chunk 0 is the accumulator, so the sum starts from chunk 1, and every chunk must have finished
// counting. Without chunks, the resize turns an empty vector into `width` zero counts.
void sum_chunks(std::vector<std::uint64_t>& bins, int chunks, std::size_t width) {
    for (int c = 1; c < chunks; ++c)
        for (std::size_t b = 0; b < width; ++b) bins[b] += bins[c * width + b];
    bins.resize(width);
}

// Each channel gets a sigma of its own before they are combined: sigmas of 1, 2 and 2 give 2, or
// with `tensor` sqrt(9 / 3), about 1.73.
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

// `end` is cut to one past the first row of the last sample: with a stride of 3 and a count of 3
// that is 7, so a chunk reaching further does not count a sample from row 9. With no samples it
// becomes 0 and nothing is wanted. The bins stay the caller's and must outlive the tap.
NoiseTap::NoiseTap(const NoiseSamples& samples, int cols, int first, int end, std::uint64_t* bins)
    : samples_(samples),
      cols_(cols),
      first_(first),
      end_(std::min(end, samples.count > 0 ? (samples.count - 1) * samples.stride + 1 : 0)),
      bins_(bins),
      carry_(static_cast<std::size_t>(2) * cols),
      scratch_(static_cast<std::size_t>(cols)) {}

// Reads must follow one another without a gap, because the carry is taken to hold rows first - 2
// and first - 1. For a sample from row 6, read(6, 2) only keeps rows 6 and 7; read(8, 2) then
// counts it at r = 8, with its upper two rows from the carry.
void NoiseTap::read(int first, int count, const float* rows) {
    auto row_at = [&](int q) {
        return q >= first ? rows + static_cast<std::ptrdiff_t>(q - first) * cols_
                          : carry_.data() + static_cast<std::ptrdiff_t>(q - (first - 2)) * cols_;
    };
    // r is the last row of a sample, hence the + 2 on both bounds. Samples that start before
    // first_ are left out even if their last rows pass through here.
    for (int r = std::max(first, first_ + 2); r < std::min(first + count, end_ + 2); ++r) {
        const int top = r - 2;
        if (top % samples_.stride != 0) continue;
        noise::count_mask_row(row_at(top), row_at(top + 1), row_at(r), 1, cols_ - 1, scratch_.data(), bins_);
    }
    // The two rows before the next read, when a sample may need them.
    const int next = first + count;
    // The kept rows serve only samples that start at one of them, so if neither does, the copy is
    // skipped and the stale carry is not used by a later mask.
    if (count >= 2 && !wanted(next - 2) && !wanted(next - 1)) return;
    const float* last2 = row_at(next - 2);
    const float* last1 = row_at(next - 1);
    // After a single row, the older row to keep is already the carry's second; it has to move to
    // the first place before the new row overwrites it below.
    if (count == 1) {
        std::memmove(carry_.data(), last2, sizeof(float) * cols_);
    } else {
        std::memcpy(carry_.data(), last2, sizeof(float) * cols_);
    }
    std::memcpy(carry_.data() + cols_, last1, sizeof(float) * cols_);
}

// The chunks divide the samples, not the rows, and each counts into its own `width` bins, so
// threads share no counter until the sum at the end.
std::vector<std::uint64_t> mask_histogram(const PixelSource& source, bool levels, bool parallel, int workers,
                                          int channels) {
    const NoiseSamples sampled = noise_samples(source);
    const int stride = sampled.stride, samples = sampled.count;
    const int chunks = chunk_count(samples, kMinChunkRows, parallel, workers);
    const std::size_t width = static_cast<std::size_t>(channels) * kHistogramBins;
    std::vector<std::uint64_t> bins(static_cast<std::size_t>(chunks) * width, 0);
    spread(chunks, 1, parallel, [&](int begin, int end) {
        const std::size_t cols = static_cast<std::size_t>(source.cols);
        // Three rows of the source and a fourth as scratch for the mask.
        std::vector<float> rows(4 * cols);
        for (int c = begin; c < end; ++c) {
            for (int k = chunk_first(samples, chunks, c); k < chunk_first(samples, chunks, c + 1); ++k)
                for (int channel = 0; channel < channels; ++channel) {
                    read_rows(blurred_plane(source, channels, channel), k * stride, 3, rows.data(), levels);
                    noise::count_mask_row(rows.data(), rows.data() + cols, rows.data() + 2 * cols, 1, source.cols - 1,
                                          rows.data() + 3 * cols, bins.data() + c * width + channel * kHistogramBins);
                }
        }
    });
    sum_chunks(bins, chunks, width);
    return bins;
}

// A row's fitting centre columns are found once, from the region alone, then used for each channel
// as runs: fits of 0 1 1 0 1 from column 1 on give the runs [2, 4) and [5, 6).
std::vector<std::uint64_t> mask_histogram_inside(const PixelSource& box_source, const Region& region,
                                                 const tracking::Box& box, bool levels, int channels) {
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
            read_rows(blurred_plane(box_source, channels, channel), top, 3, rows.data(), levels);
            for (std::size_t c = 1; c + 1 < cols;) {
                if (fits[c] == 0) {
                    ++c;
                    continue;
                }
                // The run stops at cols - 1 at the latest, as the last column has no right
                // neighbour for the mask.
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

// A sample belongs to the window that owns its middle row, and a pixel of it to the one that owns
// its centre column, so windows whose own parts tile the image count each pixel once. Rows and
// columns are the whole image's until they are shifted by where.top and where.left for reading.
std::vector<std::uint64_t> window_mask_histogram(const PixelSource& window, const Window& where, bool levels,
                                                 int channels, const Region* region) {
    std::vector<std::uint64_t> bins(static_cast<std::size_t>(channels) * kHistogramBins, 0);
    // The samples are the frame's: those of an image `pad` pixels inside
    // the split one each side (see Window::pad).
    const int pad = where.pad;
    const NoiseSamples samples = noise_samples(where.image_rows - 2 * pad, where.image_cols - 2 * pad);
    const int first_col = std::max(pad + 1, where.own_left);
    const int end_col = std::min(where.image_cols - pad - 1, where.own_right);
    // Returns zero counts before the checks below, so a window that owns no centre column needs no
    // surrounding pixels.
    if (first_col >= end_col || samples.count == 0) return bins;
    if (first_col - 1 < where.left || end_col + 1 > where.left + window.cols)
        throw std::invalid_argument("window_stats: the window does not hold a column around its own");
    const std::size_t cols = static_cast<std::size_t>(window.cols);
    std::vector<float> rows(4 * cols);
    std::vector<std::uint8_t> fits(region != nullptr ? cols : 0);
    // Sample k reads the image's rows pad + k * stride .. + 2; its middle
    // row says whose it is.
    const long long first_k = std::max(0LL, (static_cast<long long>(where.own_top) - 1 - pad + samples.stride - 1) /
                                                samples.stride);
    // first_k is rounded up to the first sample whose middle row is owned: with own_top 10, no pad
    // and a stride of 4 it is (9 + 3) / 4 = 3, rows 12 .. 14, while sample 2 has its middle in row
    // 9.
    for (long long k = first_k; k < samples.count; ++k) {
        const long long top = pad + k * samples.stride;
        // First rows grow with k, so no later sample can be owned either.
        if (top + 1 >= where.own_bottom) break;
        if (top < where.top || top + 3 > where.top + window.rows)
            throw std::invalid_argument("window_stats: the window does not hold a row around its own");
        // From here on positions are the window's, and so are those passed to region_at, unlike in
        // mask_histogram_inside, which adds the box's corner.
        const int at = static_cast<int>(top - where.top);
        const int first = first_col - where.left, end = end_col - where.left;
        if (region != nullptr) {
            // The centre columns whose 3 x 3 pixels are inside.
            for (int c = first; c < end; ++c) {
                bool all = true;
                for (int dr = 0; dr < 3 && all; ++dr)
                    for (int dc = -1; dc <= 1 && all; ++dc) all = region_at(*region, at + dr, c + dc);
                fits[static_cast<std::size_t>(c)] = all ? 1 : 0;
            }
        }
        for (int channel = 0; channel < channels; ++channel) {
            read_rows(blurred_plane(window, channels, channel), at, 3, rows.data(), levels);
            std::uint64_t* into = bins.data() + static_cast<std::size_t>(channel) * kHistogramBins;
            if (region == nullptr) {
                noise::count_mask_row(rows.data(), rows.data() + cols, rows.data() + 2 * cols, first, end,
                                      rows.data() + 3 * cols, into);
                continue;
            }
            for (int c = first; c < end;) {
                if (fits[static_cast<std::size_t>(c)] == 0) {
                    ++c;
                    continue;
                }
                int stop = c;
                while (stop < end && fits[static_cast<std::size_t>(stop)] != 0) ++stop;
                noise::count_mask_row(rows.data(), rows.data() + cols, rows.data() + 2 * cols, c, stop,
                                      rows.data() + 3 * cols, into);
                c = stop;
            }
        }
    }
    return bins;
}

}  // namespace road_detail

// The smallest size accepted is the one that holds a single 3 x 3 mask. Pixels are read with
// `levels` off, and the thread count affects only how the samples are split, not the sigma.
float noise_level(const PixelSource& source, int threads, Colour colour) {
    if (source.rows < 3 || source.cols < 3)
        throw std::invalid_argument("noise: an image of at least 3 rows and 3 columns is needed");
    const int channels = road_detail::blurred_channels(source, colour);
    return parallel::on_threads(threads, [&](bool parallel, int workers) {
        const std::vector<std::uint64_t> bins = road_detail::mask_histogram(source, false, parallel, workers, channels);
        return static_cast<float>(road_detail::sigma_of_channels(bins, channels, colour == Colour::tensor));
    });
}

}  // namespace filters
