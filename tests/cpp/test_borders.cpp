// The road of a border against the road of no border run on the image
// padded by hand: the map of the padded image's frame region is the border
// road's map, and the scale, the thresholds and the noise are the frame's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "filters/noise.h"
#include "filters/road.h"
#include "filters/testing.h"

namespace {

using filters::Border;
using filters::Image;
using filters::PixelSource;
using filters::PixelType;

PixelSource source_of(const Image& image) {
    PixelSource s;
    s.data = image.data;
    s.type = PixelType::f32;
    s.rows = image.dims[0];
    s.cols = image.dims[1];
    s.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * s.cols;
    s.col_stride = sizeof(float);
    return s;
}

// Index i of an image of n extended by p < n pixels, written out for each
// border as its definition says; -1 for a zero.
int outside(int i, int n, Border border) {
    if (i >= 0 && i < n) return i;
    if (border == Border::constant) return -1;
    if (border == Border::nearest) return i < 0 ? 0 : n - 1;
    return i < 0 ? -i : 2 * (n - 1) - i;
}

Image padded(const Image& image, int p, Border border) {
    const int rows = image.dims[0], cols = image.dims[1];
    Image out(rows + 2 * p, cols + 2 * p);
    for (int i = 0; i < rows + 2 * p; ++i)
        for (int j = 0; j < cols + 2 * p; ++j) {
            const int r = outside(i - p, rows, border), c = outside(j - p, cols, border);
            out.data[i * (cols + 2 * p) + j] = r < 0 || c < 0 ? 0.0f : image.data[r * cols + c];
        }
    return out;
}

// A bright rectangle touching the left and top of the frame, a disc, a
// step and noise: edges everywhere near the frame.
Image picture(int rows, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    Image t(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float v = j < cols / 2 ? 40.0f : 170.0f;
            if (i < rows / 3 && j < cols / 4) v = 230.0f;
            const int di = i - rows * 2 / 3, dj = j - cols * 3 / 4;
            if (di * di + dj * dj < 100) v = 10.0f;
            t.data[i * cols + j] = v + static_cast<float>(rng() % 13);
        }
    return t;
}

// The vertical step of 64 x 64 the border exists for.
Image step(int side) {
    Image t(side, side);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) t.data[i * side + j] = j < side / 2 ? 0.0f : 200.0f;
    return t;
}

std::vector<std::uint8_t> road(const PixelSource& source, const filters::RoadOptions& options) {
    const int inset = filters::map_inset(options);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(source.rows - 2 * inset) * (source.cols - 2 * inset), 7);
    filters::EdgeSink sink;
    sink.bytes = out.data();
    filters::edges(source, options, sink);
    return out;
}

// The frame region of the map of the image padded by margin + 1 through the
// road of no border: the map less its ring of one pixel.
std::vector<std::uint8_t> reference(const Image& image, const filters::RoadOptions& options) {
    filters::RoadOptions none = options;
    none.border = Border::none;
    const int p = filters::road_margin(options) + 1;
    const Image big = padded(image, p, options.border);
    const std::vector<std::uint8_t> map = road(source_of(big), none);
    const int rows = image.dims[0], cols = image.dims[1];
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rows) * cols);
    for (int i = 0; i < rows; ++i)
        std::memcpy(frame.data() + static_cast<std::size_t>(i) * cols,
                    map.data() + static_cast<std::size_t>(i + 1) * (cols + 2) + 1, static_cast<std::size_t>(cols));
    return frame;
}

std::string first_difference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want, int cols) {
    if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    for (std::size_t e = 0; e < got.size(); ++e)
        if (got[e] != want[e])
            return "pixel " + std::to_string(e / cols) + ", " + std::to_string(e % cols) + ": " +
                   std::to_string(got[e]) + " vs " + std::to_string(want[e]);
    return "";
}

const Border kBorders[] = {Border::reflect, Border::nearest, Border::constant};

const char* name_of(Border b) {
    return b == Border::reflect ? "reflect" : b == Border::nearest ? "nearest" : "constant";
}

filters::RoadOptions absolute(Border border, int times, float sigma, bool thin, int threads) {
    filters::RoadOptions o;
    o.times = times;
    o.sigma = sigma;
    o.thin = thin;
    o.threads = threads;
    o.absolute = true;
    o.low = 20.0f;
    o.high = 60.0f;
    o.border = border;
    return o;
}

