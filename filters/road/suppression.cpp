// Sweep 2: suppression and classification into the class map.
#include "filters/road/suppression.h"

#include <algorithm>
#include <cstring>

#include "filters/kernels.h"
#include "filters/parallel.h"
#include "filters/tracking.h"

namespace filters::road_detail {

using parallel::spread;

namespace {

// Turns unscaled magnitudes into a framed byte map of edge classes, either straight from kept
// magnitudes or by computing them again chunk by chunk. Both paths end in suppress_into, which
// writes one map row. On the second path magnitude_bands fills a SuppressRows, whose done hands
// each band to a Suppressor, and that writes a row once the row below it has arrived. Tasks write
// separate map rows of one shared buffer, so they need no lock. Rows without neighbours on both
// sides, and maps of at most two rows or columns, take the class of magnitude 0.
bool border_row(int r, int rows, int cols) { return r == 0 || r == rows - 1 || rows <= 2 || cols <= 2; }

}  // namespace

void suppress_into(std::uint8_t* map_row, int r, int rows, int cols, const float* row, const std::uint8_t* codes,
                   float scale, Thresholds used) {
    // suppression_sweep clears only the top and bottom frame rows, so the two side bytes of every
    // map row have to be set here.
    map_row[0] = 0;
    map_row[cols + 1] = 0;
    if (border_row(r, rows, cols)) {
        // The class of 0 is looked up rather than written as a constant, because a low threshold
        // of 0 makes even a zero magnitude weak.
        std::memset(map_row + 1, kernels::class_of(0.0f, used.low, used.high), static_cast<std::size_t>(cols));
        return;
    }
    // The rows are packed `cols` floats apart, so the neighbours lie at row - cols and row + cols;
    // the return above keeps rows without them away from here.
    kernels::suppress_row(row - cols, row, row + cols, codes, cols, scale, used.low, used.high, map_row + 1);
}

// `codes_` stays empty unless thin, and feed and emit read that emptiness as the flag. The window
// starts at the row feed_first names: for rows 10 to 19 of 100 it starts at row 9 and is fed
// through row 20.
Suppressor::Suppressor(int rows, int cols, float scale, Thresholds used, bool thin, std::uint8_t* map, int first,
                       int last)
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

void Suppressor::feed(int n, const float* magnitudes, std::ptrdiff_t stride, const std::uint8_t* codes) {
    const bool thin = !codes_.empty();
    // As n is at most kBandRows, getting here means that more than two rows are held. emit has
    // already written what the dropped rows were needed for. With 5 rows held from row 9, rows 12
    // and 13 stay and the window then starts at 12.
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

void Suppressor::emit() {
    const int available = window_first_ + window_count_;  // magnitude rows below this are in the window
    while (next_ < last_) {
        const int r = next_;
        // An inner row waits until row r + 1 is in the window; a border row reads no neighbours
        // and goes out at once, which is how the last map row gets written.
        if (!border_row(r, rows_, cols_) && r + 1 >= available) break;
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r - window_first_) * cols_;
        // One byte before the row's first pixel, since suppress_into writes the side frame too.
        suppress_into(class_row(map_, cols_, r) - 1, r, rows_, cols_, window_.data() + at,
                      codes_.empty() ? nullptr : codes_.data() + at, scale_, used_);
        ++next_;
    }
}

namespace {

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

}  // namespace

void clear_ring(std::uint8_t* map, const Plan& plan) {
    const tracking::Box& frame = plan.blur.frame;
    // Each row is cleared on its own, so the split among threads does not change the result. With
    // a frame from 2 to 8 both ways in a 10 x 10 map, rows 0, 1, 8 and 9 go whole, and the other
    // rows lose columns 0, 1, 8 and 9.
    spread(plan.rows, kRowsPerTask, plan.parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            std::uint8_t* row = class_row(map, plan.cols, r);
            if (r < frame.top || r >= frame.bottom) {
                std::memset(row, tracking::kNone, static_cast<std::size_t>(plan.cols));
                continue;
            }
            for (int c = 0; c < frame.left; ++c) row[c] = tracking::kNone;
            for (int c = frame.right; c < plan.cols; ++c) row[c] = tracking::kNone;
        }
    });
}

tensor::Buffer<std::uint8_t> suppression_sweep(const PixelSource& source, const Plan& plan, const SweptMagnitudes& g,
                                               Thresholds used) {
    const int rows = plan.rows, cols = plan.cols;
    const bool thin = plan.thin;
    const std::size_t map_stride = static_cast<std::size_t>(cols) + 2;
    tensor::Buffer<std::uint8_t> map((static_cast<std::size_t>(rows) + 2) * map_stride, false, tensor::Pages::small);
    std::uint8_t* const base = map.data();
    std::memset(base, 0, map_stride);
    std::memset(base + (rows + 1) * map_stride, 0, map_stride);
    if (plan.keeps_magnitudes) {
        // Straight from the kept magnitudes.
        spread(rows, kRowsPerTask, plan.parallel, [&](int begin, int end) {
            for (int r = begin; r < end; ++r) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * cols;
                suppress_into(class_row(base, cols, r) - 1, r, rows, cols, g.magnitudes.data() + at,
                              thin ? g.codes.data() + at : nullptr, g.scale, used);
            }
        });
    } else {
        // Sweep 1 again, writing the direction codes this time when thin.
        Blur again = plan.blur;
        again.write_codes = thin;
        spread(plan.chunks, 1, plan.parallel, [&](int begin, int end) {
            for (int c = begin; c < end; ++c) {
                // Chunk c writes map rows chunk_first(c) up to chunk_first(c + 1). The magnitude
                // rows next to a chunk's edge are computed by both neighbours, so no chunk waits
                // for another.
                Suppressor suppressor(rows, cols, g.scale, used, thin, base, plan.chunk_first(c),
                                      plan.chunk_first(c + 1));
                SuppressRows out{BandRows(cols, thin), suppressor, cols};
                // feed_first follows `next_`, which moves as rows are written, so the range has to
                // be read before the first band is fed.
                magnitude_bands(source, again, suppressor.feed_first(), suppressor.feed_last(), out, nullptr);
                suppressor.finish();
            }
        });
    }
    return map;
}

}  // namespace filters::road_detail
