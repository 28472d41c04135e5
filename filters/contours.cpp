#include "filters/contours.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "filters/kernels.h"
#include "filters/parallel.h"
#include "filters/steps.h"
#include "tensor/buffer.h"

namespace filters {

namespace {

using parallel::on_threads;
using parallel::spread;

// Rows, and chains, per task.
constexpr int kRowsPerTask = 64;
constexpr int kChainsPerTask = 256;
// The most points of a knob (see without_knobs).
constexpr std::int32_t kKnob = 2;
// Points ahead whose memory a point asks for.
constexpr std::size_t kAhead = 16;

// The variance an edge's gradient profile has beyond the blur's: the
// pixel's own width and the Sobel step's difference across two pixels and
// smoothing along the edge (1/12 + 1/3 + 1/2 in a model that adds them, as
// if each were Gaussian). Fitted on the accuracy benchmark's fitting discs
// (bench/accuracy.py --set fit, radius 5 to 100, noise 0 and 2, one blur
// pass): 0.8, 0.9 and 1.0 gave a mean error of -0.010, -0.001 and +0.008
// px at radius 5 and -0.003, -0.002 and -0.000 px at radius 30, and 0.9
// the least RMS error over the radii.
constexpr double kSpreadBeyondBlur = 0.9;

// Curvature above this (a radius under 2 px: a corner, not a curve) moves a
// point no further than this would.
constexpr double kMostCurvature = 0.5;

// The variance of the blur along one axis.
double blur_variance(const RoadOptions& options) {
    if (options.sigma > 0.0f) {
        const std::vector<float> w = steps::gaussian_weights(options.sigma);
        double variance = 0.0;
        for (std::size_t k = 1; k < w.size(); ++k) variance += 2.0 * static_cast<double>(w[k]) * double(k * k);
        return variance;
    }
    // The 5 x 5 kernel's columns sum to 17, 38, 49, 38 and 17 of 159.
    return options.times * 2.0 * (17.0 * 4.0 + 38.0) / 159.0;
}

// gx and gy of the Sobel step on the 3 x 3 window at `b`, with the bits the
// step's kernels give them (the same operations in the same order).
void sobel_at(const float* b, std::ptrdiff_t stride, float& gx, float& gy) {
    const float* r0 = b;
    const float* r1 = b + stride;
    const float* r2 = b + 2 * stride;
    gx = r0[2] - r0[0];
    gx = gx - (r1[0] + r1[0]);
    gx = gx + (r1[2] + r1[2]);
    gx = gx - r2[0];
    gx = gx + r2[2];
    const float top = (r0[0] + (r0[1] + r0[1])) + r0[2];
    gy = r2[0] - top;
    gy = gy + (r2[1] + r2[1]);
    gy = gy + r2[2];
}

// gx and gy of the gradient at the 3 x 3 window at `at` of the kept blurred
// planes: the grey step's, the strongest channel's (the channel the road's
// kernel chose), or along the structure tensor's eigenvector, as long as its
// magnitude, pointing where the channels' sum grows.
void gradient_at(const Gradients& g, std::ptrdiff_t at, std::ptrdiff_t stride, float& gx, float& gy) {
    const float* b = g.blurred.data() + at;
    if (g.channels == 1) {
        sobel_at(b, stride, gx, gy);
        return;
    }
    const std::ptrdiff_t plane = stride * (static_cast<std::ptrdiff_t>(g.rows) + 2);
    float x[kernels::kColourChannels], y[kernels::kColourChannels];
    for (int k = 0; k < kernels::kColourChannels; ++k) sobel_at(b + plane * k, stride, x[k], y[k]);
    if (g.colour != Colour::tensor) {
        int best = 0;
        float largest = std::sqrt(x[0] * x[0] + y[0] * y[0]);
        for (int k = 1; k < kernels::kColourChannels; ++k) {
            const float m = std::sqrt(x[k] * x[k] + y[k] * y[k]);
            if (m > largest) {
                largest = m;
                best = k;
            }
        }
        gx = x[best];
        gy = y[best];
        return;
    }
    float xx = x[0] * x[0], yy = y[0] * y[0], xy = x[0] * y[0];
    for (int k = 1; k < kernels::kColourChannels; ++k) {
        xx = xx + x[k] * x[k];
        yy = yy + y[k] * y[k];
        xy = xy + x[k] * y[k];
    }
    const float diff = xx - yy, twice = xy + xy;
    const float top = ((xx + yy) + std::sqrt(diff * diff + twice * twice)) * 0.5f;
    double vx = diff >= 0.0f ? static_cast<double>(top) - yy : xy;
    double vy = diff >= 0.0f ? static_cast<double>(xy) : static_cast<double>(top) - xx;
    const double length = std::hypot(vx, vy);
    if (!(length > 0.0)) {
        gx = gy = 0.0f;
        return;
    }
    double along = 0.0;
    for (int k = 0; k < kernels::kColourChannels; ++k) along += x[k] * vx + y[k] * vy;
    const double size = std::sqrt(static_cast<double>(top) * kernels::kOneThird) / length * (along < 0.0 ? -1.0 : 1.0);
    gx = static_cast<float>(vx * size);
    gy = static_cast<float>(vy * size);
}

// The line of a gradient's direction code (kernels::sobel_magnitudes), as
// the step (dx, dy) from the neighbour before the pixel to the pixel.
struct Line {
    int dx, dy;
};

Line line_of(float gx, float gy) {
    const float ax = std::fabs(gx), ay = std::fabs(gy);
    if (ay <= kernels::kTan22_5 * ax) return {1, 0};
    if (ax <= kernels::kTan22_5 * ay) return {0, 1};
    return std::signbit(gx) == std::signbit(gy) ? Line{1, 1} : Line{-1, 1};
}

// The peak of the parabola through (-1, a), (0, m) and (1, b): its offset
// from 0 and its height. None (offset 0, height m) unless the parabola
// opens downward.
struct Peak {
    double offset = 0.0;
    double height = 0.0;
};

Peak parabola(double a, double m, double b) {
    const double bend = a - 2.0 * m + b;
    if (!(bend < 0.0)) return {0.0, m};
    const double inverse = 1.0 / bend, slope = a - b;
    return {std::clamp(0.5 * slope * inverse, -1.0, 1.0), m - 0.125 * slope * slope * inverse};
}

// The peak of the magnitudes a, m and b at steps -1, 0 and 1 of a line.
// Refining: of their logarithms (a Gaussian through them), except that
// along a row or a column (`gaussian` below 1) the peak moves toward that
// of the magnitudes themselves by 1 - `gaussian`. Else: of the magnitudes.
// (On straight edges drawn by exact area at 250 angles, bench/peaks.py: a
// row or column whose edge lies square across it has the magnitudes'
// parabola within 0.0003 px and the Gaussian 0.015 px off, and the
// Gaussian wins as the edge turns toward the diagonals; mixed in proportion
// to the tangent of the turn, 0.001 px RMS over a row's or column's edges
// against 0.009 for the Gaussian alone and 0.007 for the parabola. Along
// the diagonals the Gaussian is best at every turn, 0.003 to 0.007 px,
// where the parabola is 0.035 to 0.047 px off.)
Peak peak_of(float a, float m, float b, bool refine, double gaussian) {
    if (!(std::isfinite(a) && std::isfinite(m) && std::isfinite(b))) return {0.0, m};
    const Peak plain = parabola(a, m, b);
    if (!refine || !(a > 0.0f && m > 0.0f && b > 0.0f)) return plain;
    // Logarithms relative to the middle one: two of them, not three.
    const Peak log_peak = parabola(std::log(a / m), 0.0, std::log(b / m));
    // The height's logarithm is small (under 0.2 wherever the middle is the
    // largest): four terms of exp carry it to 1e-4.
    const double h = log_peak.height;
    const Peak fitted{log_peak.offset, m * (1.0 + h * (1.0 + h * (0.5 + h * (1.0 / 6.0))))};
    if (gaussian >= 1.0) return fitted;
    return {plain.offset + gaussian * (fitted.offset - plain.offset),
            plain.height + gaussian * (fitted.height - plain.height)};
}

// Whether the eight bytes at `p` are all 0.
bool empty8(const std::uint8_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word == 0;
}

// An edge pixel's point before the curvature correction.
struct Point {
    double x = 0.0, y = 0.0;  // in the map's coordinates
    float gx = 0.0f, gy = 0.0f;
    float direction = 0.0f;  // atan2(gy, gx)
    double height = 0.0;     // the unscaled magnitude at the peak
    int col = 0;             // the pixel's column
    int row = 0;
};

// The points of the edge pixels of `map` (rows x cols, nonzero on edges),
// in raster order; the points of row r are row_first[r] ..
// row_first[r + 1] - 1.
std::vector<Point> points_of(const std::uint8_t* map, const Gradients& g, bool refine, bool parallel,
                             std::vector<std::size_t>& row_first) {
    const int rows = g.rows, cols = g.cols;
    row_first.assign(static_cast<std::size_t>(rows) + 1, 0);
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const std::uint8_t* row = map + static_cast<std::ptrdiff_t>(r) * cols;
            std::size_t count = 0;
            for (int c = 0; c < cols; ++c) count += row[c] != 0;
            row_first[r + 1] = count;
        }
    });
    for (int r = 0; r < rows; ++r) row_first[r + 1] += row_first[r];
    if (row_first[rows] >= INT32_MAX) throw std::length_error("contours: more than 2^31 - 2 edge points");
    std::vector<Point> points(row_first[rows]);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const std::uint8_t* row = map + static_cast<std::ptrdiff_t>(r) * cols;
            // The row's edge columns first, then their points, each
            // asking for the memory of a point a few ahead: the rows of a
            // sparse map's pixels are rarely in cache.
            const std::size_t first = row_first[r], last = row_first[r + 1];
            std::size_t next = first;
            for (int c = 0; c < cols && next < last; ++c) {
                // Most of a map is empty: eight bytes at a time.
                if (c + 8 <= cols && empty8(row + c)) {
                    c += 7;
                    continue;
                }
                if (row[c] != 0) points[next++].col = c;
            }
            const float* blurred = g.blurred.data() + r * stride;
            const float* magnitudes = g.magnitudes.data() + static_cast<std::ptrdiff_t>(r) * cols;
            for (std::size_t i = first; i < last; ++i) {
                if (i + kAhead < last) {
                    const int ahead_col = points[i + kAhead].col;
                    for (int k = 0; k < 3; ++k) __builtin_prefetch(blurred + k * stride + ahead_col);
                    for (int k = -1; k <= 1; ++k)
                        if (r + k >= 0 && r + k < rows) __builtin_prefetch(magnitudes + k * cols + ahead_col);
                }
                Point& p = points[i];
                const int c = p.col;
                p.row = r;
                float gx, gy;
                gradient_at(g, static_cast<std::ptrdiff_t>(r) * stride + c, stride, gx, gy);
                p.gx = gx;
                p.gy = gy;
                const float* m = magnitudes + c;
                Peak peak{0.0, m[0]};
                const Line line = line_of(gx, gy);
                // Suppression leaves no edge on the map's border.
                if (r > 0 && r + 1 < rows && c > 0 && c + 1 < cols) {
                    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(line.dy) * cols + line.dx;
                    // How far the gradient turns from a row or a column toward
                    // a diagonal: tan of the turn over tan 22.5 degrees.
                    const float ax = std::fabs(gx), ay = std::fabs(gy);
                    const double gaussian = line.dx != 0 && line.dy != 0
                                                ? 1.0
                                                : std::min(1.0, static_cast<double>(std::min(ax, ay)) /
                                                                    (static_cast<double>(std::max(ax, ay)) *
                                                                     kernels::kTan22_5));
                    peak = peak_of(m[-step], m[0], m[step], refine, gaussian);
                }
                p.x = c + peak.offset * line.dx;
                p.y = r + peak.offset * line.dy;
                p.height = peak.height;
                p.direction = std::atan2(gy, gx);
            }
        }
    });
    return points;
}