// Thresholds in grey levels: the scale is 1, so the padded image's map
// through the road of no border is the border road's, pixel for pixel
// (its ring is no edge there either: a low above 0 leaves the border
// rows and columns of no class).
TEST(Borders, EqualTheRoadOfNoBorderOnThePaddedImage) {
    struct Blur {
        int times;
        float sigma;
    };
    const Blur blurs[] = {{1, 0.0f}, {2, 0.0f}, {5, 0.0f}, {1, 1.5f}};
    const int extents[][2] = {{64, 64}, {37, 150}, {300, 41}};
    for (const auto& extent : extents) {
        const Image image = picture(extent[0], extent[1], 11u * extent[0] + extent[1]);
        for (const Border border : kBorders)
            for (const Blur& blur : blurs)
                for (const bool thin : {false, true})
                    for (const int threads : {1, 4}) {
                        const filters::RoadOptions options = absolute(border, blur.times, blur.sigma, thin, threads);
                        if (extent[0] < filters::least_extent(options) || extent[1] < filters::least_extent(options))
                            continue;
                        SCOPED_TRACE(std::string(name_of(border)) + " " + std::to_string(extent[0]) + " x " +
                                     std::to_string(extent[1]) + " times " + std::to_string(blur.times) + " sigma " +
                                     std::to_string(blur.sigma) + (thin ? " thin" : "") + " threads " +
                                     std::to_string(threads));
                        const std::vector<std::uint8_t> got = road(source_of(image), options);
                        EXPECT_EQ(first_difference(got, reference(image, options), extent[1]), "");
                    }
    }
}

// Bytes, words and colour are read as the road reads them: the copy keeps
// the pixel type and the channels, so a u8 picture gives the map of its
// floats.
TEST(Borders, EveryPixelTypeGivesTheMapOfItsFloats) {
    const Image image = picture(70, 90, 5);
    std::vector<std::uint8_t> bytes(image.length());
    std::vector<std::uint16_t> words(image.length());
    std::vector<std::uint8_t> rgb(3 * static_cast<std::size_t>(image.length()));
    for (int e = 0; e < image.length(); ++e) {
        bytes[e] = static_cast<std::uint8_t>(image.data[e]);
        words[e] = static_cast<std::uint16_t>(257 * bytes[e]);
        for (int k = 0; k < 3; ++k) rgb[3 * e + k] = bytes[e];
    }
    Image whole(70, 90);
    for (int e = 0; e < image.length(); ++e) whole.data[e] = bytes[e];
    for (const Border border : kBorders) {
        SCOPED_TRACE(name_of(border));
        // Relative units: floats in absolute ones are read as 0 to 1.
        filters::RoadOptions options = absolute(border, 1, 0.0f, true, 2);
        options.absolute = false;
        const std::vector<std::uint8_t> want = road(source_of(whole), options);
        PixelSource b = source_of(whole);
        b.data = bytes.data();
        b.type = PixelType::u8;
        b.row_stride = 90;
        b.col_stride = 1;
        EXPECT_EQ(first_difference(road(b, options), want, 90), "");
        PixelSource w = b;
        w.data = words.data();
        w.type = PixelType::u16;
        w.row_stride = 180;
        w.col_stride = 2;
        EXPECT_EQ(first_difference(road(w, options), want, 90), "");
        // Three equal channels: the strongest is any of them.
        PixelSource c = b;
        c.data = rgb.data();
        c.row_stride = 270;
        c.col_stride = 3;
        c.channels = 3;
        c.channel_stride = 1;
        EXPECT_EQ(first_difference(road(c, options), want, 90), "");
    }
}

// The step of 64 x 64 has edges on every row with a border, on the rows the
// margin leaves without one.
TEST(Borders, TheStepReachesEveryRowOfTheFrame) {
    const Image image = step(64);
    for (const Border border : {Border::none, Border::reflect, Border::nearest, Border::constant}) {
        filters::RoadOptions options;
        options.automatic = true;
        options.thin = true;
        options.border = border;
        const std::vector<std::uint8_t> map = road(source_of(image), options);
        const int inset = filters::map_inset(options), side = 64 - 2 * inset;
        int first = -1, last = -1;
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c)
                if (map[static_cast<std::size_t>(r) * side + c] != 0) {
                    if (first < 0) first = r + inset;
                    last = r + inset;
                }
        SCOPED_TRACE(border == Border::none ? "none" : name_of(border));
        EXPECT_EQ(first, border == Border::none ? 4 : 0);
        EXPECT_EQ(last, border == Border::none ? 59 : 63);
    }
}

