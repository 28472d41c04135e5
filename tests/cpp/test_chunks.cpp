// An image split into windows (chunks of it with their halo) gives back the
// road over the whole image: the windows' stats add up to its scale and
// thresholds, and their class maps, tracked as one map, to its edge map;
// for chunks of any size, smaller than the blur's margin too; of colour
// pictures in each mode, and inside a region.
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
    // The generator is seeded by the caller, so the same arguments give the same pixels on each
    // run and a failing case can be repeated.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, sigma);
    std::vector<float> px(static_cast<std::size_t>(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            // Offsets from a disc centred at 0.4 of the rows and 0.55 of the columns. At 83 x 97
            // the squared radius is 0.08 * 83 * 97 = 644, so the disc is about 25 pixels in
            // radius; the bar covers columns 20 to 22.
            const float di = static_cast<float>(i) - 0.4f * rows, dj = static_cast<float>(j) - 0.55f * cols;
            float v = 60.0f + noise(rng);
            if (di * di + dj * dj < 0.08f * rows * cols) v += 120.0f;
            if (j > cols / 5 && j < cols / 5 + 4) v += 50.0f;
            if ((i + 2 * j) % 37 == 0) v += 20.0f;  // faint slanted lines the hysteresis follows
            px[static_cast<std::size_t>(i) * cols + j] = v;
        }
    if (special) {
        // At 83 x 97 the NaN lands at (27, 48), inside the disc, and the infinity at (41, 24),
        // just right of the bar.
        px[static_cast<std::size_t>(rows / 3) * cols + cols / 2] = std::numeric_limits<float>::quiet_NaN();
        px[static_cast<std::size_t>(rows / 2) * cols + cols / 4] = std::numeric_limits<float>::infinity();
    }
    return px;
}

// Rows x cols pixels of `channels` interleaved floats each, `stride` pixels
// a row.
PixelSource source_of(const float* data, int rows, int cols, int stride, int channels = 1) {
    PixelSource s;
    s.data = data;
    s.type = PixelType::f32;
    s.rows = rows;
    s.cols = cols;
    s.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * stride * channels;
    s.col_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * channels;
    s.channels = channels;
    s.channel_stride = channels > 1 ? static_cast<std::ptrdiff_t>(sizeof(float)) : 0;
    return s;
}

// The pixels of one channel or of three, interleaved, and a region (rows x
// cols bytes, nonzero inside) or none.
struct Picture {
    std::vector<float> px;
    int channels = 1;
    std::vector<std::uint8_t> inside;
    filters::Region region_at(int top, int left, int rows, int cols, int stride) const {
        return filters::Region{inside.data() + static_cast<std::ptrdiff_t>(top) * stride + left, rows, cols, stride, 1};
    }
};

