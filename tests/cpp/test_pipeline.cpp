// The road's settings and their one wording, the display bytes of decoded
// pixels, and the file-to-file road of the command line, end to end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "filters/road.h"
#include "filters/settings.h"
#include "imageio/imageio.h"
#include "imageio/shades.h"
#include "pipeline/contour_text.h"
#include "pipeline/edges_file.h"
#include "refusal.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// NaN compares false with every number, so a test such as x < 0.5 || x > 10 would let it through.
// That is why the cases below feed it to the thresholds, to sigma and to ratio as values of their
// own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- settings

TEST(Settings, EachRuleHasOneWording) {
    using S = filters::RoadSettings;
    // Applies one change to default settings and returns the result, so each row below differs
    // from the defaults only in the fields it names.
    auto with = [](auto set) {
        S s;
        set(s);
        return s;
    };
    // Each row breaks one rule, and the expected text is spelled out in full, so a change of
    // wording shows up here. The row "sigma below" is used again by its position, index 6, after
    // the loop; a row put in before it would shift that index.
    const struct {
        const char* what;
        S settings;
        const char* message;
    } cases[] = {
        {"low alone", with([](S& s) { s.low = 20; }),
         "edges: give both low and high, or neither for automatic thresholds"},
        {"high alone", with([](S& s) { s.high = 60; }),
         "edges: give both low and high, or neither for automatic thresholds"},
        {"NaN", with([](S& s) { s.low = 1, s.high = kNaN; }), "edges: thresholds must not be NaN"},
        {"negative", with([](S& s) { s.low = -1, s.high = 2; }), "edges: thresholds must be >= 0"},
        {"low above high", with([](S& s) { s.low = 3, s.high = 2; }), "edges: low must be <= high"},
        {"times and sigma", with([](S& s) { s.times = 2, s.sigma = 1.0; }), "edges: give times or sigma, not both"},
        {"sigma below", with([](S& s) { s.sigma = 0.49; }), "edges: sigma must be from 0.5 to 10, got 0.49"},
        {"sigma above", with([](S& s) { s.sigma = 10.001; }), "edges: sigma must be from 0.5 to 10, got 10.001"},
        {"sigma NaN", with([](S& s) { s.sigma = kNaN; }), "edges: sigma must be from 0.5 to 10, got nan"},
        {"times 0", with([](S& s) { s.times = 0; }), "edges: times must be >= 1"},
        {"threads 0", with([](S& s) { s.threads = 0; }), "edges: threads must be >= 1 or None, got 0"},
        {"quantile", with([](S& s) { s.quantile = 1.5; }), "edges: quantile must be from 0 to 1, got 1.5"},
        {"ratio", with([](S& s) { s.ratio = -0.1; }), "edges: ratio must be from 0 to 1, got -0.1"},
        {"ratio NaN", with([](S& s) { s.ratio = kNaN; }), "edges: ratio must be from 0 to 1, got nan"},
    };
    // As these tests use it, refusal gives the message a call is refused with and an empty string
    // when the call goes through. A rule that stopped holding would therefore show up as ""
    // against the expected text.
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { filters::road_options("edges", c.settings); }), c.message) << c.what;
    // The routine's name leads, whoever calls.
    EXPECT_EQ(refusal([&] { filters::road_options("thresholds", cases[6].settings); }),
              "thresholds: sigma must be from 0.5 to 10, got 0.49");
}

TEST(Settings, BecomeTheRoadsOptions) {
    // Untouched settings must come out as one pass, sigma 0 and automatic thresholds. Sigma 0
    // means that the blur is given by times, and threads 0 that no count was asked for.
    const filters::RoadOptions plain = filters::road_options("edges", {});
    EXPECT_EQ(plain.times, 1);
    EXPECT_EQ(plain.sigma, 0.0f);
    EXPECT_TRUE(plain.automatic);
    EXPECT_EQ(plain.threads, 0);
    EXPECT_EQ(plain.quantile, filters::kAutoQuantile);
    EXPECT_EQ(plain.share, filters::kAutoShare);
    EXPECT_EQ(plain.ratio, filters::kAutoRatio);

    filters::RoadSettings s;
    s.low = 0.1;
    s.high = 0.1;  // equal thresholds are allowed; 0.1 is kept as float32
    s.sigma = 10.0;
    // Far above what an int holds: a plain narrowing to 32 bits would keep only the low bits of
    // 2^40, which are all zero, and a huge request would turn into 0. The value must stop at
    // INT_MAX instead.
    s.threads = 1LL << 40;
    s.thin = true;
    const filters::RoadOptions o = filters::road_options("edges", s);
    EXPECT_FALSE(o.automatic);
    EXPECT_EQ(o.low, 0.1f);
    EXPECT_EQ(o.sigma, 10.0f);
    EXPECT_EQ(o.threads, INT_MAX);
    EXPECT_TRUE(o.thin);
    // The same limit for times needs settings of its own, because s already has a sigma and the
    // two together are refused.
    EXPECT_EQ(filters::road_options("edges",
                                    [] {
                                        filters::RoadSettings many;
                                        many.times = 1LL << 40;
                                        return many;
                                    }())
                  .times,
              INT_MAX);
}