double distance2(const Point& a, const Point& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    return dx * dx + dy * dy;
}

// How far `to` lies ahead of `from` along the edge at `from`: the offset
// projected on the gradient turned a quarter to the right (bright on the
// left of the walk).
double ahead(const Point& from, const Point& to) {
    return (to.x - from.x) * -static_cast<double>(from.gy) + (to.y - from.y) * static_cast<double>(from.gx);
}

// For each point the nearest neighbour it may link forward to and the
// nearest it may link back to (-1: none). The neighbours in the rows above
// and below are found by a cursor in each that moves along with the
// point's column.
void candidates_of(const std::vector<Point>& points, const std::vector<std::int32_t>& cols,
                   const std::vector<std::size_t>& row_first, bool parallel, std::vector<std::int32_t>& forward,
                   std::vector<std::int32_t>& backward) {
    const int rows = static_cast<int>(row_first.size()) - 1;
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const std::size_t first = row_first[r], last = row_first[r + 1];
            // The rows above and below (none: an empty range).
            std::size_t up = r > 0 ? row_first[r - 1] : first, down = last;
            const std::size_t up_end = first, down_end = r + 1 < rows ? row_first[r + 2] : last;
            for (std::size_t e = first; e < last; ++e) {
                const Point& p = points[e];
                const int c = p.col;
                std::int32_t best_forward = -1, best_backward = -1;
                double forward_distance = 0.0, backward_distance = 0.0;
                auto consider = [&](std::size_t q) {
                    const Point& o = points[q];
                    const double agree = static_cast<double>(p.gx) * o.gx + static_cast<double>(p.gy) * o.gy;
                    if (!(agree > 0.0)) return;
                    const double d = distance2(p, o);
                    const double mine = ahead(p, o), theirs = ahead(o, p);
                    if (mine > 0.0 && theirs < 0.0 && (best_forward < 0 || d < forward_distance)) {
                        best_forward = static_cast<std::int32_t>(q);
                        forward_distance = d;
                    }
                    if (mine < 0.0 && theirs > 0.0 && (best_backward < 0 || d < backward_distance)) {
                        best_backward = static_cast<std::int32_t>(q);
                        backward_distance = d;
                    }
                };
                while (up < up_end && cols[up] < c - 1) ++up;
                for (std::size_t q = up; q < up_end && cols[q] <= c + 1; ++q) consider(q);
                if (e > first && cols[e - 1] == c - 1) consider(e - 1);
                if (e + 1 < last && cols[e + 1] == c + 1) consider(e + 1);
                while (down < down_end && cols[down] < c - 1) ++down;
                for (std::size_t q = down; q < down_end && cols[q] <= c + 1; ++q) consider(q);
                forward[e] = best_forward;
                backward[e] = best_backward;
            }
        }
    });
}

