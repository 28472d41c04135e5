// The region of a road, in the terms of the map over its bounding box.
#include "filters/road/regions.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "filters/parallel.h"
#include "filters/road/suppression.h"
#include "filters/tracking.h"

namespace filters::road_detail {

using parallel::spread;
using tracking::Box;

// Each task writes only the entries of its own rows in first and last, so the tasks share no
// element; the union is then taken serially over those entries.
Box bounding_box(const Region& region, bool parallel) {
    // Each row's first and last inside column (-1: none), then their union.
    std::vector<int> first(static_cast<std::size_t>(region.rows), -1), last(first);
    spread(region.rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            int c = 0;
            while (c < region.cols && !region_at(region, r, c)) ++c;
            // An empty row keeps -1 in both vectors. Leaving here also bounds the scan from the
            // right below: it has no test against column 0 and relies on the row holding an inside
            // pixel.
            if (c == region.cols) continue;
            first[r] = c;
            c = region.cols - 1;
            while (!region_at(region, r, c)) --c;
            last[r] = c;
        }
    });
    // Starts inside out, so that the first row with a pixel sets top and left through min. The
    // bottom needs no max because r only rises.
    Box box{region.rows, region.cols, 0, 0};
    for (int r = 0; r < region.rows; ++r) {
        if (first[r] < 0) continue;
        box.top = std::min(box.top, r);
        box.bottom = r + 1;
        box.left = std::min(box.left, first[r]);
        box.right = std::max(box.right, last[r] + 1);
    }
    // A row with a pixel sets bottom to at least 1, so 0 means that none was found; the inverted
    // box must not get out.
    if (box.bottom == 0) return Box{0, 0, 0, 0};
    return box;
}

namespace {

// out[c] = a[c] & b[c] for c < n, out apart from both.
void and_bytes(std::uint8_t* __restrict out, const std::uint8_t* a, const std::uint8_t* b, int n) {
    // Only out is declared free of overlap. The inputs may overlap each other, as they do in
    // erode, where both point into the same row.
    for (int c = 0; c < n; ++c) out[c] = a[c] & b[c];
}

}  // namespace

// Windows of twice the width are the AND of two of the width before, so
// each way takes a few passes of ANDs of whole rows, which run on vectors.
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
            // Here a[c] is the AND of the w bytes of the row from c on. Each pass doubles w while
            // the doubled width still fits: for side 5, w goes 1, 2, 4 and stops, since 8 exceeds
            // 5.
            int w = 1;
            for (; 2 * w <= side; w *= 2) {
                and_bytes(b.data(), a.data(), a.data() + w, cols - 2 * w + 1);
                std::swap(a, b);
            }
            // Two windows of width w, the second shifted by side - w, cover the side exactly,
            // because 2 * w > side here. For side 5 and w = 4 they span 0 to 3 and 1 to 4; the
            // overlap does no harm, as ANDing a byte twice changes nothing. For side 1 this is a
            // plain copy.
            and_bytes(cur.data() + static_cast<std::size_t>(r) * out_cols, a.data(), a.data() + (side - w), out_cols);
        }
    });
    // Down the columns alike, a whole row at a time, between two buffers.
    tensor::Buffer<std::uint8_t> next(static_cast<std::size_t>(rows) * out_cols, false);
    // Reads cur and writes next, so that no task sees a row another has already replaced. The
    // buffers change places only after the pass; rows of the result from count on are stale, and
    // later passes do not reach them.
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
    // The same overlapping step as across the rows. The buffer returned still has the size of rows
    // x out_cols, but only its first out_rows rows hold the erosion.
    and_rows(out_rows, side - w);
    return cur;
}

// The region's bytes become exactly 0 or 1 first, because the erosion ANDs bits: two inside pixels
// of values 1 and 2 would otherwise give 0. The box must measure at least 2 * reach + 1 each way.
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

// The window with its top-left at (r, c) of the box is centred on (r + margin, c + margin), which
// is map pixel (r, c), so the erosion needs no shift to serve as counted. A box of 10 x 12 with
// margin 3 gives a map of 4 x 6.
Inside inside_of(const Region& region, const Box& box, int margin, bool parallel) {
    Inside inside;
    inside.counted = windows_inside(region, box, margin, parallel);
    // Classed: the counted magnitudes of the 3 x 3 pixels around.
    const int rows = box.bottom - box.top - 2 * margin, cols = box.right - box.left - 2 * margin;
    inside.classed = tensor::Buffer<std::uint8_t>(static_cast<std::size_t>(rows) * cols, true);
    // A view of the bytes just made, read as a region of its own with rows packed end to end; it
    // owns nothing and is used only while inside.counted is in place.
    const Region counted{inside.counted.data(), rows, cols, cols, 1};
    // A smaller map has no pixel with eight neighbours, and the erosion by 3 could not run on it.
    if (rows >= 3 && cols >= 3) {
        const tensor::Buffer<std::uint8_t> core = windows_inside(counted, Box{0, 0, rows, cols}, 1, parallel);
        // The core is indexed by the top-left of each 3 x 3 window, so it moves one row down and
        // one column right to lie at the centres: core (0, 0) becomes classed (1, 1). The
        // outermost rows and columns are not written.
        for (int r = 0; r + 2 < rows; ++r)
            std::memcpy(inside.classed.data() + static_cast<std::size_t>(r + 1) * cols + 1,
                        core.data() + static_cast<std::size_t>(r) * (cols - 2), static_cast<std::size_t>(cols - 2));
    }
    return inside;
}

// Only takes classes away: pixels that may be edges keep what they have. The class map has a frame
// and classed has none, so each finds its row by its own arithmetic; inside must have been made
// for a map of the plan's extent.
void classes_inside(std::uint8_t* map, const Plan& plan, const Inside& inside) {
    spread(plan.rows, kRowsPerTask, plan.parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            std::uint8_t* row = class_row(map, plan.cols, r);
            const std::uint8_t* classed = inside.classed.data() + static_cast<std::ptrdiff_t>(r) * plan.cols;
            for (int c = 0; c < plan.cols; ++c)
                if (classed[c] == 0) row[c] = tracking::kNone;
        }
    });
}

void zero_outside(const EdgeSink& sink, int map_rows, int map_cols, const Box& kept) {
    if (sink.bytes == nullptr && sink.floats == nullptr) return;
    const std::ptrdiff_t stride = sink.stride_for(map_cols);
    for (int r = 0; r < map_rows; ++r) {
        const bool beside = r >= kept.top && r < kept.bottom;
        // A row beside the kept box is cleared to its left and right; for another row the first
        // span is the whole row and the second is empty. With 10 columns and columns [3, 7) kept,
        // the spans are [0, 3) and [7, 10).
        const int spans[2][2] = {{0, beside ? kept.left : map_cols}, {beside ? kept.right : map_cols, map_cols}};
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
}

}  // namespace filters::road_detail