TEST(Settings, TheRoadRefusesItsOwnOptionsInTheSameWords) {
    // Options can be filled in directly, without passing through road_options and its checks.
    // check_options has to catch the same bad values then, in the same words.
    filters::RoadOptions sigma;
    sigma.sigma = 0.25f;
    EXPECT_EQ(refusal([&] { filters::check_options("edges", sigma); }),
              "edges: sigma must be from 0.5 to 10, got 0.25");
    filters::RoadOptions passes;
    passes.times = 0;
    EXPECT_EQ(refusal([&] { filters::check_options("edges", passes); }), "edges: times must be >= 1");

    // Six rows of nine floats without gaps. The strides are in bytes, so a row is 36 and a column
    // 4. Six rows are one short of the 7 that a single pass needs, while nine columns would do, so
    // the rows alone cause the refusal.
    std::vector<float> pixels(6 * 9, 1.0f);
    filters::PixelSource source;
    source.data = pixels.data();
    source.rows = 6;
    source.cols = 9;
    source.row_stride = 9 * sizeof(float);
    source.col_stride = sizeof(float);
    std::vector<std::uint8_t> out(pixels.size());
    filters::EdgeSink sink;
    sink.bytes = out.data();
    EXPECT_EQ(refusal([&] { filters::edges(source, filters::RoadOptions{}, sink); }),
              "edges: an image of 6 rows and 9 columns is too small for 1 blur pass; at least 7 rows and columns are "
              "needed");
}

TEST(Settings, ExtentsAndTheirWording) {
    // With passes the least side is 4 * times + 3: 7 for one, 15 for three, 4398046511107 for
    // 2^40. For LLONG_MAX that sum does not fit a long long, and the message says "more" instead
    // of a number. The rows also cover the singular forms (1 row, 1 column, 1 blur pass), the
    // sigma wording, an empty image, and a side of 2^31, one above the largest int.
    const struct {
        long long rows, cols, times;
        double sigma;
        const char* message;  // "" when the image fits
    } cases[] = {
        {7, 7, 1, 0.0, ""},
        {6, 9, 1, 0.0,
         "r: an image of 6 rows and 9 columns is too small for 1 blur pass; at least 7 rows and columns are needed"},
        {1, 1, 1, 0.0,
         "r: an image of 1 row and 1 column is too small for 1 blur pass; at least 7 rows and columns are needed"},
        {15, 14, 3, 0.0,
         "r: an image of 15 rows and 14 columns is too small for 3 blur passes; at least 15 rows and columns are "
         "needed"},
        {18, 52, 1, 2.5,
         "r: an image of 18 rows and 52 columns is too small for a blur of sigma 2.5; at least 19 rows and columns are "
         "needed"},
        {19, 19, 1, 2.5, ""},
        {100, 100, 1LL << 40, 0.0,
         "r: an image of 100 rows and 100 columns is too small for 1099511627776 blur passes; at least 4398046511107 "
         "rows and columns are needed"},
        {100, 100, LLONG_MAX, 0.0,
         "r: an image of 100 rows and 100 columns is too small for 9223372036854775807 blur passes; at least more rows "
         "and columns are needed"},
        {0, 5, 1, 0.0, "r: the image is empty (0 rows, 5 columns)"},
        {1LL << 31, 9, 1, 0.0, "r: the image is too large (2147483648 rows, 9 columns); at most 2147483647 of each"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { filters::check_extent("r", c.rows, c.cols, c.times, c.sigma); }), c.message)
            << c.rows << " x " << c.cols << ", times " << c.times << ", sigma " << c.sigma;
}

// Ties the extent check to road_margin, so that the two cannot drift apart: the road trims the
// margin from both sides, and at least one pixel has to remain.
TEST(Settings, TheLeastImageIsTwiceTheMarginAndOne) {
    for (const double sigma : {0.0, 0.5, 0.7, 1.0, 1.4, 2.5, 10.0}) {
        for (const long long times : {1LL, 2LL, 5LL}) {
            filters::RoadSettings s;
            // Times and sigma exclude each other, so only one is set. Sigma 0.0 in the list stands
            // for "use times"; for the other sigmas the inner loop repeats the same check.
            if (sigma > 0.0) {
                s.sigma = sigma;
            } else {
                s.times = times;
            }
            const int margin = filters::road_margin(filters::road_options("edges", s));
            // A side of 2 * margin + 1 leaves a map of exactly one pixel. For one pass the margin
            // is 3, so 7 passes and 6 does not. Rows and columns are then shortened one at a time,
            // so that a check of only one of them would fail here.
            EXPECT_EQ(refusal([&] { filters::check_extent("edges", 2 * margin + 1, 2 * margin + 1, s); }), "");
            EXPECT_NE(refusal([&] { filters::check_extent("edges", 2 * margin, 2 * margin + 1, s); }), "");
            EXPECT_NE(refusal([&] { filters::check_extent("edges", 2 * margin + 1, 2 * margin, s); }), "");
        }
    }
}