// Cuts 0 = c0 < c1 < ... < n of a length n, every `step` (the last shorter).
std::vector<int> cuts(int n, int step) {
    // A length of 83 cut every 20 gives 0, 20, 40, 60, 80, 83: five chunks, the last of 3. A step
    // of n or more gives one chunk. The step must be positive, or the loop does not end.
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
// `pad`: the image is a frame extended by that much each side (see
// filters::Window::pad).
std::vector<std::uint8_t> by_windows(const Picture& picture, int rows, int cols, const filters::RoadOptions& options,
                                     const Split& split, filters::ImageScale& image, int pad = 0) {
    const std::vector<float>& px = picture.px;
    const int k = picture.channels;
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
        w.pad = pad;
        return w;
    };
    auto window_source = [&](const filters::Window& w) {
        const int bottom = std::min(rows, w.own_bottom + halo), right = std::min(cols, w.own_right + halo);
        return source_of(px.data() + (static_cast<std::size_t>(w.top) * cols + w.left) * k, bottom - w.top,
                         right - w.left, cols, k);
    };
    // The part of the region a window holds (the region's bounding box is
    // the image), or none.
    auto region_of = [&](const filters::Window& w, const PixelSource& s, filters::Region& r) {
        if (picture.inside.empty()) return static_cast<const filters::Region*>(nullptr);
        r = picture.region_at(w.top, w.left, s.rows, s.cols, cols);
        return static_cast<const filters::Region*>(&r);
    };
    filters::WindowStats all;
    bool first = true;
    for (std::size_t a = 0; a + 1 < rc.size(); ++a)
        for (std::size_t b = 0; b + 1 < cc.size(); ++b) {
            const filters::Window w = window_of(a, b);
            const PixelSource s = window_source(w);
            filters::Region r;
            const filters::WindowStats stats = filters::window_stats(s, options, w, region_of(w, s, r));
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
            filters::Region r;
            filters::window_classes(s, options, image, classes.data(), wc, region_of(w, s, r), &w);
            // Own map pixels: those whose input pixel (i + m, j + m) is own.
            for (int i = std::max(0, w.own_top - m); i < std::min(map_rows, w.own_bottom - m); ++i)
                for (int j = std::max(0, w.own_left - m); j < std::min(map_cols, w.own_right - m); ++j)
                    map[(static_cast<std::size_t>(i) + 1) * stride + j + 1] =
                        classes[static_cast<std::size_t>(i - (w.top)) * wc + (j - w.left)];
        }
    // The tracking by parts: each chunk's own map pixels (its part) with a
    // ring of one pixel; the regions along each part's sides get ids, the
    // ids of parts that touch across a side or a corner are joined, and
    // each part is tracked from the side pixels joined to a strong pixel
    // elsewhere.
    struct Part {
        filters::tracking::Box ring, box;  // the ring in the map; the part in the ring
        std::vector<std::int32_t> sides;
        std::vector<std::uint8_t> tracked;  // from its own strong pixels
        std::int64_t offset;
    };
    std::vector<Part> parts;
    std::vector<int> grid_rows, grid_cols;  // the parts' first map row and column
    std::vector<std::uint8_t> strong;
    const std::vector<std::uint8_t> class_map = map;
    auto ring_classes = [&](const filters::tracking::Box& r) {
        std::vector<std::uint8_t> c(static_cast<std::size_t>(r.bottom - r.top) * (r.right - r.left));
        for (int i = r.top; i < r.bottom; ++i)
            for (int j = r.left; j < r.right; ++j)
                c[static_cast<std::size_t>(i - r.top) * (r.right - r.left) + (j - r.left)] =
                    class_map[(static_cast<std::size_t>(i) + 1) * stride + j + 1];
        return c;
    };
    auto part_rows = [&](std::size_t a) {
        return std::pair{std::max(0, window_of(a, 0).own_top - m), std::min(map_rows, window_of(a, 0).own_bottom - m)};
    };
    auto part_cols = [&](std::size_t b) {
        return std::pair{std::max(0, window_of(0, b).own_left - m), std::min(map_cols, window_of(0, b).own_right - m)};
    };
    std::vector<std::size_t> used_rows, used_cols;
    for (std::size_t a = 0; a + 1 < rc.size(); ++a)
        if (part_rows(a).second > part_rows(a).first) used_rows.push_back(a);
    for (std::size_t b = 0; b + 1 < cc.size(); ++b)
        if (part_cols(b).second > part_cols(b).first) used_cols.push_back(b);
    for (const std::size_t a : used_rows)
        for (const std::size_t b : used_cols) {
            const auto [i0, i1] = part_rows(a);
            const auto [j0, j1] = part_cols(b);
            Part p;
            p.ring = {std::max(0, i0 - 1), std::max(0, j0 - 1), std::min(map_rows, i1 + 1), std::min(map_cols, j1 + 1)};
            p.box = {i0 - p.ring.top, j0 - p.ring.left, i1 - p.ring.top, j1 - p.ring.left};
            p.sides.resize(2 * static_cast<std::size_t>((i1 - i0) + (j1 - j0)));
            p.tracked.resize(static_cast<std::size_t>(p.ring.bottom - p.ring.top) * (p.ring.right - p.ring.left));
            const std::vector<std::uint8_t> flags = filters::tracking::side_regions(ring_classes(p.ring).data(),
                                                                                    p.ring.bottom - p.ring.top,
                                                                                    p.ring.right - p.ring.left, p.box,
                                                                                    p.sides.data(), p.tracked.data());
            p.offset = static_cast<std::int64_t>(strong.size());
            strong.insert(strong.end(), flags.begin(), flags.end());
            parts.push_back(std::move(p));
        }
    const std::size_t n_j = used_cols.size();
    std::vector<std::int64_t> x, y;
    auto touch = [&](const Part& p, int at_p, const Part& q, int at_q) {
        const std::int32_t u = p.sides[static_cast<std::size_t>(at_p)], v = q.sides[static_cast<std::size_t>(at_q)];
        if (u < 0 || v < 0) return;
        x.push_back(p.offset + u);
        y.push_back(q.offset + v);
    };
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        const int w = p.box.right - p.box.left, h = p.box.bottom - p.box.top;
        const bool last_col = (k + 1) % n_j == 0, last_row = k + n_j >= parts.size();
        if (!last_col) {
            const Part& q = parts[k + 1];
            const int qw = q.box.right - q.box.left;
            for (int r = 0; r < h; ++r)
                for (int d = -1; d <= 1; ++d)
                    if (r + d >= 0 && r + d < h) touch(p, 2 * w + h + r, q, 2 * qw + r + d);
        }
        if (!last_row) {
            const Part& q = parts[k + n_j];
            for (int c = 0; c < w; ++c)
                for (int d = -1; d <= 1; ++d)
                    if (c + d >= 0 && c + d < w) touch(p, w + c, q, c + d);
            if (!last_col) touch(p, 2 * w - 1, parts[k + n_j + 1], 0);
            if (k % n_j != 0) {
                const Part& q = parts[k + n_j - 1];
                touch(p, w, q, q.box.right - q.box.left - 1);
            }
        }
    }
    filters::tracking::join_regions(strong.data(), strong.size(), x.data(), y.data(), x.size());
    std::fill(map.begin(), map.end(), 0);
    for (const Part& p : parts) {
        const int rr = p.ring.bottom - p.ring.top, rw = p.ring.right - p.ring.left;
        const int w = p.box.right - p.box.left, h = p.box.bottom - p.box.top;
        std::vector<std::int64_t> seeds;
        auto seed = [&](int at, int r, int c) {
            const std::int32_t id = p.sides[static_cast<std::size_t>(at)];
            if (id >= 0 && strong[static_cast<std::size_t>(p.offset + id)] != 0)
                seeds.push_back(static_cast<std::int64_t>(r) * rw + c);
        };
        for (int c = 0; c < w; ++c) {
            seed(c, p.box.top, p.box.left + c);
            seed(w + c, p.box.bottom - 1, p.box.left + c);
        }
        for (int r = 0; r < h; ++r) {
            seed(2 * w + r, p.box.top + r, p.box.left);
            seed(2 * w + h + r, p.box.top + r, p.box.right - 1);
        }
        std::vector<std::uint8_t> tracked((static_cast<std::size_t>(rr) + 2) * (static_cast<std::size_t>(rw) + 2));
        filters::tracking::track_part(p.tracked.data(), rr, rw, seeds.data(), seeds.size(), tracked.data());
        for (int i = p.box.top; i < p.box.bottom; ++i)
            for (int j = p.box.left; j < p.box.right; ++j) {
                const std::uint8_t c = tracked[(static_cast<std::size_t>(i) + 1) * (rw + 2) + j + 1];
                map[(static_cast<std::size_t>(p.ring.top + i) + 1) * stride + p.ring.left + j + 1] =
                    filters::tracking::is_edge(c) ? filters::tracking::kReached : filters::tracking::kNone;
            }
    }
    // The corner pass runs in raster order over the whole map.
    if (options.thin) filters::tracking::drop_corners(map.data(), map_rows, map_cols);
    std::vector<std::uint8_t> edges(static_cast<std::size_t>(map_rows) * map_cols);
    for (int i = 0; i < map_rows; ++i)
        for (int j = 0; j < map_cols; ++j) {
            const std::uint8_t c = map[(static_cast<std::size_t>(i) + 1) * stride + j + 1];
            edges[static_cast<std::size_t>(i) * map_cols + j] = filters::tracking::is_edge(c) ? 255 : 0;
        }
    return edges;
}