// The links, point by point in raster order: a point takes its candidate
// unless the candidate already has a nearer partner on that side.
void link(const std::vector<Point>& points, const std::vector<std::int32_t>& forward,
          const std::vector<std::int32_t>& backward, std::vector<std::int32_t>& next, std::vector<std::int32_t>& prev) {
    auto at = [&](std::int32_t i) -> const Point& { return points[static_cast<std::size_t>(i)]; };
    const auto n = static_cast<std::int32_t>(points.size());
    for (std::int32_t e = 0; e < n; ++e) {
        const std::int32_t f = forward[e];
        if (f >= 0 && next[e] != f) {
            const std::int32_t rival = prev[f];
            if (rival < 0 || distance2(at(rival), at(f)) > distance2(at(e), at(f))) {
                if (next[e] >= 0) prev[next[e]] = -1;
                if (rival >= 0) next[rival] = -1;
                next[e] = f;
                prev[f] = e;
            }
        }
        const std::int32_t b = backward[e];
        if (b >= 0 && prev[e] != b) {
            const std::int32_t rival = next[b];
            if (rival < 0 || distance2(at(rival), at(b)) > distance2(at(e), at(b))) {
                if (prev[e] >= 0) next[prev[e]] = -1;
                if (rival >= 0) prev[rival] = -1;
                prev[e] = b;
                next[b] = e;
            }
        }
    }
}