// largest_blur must be the inverse of the extent check: the greatest n with 4 * n + 3 no larger
// than the shorter side. For 27 x 1000 that is 6, since 4 * 6 + 3 = 27; for 10 x 7 it is 1, and
// for 6 x 100 not even one pass fits, which gives 0.
TEST(Settings, TheLargestBlurIsTheLastPassTheExtentCheckLetsThrough) {
    const struct {
        long long rows, cols, largest;
    } cases[] = {
        {7, 7, 1}, {10, 7, 1}, {11, 11, 2}, {23, 40, 5}, {40, 23, 5}, {27, 1000, 6}, {6, 100, 0}, {1, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filters::largest_blur(c.rows, c.cols), c.largest) << c.rows << " x " << c.cols;
        // A result of 0 means that no pass fits, so there is no blur to try; the next line still
        // checks that one pass is refused.
        if (c.largest > 0) EXPECT_EQ(refusal([&] { filters::check_extent("r", c.rows, c.cols, c.largest, 0.0); }), "");
        EXPECT_NE(refusal([&] { filters::check_extent("r", c.rows, c.cols, c.largest + 1, 0.0); }), "")
            << c.rows << " x " << c.cols;
    }
}

// ---------------------------------------------------------------- files

using DisplayBytes = TempDir;

/// The display bytes of a one-row image written as `m` and read back.
std::vector<int> shades_of(const std::string& file, const cv::Mat& m) {
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(cv::imwrite(file, m));
    // The pixels are kept in a variable of their own because the display bytes may point straight
    // into them, as they do for 8-bit files. They have to live until the row has been copied out.
    const imageio::GrayPixels pixels = imageio::read_gray_pixels(file);
    const imageio::DisplayBytes shown = imageio::display_bytes(pixels);
    EXPECT_EQ(shown.grid.rows, 1);
    EXPECT_EQ(shown.grid.cols, m.cols);
    // Copied to ints, so the result outlives both objects and a failed comparison prints numbers
    // instead of characters.
    return std::vector<int>(shown.grid.data, shown.grid.data + shown.grid.cols);
}

TEST_F(DisplayBytes, EightBitPixelsAreShownAsTheyAre) {
    const cv::Mat m = (cv::Mat_<std::uint8_t>(1, 4) << 0, 1, 128, 255);
    EXPECT_TRUE(cv::imwrite(path("a.png"), m));
    const imageio::GrayPixels pixels = imageio::read_gray_pixels(path("a.png"));
    const imageio::DisplayBytes shown = imageio::display_bytes(pixels);
    // Compares addresses, not contents: the grid has to be the decoded buffer itself. The bytes
    // are checked on the next line.
    EXPECT_EQ(static_cast<const void*>(shown.grid.data), pixels.data()) << "no copy of 8-bit pixels";
    EXPECT_EQ(std::vector<int>(shown.grid.data, shown.grid.data + 4), (std::vector<int>{0, 1, 128, 255}));
}

TEST_F(DisplayBytes, SixteenBitPixelsAreScaledFromTheirFullRange) {
    const cv::Mat m = (cv::Mat_<std::uint16_t>(1, 6) << 0, 128, 129, 257, 32896, 65535);
    // The full range 0 to 65535 is mapped to 0 to 255, which is a division by 257 with rounding.
    // 128 / 257 is just under a half and gives 0, 129 / 257 is just over and gives 1, and 32896 is
    // exactly 128 * 257.
    EXPECT_EQ(shades_of(path("a.png"), m), (std::vector<int>{0, 0, 1, 1, 128, 255}));
}

TEST_F(DisplayBytes, FloatPixelsAreScaledFromTheirFiniteRange) {
    const double nan = kNaN, inf = kInf;
    // The finite values run from -1 to 3, so 0 lies a quarter of the way up: 0.25 * 255 = 63.75,
    // rounded to 64. NaN and minus infinity are shown black and plus infinity white, and none of
    // them may stretch the range.
    const std::vector<int> want{0, 64, 255, 0, 255, 0};
    const cv::Mat f32 = (cv::Mat_<float>(1, 6) << -1.0f, 0.0f, 3.0f, static_cast<float>(nan), static_cast<float>(inf),
                         static_cast<float>(-inf));
    // TIFF, because PNG holds only integer samples and could not carry fractions, NaN or
    // infinities.
    EXPECT_EQ(shades_of(path("a.tif"), f32), want);
    // The same values as doubles must give the same bytes, so the expected row is shared.
    const cv::Mat f64 = (cv::Mat_<double>(1, 6) << -1.0, 0.0, 3.0, nan, inf, -inf);
    EXPECT_EQ(shades_of(path("b.tif"), f64), want);
    // No range: every finite pixel is black.
    const cv::Mat flat = (cv::Mat_<float>(1, 3) << 5.0f, 5.0f, static_cast<float>(inf));
    // The range from 5 to 5 has no width to divide by. Infinity is still white, as it is decided
    // apart from the range.
    EXPECT_EQ(shades_of(path("c.tif"), flat), (std::vector<int>{0, 0, 255}));
}

