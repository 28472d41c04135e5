// Edge tracking on a byte map of pixel classes, shared by the hysteresis step
// and the fused road: the map has a one-pixel frame of class 0 around rows x
// cols pixels (row stride cols + 2), so neighbour tests need no bounds checks.
#pragma once

#include <cstdint>

namespace filters::tracking {

/// Class marks of the map: kernels::classify_row writes the first three,
/// track_edges the last.
enum : std::uint8_t { kNone = 0, kWeak = 1, kStrong = 2, kReached = 3 };

/// Marks every weak pixel joined to a strong one through weak pixels as
/// kReached.
void track_edges(std::uint8_t* map, int rows, int cols);

/// One-pixel contours from a tracked map (frame included): in raster order,
/// on the map as it stands then, an edge pixel (class 2 or 3) becomes 0 when
/// it is the inner corner of a 4-connected step, that is two of its side
/// neighbours at right angles are edges and the corner neighbour between them
/// is not, and its edge neighbours form one 8-connected run around it
/// (8-connectivity number 1), so they stay 8-connected without it.
/// Suppression along quantised directions leaves such steps on slanted lines;
/// lines two pixels wide keep both (no corner pixel of theirs is off).
void drop_corners(std::uint8_t* map, int rows, int cols);

}  // namespace filters::tracking
