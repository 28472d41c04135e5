// Subpixel contours: every edge pixel gives one point of one chain, the
// points lie on the true outline, and the result is the same for every
// instruction set and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "filters/contours.h"
#include "filters/road.h"
#include "filters/targets.h"

namespace {

using filters::PixelSource;
using filters::PixelType;

// A picture of floats, 8-bit levels, with what covers each pixel worked
// out on a fine grid of samples.
struct Picture {
    int rows, cols;
    std::vector<float> pixels;
    PixelSource source() const {
        PixelSource s;
        s.data = pixels.data();
        s.type = PixelType::f32;
        s.rows = rows;
        s.cols = cols;
        s.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * cols;
        s.col_stride = sizeof(float);
        return s;
    }
};

// 80 outside and 180 inside `inside(x, y)` (x the column, y the row, pixel
// centres at integers), 16 x 16 samples a pixel, then Gaussian noise of
// `noise` and 8-bit rounding.
template <class Inside>
Picture render(int rows, int cols, const Inside& inside, double noise = 0.0, unsigned seed = 1) {
    constexpr int kSamples = 16;
    Picture p{rows, cols, std::vector<float>(static_cast<std::size_t>(rows) * cols)};
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, noise);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            int in = 0;
            for (int i = 0; i < kSamples; ++i)
                for (int j = 0; j < kSamples; ++j)
                    in += inside(c - 0.5 + (j + 0.5) / kSamples, r - 0.5 + (i + 0.5) / kSamples) ? 1 : 0;
            double v = 80.0 + 100.0 * in / (kSamples * kSamples);
            if (noise > 0.0) v += gauss(random);
            p.pixels[static_cast<std::size_t>(r) * cols + c] = static_cast<float>(
                std::clamp(std::round(v), 0.0, 255.0));
        }
    return p;
}

// 80 where x nx + y ny < offset, 180 beyond, and in between on the edge the
// exact share of each pixel's square beyond: the distance of the square's
// points from the line, across it, spreads as the sum of two uniform
// spreads of widths |nx| and |ny|.
Picture half_plane(int rows, int cols, double nx, double ny, double offset) {
    const double a = std::max(std::fabs(nx), 1e-6), b = std::max(std::fabs(ny), 1e-6);
    auto ramp = [](double v) { return v > 0.0 ? v * v / 2.0 : 0.0; };
    auto below = [&](double u) {  // the share of the square nearer than u
        return (ramp(u + (a + b) / 2) - ramp(u + (a - b) / 2) - ramp(u - (a - b) / 2) + ramp(u - (a + b) / 2)) /
               (a * b);
    };
    Picture p{rows, cols, std::vector<float>(static_cast<std::size_t>(rows) * cols)};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            p.pixels[static_cast<std::size_t>(r) * cols + c] = static_cast<float>(
                80.0 + 100.0 * (1.0 - below(offset - (c * nx + r * ny))));
    return p;
}

filters::RoadOptions automatic(int threads = 1) {
    filters::RoadOptions o;
    o.automatic = true;
    o.thin = true;
    o.threads = threads;
    return o;
}

// The road's map of `p` under `options`, 255 on edges.
std::vector<std::uint8_t> edge_map(const Picture& p, const filters::RoadOptions& options, int& cols) {
    const int margin = filters::road_margin(options);
    cols = p.cols - 2 * margin;
    std::vector<std::uint8_t> map(static_cast<std::size_t>(p.rows - 2 * margin) * cols);
    filters::EdgeSink sink;
    sink.bytes = map.data();
    filters::edges(p.source(), options, sink);
    return map;
}

// A few discs, a bar and noise, three times down the picture: chains of
// every kind, junctions included, over several chunks of rows.
Picture busy_picture() {
    return render(
        411, 203,
        [](double x, double y) {
            y = std::fmod(y + 20.0, 157.0);
            const double d1 = std::hypot(x - 60.3, y - 70.8), d2 = std::hypot(x - 140.1, y - 60.4);
            return d1 < 35.0 || (d2 < 30.0 && d2 > 14.0) || (std::fabs(y - 130.2) < 6.0 && x > 20.0 && x < 180.0) ||
                   (x > 120.0 && x < 170.0 && y > 95.0 && y < 118.0);
        },
        6.0, 7);
}

