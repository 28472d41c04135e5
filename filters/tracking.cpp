// Edge tracking and the corner pass of one-pixel contours, on the class map.
#include "filters/tracking.h"

#include "filters/kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace filters::tracking {

namespace {

// Depth-first from each strong pixel with an explicit stack, so a region as
// large as the image needs no call depth; a weak pixel is marked when
// pushed, so it is pushed at most once. The stack only grows as deep as a
// region needs. Only pixels at offsets [lo, hi) of the map are looked at.
template <class Index>
class Tracker {
public:
    Tracker(std::uint8_t* base, int cols, std::ptrdiff_t lo, std::ptrdiff_t hi)
        : base_(base),
          stride_(static_cast<std::ptrdiff_t>(cols) + 2),
          offsets_{-stride_ - 1, -stride_, -stride_ + 1, -1, 1, stride_ - 1, stride_, stride_ + 1},
          lo_(lo),
          hi_(hi) {
        stack_.reserve(4096);
    }

    /// Every weak pixel joined to the edge pixel at `at`.
    void reach(std::ptrdiff_t at) {
        reach_from(at);
        while (!stack_.empty()) {
            const auto next = static_cast<std::ptrdiff_t>(stack_.back());
            stack_.pop_back();
            reach_from(next);
        }
    }

private:
    void reach_from(std::ptrdiff_t at) {
        for (std::ptrdiff_t off : offsets_) {
            const std::ptrdiff_t next = at + off;
            if (next >= lo_ && next < hi_ && base_[next] == kWeak) {
                base_[next] = kReached;
                stack_.push_back(static_cast<Index>(next));
            }
        }
    }

    std::uint8_t* base_;
    std::ptrdiff_t stride_;
    std::ptrdiff_t offsets_[8];
    std::ptrdiff_t lo_, hi_;
    std::vector<Index> stack_;
};

bool small_map(int rows, int cols) {
    return (static_cast<std::size_t>(rows) + 2) * (static_cast<std::size_t>(cols) + 2) <= UINT32_MAX;
}

template <class Index>
void track(std::uint8_t* base, int cols, int first, int last) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    Tracker<Index> tracker(base, cols, (first + 1) * stride, (last + 1) * stride);
    std::vector<std::uint8_t> bits((static_cast<std::size_t>(cols) + 63) / 64 * 8);
    for (int r = first; r < last; ++r) {
        const std::ptrdiff_t row = (r + 1) * stride + 1;
        if (r == first || r == last - 1) {
            // The rows next to another band are not to be read.
            std::uint8_t* p = base + row;
            std::uint8_t* const end = p + cols;
            while ((p = static_cast<std::uint8_t*>(std::memchr(p, kStrong, static_cast<std::size_t>(end - p)))) !=
                   nullptr) {
                tracker.reach(p - base);
                ++p;
            }
            continue;
        }
        // Only a strong pixel beside a weak one can reach any.
        kernels::strong_beside_weak(base + row, stride, cols, bits.data());
        for (std::size_t w = 0; w < bits.size(); w += 8) {
            std::uint64_t word;
            std::memcpy(&word, bits.data() + w, sizeof word);
            while (word != 0) {
                const int j = static_cast<int>(w * 8) + __builtin_ctzll(word);
                word &= word - 1;
                tracker.reach(row + j);
            }
        }
    }
}

template <class Index>
void track_border(std::uint8_t* base, int rows, int cols, int border) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    Tracker<Index> tracker(base, cols, 0, (static_cast<std::ptrdiff_t>(rows) + 2) * stride);
    // Within a band every weak neighbour of an edge pixel is reached already:
    // what is left is across the border.
    for (int r = border - 1; r <= border; ++r) {
        const std::ptrdiff_t row = (r + 1) * stride + 1;
        for (int j = 0; j < cols; ++j)
            if (base[row + j] >= kStrong) tracker.reach(row + j);
    }
}

void track_rows(std::uint8_t* map, int rows, int cols, int first, int last) {
    if (small_map(rows, cols)) {
        track<std::uint32_t>(map, cols, first, last);
    } else {
        track<std::size_t>(map, cols, first, last);
    }
}

