// Edge tracking and the corner pass of one-pixel contours, on the class map.
#include "filters/tracking.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace filters::tracking {

namespace {

// Depth-first from each strong pixel with an explicit stack, so a region as
// large as the image needs no call depth; a weak pixel is marked when
// pushed, so it is pushed at most once. The stack only grows as deep as a
// region needs.
template <class Index>
void track(std::uint8_t* base, int rows, int cols) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    const std::ptrdiff_t offsets[8] = {-stride - 1, -stride, -stride + 1, -1, 1, stride - 1, stride, stride + 1};
    std::vector<Index> stack;
    stack.reserve(4096);
    auto reach_from = [&](std::ptrdiff_t at) {
        for (std::ptrdiff_t off : offsets) {
            const std::ptrdiff_t next = at + off;
            if (base[next] == kWeak) {
                base[next] = kReached;
                stack.push_back(static_cast<Index>(next));
            }
        }
    };
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* p = base + (r + 1) * stride + 1;
        std::uint8_t* const end = p + cols;
        while ((p = static_cast<std::uint8_t*>(std::memchr(p, kStrong, static_cast<std::size_t>(end - p)))) !=
               nullptr) {
            reach_from(p - base);
            while (!stack.empty()) {
                const auto at = static_cast<std::ptrdiff_t>(stack.back());
                stack.pop_back();
                reach_from(at);
            }
            ++p;
        }
    }
}

}  // namespace

void track_edges(std::uint8_t* map, int rows, int cols) {
    const std::size_t map_size = (static_cast<std::size_t>(rows) + 2) * (static_cast<std::size_t>(cols) + 2);
    if (map_size <= UINT32_MAX) {
        track<std::uint32_t>(map, rows, cols);
    } else {
        track<std::size_t>(map, rows, cols);
    }
}

void drop_corners(std::uint8_t* map, int rows, int cols) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    // Neighbours in turn around the pixel: E, NE, N, NW, W, SW, S, SE.
    const std::ptrdiff_t around[8] = {1, -stride + 1, -stride, -stride - 1, -1, stride - 1, stride, stride + 1};
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* const row = map + (r + 1) * stride + 1;
        for (int j = 0; j < cols; ++j) {
            // Eight pixels at once where none is an edge.
            if (j + 8 <= cols) {
                std::uint64_t word;
                std::memcpy(&word, row + j, sizeof word);
                if ((word & 0xFEFEFEFEFEFEFEFEull) == 0) {
                    j += 7;
                    continue;
                }
            }
            std::uint8_t* const p = row + j;
            if (*p < kStrong) continue;
            bool on[8];
            for (int k = 0; k < 8; ++k) on[k] = p[around[k]] >= kStrong;
            // The 8-connectivity number: runs of edge pixels around p, the
            // corner pixels counted only where they join two sides.
            // An inner corner: two side neighbours at right angles with the
            // corner pixel between them off.
            int runs = 0;
            bool corner = false;
            for (int k = 0; k < 8; k += 2) {
                runs += !on[k] && (on[k + 1] || on[(k + 2) % 8]);
                corner = corner || (on[k] && on[(k + 2) % 8] && !on[k + 1]);
            }
            if (corner && runs == 1) *p = kNone;
        }
    }
}

}  // namespace filters::tracking