// Each point belongs to one edge pixel, no pixel has two, and the pixels
// without a point are knobs: one or two beside another chain's points.
TEST(Contours, EveryEdgePixelIsOnePointOfOneChainButKnobs) {
    const Picture p = busy_picture();
    int cols = 0;
    const std::vector<std::uint8_t> map = edge_map(p, automatic(), cols);
    const int margin = filters::road_margin(automatic());
    for (const bool refine : {false, true}) {
        SCOPED_TRACE(refine ? "refined" : "parabola");
        const filters::Contours got = filters::contours(p.source(), automatic(), refine);
        ASSERT_EQ(got.first.size(), got.count() + 1);
        EXPECT_EQ(got.xy.size(), 2 * got.first.back());
        EXPECT_EQ(got.strength.size(), got.first.back());
        // Without the curvature's shift a point is at most half a step along
        // its line from its pixel's centre: within half a pixel of an edge
        // pixel across and down. Every edge pixel has a point within one
        // and a half pixels (its own, or a neighbour's for a knob's).
        std::vector<std::uint8_t> near(map.size(), 0);
        for (std::size_t i = 0; i < got.first.back(); ++i) {
            const double x = got.xy[2 * i] - margin, y = got.xy[2 * i + 1] - margin;
            bool on_map = false;
            for (const double r : {std::floor(y), std::ceil(y)})
                for (const double c : {std::floor(x), std::ceil(x)}) {
                    const bool close = std::max(std::fabs(x - c), std::fabs(y - r)) <= 0.5 + 1e-9;
                    const std::size_t e = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
                    on_map = on_map || (close && map[e] == 255);
                }
            if (!refine) EXPECT_TRUE(on_map) << "a point off the map at " << x << ", " << y;
            for (int dr = -1; dr <= 2; ++dr)
                for (int dc = -1; dc <= 2; ++dc) {
                    const long r = static_cast<long>(std::floor(y)) + dr, c = static_cast<long>(std::floor(x)) + dc;
                    if (r >= 0 && c >= 0 && c < cols && static_cast<std::size_t>(r * cols + c) < map.size() &&
                        std::max(std::fabs(x - c), std::fabs(y - r)) <= 1.5)
                        near[r * cols + c] = 1;
                }
        }
        const auto pixels = static_cast<std::size_t>(std::count(map.begin(), map.end(), 255));
        EXPECT_LE(got.first.back(), pixels);
        const std::size_t missing = pixels - got.first.back();
        for (std::size_t e = 0; e < map.size(); ++e)
            if (map[e] == 255)
                EXPECT_TRUE(near[e]) << "a lone pixel without a point at " << e / cols << ", " << e % cols;
        // Knobs are few.
        EXPECT_LT(missing * 50, got.first.back());
        for (std::size_t k = 0; k < got.count(); ++k) {
            const std::size_t first = got.first[k], last = got.first[k + 1];
            ASSERT_LT(first, last);
            if (got.closed[k]) {
                EXPECT_GE(last - first, 3U);
            }
            // Neighbouring pixels' points, or a bridge across a two-pixel gap:
            // a step along a chain is at most two diagonals.
            const std::size_t end = got.closed[k] ? last + 1 : last;
            for (std::size_t i = first + 1; i < end; ++i) {
                const std::size_t a = i - 1, b = i == last ? first : i;
                const double step = std::hypot(got.xy[2 * b] - got.xy[2 * a], got.xy[2 * b + 1] - got.xy[2 * a + 1]);
                EXPECT_LT(step, 3.9) << "chain " << k << " point " << i - first;
            }
        }
    }
}