// Once track_rows has run over bands that cover the map: the weak pixels
// joined across the border above row `border`, and all joined to them.
void track_across(std::uint8_t* map, int rows, int cols, int border) {
    if (small_map(rows, cols)) {
        track_border<std::uint32_t>(map, rows, cols, border);
    } else {
        track_border<std::size_t>(map, rows, cols, border);
    }
}

// The corner pass over rows [first, last) of a map whose rows above are done
// and whose rows from `first` on are as tracking left them or as an earlier
// run of these rows left them (kDropped keeps what a pixel was). With
// `settle`, it stops after the first row that comes out as it was: the rows
// below it would too. Returns whether the last row it ran changed.
bool drop_corner_rows(std::uint8_t* map, int cols, int first, int last, bool settle) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    bool changed = false;
    for (int r = first; r < last; ++r) {
        changed = kernels::corner_row(map + (r + 1) * stride + 1, stride, cols);
        if (settle && !changed) break;
    }
    return changed;
}

}  // namespace

void track_edges(std::uint8_t* map, int rows, int cols) { track_rows(map, rows, cols, 0, rows); }

void drop_corners(std::uint8_t* map, int rows, int cols) { drop_corner_rows(map, cols, 0, rows, false); }

void settle_corners(std::uint8_t* map, int rows, int cols) { drop_corner_rows(map, cols, 0, rows, true); }

void track_bands(std::uint8_t* map, int rows, int cols, const std::vector<int>& firsts, bool thin,
                 const ForEachBand& for_each) {
    const int bands = static_cast<int>(firsts.size()) - 1;
    for_each(bands, [&](int b) { track_rows(map, rows, cols, firsts[b], firsts[b + 1]); });
    // In any order: each pass only adds pixels joined to edges.
    for (int b = 1; b < bands; ++b) track_across(map, rows, cols, firsts[b]);
    if (!thin) return;
    // The corner pass reads the row above as it leaves it. Every band but
    // the last leaves its last row, which no other band then touches, and
    // starts from the row above as it was; then from the top, the row left
    // runs, and when it changed, the band below runs again until a row
    // comes out as it was.
    auto band_end = [&](int b) { return b + 1 < bands ? firsts[b + 1] - 1 : rows; };
    for_each(bands, [&](int b) { drop_corner_rows(map, cols, firsts[b], band_end(b), false); });
    for (int b = 1; b < bands; ++b)
        if (drop_corner_rows(map, cols, firsts[b] - 1, firsts[b], false))
            drop_corner_rows(map, cols, firsts[b], band_end(b), true);
}

namespace {

template <class Index>
Index root_of(std::vector<Index>& parent, Index a) {
    while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

}  // namespace

void join_regions(std::uint8_t* strong, std::size_t count, const std::int64_t* a, const std::int64_t* b,
                  std::size_t pairs) {
    for (std::size_t k = 0; k < pairs; ++k)
        if (a[k] < 0 || b[k] < 0 || static_cast<std::uint64_t>(a[k]) >= count ||
            static_cast<std::uint64_t>(b[k]) >= count)
            throw std::invalid_argument("join_regions: a region label out of range");
    std::vector<std::int64_t> parent(count);
    for (std::size_t k = 0; k < count; ++k) parent[k] = static_cast<std::int64_t>(k);
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::int64_t x = root_of(parent, a[k]), y = root_of(parent, b[k]);
        if (x == y) continue;
        parent[std::max(x, y)] = std::min(x, y);
        strong[std::min(x, y)] |= strong[std::max(x, y)];
    }
    for (std::size_t k = 0; k < count; ++k) strong[k] = strong[root_of(parent, static_cast<std::int64_t>(k))];
}