struct Case {
    const char* name;
    int times;
    float sigma;
    bool thin, automatic, absolute, special;
    float noise = 4.0f;  // of the picture
    int channels = 1;    // 3: each channel with a noise of its own
    filters::Colour colour = filters::Colour::strongest;
    bool masked = false;  // inside a region whose bounding box is the image
    filters::Border border = filters::Border::none;
};

// The picture extended by `p` pixels each side as the border says (p below
// its extents), written out: reflected about the edge pixels, the nearest
// edge pixel, or zeros.
std::vector<float> extended(const std::vector<float>& px, int rows, int cols, int p, filters::Border border) {
    auto at = [&](int i, int n) {
        if (i >= 0 && i < n) return i;
        if (border == filters::Border::constant) return -1;
        if (border == filters::Border::nearest) return i < 0 ? 0 : n - 1;
        return i < 0 ? -i : 2 * (n - 1) - i;
    };
    const int wide = cols + 2 * p;
    std::vector<float> out(static_cast<std::size_t>(rows + 2 * p) * wide);
    for (int i = 0; i < rows + 2 * p; ++i)
        for (int j = 0; j < wide; ++j) {
            const int r = at(i - p, rows), c = at(j - p, cols);
            out[static_cast<std::size_t>(i) * wide + j] = r < 0 || c < 0 ? 0.0f
                                                                         : px[static_cast<std::size_t>(r) * cols + c];
        }
    return out;
}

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
    {"colour", 1, 0.0f, true, true, false, false, 6.0f, 3},
    {"colour tensor", 6, 0.0f, false, true, false, false, 6.0f, 3, filters::Colour::tensor},
    {"colour luma", 0, 2.0f, true, true, true, false, 4.0f, 3, filters::Colour::grey},
    {"masked", 1, 0.0f, true, true, false, false, 4.0f, 1, filters::Colour::strongest, true},
    {"colour tensor masked", 2, 0.0f, true, true, false, false, 12.0f, 3, filters::Colour::tensor, true},
    // The frame extended: the windows of the extended image add up to the
    // road of the border over the frame.
    {"reflect", 1, 0.0f, true, true, false, false, 4.0f, 1, filters::Colour::strongest, false,
     filters::Border::reflect},
    {"nearest sigma", 0, 1.5f, true, true, false, false, 4.0f, 1, filters::Colour::strongest, false,
     filters::Border::nearest},
    {"constant noisy", 1, 0.0f, false, true, false, false, 40.0f, 1, filters::Colour::strongest, false,
     filters::Border::constant},
    {"reflect NaN and inf", 2, 0.0f, true, true, false, true, 4.0f, 1, filters::Colour::strongest, false,
     filters::Border::reflect},
};

