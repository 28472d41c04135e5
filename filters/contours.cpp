#include "filters/contours.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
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

// The variance an edge's gradient profile has beyond the blur's: the
// pixel's own width and the Sobel step's difference across two pixels and
// smoothing along the edge. Fitted on the accuracy benchmark's fitting
// discs (bench/accuracy.py --set fit), radius 5 to 100, noise 0 to 2.
constexpr double kSpreadBeyondBlur = 0.42;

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
    const double offset = std::clamp((a - b) / (2.0 * bend), -1.0, 1.0);
    return {offset, m - (a - b) * (a - b) / (8.0 * bend)};
}

// The peak of the magnitudes a, m and b at steps -1, 0 and 1 of a line: of
// their logarithms (a Gaussian through them) when refining, else of the
// magnitudes.
Peak peak_of(float a, float m, float b, bool refine) {
    if (!(std::isfinite(a) && std::isfinite(m) && std::isfinite(b))) return {0.0, m};
    if (refine && a > 0.0f && m > 0.0f && b > 0.0f) {
        const Peak log_peak = parabola(std::log(a), std::log(m), std::log(b));
        return {log_peak.offset, std::exp(log_peak.height)};
    }
    return parabola(a, m, b);
}

// An edge pixel's point before the curvature correction.
struct Point {
    double x = 0.0, y = 0.0;  // in the map's coordinates
    float gx = 0.0f, gy = 0.0f;
    double height = 0.0;  // the unscaled magnitude at the peak
};