// The unit vector along the edge at a point, the brighter side on its
// left.
void tangent_of(const Point& p, double& tx, double& ty) {
    const double length = std::hypot(static_cast<double>(p.gx), static_cast<double>(p.gy));
    tx = length > 0.0 ? -p.gy / length : 0.0;
    ty = length > 0.0 ? p.gx / length : 0.0;
}

// Rows and columns a bridge may span.
constexpr int kBridgeReach = 2;

// The nearest first point of a chain (prev < 0) within kBridgeReach rows
// and columns of point e that lies ahead along the two points' mean
// tangent, where the tangents are not opposed; -1 if none. `start(r)` gives
// the first point of row r at or right of column p.col - kBridgeReach.
template <class Start>
std::int32_t bridge_of(const std::vector<Point>& points, const std::vector<std::int32_t>& cols,
                       const std::vector<std::size_t>& row_first, const std::vector<std::int32_t>& prev, std::int32_t e,
                       const Start& start) {
    constexpr double kOpposed = -0.5;  // the cosine beyond which tangents oppose
    const int rows = static_cast<int>(row_first.size()) - 1;
    const Point& p = points[static_cast<std::size_t>(e)];
    double etx, ety;
    tangent_of(p, etx, ety);
    std::int32_t best = -1;
    double best_distance = 0.0;
    for (int r = std::max(p.row - kBridgeReach, 0); r <= std::min(p.row + kBridgeReach, rows - 1); ++r) {
        for (std::size_t o = start(r); o < row_first[r + 1] && cols[o] <= p.col + kBridgeReach; ++o) {
            const auto q = static_cast<std::int32_t>(o);
            if (q == e || prev[o] >= 0) continue;
            const Point& other = points[o];
            double qtx, qty;
            tangent_of(other, qtx, qty);
            if (!(etx * qtx + ety * qty > kOpposed)) continue;
            if (!((other.x - p.x) * (etx + qtx) + (other.y - p.y) * (ety + qty) > 0.0)) continue;
            const double d = distance2(p, other);
            if (best < 0 || d < best_distance) {
                best = q;
                best_distance = d;
            }
        }
    }
    return best;
}