void track_part(const std::uint8_t* tracked, int rows, int cols, const std::int64_t* seeds, std::size_t count,
                std::uint8_t* map) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    for (std::size_t k = 0; k < count; ++k)
        if (seeds[k] < 0 || static_cast<std::size_t>(seeds[k]) >= cells)
            throw std::invalid_argument("track_part: a seed out of the map");
    std::memset(map, 0, (static_cast<std::size_t>(rows) + 2) * static_cast<std::size_t>(stride));
    for (int i = 0; i < rows; ++i)
        std::memcpy(map + (i + 1) * stride + 1, tracked + static_cast<std::ptrdiff_t>(i) * cols,
                    static_cast<std::size_t>(cols));
    // The regions of the seeds, weak so far, are reached from them.
    std::vector<std::ptrdiff_t> stack;
    for (std::size_t k = 0; k < count; ++k) {
        const std::ptrdiff_t at = (seeds[k] / cols + 1) * stride + seeds[k] % cols + 1;
        if (map[at] != kWeak) continue;
        map[at] = kReached;
        stack.push_back(at);
        while (!stack.empty()) {
            const std::ptrdiff_t here = stack.back();
            stack.pop_back();
            for (const std::ptrdiff_t step : {-stride - 1, -stride, -stride + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1},
                                              stride - 1, stride, stride + 1})
                if (map[here + step] == kWeak) {
                    map[here + step] = kReached;
                    stack.push_back(here + step);
                }
        }
    }
}

std::vector<std::uint8_t> side_regions(const std::uint8_t* classes, int rows, int cols, const Box& box,
                                       std::int32_t* sides, std::uint8_t* tracked) {
    if (box.top < 0 || box.left < 0 || box.bottom > rows || box.right > cols || box.top >= box.bottom ||
        box.left >= box.right)
        throw std::invalid_argument("side_regions: the box is not inside the map");
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    std::vector<std::uint8_t> map((static_cast<std::size_t>(rows) + 2) * static_cast<std::size_t>(stride), 0);
    for (int i = 0; i < rows; ++i)
        std::memcpy(map.data() + (i + 1) * stride + 1, classes + static_cast<std::ptrdiff_t>(i) * cols,
                    static_cast<std::size_t>(cols));
    track_edges(map.data(), rows, cols);
    if (tracked != nullptr)
        for (int i = 0; i < rows; ++i)
            std::memcpy(tracked + static_cast<std::ptrdiff_t>(i) * cols, map.data() + (i + 1) * stride + 1,
                        static_cast<std::size_t>(cols));

    const int width = box.right - box.left, height = box.bottom - box.top;
    // Where each side's entries start in `sides`: top, bottom, left, right.
    const int top_at = 0, bottom_at = width, left_at = 2 * width, right_at = 2 * width + height;
    std::fill(sides, sides + 2 * (width + height), -1);
    auto mark = [&](int r, int c, std::int32_t id) {
        if (r < box.top || r >= box.bottom || c < box.left || c >= box.right) return;
        if (r == box.top) sides[top_at + c - box.left] = id;
        if (r == box.bottom - 1) sides[bottom_at + c - box.left] = id;
        if (c == box.left) sides[left_at + r - box.top] = id;
        if (c == box.right - 1) sides[right_at + r - box.top] = id;
    };
    constexpr std::uint8_t kSeen = 5;
    std::vector<std::uint8_t> strong{1};
    std::vector<std::ptrdiff_t> stack;
    auto visit = [&](int r, int c) {
        std::uint8_t& here = map[(r + 1) * stride + c + 1];
        if (here == kNone || here == kSeen) return;
        if (is_edge(here)) {
            mark(r, c, 0);
            return;
        }
        // A weak region that holds no strong pixel here: all of it gets one id.
        const auto id = static_cast<std::int32_t>(strong.size());
        strong.push_back(0);
        here = kSeen;
        stack.push_back((r + 1) * stride + c + 1);
        while (!stack.empty()) {
            const std::ptrdiff_t at = stack.back();
            stack.pop_back();
            mark(static_cast<int>(at / stride) - 1, static_cast<int>(at % stride) - 1, id);
            for (const std::ptrdiff_t step : {-stride - 1, -stride, -stride + 1, std::ptrdiff_t{-1}, std::ptrdiff_t{1},
                                              stride - 1, stride, stride + 1}) {
                std::uint8_t& next = map[at + step];
                if (next == kWeak) {
                    next = kSeen;
                    stack.push_back(at + step);
                }
            }
        }
    };
    for (int c = box.left; c < box.right; ++c) {
        visit(box.top, c);
        visit(box.bottom - 1, c);
    }
    for (int r = box.top; r < box.bottom; ++r) {
        visit(r, box.left);
        visit(r, box.right - 1);
    }
    return strong;
}

}  // namespace filters::tracking