// The picture of a case: a channel's, or three of noises 1, 2 and 3 times
// the case's, interleaved; inside a region with a hole and a notch.
Picture picture_of(const Case& c, int rows, int cols) {
    Picture p;
    p.channels = c.channels;
    if (c.channels == 1) {
        p.px = picture(rows, cols, 7, c.noise, c.special);
    } else {
        p.px.resize(static_cast<std::size_t>(rows) * cols * c.channels);
        for (int k = 0; k < c.channels; ++k) {
            const std::vector<float> one = picture(rows, cols, 7 + k, c.noise * static_cast<float>(k + 1), c.special);
            for (std::size_t e = 0; e < one.size(); ++e) p.px[e * c.channels + k] = one[e] + 15.0f * k;
        }
    }
    if (c.masked) {
        p.inside.assign(static_cast<std::size_t>(rows) * cols, 1);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                if ((i >= 30 && i < 50 && j >= 40 && j < 62) || (i < 12 && j < 20))
                    p.inside[static_cast<std::size_t>(i) * cols + j] = 0;
    }
    return p;
}

class Windows : public ::testing::TestWithParam<Case> {};

TEST_P(Windows, AddUpToTheWholeImage) {
    const Case& c = GetParam();
    const int rows = 83, cols = 97;
    const Picture px = picture_of(c, rows, cols);
    filters::RoadOptions options;
    options.colour = c.colour;
    options.times = c.times > 0 ? c.times : 1;
    options.sigma = c.sigma;
    options.thin = c.thin;
    options.automatic = c.automatic;
    options.absolute = c.absolute;
    options.low = 20.0f;
    options.high = 50.0f;
    options.threads = 1;
    options.border = c.border;
    const int inset = filters::map_inset(options);
    const int map_rows = rows - 2 * inset, map_cols = cols - 2 * inset;
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(map_rows) * map_cols);
    filters::EdgeSink sink;
    sink.bytes = whole.data();
    const filters::Region region = px.region_at(0, 0, rows, cols, cols);
    const filters::Thresholds used = filters::edges(source_of(px.px.data(), rows, cols, cols, c.channels), options,
                                                    sink, c.masked ? &region : nullptr);
    ASSERT_GT(std::count(whole.begin(), whole.end(), 255), 100) << "a picture with edges";
    // With a border, the windows are those of the extended picture, run
    // without one, and their map less its ring is the frame's.
    const int pad = c.border == filters::Border::none ? 0 : filters::road_margin(options) + 1;
    // (The bordered cases are grey and have no region.)
    Picture split_px = px;
    if (pad > 0) split_px.px = extended(px.px, rows, cols, pad, c.border);
    filters::RoadOptions split_options = options;
    split_options.border = filters::Border::none;
    for (const Split split : {Split{rows, cols}, Split{20, 31}, Split{7, 5}, Split{2, 3}, Split{41, 1}}) {
        filters::ImageScale image;
        std::vector<std::uint8_t> windows = by_windows(split_px, rows + 2 * pad, cols + 2 * pad, split_options, split,
                                                       image, pad);
        if (pad > 0) {
            std::vector<std::uint8_t> frame(whole.size());
            for (int i = 0; i < map_rows; ++i)
                std::copy_n(windows.begin() + static_cast<std::ptrdiff_t>(i + 1) * (map_cols + 2) + 1, map_cols,
                            frame.begin() + static_cast<std::ptrdiff_t>(i) * map_cols);
            windows = std::move(frame);
        }
        const std::string where = std::string(c.name) + ", chunks of " + std::to_string(split.rows_step) + " x " +
                                  std::to_string(split.cols_step);
        EXPECT_EQ(image.used.low, used.low) << where;
        EXPECT_EQ(image.used.high, used.high) << where;
        EXPECT_TRUE(windows == whole) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Road, Windows, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& info) {
    // GoogleTest takes only letters, digits and underscores in these names, so "NaN and inf"
    // becomes "NaN_and_inf". Names must stay distinct after this.
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

}  // namespace