// Chains that end, in raster order, each go on to their bridge_of. The
// bridges are looked for in parallel among the first points as the links
// left them; one taken by an earlier end in the meantime is looked for
// again, so the result is that of the ends in order.
void bridge(const std::vector<Point>& points, const std::vector<std::int32_t>& cols,
            const std::vector<std::size_t>& row_first, bool parallel, std::vector<std::int32_t>& next,
            std::vector<std::int32_t>& prev) {
    const int rows = static_cast<int>(row_first.size()) - 1;
    std::vector<std::int32_t> found(points.size(), -1);
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        std::size_t cursor[2 * kBridgeReach + 1];
        for (int r = begin; r < end; ++r) {
            // A cursor in each row of the window moves along with the ends'
            // columns.
            for (int k = 0; k <= 2 * kBridgeReach; ++k) {
                const int w = std::clamp(r - kBridgeReach + k, 0, rows - 1);
                cursor[k] = row_first[w];
            }
            for (std::size_t e = row_first[r]; e < row_first[r + 1]; ++e) {
                if (next[e] >= 0) continue;
                const int from = cols[e] - kBridgeReach;
                found[e] = bridge_of(points, cols, row_first, prev, static_cast<std::int32_t>(e), [&](int w) {
                    std::size_t& at = cursor[w - r + kBridgeReach];
                    while (at < row_first[w + 1] && cols[at] < from) ++at;
                    return at;
                });
            }
        }
    });
    const auto n = static_cast<std::int32_t>(points.size());
    for (std::int32_t e = 0; e < n; ++e) {
        std::int32_t best = found[static_cast<std::size_t>(e)];
        if (best < 0) continue;
        if (prev[static_cast<std::size_t>(best)] >= 0) {
            const int from = cols[static_cast<std::size_t>(e)] - kBridgeReach;
            best = bridge_of(points, cols, row_first, prev, e, [&](int w) {
                const auto row = cols.begin() + static_cast<std::ptrdiff_t>(row_first[w]);
                const auto row_end = cols.begin() + static_cast<std::ptrdiff_t>(row_first[w + 1]);
                return static_cast<std::size_t>(std::lower_bound(row, row_end, from) - cols.begin());
            });
        }
        if (best < 0) continue;
        next[static_cast<std::size_t>(e)] = best;
        prev[static_cast<std::size_t>(best)] = e;
    }
}

