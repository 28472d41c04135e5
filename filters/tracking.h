// Edge tracking on a byte map of pixel classes, shared by the hysteresis step
// and the fused road: the map has a one-pixel frame of class 0 around rows x
// cols pixels (row stride cols + 2), so neighbour tests need no bounds checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace filters::tracking {

/// Class marks of the map: kernels::classify_row writes the first three,
/// track_edges kReached, and drop_corners kDropped. The edges are the pixels
/// of class 2 or 3.
enum : std::uint8_t { kNone = 0, kWeak = 1, kStrong = 2, kReached = 3, kDropped = 4 };

/// Whether a mark is an edge's.
constexpr bool is_edge(std::uint8_t mark) { return mark == kStrong || mark == kReached; }

/// Marks every weak pixel joined to a strong one through weak pixels as
/// kReached.
void track_edges(std::uint8_t* map, int rows, int cols);

/// One-pixel contours from a tracked map (frame included): in raster order,
/// on the map as it stands then, an edge pixel (class 2 or 3) becomes
/// kDropped when
/// it is the inner corner of a 4-connected step, that is two of its side
/// neighbours at right angles are edges and the corner neighbour between them
/// is not, and its edge neighbours form one 8-connected run around it
/// (8-connectivity number 1), so they stay 8-connected without it.
/// Suppression along quantised directions leaves such steps on slanted lines;
/// lines two pixels wide keep both (no corner pixel of theirs is off).
void drop_corners(std::uint8_t* map, int rows, int cols);

/// drop_corners again over a map that it has run over, after the frame's
/// top row changed: from the top, until a row comes out as it was (the
/// rows below it would too). Run over bands of a map each from the row
/// above as tracking left it, and then settled in order from the top, each
/// with the row above as the pass left it, the bands give drop_corners'
/// map of the whole.
void settle_corners(std::uint8_t* map, int rows, int cols);

/// Joins regions of several parts: `strong` has one flag a region (labels
/// 0 .. count - 1 over all parts), and pair k says that regions a[k] and
/// b[k] touch. Afterwards each flag says whether the joined region holds a
/// strong pixel. A label outside [0, count) is std::invalid_argument.
void join_regions(std::uint8_t* strong, std::size_t count, const std::int64_t* a, const std::int64_t* b,
                  std::size_t pairs);

/// Tracks a part of a split map whose regions may reach strong pixels in
/// other parts: `tracked` is the part's rows x cols bytes (no frame) as
/// side_regions leaves them, tracked from the part's own strong pixels, and
/// `seeds` the flat indices of candidates joined to a strong pixel
/// elsewhere. `map` gets the framed map, (rows + 2) x (cols + 2) bytes, with
/// the seeds' regions reached too: the regions holding a strong pixel or a
/// seed are edges (class 2 or 3). A seed off the map is
/// std::invalid_argument.
void track_part(const std::uint8_t* tracked, int rows, int cols, const std::int64_t* seeds, std::size_t count,
                std::uint8_t* map);

/// Rows [top, bottom) and columns [left, right) of a map.
struct Box {
    int top, left, bottom, right;
};

/// The candidate regions of a rows x cols class map (no frame) that reach
/// the sides of `box`, for joining the parts of a split map: `sides` gets
/// one region id for each pixel along the box's top row, bottom row, left
/// column and right column, in that order (2 x (width + height) entries),
/// or -1 off the candidates. Id 0 stands for every region that holds a
/// strong pixel; each other region has its own id. Returns, for each id,
/// whether its region holds a strong pixel (only id 0 does). Unless null,
/// `tracked` (rows x cols) gets the map tracked from its strong pixels, for
/// track_part. A box not inside the map is std::invalid_argument.
std::vector<std::uint8_t> side_regions(const std::uint8_t* classes, int rows, int cols, const Box& box,
                                       std::int32_t* sides, std::uint8_t* tracked = nullptr);

/// Runs body(b) once for every b in [0, count), in any order, maybe on
/// several threads at once; returns when all have run.
using ForEachBand = std::function<void(int count, const std::function<void(int)>& body)>;

/// track_edges, then drop_corners when `thin`, by bands of rows: band b is
/// rows [firsts[b], firsts[b + 1]) (firsts starts at 0 and ends at `rows`),
/// each band on its own task of `for_each`, then a short pass across each
/// border on the caller's thread. The same map as the two whole-map passes.
void track_bands(std::uint8_t* map, int rows, int cols, const std::vector<int>& firsts, bool thin,
                 const ForEachBand& for_each);

}  // namespace filters::tracking
