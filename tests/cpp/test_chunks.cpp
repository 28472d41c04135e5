// An image split into windows (chunks of it with their halo) gives back the
// road over the whole image: the windows' stats add up to its scale and
// thresholds, and their class maps, tracked as one map, to its edge map;
// for chunks of any size, smaller than the blur's margin too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "filters/road.h"
#include "filters/tracking.h"

namespace {

using filters::PixelSource;
using filters::PixelType;

// Discs and bars on noise of `sigma`, with a few pixels NaN or infinite when
// asked.
std::vector<float> picture(int rows, int cols, unsigned seed, float sigma, bool special) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    std::vector<float> px(static_cast<std::size_t>(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const float di = static_cast<float>(i) - 0.4f * rows, dj = static_cast<float>(j) - 0.55f * cols;
            float v = 60.0f + noise(rng);
            if (di * di + dj * dj < 0.08f * rows * cols) v += 120.0f;
            if (j > cols / 5 && j < cols / 5 + 4) v += 50.0f;
            if ((i + 2 * j) % 37 == 0) v += 20.0f;  // faint slanted lines the hysteresis follows
            px[static_cast<std::size_t>(i) * cols + j] = v;
        }
    if (special) {
        px[static_cast<std::size_t>(rows / 3) * cols + cols / 2] = std::numeric_limits<float>::quiet_NaN();
        px[static_cast<std::size_t>(rows / 2) * cols + cols / 4] = std::numeric_limits<float>::infinity();
    }
    return px;
}

PixelSource source_of(const float* data, int rows, int cols, int stride) {
    PixelSource s;
    s.data = data;
    s.type = PixelType::f32;
    s.rows = rows;
    s.cols = cols;
    s.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * stride;
    s.col_stride = sizeof(float);
    return s;
}

// Cuts 0 = c0 < c1 < ... < n of a length n, every `step` (the last shorter).
std::vector<int> cuts(int n, int step) {
    std::vector<int> at;
    for (int c = 0; c < n; c += step) at.push_back(c);
    at.push_back(n);
    return at;
}

struct Split {
    int rows_step, cols_step;
};

// The edge map of the whole image by windows: stats, then classes, then one
// tracking (and corner pass) over the class map they make.
std::vector<std::uint8_t> by_windows(const std::vector<float>& px, int rows, int cols,
                                     const filters::RoadOptions& options, const Split& split,
                                     filters::ImageScale& image) {
    const int m = filters::road_margin(options);
    const int halo = m + 1;
    const std::vector<int> rc = cuts(rows, split.rows_step), cc = cuts(cols, split.cols_step);
    auto window_of = [&](std::size_t a, std::size_t b) {
        filters::Window w;
        w.image_rows = rows;
        w.image_cols = cols;
        w.own_top = rc[a];
        w.own_bottom = rc[a + 1];
        w.own_left = cc[b];
        w.own_right = cc[b + 1];
        w.top = std::max(0, w.own_top - halo);
        w.left = std::max(0, w.own_left - halo);
        return w;
    };
    auto window_source = [&](const filters::Window& w) {
        const int bottom = std::min(rows, w.own_bottom + halo), right = std::min(cols, w.own_right + halo);
        return source_of(px.data() + static_cast<std::size_t>(w.top) * cols + w.left, bottom - w.top, right - w.left,
                         cols);
    };
    filters::WindowStats all;
    bool first = true;
    for (std::size_t a = 0; a + 1 < rc.size(); ++a)
        for (std::size_t b = 0; b + 1 < cc.size(); ++b) {
            const filters::Window w = window_of(a, b);
            const filters::WindowStats stats = filters::window_stats(window_source(w), options, w);
            if (first) {
                all = stats;
                first = false;
            } else {
                filters::add_stats(all, stats);
            }
        }
    image = filters::combine_stats(all, options);

    // The class map of the whole map, with the tracking's frame of class 0.
    const int map_rows = rows - 2 * m, map_cols = cols - 2 * m;
    const std::size_t stride = static_cast<std::size_t>(map_cols) + 2;
    std::vector<std::uint8_t> map((static_cast<std::size_t>(map_rows) + 2) * stride, 0);
    for (std::size_t a = 0; a + 1 < rc.size(); ++a)
        for (std::size_t b = 0; b + 1 < cc.size(); ++b) {
            const filters::Window w = window_of(a, b);
            const PixelSource s = window_source(w);
            const int wr = s.rows - 2 * m, wc = s.cols - 2 * m;
            if (wr < 1 || wc < 1) continue;  // owns no map pixel
            std::vector<std::uint8_t> classes(static_cast<std::size_t>(wr) * wc);
            filters::window_classes(s, options, image, classes.data(), wc);
            // Own map pixels: those whose input pixel (i + m, j + m) is own.
            for (int i = std::max(0, w.own_top - m); i < std::min(map_rows, w.own_bottom - m); ++i)
                for (int j = std::max(0, w.own_left - m); j < std::min(map_cols, w.own_right - m); ++j)
                    map[(static_cast<std::size_t>(i) + 1) * stride + j + 1] =
                        classes[static_cast<std::size_t>(i - (w.top)) * wc + (j - w.left)];
        }
    // The tracking by parts: each chunk's own map pixels labelled on their
    // own, the labels of the whole made by offsets, and the regions joined
    // wherever two pixels of different labels touch (only across chunks).
    std::vector<std::int32_t> labels(static_cast<std::size_t>(map_rows) * map_cols, 0);
    std::vector<std::int32_t> parent{0};
    std::vector<std::uint8_t> strong{0};
    for (std::size_t a = 0; a + 1 < rc.size(); ++a)
        for (std::size_t b = 0; b + 1 < cc.size(); ++b) {
            const filters::Window w = window_of(a, b);
            const int i0 = std::max(0, w.own_top - m), i1 = std::min(map_rows, w.own_bottom - m);
            const int j0 = std::max(0, w.own_left - m), j1 = std::min(map_cols, w.own_right - m);
            if (i1 <= i0 || j1 <= j0) continue;
            std::vector<std::int32_t> own(static_cast<std::size_t>(i1 - i0) * (j1 - j0));
            const std::vector<std::uint8_t> flags = filters::tracking::label_regions(
                map.data() + (static_cast<std::size_t>(i0) + 1) * stride + j0 + 1, i1 - i0, j1 - j0,
                static_cast<std::ptrdiff_t>(stride), own.data());
            const auto offset = static_cast<std::int32_t>(parent.size()) - 1;
            for (std::size_t k = 1; k < flags.size(); ++k) {
                parent.push_back(static_cast<std::int32_t>(parent.size()));
                strong.push_back(flags[k]);
            }
            for (int i = i0; i < i1; ++i)
                for (int j = j0; j < j1; ++j) {
                    const std::int32_t l = own[static_cast<std::size_t>(i - i0) * (j1 - j0) + (j - j0)];
                    labels[static_cast<std::size_t>(i) * map_cols + j] = l == 0 ? 0 : l + offset;
                }
        }
    auto root = [&](std::int32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (int i = 0; i < map_rows; ++i)
        for (int j = 0; j < map_cols; ++j) {
            const std::int32_t l = labels[static_cast<std::size_t>(i) * map_cols + j];
            if (l == 0) continue;
            for (const auto [di, dj] : {std::pair{0, 1}, std::pair{1, -1}, std::pair{1, 0}, std::pair{1, 1}}) {
                const int ni = i + di, nj = j + dj;
                if (ni >= map_rows || nj < 0 || nj >= map_cols) continue;
                const std::int32_t o = labels[static_cast<std::size_t>(ni) * map_cols + nj];
                if (o == 0) continue;
                const std::int32_t ra = root(l), rb = root(o);
                if (ra != rb) {
                    parent[std::max(ra, rb)] = std::min(ra, rb);
                    strong[std::min(ra, rb)] |= strong[std::max(ra, rb)];
                }
            }
        }
    for (int i = 0; i < map_rows; ++i)
        for (int j = 0; j < map_cols; ++j) {
            const std::int32_t l = labels[static_cast<std::size_t>(i) * map_cols + j];
            map[(static_cast<std::size_t>(i) + 1) * stride + j + 1] =
                l != 0 && strong[root(l)] != 0 ? filters::tracking::kReached : filters::tracking::kNone;
        }
    // The corner pass runs in raster order over the whole map.
    if (options.thin) filters::tracking::drop_corners(map.data(), map_rows, map_cols);
    std::vector<std::uint8_t> edges(static_cast<std::size_t>(map_rows) * map_cols);
    for (int i = 0; i < map_rows; ++i)
        for (int j = 0; j < map_cols; ++j) {
            const std::uint8_t c = map[(static_cast<std::size_t>(i) + 1) * stride + j + 1];
            edges[static_cast<std::size_t>(i) * map_cols + j] = c == filters::tracking::kStrong ||
                                                                        c == filters::tracking::kReached
                                                                    ? 255
                                                                    : 0;
        }
    return edges;
}

struct Case {
    const char* name;
    int times;
    float sigma;
    bool thin, automatic, absolute, special;
    float noise = 4.0f;  // of the picture
};

const Case kCases[] = {
    {"fixed", 1, 0.0f, false, false, false, false},
    {"automatic", 1, 0.0f, false, true, false, false},
    {"thin", 1, 0.0f, true, true, false, false},
    {"sigma", 0, 2.0f, true, true, false, false},
    {"six passes", 6, 0.0f, false, true, false, false},
    {"absolute", 2, 0.0f, true, true, true, false},
    {"NaN and inf", 1, 0.0f, true, true, false, true},
    // The noise, not the strongest edge, sets the thresholds.
    {"noisy", 1, 0.0f, true, true, false, false, 40.0f},
};

class Windows : public ::testing::TestWithParam<Case> {};

TEST_P(Windows, AddUpToTheWholeImage) {
    const Case& c = GetParam();
    const int rows = 83, cols = 97;
    const std::vector<float> px = picture(rows, cols, 7, c.noise, c.special);
    filters::RoadOptions options;
    options.times = c.times > 0 ? c.times : 1;
    options.sigma = c.sigma;
    options.thin = c.thin;
    options.automatic = c.automatic;
    options.absolute = c.absolute;
    options.low = 20.0f;
    options.high = 50.0f;
    options.threads = 1;
    const int m = filters::road_margin(options);
    const int map_rows = rows - 2 * m, map_cols = cols - 2 * m;
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(map_rows) * map_cols);
    filters::EdgeSink sink;
    sink.bytes = whole.data();
    const filters::Thresholds used = filters::edges(source_of(px.data(), rows, cols, cols), options, sink);
    ASSERT_GT(std::count(whole.begin(), whole.end(), 255), 100) << "a picture with edges";
    for (const Split split : {Split{rows, cols}, Split{20, 31}, Split{7, 5}, Split{2, 3}, Split{41, 1}}) {
        filters::ImageScale image;
        const std::vector<std::uint8_t> windows = by_windows(px, rows, cols, options, split, image);
        const std::string where = std::string(c.name) + ", chunks of " + std::to_string(split.rows_step) + " x " +
                                  std::to_string(split.cols_step);
        EXPECT_EQ(image.used.low, used.low) << where;
        EXPECT_EQ(image.used.high, used.high) << where;
        EXPECT_TRUE(windows == whole) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Road, Windows, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