// A chain: its first point, its length, whether it is closed, and where
// its points begin in the walk (see chains_of).
struct Chain {
    std::int32_t start;
    std::int32_t length;
    bool closed;
    std::size_t walked;
};

// The chains of the links, in the raster order of their first points;
// `walk` gets the number of every point, chain after chain as they were
// found (the open ones, then the loops), each chain's points in order.
std::vector<Chain> chains_of(const std::vector<std::int32_t>& next, const std::vector<std::int32_t>& prev,
                             std::vector<std::int32_t>& walk) {
    const auto n = static_cast<std::int32_t>(next.size());
    walk.clear();
    walk.reserve(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(n), 0);
    std::vector<Chain> open, closed;
    for (std::int32_t e = 0; e < n; ++e) {
        if (prev[e] >= 0) continue;
        const std::size_t walked = walk.size();
        for (std::int32_t q = e; q >= 0; q = next[q]) {
            seen[q] = 1;
            walk.push_back(q);
        }
        open.push_back({e, static_cast<std::int32_t>(walk.size() - walked), false, walked});
    }
    // What is left lies on loops.
    for (std::int32_t e = 0; e < n; ++e) {
        if (seen[e]) continue;
        const std::size_t walked = walk.size();
        std::int32_t q = e;
        do {
            seen[q] = 1;
            walk.push_back(q);
            q = next[q];
        } while (q != e);
        closed.push_back({e, static_cast<std::int32_t>(walk.size() - walked), true, walked});
    }
    std::vector<Chain> chains(open.size() + closed.size());
    std::merge(open.begin(), open.end(), closed.begin(), closed.end(), chains.begin(),
               [](const Chain& a, const Chain& b) { return a.start < b.start; });
    return chains;
}

// The chains less their knobs: open chains of at most kKnob points each of
// which lies beside a point of another chain. A line one pixel wide that
// turns sharply can keep a pixel at the turn that links to neither side
// (the tip of a narrow corner), and a junction a stub of a pixel or two;
// as chains of their own they would be spurs of the outline.
std::vector<Chain> without_knobs(std::vector<Chain> chains, const std::vector<Point>& points,
                                 const std::vector<std::int32_t>& cols, const std::vector<std::size_t>& row_first,
                                 const std::vector<std::int32_t>& walk, bool parallel) {
    const int rows = static_cast<int>(row_first.size()) - 1;
    std::vector<std::int32_t> chain_of(points.size());
    spread(static_cast<int>(chains.size()), kChainsPerTask, parallel, [&](int begin, int end) {
        for (int k = begin; k < end; ++k)
            for (std::int32_t i = 0; i < chains[k].length; ++i)
                chain_of[static_cast<std::size_t>(walk[chains[k].walked + i])] = k;
    });
    // Whether point q has a neighbour pixel on another chain than its own.
    auto beside_another = [&](std::int32_t q) {
        const Point& p = points[static_cast<std::size_t>(q)];
        for (int r = std::max(p.row - 1, 0); r <= std::min(p.row + 1, rows - 1); ++r) {
            const auto end = cols.begin() + static_cast<std::ptrdiff_t>(row_first[r + 1]);
            for (auto it = std::lower_bound(cols.begin() + static_cast<std::ptrdiff_t>(row_first[r]), end, p.col - 1);
                 it != end && *it <= p.col + 1; ++it) {
                const auto o = static_cast<std::size_t>(it - cols.begin());
                if (chain_of[o] != chain_of[static_cast<std::size_t>(q)]) return true;
            }
        }
        return false;
    };
    std::vector<std::uint8_t> knob(chains.size(), 0);
    spread(static_cast<int>(chains.size()), kChainsPerTask, parallel, [&](int begin, int end) {
        for (int k = begin; k < end; ++k) {
            if (chains[k].closed || chains[k].length > kKnob) continue;
            bool all = true;
            for (std::int32_t i = 0; i < chains[k].length && all; ++i) all = beside_another(walk[chains[k].walked + i]);
            knob[k] = all ? 1 : 0;
        }
    });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < chains.size(); ++k)
        if (!knob[k]) chains[kept++] = chains[k];
    chains.resize(kept);
    return chains;
}

