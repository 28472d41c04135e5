// Sweep 2 of the road: the scaled magnitudes suppressed and classified into
// the class map of the tracking (tracking::kNone, kWeak, kStrong), from the
// magnitudes sweep 1 kept or from the pixels again, band by band. Internal
// to the road; declared here for its parts and their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/road.h"
#include "filters/road/magnitudes.h"
#include "filters/road/plan.h"
#include "tensor/buffer.h"

namespace filters::road_detail {

/// The class map has a frame of one pixel of class 0 around the rows x cols
/// edge map: (rows + 2) x (cols + 2) bytes. This is map row r's first pixel.
inline std::uint8_t* class_row(std::uint8_t* map, int cols, int r) {
    return map + static_cast<std::ptrdiff_t>(r + 1) * (cols + 2) + 1;
}
inline const std::uint8_t* class_row(const std::uint8_t* map, int cols, int r) {
    return map + static_cast<std::ptrdiff_t>(r + 1) * (cols + 2) + 1;
}

/// The map row (frame included) of magnitude row r of a rows x cols map:
/// suppressed and classified from the unscaled magnitude rows around it, or
/// the class of 0 on the border. `row` holds the magnitude rows r - 1 .. r
/// + 1 at row - cols .. row + cols, which are read only off the border;
/// `codes` their direction codes alike when thin (else null).
void suppress_into(std::uint8_t* map_row, int r, int rows, int cols, const float* row, const std::uint8_t* codes,
                   float scale, Thresholds used);

/// Suppression and classification of map rows [first, last) into the class
/// map `map`, fed the magnitude rows they need (first - 1 .. last, as far as
/// they exist) in order, a band at a time, into a window that keeps the two
/// rows before the band for the suppression's neighbours.
class Suppressor {
public:
    Suppressor(int rows, int cols, float scale, Thresholds used, bool thin, std::uint8_t* map, int first, int last);

    /// The magnitude rows this suppressor is fed, first to last.
    int feed_first() const { return std::max(next_ - 1, 0); }
    int feed_last() const { return std::min(last_ + 1, rows_); }

    /// The next n (<= kBandRows) magnitude rows in order, `stride` floats
    /// apart, and when thin their direction codes, `stride` bytes apart.
    void feed(int n, const float* magnitudes, std::ptrdiff_t stride, const std::uint8_t* codes);

    /// Rows left that need no magnitudes (the last row is all zero).
    void finish() { emit(); }

private:
    void emit();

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

/// Of a border's road (Blur::ring): the map's pixels beyond the frame are
/// no edges, so that the tracking and the corner pass run on the frame
/// alone (whatever class suppression gave them: a low of 0 makes every
/// pixel weak).
void clear_ring(std::uint8_t* map, const Plan& plan);

/// Sweep 2: the scaled magnitudes (kept, or computed again from the pixels
/// as in sweep 1), suppressed and classified into the class map of the
/// tracking, which has a frame of class 0 around the edge map.
tensor::Buffer<std::uint8_t> suppression_sweep(const PixelSource& source, const Plan& plan, const SweptMagnitudes& g,
                                               Thresholds used);

}  // namespace filters::road_detail
