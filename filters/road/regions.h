// A road inside a region (filters::Region): the region's bounding box, the
// map pixels whose magnitudes count and those that can be edges, by an
// erosion of the region, and the map outside the box. Internal to the
// road; declared here for its parts and their tests.
#pragma once

#include <cstdint>

#include "filters/road.h"
#include "filters/road/plan.h"
#include "filters/tracking.h"
#include "tensor/buffer.h"

namespace filters::road_detail {

inline bool region_at(const Region& region, int r, int c) {
    return region.data[region.row_stride * r + region.col_stride * c] != 0;
}

/// The rows and columns of a region's pixels, [top, bottom) x [left, right),
/// all 0 when it has none.
tracking::Box bounding_box(const Region& region, bool parallel);

/// The erosion of a map of 0 and 1 bytes, rows x cols, by a square of `side`
/// pixels (1 <= side <= rows, cols): 1 where the window whose top-left pixel
/// it is holds only 1, (rows - side + 1) x (cols - side + 1), `cols - side +
/// 1` bytes a row.
tensor::Buffer<std::uint8_t> erode(const tensor::Buffer<std::uint8_t>& in, int rows, int cols, int side, bool parallel);

/// Whether each window of (2 * reach + 1) x (2 * reach + 1) pixels of the
/// region's box lies inside it, by the window's top-left pixel: rows x cols
/// less 2 * reach each.
tensor::Buffer<std::uint8_t> windows_inside(const Region& region, const tracking::Box& box, int reach, bool parallel);

/// A region in the terms of the map over its bounding box (see Region), one
/// byte a map pixel: whether the magnitude counts (the pixels the blur and
/// the Sobel step read for it are all inside) and whether it can be an edge
/// (so are its eight neighbours' magnitudes).
struct Inside {
    tensor::Buffer<std::uint8_t> counted;
    tensor::Buffer<std::uint8_t> classed;
};

/// The Inside of the region's box (at least 2 * margin + 1 each way) for a
/// road of `margin` (road_margin).
Inside inside_of(const Region& region, const tracking::Box& box, int margin, bool parallel);

/// Pixels that cannot be edges leave the class map (with its frame).
void classes_inside(std::uint8_t* map, const Plan& plan, const Inside& inside);

/// Zeroes the map_rows x map_cols map of `sink` but for rows [top, bottom)
/// of columns [left, right); a sink without buffers is left alone.
void zero_outside(const EdgeSink& sink, int map_rows, int map_cols, const tracking::Box& kept);

}  // namespace filters::road_detail