// The curvature of the circle through a, b and c, points of a chain the
// same number of points apart, and the offset (ox, oy) of b from the
// midpoint of a and c, which points away from the circle's centre. With
// the chord L = |c - a|, the curvature is 8 |o| / (L^2 + 4 |o|^2), exact
// where b lies midway along the arc.
double curvature_at(const double* a, const double* b, const double* c, double& ox, double& oy) {
    ox = b[0] - (a[0] + c[0]) / 2.0;
    oy = b[1] - (a[1] + c[1]) / 2.0;
    const double lx = c[0] - a[0], ly = c[1] - a[1];
    const double o2 = ox * ox + oy * oy;
    const double bound = lx * lx + ly * ly + 4.0 * o2;
    return bound > 0.0 ? 8.0 * std::sqrt(o2) / bound : 0.0;
}

// Moves the points of a chain (xy, `length` points, closed or not) out of
// their curves by `reach` (s^2 / 2) times the curvature. A point's
// curvature is the least of the circles' through itself and the points
// kCurvatureSpan before and after it, and through the points that span
// before and after it: on a straight side near a corner, one of the latter
// lies on the side alone. Each moves as the chain lay before any moved.
void move_out(double* xy, std::size_t length, bool closed, double reach, std::vector<double>& work) {
    const auto len = static_cast<std::ptrdiff_t>(length);
    const std::ptrdiff_t span = kCurvatureSpan;
    if (len < 2 * span + 1) return;
    // curvature, ox, oy of each point; curvature -1 where the chain has no
    // room for the span.
    work.assign(3 * length, -1.0);
    // An index of the chain, wrapped round a closed one (|i| < 2 len).
    auto wrap = [&](std::ptrdiff_t i) { return i < 0 ? i + len : i >= len ? i - len : i; };
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        if (!closed && (i < span || i + span >= len)) continue;
        const std::ptrdiff_t before = wrap(i - span), after = wrap(i + span);
        work[3 * i] = curvature_at(xy + 2 * before, xy + 2 * i, xy + 2 * after, work[3 * i + 1], work[3 * i + 2]);
    }
    auto at = [&](std::ptrdiff_t i) -> double {
        if (closed) return work[3 * wrap(i)];
        return i >= 0 && i < len ? work[3 * i] : -1.0;
    };
    for (std::ptrdiff_t i = 0; i < len; ++i) {
        double curvature = at(i);
        if (curvature < 0.0) continue;
        for (const double other : {at(i - span), at(i + span)})
            if (other >= 0.0 && other < curvature) curvature = other;
        curvature = std::min(curvature, kMostCurvature);
        const double ox = work[3 * i + 1], oy = work[3 * i + 2];
        const double out = std::sqrt(ox * ox + oy * oy);
        if (!(out > 0.0)) continue;
        // The next term of the peak's shift, where the blur is wide beside
        // the radius: (s^2 / 2) k (1 - 3/4 s^2 k^2).
        const double wide = 1.0 - 3.0 * reach * curvature * curvature / 2.0;
        const double shift = reach * curvature * std::max(wide, 0.0) / out;
        xy[2 * i] += shift * ox;
        xy[2 * i + 1] += shift * oy;
    }
}

}  // namespace