// ---------------------------------------------------------------- edges_file

using EdgesFile = TempDir;

/// A 32 x 32 image of a bright square on dark.
cv::Mat square() {
    cv::Mat m(32, 32, CV_8U, cv::Scalar(20));
    // Columns 10 to 21 and rows 9 to 22. The sides and the offsets differ, so a map with rows and
    // columns swapped would not match.
    m(cv::Rect(10, 9, 12, 14)).setTo(200);
    return m;
}

/// The road's view of an 8 or 16-bit matrix.
filters::PixelSource source_of(const cv::Mat& m) {
    // The source only borrows the matrix's memory, so m has to outlive every use of the result.
    filters::PixelSource source;
    source.data = m.data;
    // Any depth other than CV_16U is described as 8-bit, so the helper must not be given float
    // matrices.
    source.type = m.depth() == CV_16U ? tensor::PixelType::u16 : tensor::PixelType::u8;
    source.rows = m.rows;
    source.cols = m.cols;
    source.row_stride = static_cast<std::ptrdiff_t>(m.step[0]);
    // elemSize1 is the size of one channel. It equals the step between pixels only when the matrix
    // has a single channel, as those passed here do.
    source.col_stride = static_cast<std::ptrdiff_t>(m.elemSize1());
    return source;
}

/// The road's own map of `m` with `options`.
cv::Mat road_of(const cv::Mat& m, const filters::RoadOptions& options) {
    const int margin = filters::road_margin(options);
    // The road writes only where its filters have full support, so the map is smaller by the
    // margin on each side: 32 x 32 with a margin of 3 gives 26 x 26. The image has to be larger
    // than twice the margin both ways.
    cv::Mat out(m.rows - 2 * margin, m.cols - 2 * margin, CV_8U);
    filters::EdgeSink sink;
    sink.bytes = out.data;
    sink.row_stride = static_cast<std::ptrdiff_t>(out.step[0]);
    filters::edges(source_of(m), options, sink);
    return out;
}