// The disc's outline gives one closed chain (the ring two) whose points lie
// on the circle, wherever the blur puts the map; a point's direction points
// into the brighter disc, and the brighter side is on the left of the walk.
TEST(Contours, DiscsAndRingsAreClosedChainsOnTheirCircles) {
    const double cx = 50.37, cy = 47.81;
    const Picture disc = render(97, 101, [&](double x, double y) { return std::hypot(x - cx, y - cy) < 32.0; });
    const Picture ring = render(97, 101, [&](double x, double y) {
        const double d = std::hypot(x - cx, y - cy);
        return d < 32.0 && d > 18.0;
    });
    for (const float sigma : {0.0f, 2.0f}) {
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        filters::RoadOptions options = automatic();
        options.sigma = sigma;
        const filters::Contours one = filters::contours(disc.source(), options);
        ASSERT_EQ(one.count(), 1U);
        EXPECT_TRUE(one.closed[0]);
        double squares = 0.0, area = 0.0;
        const std::size_t n = one.first[1];
        for (std::size_t i = 0; i < n; ++i) {
            const double x = one.xy[2 * i], y = one.xy[2 * i + 1];
            const double error = std::hypot(x - cx, y - cy) - 32.0;
            squares += error * error;
            EXPECT_LT(std::fabs(error), 0.1);
            // Towards the centre, from dark to bright.
            EXPECT_GT(std::cos(one.direction[i]) * (cx - x) + std::sin(one.direction[i]) * (cy - y), 0.0);
            const std::size_t j = (i + 1) % n;
            area += x * one.xy[2 * j + 1] - one.xy[2 * j] * y;
        }
        EXPECT_LT(std::sqrt(squares / static_cast<double>(n)), 0.03);
        // With y down the rows, a walk with the inside on its left has a
        // negative shoelace area.
        EXPECT_LT(area, 0.0);
        const filters::Contours two = filters::contours(ring.source(), options);
        ASSERT_EQ(two.count(), 2U);
        EXPECT_TRUE(two.closed[0] && two.closed[1]);
    }
}

// On a straight edge the points lie on the line, at every angle (levels not
// rounded, so that only the method's own error shows).
TEST(Contours, StraightEdgesLieOnTheirLines) {
    for (const double degrees : {0.0, 17.0, 45.0, 66.0, 90.0, 131.0}) {
        SCOPED_TRACE("angle " + std::to_string(degrees));
        const double t = degrees * M_PI / 180.0, nx = std::cos(t), ny = std::sin(t);
        const double offset = 40.3 * nx + 41.7 * ny;
        const Picture p = half_plane(84, 84, nx, ny, offset);
        const filters::Contours got = filters::contours(p.source(), automatic());
        ASSERT_GE(got.count(), 1U);
        double squares = 0.0;
        for (std::size_t i = 0; i < got.first.back(); ++i) {
            const double error = got.xy[2 * i] * nx + got.xy[2 * i + 1] * ny - offset;
            squares += error * error;
            EXPECT_LT(std::fabs(error), 0.015);
        }
        EXPECT_LT(std::sqrt(squares / static_cast<double>(got.first.back())), 0.01);
    }
}

TEST(Contours, FlatPictureHasNone) {
    const Picture flat = render(40, 50, [](double, double) { return false; });
    const filters::Contours got = filters::contours(flat.source(), automatic());
    EXPECT_EQ(got.count(), 0U);
    EXPECT_EQ(got.first.size(), 1U);
    EXPECT_TRUE(got.xy.empty());
}

TEST(Contours, RefusesWhatTheRoadRefuses) {
    const Picture small = render(6, 40, [](double x, double) { return x > 20.0; });
    EXPECT_THROW(filters::contours(small.source(), automatic()), std::invalid_argument);
}

// Bit for bit the same chains for every instruction set and thread count.
TEST(Contours, SameOnEveryTargetAndThreadCount) {
    const Picture p = busy_picture();
    const filters::Contours want = filters::contours(p.source(), automatic(1));
    ASSERT_GT(want.count(), 3U);
    for (const std::int64_t target : filters::testing::available_targets()) {
        filters::testing::force_target(target);
        for (const int threads : {1, 2, 3, 7}) {
            SCOPED_TRACE(filters::testing::target_name(target) + ", " + std::to_string(threads) + " threads");
            const filters::Contours got = filters::contours(p.source(), automatic(threads));
            EXPECT_EQ(got.first, want.first);
            EXPECT_EQ(got.closed, want.closed);
            EXPECT_EQ(got.xy, want.xy);
            EXPECT_EQ(got.strength, want.strength);
            EXPECT_EQ(got.direction, want.direction);
        }
    }
    filters::testing::force_target(0);
}

}  // namespace