Contours contours(const PixelSource& source, const RoadOptions& options, bool refine, const Region* region) {
    RoadOptions thin = options;
    thin.thin = true;
    const int margin = map_inset(thin);
    tensor::Buffer<std::uint8_t> map;
    Gradients g;
    Contours out;
    {
        // The road checks the extent before it writes the map.
        const auto extent = [&](int n) { return static_cast<std::size_t>(std::max(n - 2 * margin, 1)); };
        const std::size_t map_rows = extent(source.rows), map_cols = extent(source.cols);
        map = tensor::Buffer<std::uint8_t>(map_rows * map_cols, false, tensor::Pages::small);
        EdgeSink sink;
        sink.bytes = map.data();
        out.used = edges(source, thin, sink, g, region, "contours");
        if (region != nullptr || thin.border != Border::none) {
            // The points come from the map the gradients cover alone: the
            // region's box, or with a border the frame and the ring of
            // pixels beyond it, which are no edges.
            tensor::Buffer<std::uint8_t> box(static_cast<std::size_t>(g.rows) * g.cols, true, tensor::Pages::small);
            const int first_col = std::max(0, -g.left);
            const int last_col = std::min(g.cols, static_cast<int>(map_cols) - g.left);
            for (int r = std::max(0, -g.top); r < std::min(g.rows, static_cast<int>(map_rows) - g.top); ++r) {
                if (last_col <= first_col) break;
                std::memcpy(box.data() + static_cast<std::size_t>(r) * g.cols + first_col,
                            map.data() + static_cast<std::size_t>(g.top + r) * map_cols + (g.left + first_col),
                            static_cast<std::size_t>(last_col - first_col));
            }
            map = std::move(box);
        }
    }
    const double spread_of_curve = (blur_variance(thin) + kSpreadBeyondBlur) / 2.0;
    on_threads(options.threads, [&](bool parallel, int) {
        std::vector<std::size_t> row_first;
        const std::vector<Point> points = points_of(map.data(), g, refine, parallel, row_first);
        g.blurred = {};
        g.magnitudes = {};
        const std::size_t n = points.size();
        // The points' columns side by side, for the searches along a row.
        std::vector<std::int32_t> cols(n);
        spread(static_cast<int>(row_first.size()) - 1, kRowsPerTask, parallel, [&](int begin, int end) {
            for (std::size_t i = row_first[begin]; i < row_first[end]; ++i) cols[i] = points[i].col;
        });
        std::vector<std::int32_t> forward(n), backward(n);
        candidates_of(points, cols, row_first, parallel, forward, backward);
        std::vector<std::int32_t> next(n, -1), prev(n, -1);
        link(points, forward, backward, next, prev);
        bridge(points, cols, row_first, parallel, next, prev);
        forward = {};
        backward = {};
        std::vector<std::int32_t> walk;
        const std::vector<Chain> chains = without_knobs(chains_of(next, prev, walk), points, cols, row_first, walk,
                                                        parallel);
        out.first.resize(chains.size() + 1);
        out.closed.resize(chains.size());
        out.first[0] = 0;
        for (std::size_t k = 0; k < chains.size(); ++k) {
            out.closed[k] = chains[k].closed ? 1 : 0;
            out.first[k + 1] = out.first[k] + static_cast<std::size_t>(chains[k].length);
        }
        const std::size_t kept = out.first.back();
        out.xy.resize(2 * kept);
        out.strength.resize(kept);
        out.direction.resize(kept);
        const double scale = g.scale;
        spread(static_cast<int>(chains.size()), kChainsPerTask, parallel, [&](int begin, int end) {
            std::vector<double> work;
            for (int k = begin; k < end; ++k) {
                const std::size_t first = out.first[k], length = out.first[k + 1] - first;
                double* xy = out.xy.data() + 2 * first;
                const std::int32_t* q = walk.data() + chains[k].walked;
                for (std::size_t i = 0; i < length; ++i) {
                    const Point& p = points[static_cast<std::size_t>(q[i])];
                    xy[2 * i] = p.x + (margin + g.left);
                    xy[2 * i + 1] = p.y + (margin + g.top);
                    out.strength[first + i] = p.height * scale;
                    out.direction[first + i] = p.direction;
                }
                if (refine) move_out(xy, length, out.closed[k] != 0, spread_of_curve, work);
            }
        });
        return 0;
    });
    return out;
}

}  // namespace filters