// Gathers what a run should write: the map's path, whether the map is padded to the image's size,
// and the overlay's path, or nullopt where the test wants no overlay.
pipeline::Outputs outputs(const std::string& dst, bool pad, const std::optional<std::string>& overlay) {
    pipeline::Outputs out;
    out.dst = dst;
    out.pad = pad;
    out.overlay = overlay;
    return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    // The order matters: OpenCV throws when it compares matrices of different sizes, and the
    // earlier conditions stop the expression before that. countNonZero takes a single channel, so
    // this serves maps but not colour overlays, which are compared with cv::norm.
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

TEST_F(EdgesFile, WritesTheRoadsMapAndTheOverlay) {
    const cv::Mat image = square();
    ASSERT_TRUE(cv::imwrite(path("in.png"), image));
    filters::RoadSettings s;
    s.low = 20;
    s.high = 60;
    const pipeline::FileEdges done = pipeline::edges_file(path("in.png"),
                                                          outputs(path("out.png"), false, path("over.png")), s);
    // The reported extent is the image's, 32 x 32, not that of the trimmed 26 x 26 map. Thresholds
    // given by the caller come back unchanged.
    EXPECT_EQ(done.rows, 32);
    EXPECT_EQ(done.cols, 32);
    EXPECT_EQ(done.low, 20.0f);
    EXPECT_EQ(done.high, 60.0f);
    const cv::Mat want = road_of(image, filters::road_options("edges", s));
    // Two blank maps would be equal as well, so the reference must hold some edges before the
    // comparison means anything.
    ASSERT_GT(cv::countNonZero(want), 0);
    EXPECT_TRUE(same(cv::imread(path("out.png"), cv::IMREAD_UNCHANGED), want));

    const cv::Mat over = cv::imread(path("over.png"), cv::IMREAD_COLOR);
    ASSERT_EQ(over.size(), image.size());
    for (int i = 0; i < image.rows; ++i) {
        for (int j = 0; j < image.cols; ++j) {
            // One pass has a margin of 3, so map pixel (0, 0) belongs to image pixel (3, 3) and
            // the map covers 3 to 28 both ways. The bounds come first in the condition, so want is
            // not read outside its extent.
            const bool edge = i >= 3 && j >= 3 && i < 29 && j < 29 && want.at<std::uint8_t>(i - 3, j - 3) != 0;
            const int g = image.at<std::uint8_t>(i, j);
            // OpenCV orders channels blue, green, red, so this is pure red on an edge and the
            // image's own grey elsewhere, the untouched border included.
            const cv::Vec3b expect = edge ? cv::Vec3b(0, 0, 255) : cv::Vec3b(g, g, g);
            ASSERT_EQ(over.at<cv::Vec3b>(i, j), expect) << i << ", " << j;
        }
    }
}

TEST_F(EdgesFile, PadsAndChoosesThresholdsAsTheRoadDoes) {
    cv::Mat image;
    // 257 carries the 8-bit range onto the 16-bit one, as 255 * 257 = 65535. The square becomes
    // 51400 on 5140, and the file is read as 16-bit pixels.
    square().convertTo(image, CV_16U, 257.0);
    ASSERT_TRUE(cv::imwrite(path("in.png"), image));
    filters::RoadSettings s;
    s.sigma = 1.0;
    s.thin = true;
    const pipeline::FileEdges done = pipeline::edges_file(path("in.png"), outputs(path("out.png"), true, std::nullopt),
                                                          s);
    const filters::RoadOptions options = filters::road_options("edges", s);
    // The thresholds are computed again from the matrix in memory with the same options. They are
    // compared exactly, so the file road must reach them by the same arithmetic on the same
    // pixels.
    const filters::Thresholds chosen = filters::auto_thresholds(source_of(image), options);
    EXPECT_EQ(done.low, chosen.low);
    EXPECT_EQ(done.high, chosen.high);

    const cv::Mat got = cv::imread(path("out.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(got.size(), image.size());
    const int margin = filters::road_margin(options);
    // Where the trimmed map sits in a padded one: shifted by the margin from the top and the left,
    // with an equal border at the bottom and the right.
    const cv::Rect inside(margin, margin, 32 - 2 * margin, 32 - 2 * margin);
    const cv::Mat want = road_of(image, options);
    ASSERT_GT(cv::countNonZero(want), 0);
    EXPECT_TRUE(same(got(inside).clone(), want));
    // The inner part already equals want, so equal counts for the whole picture leave no room for
    // a set pixel in the border.
    EXPECT_EQ(cv::countNonZero(got), cv::countNonZero(want)) << "the trimmed border is black";
}

TEST_F(EdgesFile, PixelsReadOnceWriteWhatTheFileRoadWrites) {
    cv::Mat image;
    // Grey levels become fractions, 20 to about 0.078 and 200 to about 0.784, which makes this a
    // test of float pixels and calls for TIFF.
    square().convertTo(image, CV_32F, 1.0 / 255.0);
    ASSERT_TRUE(cv::imwrite(path("in.tif"), image));
    filters::RoadSettings s;
    s.thin = true;
    const pipeline::FileEdges read = pipeline::edges_file(path("in.tif"),
                                                          outputs(path("a.png"), false, path("a-over.png")), s);
    const imageio::GrayPixels pixels = imageio::read_gray_pixels(path("in.tif"));
    // The source is what the edges are found in, and the second argument supplies the grey picture
    // under the overlay. Here both come from the same pixels.
    const pipeline::FileEdges kept = pipeline::edges_of_pixels(pixels.source(), &pixels,
                                                               outputs(path("b.png"), false, path("b-over.png")), s,
                                                               "edges_image");
    EXPECT_EQ(std::tie(kept.rows, kept.cols, kept.low, kept.high), std::tie(read.rows, read.cols, read.low, read.high));
    // The suffixes turn "a" and "b" into the map and overlay names of the two runs.
    for (const char* name : {".png", "-over.png"}) {
        const cv::Mat a = cv::imread(path((std::string("a") + name).c_str()), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread(path((std::string("b") + name).c_str()), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(a.empty());
        ASSERT_TRUE(a.size() == b.size() && a.type() == b.type()) << name;
        // The largest absolute difference over all channels, so it works for the overlay as well
        // as for the map. Zero means equal pixel for pixel.
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << name;
    }
    EXPECT_GT(cv::countNonZero(cv::imread(path("b.png"), cv::IMREAD_UNCHANGED)), 0);
    // The pixels stay the caller's, and the words are the caller's.
    EXPECT_EQ(pixels.rows(), 32);
    filters::RoadSettings bad;
    bad.sigma = 20.0;
    EXPECT_EQ(refusal([&] {
                  pipeline::edges_of_pixels(pixels.source(), &pixels, outputs(path("c.png"), false, std::nullopt), bad,
                                            "edges_image");
              }),
              "edges_image: sigma must be from 0.5 to 10, got 20");
}

// A colour file inside a region: the map and the thresholds of the road on
// the pixels read in colour with that region, from the file and from the
// pixels alike; the overlay shows the file in grey, as the grey road's does.
TEST_F(EdgesFile, AColourFileInsideARegionIsTheRoadOfItsPixels) {
    // The colours are chosen so that most of the contrast is in one channel: red steps from 0 to
    // 230, while with the usual grey weights the step is only from about 75 to about 104. An edge
    // map made from grey would face quite different strengths.
    cv::Mat bgr(40, 48, CV_8UC3, cv::Scalar(40, 120, 0));
    cv::rectangle(bgr, cv::Rect(12, 10, 22, 18), cv::Scalar(0, 60, 230), cv::FILLED);
    cv::Mat noise(bgr.size(), CV_8UC3);
    // The upper bound is exclusive, so the noise runs from 0 to 8. The expected results are
    // computed from the same written file, so no particular noise values are relied on.
    cv::randu(noise, 0, 9);
    bgr += noise;
    ASSERT_TRUE(cv::imwrite(path("in.png"), bgr));
    // One byte per pixel, set for rows 4 to 35 and columns 6 to 29. The rectangle spans columns 12
    // to 33, so its right side lies outside the region and its left side inside.
    std::vector<std::uint8_t> inside(40 * 48, 0);
    for (int i = 4; i < 36; ++i)
        for (int j = 6; j < 30; ++j) inside[static_cast<std::size_t>(i) * 48 + j] = 1;
    // The region points into the vector and does not own it, so the mask has to stay alive and
    // unresized through both modes.
    filters::Region region;
    region.data = inside.data();
    region.rows = 40;
    region.cols = 48;
    region.row_stride = 48;
    for (const char* mode : {"tensor", "strongest"}) {
        filters::RoadSettings s;
        s.colour = mode;
        s.thin = true;
        const pipeline::FileEdges done = pipeline::edges_file(path("in.png"),
                                                              outputs(path("a.png"), false, path("a-over.png")), s,
                                                              true, &region);
        const imageio::ColourPixels pixels = imageio::read_colour_pixels(path("in.png"));
        ASSERT_EQ(pixels.channels(), 3);
        const filters::RoadOptions options = filters::road_options("edges", s);
        // The region goes to the choice of thresholds as well as to the edge run below. Left out
        // here, pixels outside it could change the reference thresholds.
        const filters::Thresholds chosen = filters::auto_thresholds(pixels.source(), options, &region);
        EXPECT_EQ(std::make_tuple(done.rows, done.cols, done.low, done.high),
                  std::make_tuple(pixels.rows(), pixels.cols(), chosen.low, chosen.high));
        const int margin = filters::road_margin(options);
        // The reference is built by hand because road_of describes a one-channel matrix and has no
        // region to pass on.
        cv::Mat want(40 - 2 * margin, 48 - 2 * margin, CV_8U);
        filters::EdgeSink sink;
        sink.bytes = want.data;
        sink.row_stride = static_cast<std::ptrdiff_t>(want.step[0]);
        filters::edges(pixels.source(), options, sink, &region);
        ASSERT_GT(cv::countNonZero(want), 0) << mode;
        EXPECT_TRUE(same(cv::imread(path("a.png"), cv::IMREAD_UNCHANGED), want)) << mode;

        const imageio::GrayPixels grey = imageio::read_gray_pixels(path("in.png"));
        // Edges come from the colour pixels, while the grey ones only supply the overlay's
        // background.
        const pipeline::FileEdges kept = pipeline::edges_of_pixels(pixels.source(), &grey,
                                                                   outputs(path("b.png"), false, path("b-over.png")), s,
                                                                   "edges_image", &region);
        EXPECT_EQ(std::tie(kept.low, kept.high), std::tie(done.low, done.high));
        for (const char* name : {".png", "-over.png"}) {
            const cv::Mat a = cv::imread(path((std::string("a") + name).c_str()), cv::IMREAD_UNCHANGED);
            const cv::Mat b = cv::imread(path((std::string("b") + name).c_str()), cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(a.empty());
            ASSERT_TRUE(a.size() == b.size() && a.type() == b.type()) << mode << name;
            EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << mode << name;
        }
        const cv::Mat over = cv::imread(path("a-over.png"), cv::IMREAD_COLOR);
        const cv::Mat grey_read = cv::imread(path("in.png"), cv::IMREAD_GRAYSCALE);
        // A cv::Point is x, then y, both margin + 1 here. Taking off the margin gives map pixel
        // (1, 1), which is the one looked up next.
        const cv::Point off(margin + 1, margin + 1);  // inside the map, off any edge or not
        const bool edge = want.at<std::uint8_t>(1, 1) != 0;
        const int g = grey_read.at<std::uint8_t>(off);
        EXPECT_EQ(over.at<cv::Vec3b>(off), edge ? cv::Vec3b(0, 0, 255) : cv::Vec3b(g, g, g)) << mode;
    }
    // Colour pixels have no grey of their own to show.
    filters::RoadSettings s;
    const imageio::ColourPixels pixels = imageio::read_colour_pixels(path("in.png"));
    EXPECT_EQ(refusal([&] {
                  pipeline::edges_of_pixels(pixels.source(), nullptr, outputs(path("c.png"), false, path("c-over.png")),
                                            s, "edges_image");
              }),
              "edges_image: an overlay of colour pixels needs the image's grey pixels");
    // The refusal has to come before the first output is written; otherwise a map would be left
    // behind by a call that failed.
    EXPECT_FALSE(fs::exists(path("c.png")));
}

// A padded map of an 8-bit file is written in the decoded pixels' place: the
// same file as the map of the same pixels kept by the caller.
TEST_F(EdgesFile, PaddedMapInThePixelsPlaceIsTheSameFile) {
    cv::Mat noisy = square().clone();
    // Overwrites the copy, which only lends its size and type, with normal noise of mean 0 and
    // deviation 12. The matrix is unsigned, so negative draws become 0 and the noise can only
    // brighten the image; the sum below stops at 255.
    cv::randn(noisy, 0, 12);
    cv::Mat image = square() + noisy;
    ASSERT_TRUE(cv::imwrite(path("in.png"), image));
    for (const bool thin : {false, true}) {
        filters::RoadSettings s;
        s.thin = thin;
        // Here the decoded pixels belong to the call itself, and a padded map has their size, so
        // their memory can take the result. Writing in place is only right if no pixel is
        // overwritten while it is still to be read.
        pipeline::edges_file(path("in.png"), outputs(path("a.png"), true, std::nullopt), s);
        const imageio::GrayPixels pixels = imageio::read_gray_pixels(path("in.png"));
        // These pixels are the caller's, which makes this run the reference for the one above.
        // Both settings of thin are tried.
        pipeline::edges_of_pixels(pixels.source(), &pixels, outputs(path("b.png"), true, std::nullopt), s,
                                  "edges_image");
        const cv::Mat a = cv::imread(path("a.png"), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread(path("b.png"), cv::IMREAD_UNCHANGED);
        ASSERT_TRUE(!a.empty() && a.size() == image.size() && a.size() == b.size() && a.type() == b.type());
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << "thin " << thin;
        EXPECT_GT(cv::countNonZero(a), 0);
    }
}

// The input named missing.png is not there, so reading it first would end each of these calls in a
// ReadError. Getting another refusal shows that settings and output names are looked at earlier.
TEST_F(EdgesFile, ChecksSettingsAndOutputsBeforeReading) {
    filters::RoadSettings bad;
    bad.low = 20;
    EXPECT_EQ(refusal(
                  [&] { pipeline::edges_file(path("missing.png"), outputs(path("o.png"), false, std::nullopt), bad); }),
              "edges_file: give both low and high, or neither for automatic thresholds");
    // The extension is one no image format uses. It is tried for the map and then for the overlay,
    // so both names must be checked ahead of the input.
    EXPECT_THROW(pipeline::edges_file(path("missing.png"), outputs(path("o.nothing"), false, std::nullopt), {}),
                 imageio::PathError);
    EXPECT_THROW(pipeline::edges_file(path("missing.png"), outputs(path("o.png"), false, path("o.nothing")), {}),
                 imageio::PathError);
    // With settings and names in order, the missing input is at last what fails.
    EXPECT_THROW(pipeline::edges_file(path("missing.png"), outputs(path("o.png"), false, std::nullopt), {}),
                 imageio::ReadError);

    // The size is known only after decoding, so this refusal needs a file that can be read. Five
    // rows are too few for one pass.
    ASSERT_TRUE(cv::imwrite(path("tiny.png"), cv::Mat(5, 8, CV_8U, cv::Scalar(7))));
    EXPECT_EQ(refusal([&] { pipeline::edges_file(path("tiny.png"), outputs(path("o.png"), false, std::nullopt), {}); }),
              "edges_file: an image of 5 rows and 8 columns is too small for 1 blur pass; at least 7 rows and columns "
              "are needed");
    // Several calls above named o.png as their output, and none of them may have left it behind.
    EXPECT_FALSE(fs::exists(path("o.png")));
}

}  // namespace

// Contour files: the pieces of each format around crafted values, every
// number as printf rounds it.
namespace {

// Formats with the C library itself, so the expected texts follow printf's rounding and are not
// typed by hand. The format must take exactly one double; 64 characters are ample for the values
// used here, and snprintf would cut off anything longer.
std::string printed(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

TEST(ContourText, EveryFormatRoundsAsPrintfAndClosesWhatIsClosed) {
    // Coordinates lie in pairs, x then y, so three points take six numbers, while strength and
    // direction have one number per point.
    const double xy[] = {0.00049, -0.0004, 1234.56789, 2.5, -7.25, 1e-9};
    const double strength[] = {255.0, 1.234567e-5, 3.3333333e7};
    const double direction[] = {-3.14159265, 0.00005, 1.57079632};
    const pipeline::ChainView open{xy, strength, direction, 3, false};
    const pipeline::ChainView closed{xy, strength, direction, 3, true};
    // A chain of one point, the second: the coordinates move on by two numbers, strength and
    // direction by one.
    const pipeline::ChainView dot{xy + 2, strength + 1, direction + 1, 1, false};
    // A count of zero with valid pointers: each format has to decide by the count.
    const pipeline::ChainView none{xy, strength, direction, 0, false};
    auto f3 = [](double v) { return printed("%.3f", v); };
    auto f4 = [](double v) { return printed("%.4f", v); };
    auto g6 = [](double v) { return printed("%.6g", v); };

    // An open path ends plainly and a closed one with Z. The single point is written as a line to
    // itself, since a path with only a move draws nothing. The empty chain leaves no element at
    // all.
    EXPECT_EQ(pipeline::contour_body({open, closed, dot, none}, pipeline::ContourForm::svg),
              "<path d=\"M" + f3(xy[0]) + " " + f3(xy[1]) + "L" + f3(xy[2]) + " " + f3(xy[3]) + " " + f3(xy[4]) + " " +
                  f3(xy[5]) + "\"/>\n" + "<path d=\"M" + f3(xy[0]) + " " + f3(xy[1]) + "L" + f3(xy[2]) + " " +
                  f3(xy[3]) + " " + f3(xy[4]) + " " + f3(xy[5]) + "Z\"/>\n" + "<path d=\"M" + f3(xy[2]) + " " +
                  f3(xy[3]) + "L" + f3(xy[2]) + " " + f3(xy[3]) + "\"/>\n");

    const std::string points = "[[" + f4(xy[0]) + "," + f4(xy[1]) + "],[" + f4(xy[2]) + "," + f4(xy[3]) + "],[" +
                               f4(xy[4]) + "," + f4(xy[5]) + "]]";
    const std::string values = "\"strength\":[" + g6(strength[0]) + "," + g6(strength[1]) + "," + g6(strength[2]) +
                               "],\"direction\":[" + f4(direction[0]) + "," + f4(direction[1]) + "," +
                               f4(direction[2]) + "]";
    // Unlike SVG, JSON keeps the empty chain, as an object with empty arrays, so the objects still
    // match the chains one for one. They are joined by a comma, with none after the last.
    EXPECT_EQ(pipeline::contour_body({open, none}, pipeline::ContourForm::json),
              "{\"closed\":false,\"points\":" + points + "," + values +
                  "},{\"closed\":false,\"points\":[],\"strength\":[],\"direction\":[]}");

    // A closed LineString ends where it began, and so do its values.
    const std::string ring = "[[" + f4(xy[0]) + "," + f4(xy[1]) + "],[" + f4(xy[2]) + "," + f4(xy[3]) + "],[" +
                             f4(xy[4]) + "," + f4(xy[5]) + "],[" + f4(xy[0]) + "," + f4(xy[1]) + "]]";
    // Three points become four coordinates, and strength and direction repeat their first value to
    // stay as long as the coordinates. The empty chain before it is dropped without leaving a
    // comma.
    EXPECT_EQ(pipeline::contour_body({none, closed}, pipeline::ContourForm::geojson),
              "{\"type\":\"Feature\",\"geometry\":{\"type\":\"LineString\",\"coordinates\":" + ring +
                  "},\"properties\":{\"closed\":true,\"strength\":[" + g6(strength[0]) + "," + g6(strength[1]) + "," +
                  g6(strength[2]) + "," + g6(strength[0]) + "],\"direction\":[" + f4(direction[0]) + "," +
                  f4(direction[1]) + "," + f4(direction[2]) + "," + f4(direction[0]) + "]}}");
    // JSON has no infinity: a strength where the pixels were not finite is null.
    const double odd[] = {std::numeric_limits<double>::infinity(), std::nan("")};
    // The same two values serve as strength and as direction, so both lists have to turn infinity
    // and NaN into null.
    const pipeline::ChainView strange{xy, odd, odd, 2, false};
    EXPECT_EQ(pipeline::contour_body({strange}, pipeline::ContourForm::json),
              "{\"closed\":false,\"points\":[[" + f4(xy[0]) + "," + f4(xy[1]) + "],[" + f4(xy[2]) + "," + f4(xy[3]) +
                  "]],\"strength\":[null,null],\"direction\":[null,null]}");
    // The crafted values hold the cases: a negative zero, an exponent, rounding up.
    EXPECT_EQ(f3(xy[1]), "-0.000");
    EXPECT_EQ(g6(strength[1]), "1.23457e-05");
}