// The points of the edge pixels of `map` (rows x cols, nonzero on edges),
// numbered in raster order; `ids` (rows x cols) gets each edge pixel's
// number and -1 elsewhere.
std::vector<Point> points_of(const std::uint8_t* map, const Gradients& g, bool refine, bool parallel,
                             std::vector<std::int32_t>& ids) {
    const int rows = g.rows, cols = g.cols;
    std::vector<std::int64_t> row_first(static_cast<std::size_t>(rows) + 1, 0);
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const std::uint8_t* row = map + static_cast<std::ptrdiff_t>(r) * cols;
            std::int64_t count = 0;
            for (int c = 0; c < cols; ++c) count += row[c] != 0;
            row_first[r + 1] = count;
        }
    });
    for (int r = 0; r < rows; ++r) row_first[r + 1] += row_first[r];
    if (row_first[rows] >= INT32_MAX) throw std::length_error("contours: more than 2^31 - 2 edge points");
    std::vector<Point> points(static_cast<std::size_t>(row_first[rows]));
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(cols) + 2;
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const std::uint8_t* row = map + static_cast<std::ptrdiff_t>(r) * cols;
            std::int32_t* id = ids.data() + static_cast<std::ptrdiff_t>(r) * cols;
            auto next = static_cast<std::int32_t>(row_first[r]);
            for (int c = 0; c < cols; ++c) {
                if (row[c] == 0) {
                    id[c] = -1;
                    continue;
                }
                id[c] = next;
                Point& p = points[static_cast<std::size_t>(next++)];
                sobel_at(g.blurred.data() + r * stride + c, stride, p.gx, p.gy);
                const float* m = g.magnitudes.data() + static_cast<std::ptrdiff_t>(r) * cols + c;
                Peak peak{0.0, m[0]};
                const Line line = line_of(p.gx, p.gy);
                // Suppression leaves no edge on the map's border.
                if (r > 0 && r + 1 < rows && c > 0 && c + 1 < cols) {
                    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(line.dy) * cols + line.dx;
                    peak = peak_of(m[-step], m[0], m[step], refine);
                }
                p.x = c + peak.offset * line.dx;
                p.y = r + peak.offset * line.dy;
                p.height = peak.height;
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
// nearest it may link back to (-1: none).
void candidates_of(const std::vector<Point>& points, const std::vector<std::int32_t>& ids, int rows, int cols,
                   bool parallel, std::vector<std::int32_t>& forward, std::vector<std::int32_t>& backward) {
    spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            for (int c = 0; c < cols; ++c) {
                const std::int32_t e = ids[static_cast<std::size_t>(r) * cols + c];
                if (e < 0) continue;
                const Point& p = points[static_cast<std::size_t>(e)];
                std::int32_t best_forward = -1, best_backward = -1;
                double forward_distance = 0.0, backward_distance = 0.0;
                for (int dr = -1; dr <= 1; ++dr) {
                    if (r + dr < 0 || r + dr >= rows) continue;
                    for (int dc = -1; dc <= 1; ++dc) {
                        if ((dr == 0 && dc == 0) || c + dc < 0 || c + dc >= cols) continue;
                        const std::int32_t q = ids[static_cast<std::size_t>(r + dr) * cols + (c + dc)];
                        if (q < 0) continue;
                        const Point& o = points[static_cast<std::size_t>(q)];
                        const double agree = static_cast<double>(p.gx) * o.gx + static_cast<double>(p.gy) * o.gy;
                        if (!(agree > 0.0)) continue;
                        const double d = distance2(p, o);
                        const double mine = ahead(p, o), theirs = ahead(o, p);
                        if (mine > 0.0 && theirs < 0.0 && (best_forward < 0 || d < forward_distance)) {
                            best_forward = q;
                            forward_distance = d;
                        }
                        if (mine < 0.0 && theirs > 0.0 && (best_backward < 0 || d < backward_distance)) {
                            best_backward = q;
                            backward_distance = d;
                        }
                    }
                }
                forward[static_cast<std::size_t>(e)] = best_forward;
                backward[static_cast<std::size_t>(e)] = best_backward;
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

// A chain: its first point and whether it is closed.
struct Chain {
    std::int32_t start;
    bool closed;
};

// The chains of the links, in the raster order of their first points, and
// every point's number in chain order.
std::vector<Chain> chains_of(const std::vector<std::int32_t>& next, const std::vector<std::int32_t>& prev,
                             std::vector<std::int32_t>& order) {
    const auto n = static_cast<std::int32_t>(next.size());
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(n), 0);
    std::vector<Chain> open, closed;
    for (std::int32_t e = 0; e < n; ++e) {
        if (prev[e] >= 0) continue;
        open.push_back({e, false});
        for (std::int32_t q = e; q >= 0; q = next[q]) seen[q] = 1;
    }
    // What is left lies on loops.
    for (std::int32_t e = 0; e < n; ++e) {
        if (seen[e]) continue;
        closed.push_back({e, true});
        std::int32_t q = e;
        do {
            seen[q] = 1;
            q = next[q];
        } while (q != e);
    }
    std::vector<Chain> chains(open.size() + closed.size());
    std::merge(open.begin(), open.end(), closed.begin(), closed.end(), chains.begin(),
               [](const Chain& a, const Chain& b) { return a.start < b.start; });
    order.clear();
    order.reserve(static_cast<std::size_t>(n));
    for (const Chain& chain : chains) {
        std::int32_t q = chain.start;
        do {
            order.push_back(q);
            q = next[q];
        } while (q >= 0 && q != chain.start);
    }
    return chains;
}

// How far the point b of a chain moves out of its curve, whose neighbours
// a and c on the chain are kCurvatureSpan points away: along the bisector
// away from the centre of the circle through the three, by `reach` (s^2 /
// 2) times the circle's curvature.
void curvature_shift(const double* a, const double* b, const double* c, double reach, double& dx, double& dy) {
    dx = dy = 0.0;
    const double abx = a[0] - b[0], aby = a[1] - b[1], cbx = c[0] - b[0], cby = c[1] - b[1];
    const double acx = a[0] - c[0], acy = a[1] - c[1];
    const double lengths = std::sqrt((abx * abx + aby * aby) * (cbx * cbx + cby * cby) * (acx * acx + acy * acy));
    if (!(lengths > 0.0)) return;
    const double curvature = std::min(2.0 * std::fabs(abx * cby - aby * cbx) / lengths, kMostCurvature);
    // b less the midpoint of a and c points away from the centre.
    const double ox = -(abx + cbx) / 2.0, oy = -(aby + cby) / 2.0;
    const double out = std::sqrt(ox * ox + oy * oy);
    if (!(out > 0.0)) return;
    dx = reach * curvature * ox / out;
    dy = reach * curvature * oy / out;
}

}  // namespace

Contours contours(const PixelSource& source, const RoadOptions& options, bool refine) {
    RoadOptions thin = options;
    thin.thin = true;
    const int margin = road_margin(thin);
    tensor::Buffer<std::uint8_t> map;
    Gradients g;
    Contours out;
    {
        // The extent is checked by the road; a map smaller than 1 x 1 never
        // gets this far.
        const long long map_pixels = (static_cast<long long>(source.rows) - 2 * margin) *
                                     std::max(0LL, static_cast<long long>(source.cols) - 2 * margin);
        map = tensor::Buffer<std::uint8_t>(static_cast<std::size_t>(std::max(map_pixels, 1LL)), false,
                                           tensor::Pages::small);
        EdgeSink sink;
        sink.bytes = map.data();
        out.used = edges(source, thin, sink, g);
    }
    const int rows = g.rows, cols = g.cols;
    const double spread_of_curve = (blur_variance(thin) + kSpreadBeyondBlur) / 2.0;
    on_threads(options.threads, [&](bool parallel, int) {
        std::vector<std::int32_t> ids(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
        const std::vector<Point> points = points_of(map.data(), g, refine, parallel, ids);
        const std::size_t n = points.size();
        std::vector<std::int32_t> forward(n), backward(n);
        candidates_of(points, ids, rows, cols, parallel, forward, backward);
        ids = {};
        std::vector<std::int32_t> next(n, -1), prev(n, -1);
        link(points, forward, backward, next, prev);
        forward = {};
        backward = {};
        std::vector<std::int32_t> order;
        const std::vector<Chain> chains = chains_of(next, prev, order);

        out.first.resize(chains.size() + 1);
        out.closed.resize(chains.size());
        out.first[0] = 0;
        for (std::size_t k = 0; k < chains.size(); ++k) {
            out.closed[k] = chains[k].closed ? 1 : 0;
            std::size_t length = 0;
            for (std::int32_t q = chains[k].start;;) {
                ++length;
                q = next[static_cast<std::size_t>(q)];
                if (q < 0 || q == chains[k].start) break;
            }
            out.first[k + 1] = out.first[k] + length;
        }
        out.xy.resize(2 * n);
        out.strength.resize(n);
        out.direction.resize(n);
        const double scale = g.scale;
        spread(static_cast<int>(chains.size()), kChainsPerTask, parallel, [&](int begin, int end) {
            for (int k = begin; k < end; ++k) {
                const std::size_t first = out.first[k], length = out.first[k + 1] - first;
                double* xy = out.xy.data() + 2 * first;
                for (std::size_t i = 0; i < length; ++i) {
                    const Point& p = points[static_cast<std::size_t>(order[first + i])];
                    xy[2 * i] = p.x + margin;
                    xy[2 * i + 1] = p.y + margin;
                    out.strength[first + i] = p.height * scale;
                    out.direction[first + i] = std::atan2(static_cast<double>(p.gy), static_cast<double>(p.gx));
                }
                if (!refine || length < 5) continue;
                // The shifts of the points as they lay before any moved.
                std::vector<double> shift(2 * length, 0.0);
                const bool closed = out.closed[k] != 0;
                const auto len = static_cast<std::ptrdiff_t>(length);
                for (std::ptrdiff_t i = 0; i < len; ++i) {
                    std::ptrdiff_t span = kCurvatureSpan;
                    if (closed) {
                        span = std::min<std::ptrdiff_t>(span, (len - 1) / 2);
                    } else {
                        span = std::min({span, i, len - 1 - i});
                    }
                    if (span < 2) continue;
                    const std::ptrdiff_t before = (i - span + len) % len, after = (i + span) % len;
                    curvature_shift(xy + 2 * before, xy + 2 * i, xy + 2 * after, spread_of_curve, shift[2 * i],
                                    shift[2 * i + 1]);
                }
                for (std::size_t i = 0; i < 2 * length; ++i) xy[i] += shift[i];
            }
        });
        return 0;
    });
    return out;
}

}  // namespace filters