// The strongest gradient of the frame alone sets the thresholds: under
// nearest, a bright corner pixel makes a quadrant beyond the frame whose
// side, in the ring, is steeper than anything in the frame.
TEST(Borders, ThresholdsComeFromTheFramesMagnitudes) {
    Image image(40, 40);
    for (int e = 0; e < image.length(); ++e) image.data[e] = 10.0f;
    image.data[0] = 250.0f;
    for (const Border border : kBorders) {
        SCOPED_TRACE(name_of(border));
        filters::RoadOptions options;
        options.automatic = true;
        options.absolute = true;
        options.share = 1.0f;
        options.noise_factor = 0.0f;
        options.border = border;
        // The magnitudes of the padded image's map, frame and ring.
        filters::RoadOptions none = options;
        none.border = Border::none;
        const int p = filters::road_margin(options) + 1;
        const Image big = padded(image, p, border);
        filters::Gradients kept;
        std::vector<std::uint8_t> map(42 * 42);
        filters::EdgeSink sink;
        sink.bytes = map.data();
        const filters::Thresholds whole = filters::edges(source_of(big), none, sink, kept);
        float frame = 0.0f, ring = 0.0f;
        for (int r = 0; r < 42; ++r)
            for (int c = 0; c < 42; ++c) {
                const float m = kept.magnitudes.data()[r * 42 + c];
                float& into = r == 0 || r == 41 || c == 0 || c == 41 ? ring : frame;
                into = std::max(into, m);
            }
        if (border == Border::nearest) ASSERT_GT(ring, frame) << "the fixture no longer tests the ring";
        const float want = filters::noise::bin_lower(filters::noise::bin_of(frame));
        const filters::Thresholds got = filters::auto_thresholds(source_of(image), options);
        EXPECT_EQ(got.high, want);
        EXPECT_EQ(got.low, options.ratio * want);
        std::vector<std::uint8_t> out(40 * 40);
        filters::EdgeSink frame_sink;
        frame_sink.bytes = out.data();
        const filters::Thresholds used = filters::edges(source_of(image), options, frame_sink);
        EXPECT_EQ(used.high, got.high);
        if (border == Border::nearest) EXPECT_NE(whole.high, want);
    }
}

// The noise is the frame's own pixels', whatever lies beyond: with the
// share 0 the noise alone sets the thresholds, the same as without a border.
TEST(Borders, NoiseIsTheFramesOwn) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    Image image(90, 70);
    for (int e = 0; e < image.length(); ++e) image.data[e] = 100.0f + noise(rng) + (e % 70 < 20 ? 80.0f : 0.0f);
    for (const int times : {1, 6}) {
        filters::RoadOptions options;
        options.times = times;
        options.automatic = true;
        options.absolute = true;
        options.share = 0.0f;
        const filters::Thresholds none = filters::auto_thresholds(source_of(image), options);
        EXPECT_GT(none.high, 0.0f);
        for (const Border border : kBorders) {
            SCOPED_TRACE(name_of(border) + std::string(" times ") + std::to_string(times));
            options.border = border;
            const filters::Thresholds got = filters::auto_thresholds(source_of(image), options);
            EXPECT_EQ(got.high, none.high);
            EXPECT_EQ(got.low, none.low);
        }
    }
}

// A mask of the whole image gives the map of none, with a border too; a
// mask away from the frame gives the map of no border inside it.
TEST(Borders, MasksKeepTheirMeaning) {
    const Image image = picture(80, 96, 9);
    std::vector<std::uint8_t> all(80 * 96, 1), inner(80 * 96, 0);
    for (int r = 20; r < 60; ++r)
        for (int c = 20; c < 76; ++c) inner[r * 96 + c] = 1;
    for (const Border border : kBorders) {
        SCOPED_TRACE(name_of(border));
        for (const bool automatic : {false, true}) {
            filters::RoadOptions options = absolute(border, 1, 0.0f, true, 3);
            options.automatic = automatic;
            const std::vector<std::uint8_t> want = road(source_of(image), options);
            std::vector<std::uint8_t> got(want.size(), 7);
            filters::EdgeSink sink;
            sink.bytes = got.data();
            const filters::Region region{all.data(), 80, 96, 96, 1};
            filters::edges(source_of(image), options, sink, &region);
            EXPECT_EQ(first_difference(got, want, 96), "");
            // Away from the frame nothing reads beyond it.
            filters::RoadOptions none = options;
            none.border = Border::none;
            const int m = filters::road_margin(options);
            std::vector<std::uint8_t> trimmed((80 - 2 * m) * (96 - 2 * m));
            filters::EdgeSink none_sink;
            none_sink.bytes = trimmed.data();
            const filters::Region inside{inner.data(), 80, 96, 96, 1};
            filters::edges(source_of(image), none, none_sink, &inside);
            std::fill(got.begin(), got.end(), 7);
            filters::edges(source_of(image), options, sink, &inside);
            std::vector<std::uint8_t> placed(got.size(), 0);
            for (int r = 0; r < 80 - 2 * m; ++r)
                std::memcpy(placed.data() + static_cast<std::size_t>(r + m) * 96 + m, trimmed.data() + r * (96 - 2 * m),
                            static_cast<std::size_t>(96 - 2 * m));
            EXPECT_EQ(first_difference(got, placed, 96), "");
        }
    }
}

}  // namespace
