// The fused road against the single steps run one after another, bit for bit:
// every instruction set, several thread counts, heights around the band and
// chunk boundaries, special values, every pixel type and stride layout.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "filters/filters.h"
#include "filters/kernels.h"
#include "filters/noise.h"
#include "filters/road.h"
#include "filters/steps.h"
#include "filters/testing.h"
#include "filters/tracking.h"
#include "tests/gauss_bands.h"
#include "tests/reference.h"

namespace {

using filters::Image;
using filters::PixelSource;
using filters::PixelType;

// Holds the fused road behind filters::edges against slower ways to the same edge map, asking for
// equal bits rather than close values. One yardstick is chain, which runs the library's single
// steps in turn; the other is reference_road, which uses the plain loops of the reference
// namespace and also yields the thresholds. Pictures from a fixed seed are described by a
// PixelSource, sent through road, road_bytes or road_of, and compared by same. The parameterised
// suites force an instruction set in SetUp and reset it in TearDown, since that choice outlives a
// single call.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The single steps, with the blur's progress lines kept off the terminal.
Image chain(const Image& image, float low, float high, int times) {
    // Text already buffered has to reach the real output before the descriptor is swapped, or it
    // would go to /dev/null.
    std::fflush(stdout);
    // The duplicate keeps the original output open while freopen points stdout at /dev/null. dup2
    // later puts it back on descriptor 1.
    const int saved = dup(1);
    EXPECT_NE(std::freopen("/dev/null", "w", stdout), nullptr);
    Image blurred = filters::gaussian_blur(image, times);
    // The blur's lines may still sit in the buffer. Flushing them before dup2 sends them to
    // /dev/null; flushed later, they would show up on the terminal.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return filters::hysterisis(filters::non_max_suppression(filters::sobel_operator(blurred)), low, high);
}

// The source borrows the image's pixels and copies nothing, so the image must outlive it.
PixelSource source_of(const Image& image) {
    PixelSource s;
    s.data = image.data;
    s.type = PixelType::f32;
    s.rows = image.dims[0];
    s.cols = image.dims[1];
    // Strides count bytes, not pixels: 40 float columns give a row stride of 160.
    s.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * s.cols;
    s.col_stride = sizeof(float);
    return s;
}

using filters::testing::Magnitudes;

filters::RoadOptions passes(float low, float high, int times, int threads) {
    filters::RoadOptions options;
    options.times = times;
    options.low = low;
    options.high = high;
    options.threads = threads;
    return options;
}

// The edge map's rows and columns of `extent` input rows or columns after
// `times` passes.
int road_extent(int extent, int times) { return extent - 4 * times - 2; }

// Runs the road into a float sink through the testing entry, which takes the magnitude schedule as
// an extra argument. The thresholds that entry returns are dropped here.
Image road(const PixelSource& source, float low, float high, int times, int threads,
           Magnitudes magnitudes = Magnitudes::by_size) {
    // A blur pass takes 4 rows and columns and the gradient 2 more, so 19 x 33 with one pass gives
    // 13 x 27. The sink is given no row stride, so the rows lie back to back.
    Image out(road_extent(source.rows, times), road_extent(source.cols, times));
    filters::EdgeSink sink;
    sink.floats = out.data;
    filters::testing::edges(source, passes(low, high, times, threads), sink, {magnitudes});
    return out;
}

// The same road through the public entry, with a byte sink and no say in the magnitude schedule.
std::vector<std::uint8_t> road_bytes(const PixelSource& source, float low, float high, int times, int threads) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(road_extent(source.rows, times)) *
                                  static_cast<std::size_t>(road_extent(source.cols, times)));
    filters::EdgeSink sink;
    sink.bytes = out.data();
    filters::edges(source, passes(low, high, times, threads), sink);
    return out;
}

::testing::AssertionResult same(const Image& got, const Image& want) {
    // The loop below indexes both images by the length of want, so unequal extents must end the
    // comparison first.
    if (got.dims[0] != want.dims[0] || got.dims[1] != want.dims[1])
        return ::testing::AssertionFailure()
               << "extents " << got.dims[0] << " x " << got.dims[1] << " vs " << want.dims[0] << " x " << want.dims[1];
    // Comparing memory instead of using == lets a NaN match the same NaN and tells -0 from 0. The
    // running index is turned back into row and column for the message.
    for (int e = 0; e < want.length(); ++e)
        if (std::memcmp(&got.data[e], &want.data[e], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "pixel " << e / want.dims[1] << ", " << e % want.dims[1] << ": "
                                                 << got.data[e] << " vs " << want.data[e];
    return ::testing::AssertionSuccess();
}

// Equality of bits, for single values such as thresholds.
bool same_float(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

enum class Mix { Photo, Specials, Flat };

// A smooth picture with hard-edged blocks and noise, where thresholds find
// edges of both classes; or the same with special values sprinkled in; or
// a flat field (every magnitude 0).
Image picture(int rows, int cols, Mix mix, std::mt19937& rng) {
    // 1e-40f and -3e-42f are subnormal and FLT_MIN is the smallest normal float, so flushing to
    // zero would show. FLT_MAX overflows to infinity when sums of it are formed.
    static const float specials[] = {kNaN, kInf, -kInf, FLT_MAX, -FLT_MAX, 1e-40f, -3e-42f, FLT_MIN, -0.0f};
    Image t(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            // Blocks of 7 rows by 5 columns step through 0, 60 and 120. The diagonal ramp adds up
            // to 10 and the noise up to 8, so the largest value is 138: a whole number that fits a
            // byte, which lets the tests cast photos to 8 and 16 bits without loss.
            float v = mix == Mix::Flat
                          ? 7.0f
                          : static_cast<float>((i / 7 + j / 5) % 3 * 60 + (i + j) % 11) + static_cast<float>(rng() % 9);
            // About one pixel in 97 is replaced. The mix is tested first, so the other mixes draw
            // no extra random numbers here.
            if (mix == Mix::Specials && rng() % 97 == 0) v = specials[rng() % std::size(specials)];
            t.data[i * cols + j] = v;
        }
    return t;
}

// Runs its tests once for each instruction set in the suite's parameter list, with the choice
// passed on as a number.
class RoadEveryTarget : public ::testing::TestWithParam<std::int64_t> {
protected:
    void SetUp() override { filters::testing::force_target(GetParam()); }
    // The forced target would otherwise carry over to whichever test runs next in this process.
    void TearDown() override { filters::testing::force_target(0); }
};

// Heights around the band (16 magnitude rows) and chunk (128) boundaries,
// narrow and wide rows, one and two blur passes, every thread count.
TEST_P(RoadEveryTarget, EqualsTheSingleSteps) {
    std::mt19937 rng(5);
    // The map has rows - 4 * times - 2 rows, which places the shapes: 7 rows leave a single one,
    // 22 leave exactly 16, 134 leave exactly 128 and 135 leave 129, one past the chunk boundary.
    const std::vector<std::tuple<int, int, int>> shapes = {// rows, cols, times
                                                           {7, 7, 1},
                                                           {8, 9, 1},
                                                           {11, 40, 2},
                                                           {17, 23, 1},
                                                           {18, 8, 1},
                                                           {19, 33, 1},
                                                           {22, 70, 1},
                                                           {23, 17, 2},
                                                           {40, 12, 1},
                                                           {129, 20, 1},
                                                           {134, 31, 1},
                                                           {135, 19, 1},
                                                           {265, 9, 1},
                                                           {300, 41, 2},
                                                           {520, 24, 1},
                                                           {35, 140, 3},
                                                           // More passes than are fused: whole-image passes first.
                                                           {40, 33, 5},
                                                           {57, 61, 7},
                                                           {300, 40, 6}};
    for (const auto& [rows, cols, times] : shapes) {
        // The generator runs on through the shapes and mixes, so adding or moving a shape changes
        // the pictures of those after it.
        for (const Mix mix : {Mix::Photo, Mix::Specials, Mix::Flat}) {
            const Image image = picture(rows, cols, mix, rng);
            // The pair of zeros puts a flat field's magnitudes exactly on both thresholds, where a
            // strict and a non-strict comparison differ. The last pair leaves a wide span of weak
            // pixels for the tracking to decide.
            for (const auto& [low, high] :
                 std::vector<std::pair<float, float>>{{20.0f, 60.0f}, {0.0f, 0.0f}, {5.0f, 254.0f}}) {
                // Computed once per picture and threshold pair. All the sources, schedules and
                // thread counts below must reproduce this one map.
                const Image want = chain(image, low, high, times);
                // The photo's whole numbers also as 8- and 16-bit pixels,
                // which the road reads with kernels of their own.
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * cols);
                std::vector<std::uint16_t> words(bytes.size());
                std::vector<PixelSource> sources = {source_of(image)};
                // Converting NaN, an infinity or FLT_MAX to an integer type is undefined, so the
                // special mix is tested as floats alone.
                if (mix != Mix::Specials) {
                    for (std::size_t e = 0; e < bytes.size(); ++e) {
                        bytes[e] = static_cast<std::uint8_t>(image.data[e]);
                        words[e] = static_cast<std::uint16_t>(image.data[e]);
                    }
                    PixelSource s = source_of(image);
                    s.data = bytes.data();
                    s.type = PixelType::u8;
                    s.row_stride = cols;
                    s.col_stride = 1;
                    // push_back stores a copy, so s can be changed into the 16-bit source without
                    // touching the 8-bit one.
                    sources.push_back(s);
                    s.data = words.data();
                    s.type = PixelType::u16;
                    s.row_stride = 2 * cols;
                    s.col_stride = 2;
                    sources.push_back(s);
                }
                // Both schedules are forced, because Magnitudes::by_size would leave the choice to
                // the road and a given shape might not reach both.
                for (const Magnitudes mode : {Magnitudes::keep, Magnitudes::recompute}) {
                    // Seven threads are more than the smallest shapes have rows of output. 0
                    // leaves the count to the road.
                    for (const int threads : {1, 2, 3, 7, 0}) {
                        for (const PixelSource& source : sources) {
                            ASSERT_TRUE(same(road(source, low, high, times, threads, mode), want))
                                << rows << " x " << cols << ", times " << times << ", mix " << static_cast<int>(mix)
                                << ", thresholds " << low << "/" << high << ", threads " << threads << ", mode "
                                << static_cast<int>(mode) << ", pixel type " << static_cast<int>(source.type);
                        }
                    }
                }
            }
        }
    }
}

// A colour road is the single steps on the colour gradient: each channel
// blurred by the single step, the colour magnitudes of the whole blurred
// planes (the kernel is held against plain loops in test_filters) scaled by
// the single step's multiply, then suppression and hysteresis. For
// interleaved bytes and planar floats, both magnitude schedules, the passes
// fused and not, and every thread count.
TEST_P(RoadEveryTarget, ColourEqualsTheStepsOnTheColourGradient) {
    namespace k = filters::kernels;
    // The sources below state three channels and the array of blurred planes has three entries, so
    // the test relies on this constant being 3.
    constexpr int kC = k::kColourChannels;
    std::mt19937 rng(41);
    // 150 rows leave 144 after one pass, more than one chunk. The six passes of the last shape are
    // more than the road fuses.
    for (const auto& [rows, cols, times] :
         std::vector<std::tuple<int, int, int>>{{19, 33, 1}, {150, 29, 1}, {41, 40, 2}, {60, 45, 6}}) {
        // Interleaved bytes with a fourth, unread channel, and the same
        // pixels as planar floats.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * cols * 4);
        std::vector<Image> planes;
        for (int c = 0; c < kC; ++c) planes.emplace_back(rows, cols);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                for (int c = 0; c < 4; ++c) {
                    // Block sizes grow with the channel, 5 x 4 for the first and 7 x 6 for the
                    // third, so edges fall in different places and the channels differ in
                    // gradient. The largest value is 2 * 70 + 12 = 152, which fits a byte. The
                    // fourth channel gets a pattern of its own, so reading it by mistake would
                    // alter the result.
                    const int v = ((i / (5 + c) + j / (4 + c)) % 3) * 70 + static_cast<int>(rng() % 13);
                    bytes[(static_cast<std::size_t>(i) * cols + j) * 4 + c] = static_cast<std::uint8_t>(v);
                    if (c < kC) planes[c].data[i * cols + j] = static_cast<float>(v);
                }
        std::vector<float> planar(static_cast<std::size_t>(rows) * cols * kC);
        // Plane c starts rows * cols * c floats in, which is what the channel stride of the planar
        // source says in bytes.
        for (int c = 0; c < kC; ++c) std::copy_n(planes[c].data, rows * cols, planar.data() + rows * cols * c);
        PixelSource interleaved;
        interleaved.data = bytes.data();
        interleaved.type = PixelType::u8;
        interleaved.rows = rows;
        interleaved.cols = cols;
        // A pixel takes four bytes although three channels are declared, so both strides step over
        // the fourth.
        interleaved.row_stride = 4 * cols;
        interleaved.col_stride = 4;
        interleaved.channels = 3;
        interleaved.channel_stride = 1;
        // Type, extents and strides within a plane are the same for the joined planes, so
        // source_of fills them in. The data pointer must then be moved to the joined buffer, as it
        // still points at the first plane.
        PixelSource floats = source_of(planes[0]);
        floats.data = planar.data();
        floats.channels = 3;
        floats.channel_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * rows * cols;

        std::vector<Image> blurred;
        for (int c = 0; c < kC; ++c) {
            // The same detour of stdout as in chain, needed here because the blur is called
            // directly.
            std::fflush(stdout);
            const int saved = dup(1);
            EXPECT_NE(std::freopen("/dev/null", "w", stdout), nullptr);
            blurred.push_back(filters::gaussian_blur(planes[c], times));
            std::fflush(stdout);
            dup2(saved, 1);
            close(saved);
        }
        // The extents after the blur, rows - 4 * times by cols - 4 * times. The gradient takes
        // another 2 from both.
        const int br = blurred[0].dims[0], bc = blurred[0].dims[1];
        const float* in[kC] = {blurred[0].data, blurred[1].data, blurred[2].data};
        for (const filters::Colour colour : {filters::Colour::strongest, filters::Colour::tensor}) {
            Image scaled(br - 2, bc - 2);
            // One call covers all the rows, so largest is the maximum of the whole picture. The
            // road works in bands and on several threads and must still arrive at the same
            // maximum, since the scale of every pixel depends on it.
            const float largest = k::colour_magnitudes(in, bc, br - 2, bc, scaled.data, bc - 2, nullptr, 0,
                                                       colour == filters::Colour::tensor);
            const float scale = filters::steps::sobel_scale(largest);
            // Scaled row by row in place: source and destination are the same row.
            for (int i = 0; i < br - 2; ++i)
                k::scale_row(scaled.data + i * (bc - 2), bc - 2, scale, scaled.data + i * (bc - 2));
            const Image want = filters::hysterisis(filters::non_max_suppression(scaled), 20.0f, 60.0f);
            // Two empty maps would compare equal, so the expected one must hold some edges for the
            // comparisons to mean anything.
            ASSERT_GT(std::count(want.data, want.data + want.length(), 255.0f), 0);
            for (const Magnitudes mode : {Magnitudes::keep, Magnitudes::recompute})
                for (const int threads : {1, 2, 3, 0})
                    for (const PixelSource& source : {interleaved, floats}) {
                        // A fresh image for each run, so that a pixel the road failed to write
                        // cannot pass on the result of the run before.
                        Image out(road_extent(rows, times), road_extent(cols, times));
                        filters::EdgeSink sink;
                        sink.floats = out.data;
                        filters::RoadOptions options = passes(20.0f, 60.0f, times, threads);
                        options.colour = colour;
                        filters::testing::edges(source, options, sink, {mode});
                        ASSERT_TRUE(same(out, want))
                            << rows << " x " << cols << ", times " << times << ", colour " << static_cast<int>(colour)
                            << ", threads " << threads << ", mode " << static_cast<int>(mode) << ", pixel type "
                            << static_cast<int>(source.type);
                    }
        }
    }
}

// The list comes from the library, so sets it does not report as available are not tried. The name
// function puts the target's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Isa, RoadEveryTarget, ::testing::ValuesIn(filters::testing::available_targets()),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                             return filters::testing::target_name(info.param);
                         });

// Every pixel type, read as the float nearest its value, in every layout:
// rows and columns swapped (column-major), negative strides, gaps between
// pixels. The byte result must equal the float result of the same pixels.
TEST(Road, PixelTypesAndLayoutsGiveTheSameEdges) {
    constexpr int rows = 37, cols = 29, times = 1;
    std::mt19937 rng(9);
    std::vector<double> values(static_cast<std::size_t>(rows * cols));
    // Blocks of 6 x 4 alternate between 0 and 150, plus up to 39 of noise and 0.3, so the largest
    // value is 189.3. That fits a byte, and times 200 it is 37860, which fits 16 bits. The
    // fraction gives the conversions something to cut off or round.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            values[i * cols + j] = ((i / 6 + j / 4) % 2) * 150.0 + static_cast<double>(rng() % 40) + 0.3;
    for (const PixelType type : {PixelType::u8, PixelType::u16, PixelType::f32, PixelType::f64}) {
        const std::size_t size = type == PixelType::u8    ? 1
                                 : type == PixelType::u16 ? 2
                                 : type == PixelType::f32 ? 4
                                                          : 8;
        // The pixels as the road must read them.
        Image image(rows, cols);
        for (int e = 0; e < rows * cols; ++e) {
            const double v = values[e];
            // These conversions must stay in step with the ones that fill the buffer below, or the
            // expected picture and the source would differ. The 1e-9 added to doubles is finer
            // than a float can hold at this size, so the road has to round to the nearest float.
            image.data[e] = type == PixelType::u8    ? static_cast<float>(static_cast<std::uint8_t>(v))
                            : type == PixelType::u16 ? static_cast<float>(static_cast<std::uint16_t>(v * 200.0))
                            : type == PixelType::f32 ? static_cast<float>(v * 1.7)
                                                     : static_cast<float>(v * 1.7 + 1e-9);
        }
        const Image want = chain(image, 20.0f, 60.0f, times);
        // Layouts: row-major, column-major, both axes reversed, gaps of 3.
        for (int layout = 0; layout < 4; ++layout) {
            const std::ptrdiff_t gap = layout == 3 ? 3 : 1;
            // Large enough for the widest layout: three times the pixels for the gaps, plus 64
            // spare bytes.
            std::vector<unsigned char> buffer(size * rows * cols * gap * 1 + 64);
            std::ptrdiff_t row_stride = static_cast<std::ptrdiff_t>(size) * cols * gap;
            std::ptrdiff_t col_stride = static_cast<std::ptrdiff_t>(size) * gap;
            if (layout == 1) {
                // Column-major: the next row is the next element, and the next column lies a whole
                // column of 37 elements further on.
                row_stride = static_cast<std::ptrdiff_t>(size);
                col_stride = static_cast<std::ptrdiff_t>(size) * rows;
            }
            unsigned char* origin = buffer.data();
            if (layout == 2) {
                // With both strides negative, pixel (0, 0) has to sit on the last element. The
                // last pixel (36, 28) then lies 36 * 29 + 28 = 1072 elements before it, which is
                // exactly the start of the buffer.
                row_stride = -row_stride;
                col_stride = -col_stride;
                origin = buffer.data() + size * (rows * cols - 1);
            }
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    // The address rule that the strides of a PixelSource stand for: byte offsets
                    // by row and column from the origin, whatever their sign.
                    unsigned char* p = origin + i * row_stride + j * col_stride;
                    const double v = values[i * cols + j];
                    if (type == PixelType::u8) {
                        const auto x = static_cast<std::uint8_t>(v);
                        // Copied as bytes because the buffer is raw storage, not an array of the
                        // pixel type.
                        std::memcpy(p, &x, size);
                    } else if (type == PixelType::u16) {
                        const auto x = static_cast<std::uint16_t>(v * 200.0);
                        std::memcpy(p, &x, size);
                    } else if (type == PixelType::f32) {
                        const auto x = static_cast<float>(v * 1.7);
                        std::memcpy(p, &x, size);
                    } else {
                        const double x = v * 1.7 + 1e-9;
                        std::memcpy(p, &x, size);
                    }
                }
            PixelSource source;
            source.data = origin;
            source.type = type;
            source.rows = rows;
            source.cols = cols;
            source.row_stride = row_stride;
            source.col_stride = col_stride;
            SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)) + ", layout " + std::to_string(layout));
            // Two threads write the float map here, and the byte map below comes from one thread.
            // Both are held against the same expected image.
            ASSERT_TRUE(same(road(source, 20.0f, 60.0f, times, 2), want));
            const std::vector<std::uint8_t> bytes = road_bytes(source, 20.0f, 60.0f, times, 1);
            // The byte sink marks an edge with 255 and everything else with 0, where the float
            // sink holds 255.0f.
            for (int e = 0; e < want.length(); ++e) ASSERT_EQ(bytes[e], want.data[e] == 255.0f ? 255 : 0) << e;
        }
    }
}

// Broadcast sources repeat one pixel along an axis with a stride of 0: each
// pixel type must still be read one element at a time, as the contiguous
// picture of the same values is.
TEST(Road, BroadcastSourcesEqualTheirContiguousPicture) {
    constexpr int rows = 23, cols = 41;
    // 41 elements, the longer of the two extents, so the one ramp serves for either axis.
    std::vector<double> ramp(static_cast<std::size_t>(std::max(rows, cols)));
    // Steps of 37 wrapped at 200: 0.25, 37.25, 74.25 and so on, then 22.25 at k = 6. All lie below
    // 201 and so fit a byte. The quarter is exact in a float and is cut off by the integer types.
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>((k * 37) % 200) + 0.25;
    for (const PixelType type : {PixelType::u8, PixelType::u16, PixelType::f32, PixelType::f64}) {
        const std::size_t size = type == PixelType::u8    ? 1
                                 : type == PixelType::u16 ? 2
                                 : type == PixelType::f32 ? 4
                                                          : 8;
        // The storage holds just the 41 ramp elements although the source claims 23 x 41 pixels.
        // Code that took neighbouring pixels for neighbouring memory along the axis of stride 0
        // would read wrong values or run past the end.
        std::vector<unsigned char> storage(size * ramp.size());
        std::vector<float> as_float(ramp.size());
        for (std::size_t k = 0; k < ramp.size(); ++k) {
            unsigned char* p = storage.data() + size * k;
            if (type == PixelType::u8) {
                const auto x = static_cast<std::uint8_t>(ramp[k]);
                std::memcpy(p, &x, size);
                as_float[k] = x;
            } else if (type == PixelType::u16) {
                const auto x = static_cast<std::uint16_t>(ramp[k]);
                std::memcpy(p, &x, size);
                as_float[k] = x;
            } else if (type == PixelType::f32) {
                const auto x = static_cast<float>(ramp[k]);
                std::memcpy(p, &x, size);
                as_float[k] = x;
            } else {
                std::memcpy(p, &ramp[k], size);
                as_float[k] = static_cast<float>(ramp[k]);
            }
        }
        for (const bool along_rows : {true, false}) {
            // along_rows: every row is the same ramp (row stride 0);
            // otherwise every column is (column stride 0).
            PixelSource source;
            source.data = storage.data();
            source.type = type;
            source.rows = rows;
            source.cols = cols;
            // The axis along which the ramp runs steps by one element and the other stays put.
            source.row_stride = along_rows ? 0 : static_cast<std::ptrdiff_t>(size);
            source.col_stride = along_rows ? static_cast<std::ptrdiff_t>(size) : 0;
            // A contiguous image with the same pixels written out in full. Within this loop the
            // name hides the function picture.
            Image picture(rows, cols);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) picture.data[i * cols + j] = as_float[along_rows ? j : i];
            SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)) + (along_rows ? ", rows" : ", columns"));
            // Low thresholds suit the ramp. The road runs on two threads, so parts of a broadcast
            // source are also reached from a start other than row 0.
            ASSERT_TRUE(same(road(source, 5.0f, 30.0f, 1, 2), chain(picture, 5.0f, 30.0f, 1)));
        }
    }
}

// The sink may lie in the source's own memory: 8-bit pixels whose rows the
// padded map takes over give the map of the same pixels kept apart, with the
// magnitudes kept or computed again, on one thread or several.
TEST(Road, SinkInTheSourcesMemoryGetsTheSameMap) {
    std::mt19937 rng(17);
    const Image image = picture(300, 61, Mix::Photo, rng);
    // The bytes are const because they serve as the unharmed original for all the runs. The runs
    // that overwrite their source get a copy.
    const std::vector<std::uint8_t> bytes = [&] {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(image.length()));
        for (std::size_t e = 0; e < b.size(); ++e) b[e] = static_cast<std::uint8_t>(image.data[e]);
        return b;
    }();
    for (const bool thin : {false, true}) {
        filters::RoadOptions options = passes(0.0f, 0.0f, 1, 1);
        // Automatic thresholds depend on the pixels of the whole picture, so the source must have
        // given up all it is needed for before the map takes its place.
        options.automatic = true;
        options.thin = thin;
        // The rows and columns lost on one side. One pass and the gradient take 6 in all, so 3 on
        // a side.
        const int margin = filters::road_margin(options);
        PixelSource source;
        source.type = PixelType::u8;
        source.rows = 300;
        source.cols = 61;
        source.row_stride = 61;
        source.col_stride = 1;
        for (const Magnitudes mode : {Magnitudes::keep, Magnitudes::recompute}) {
            for (const int threads : {1, 0}) {
                options.threads = threads;
                // Set again in every round, because the round before left it pointing into its own
                // copy, which is gone by now.
                source.data = bytes.data();
                std::vector<std::uint8_t> apart(bytes.size(), 0);
                filters::EdgeSink sink;
                // The map's first pixel goes where the source pixel it belongs to would be, at 3 *
                // 61 + 3 = 186 for a margin of 3. With the picture's width as row stride, map and
                // picture then line up pixel for pixel.
                sink.bytes = apart.data() + margin * 61 + margin;
                sink.row_stride = 61;
                filters::testing::edges(source, options, sink, {mode});
                // Source and sink now share this copy, so the run destroys its own input as it
                // goes. It has to be a new copy for each run.
                std::vector<std::uint8_t> shared = bytes;
                source.data = shared.data();
                sink.bytes = shared.data() + margin * 61 + margin;
                filters::testing::edges(source, options, sink, {mode});
                // Outside the margin the two buffers need not agree: apart still has the zeros it
                // was filled with, while shared began as the picture.
                for (int i = margin; i < 300 - margin; ++i)
                    for (int j = margin; j < 61 - margin; ++j)
                        ASSERT_EQ(shared[i * 61 + j], apart[i * 61 + j])
                            << "thin " << thin << ", threads " << threads << ", at " << i << ", " << j;
            }
        }
    }
}

// Automatic thresholds of an image without a finite pixel come from no
// gradient: the caller is told by has_finite_pixel, which finds one
// anywhere, in any layout.
TEST(Road, HasFinitePixelFindsTheOneFinitePixelAnywhere) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    Image image(6, 7);
    for (const float fill : {nan, inf, -inf}) {
        std::fill(image.data, image.data + 42, fill);
        // With the infinite fills this mixes two kinds of non-finite value in one image.
        image.data[0] = nan;  // mixed
        EXPECT_FALSE(filters::has_finite_pixel(source_of(image)));
        // The first pixel, the end of the third row (2 * 7 + 6 = 20) and the last pixel, so a
        // search that stops early or skips the end of a row is caught.
        for (const int k : {0, 20, 41}) {
            SCOPED_TRACE(k);
            image.data[k] = 0.0f;
            EXPECT_TRUE(filters::has_finite_pixel(source_of(image)));
            PixelSource reversed = source_of(image);
            // Pixel (0, 0) of the reversed view is the last one in memory, 41, and the negated
            // strides walk back to the start.
            reversed.data = image.data + 41;
            reversed.row_stride = -reversed.row_stride;
            reversed.col_stride = -reversed.col_stride;
            EXPECT_TRUE(filters::has_finite_pixel(reversed));
            // Put back so that the next position tried is again the sole finite pixel.
            image.data[k] = fill;
        }
    }
    std::vector<double> wide(12, std::numeric_limits<double>::quiet_NaN());
    // The fields in order are data, type, rows, columns, row stride and column stride, so this is
    // 3 x 4 doubles with rows 32 bytes apart.
    PixelSource f64{wide.data(), PixelType::f64, 3, 4, 4 * sizeof(double), sizeof(double)};
    EXPECT_FALSE(filters::has_finite_pixel(f64));
    // 1e300 is finite as a double but becomes infinite as a float, so the test has to look at the
    // value before it is narrowed.
    wide[11] = 1e300;
    EXPECT_TRUE(filters::has_finite_pixel(f64));
    const std::uint8_t byte = 0;
    // An integer pixel has no non-finite value, so a single byte is enough for a yes.
    EXPECT_TRUE(filters::has_finite_pixel(PixelSource{&byte, PixelType::u8, 1, 1, 1, 1}));
}

TEST(Road, RefusesSourcesTooSmallForThePasses) {
    const Image image(8, 9);
    // Two passes and the gradient take 10 from each extent, which 8 x 9 does not have: the map
    // would be -2 x -1.
    EXPECT_THROW(road(source_of(image), 1.0f, 2.0f, 2, 1), std::invalid_argument);
    PixelSource zero_passes = source_of(image);
    // Without a blur the map would be 6 x 7 = 42 pixels, which 64 bytes can hold. The size of the
    // sink is therefore not what the refusal is about.
    std::vector<std::uint8_t> out(64);
    filters::EdgeSink sink;
    sink.bytes = out.data();
    EXPECT_THROW(filters::edges(zero_passes, passes(1.0f, 2.0f, 0, 1), sink), std::invalid_argument);
}

// Callers on several threads at once, each spreading its call over the
// cores, get what one caller alone gets.
TEST(Road, ConcurrentCallersGetTheSingleCallerResult) {
    std::mt19937 rng(13);
    std::vector<Image> images;
    std::vector<Image> want;
    for (int k = 0; k < 4; ++k) {
        images.push_back(picture(150 + 7 * k, 60 + 5 * k, k == 3 ? Mix::Specials : Mix::Photo, rng));
        // The expected maps come from one thread, before any of the callers exist.
        want.push_back(road(source_of(images.back()), 20.0f, 60.0f, 1, 1));
    }
    // Sized before the threads start, so each caller assigns to an element of its own and the
    // vector does not move under them.
    std::vector<Image> got(images.size());
    std::vector<std::thread> callers;
    // k is captured by value, since the loop moves on while the threads run. The images are shared
    // and just read.
    for (std::size_t k = 0; k < images.size(); ++k)
        callers.emplace_back([&, k] {
            // The rounds mix calls that leave the thread count to the road with one that asks for
            // two, so calls of both kinds can overlap.
            for (int round = 0; round < 3; ++round)
                got[k] = road(source_of(images[k]), 20.0f, 60.0f, 1, round == 1 ? 2 : 0);
        });
    // All callers must be done before got is read, and a std::thread destroyed while still
    // joinable ends the program.
    for (std::thread& t : callers) t.join();
    for (std::size_t k = 0; k < images.size(); ++k) EXPECT_TRUE(same(got[k], want[k])) << "caller " << k;
}

// The tracking and the corner pass by bands of rows give the map of the
// whole-map passes, whatever the bands and the order or threads they run
// in (bands of one and two rows, uneven ones, and one band); the corner
// pass is the reference's on every instruction set.
TEST_P(RoadEveryTarget, TrackingByBandsEqualsTheWholeMap) {
    namespace t = filters::tracking;
    std::mt19937 rng(23);
    // Density is in tenths: with 3, about 30 percent of the pixels are set, a quarter of them
    // strong. The shapes include a single row and a single column, where a band has few or no
    // neighbours inside the map.
    for (const auto& [rows, cols, density] : std::vector<std::tuple<int, int, int>>{{1, 9, 3},
                                                                                    {2, 1, 2},
                                                                                    {37, 23, 3},
                                                                                    {64, 70, 2},
                                                                                    {211, 48, 4},
                                                                                    {150, 130, 3}}) {
        // Weak and strong pixels at random: chains, blobs and many steps.
        std::vector<std::uint8_t> start(static_cast<std::size_t>(rows + 2) * (cols + 2), 0);
        // The map has a border one pixel wide, so pixel (i, j) lies at (i + 1) * (cols + 2) + j +
        // 1. The border stays 0, so it holds neither weak nor strong pixels.
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j)
                if (static_cast<int>(rng() % 10) < density)
                    start[(i + 1) * (cols + 2) + j + 1] = rng() % 4 == 0 ? t::kStrong : t::kWeak;
        for (const bool thin : {false, true}) {
            std::vector<std::uint8_t> want = start;
            // The whole map tracked in one go is what the bands are compared with below.
            t::track_edges(want.data(), rows, cols);
            if (thin) {
                // The whole-map corner pass becomes the yardstick for the bands, so it is first
                // checked against the reference. That works on float images without a border,
                // hence the translation in both directions. The test with >= relies on kReached
                // not being below kStrong.
                Image tracked(rows, cols);
                for (int i = 0; i < rows; ++i)
                    for (int j = 0; j < cols; ++j)
                        tracked(i, j) = want[(i + 1) * (cols + 2) + j + 1] >= t::kStrong ? 255.0f : 0.0f;
                const Image thinned = reference::drop_corners(tracked);
                t::drop_corners(want.data(), rows, cols);
                for (int i = 0; i < rows; ++i)
                    for (int j = 0; j < cols; ++j) {
                        // Strong and reached pixels both count as edges. Any other value is not
                        // one.
                        const std::uint8_t c = want[(i + 1) * (cols + 2) + j + 1];
                        ASSERT_EQ(c == t::kStrong || c == t::kReached, thinned(i, j) == 255.0f)
                            << "drop_corners at " << i << ", " << j << " of " << rows << " x " << cols;
                    }
            }
            // A split lists the first row of each band and ends with the number of rows, so n
            // bands take n + 1 entries. This first one is a single band.
            std::vector<std::vector<int>> splits = {{0, rows}};
            for (const int height : {1, 2, 3, 17}) {
                std::vector<int> firsts;
                // For 37 rows and height 17 this gives 0, 17, 34, and the line after the loop adds
                // 37: bands of 17, 17 and 3 rows.
                for (int r = 0; r < rows; r += height) firsts.push_back(r);
                firsts.push_back(rows);
                splits.push_back(firsts);
            }
            std::vector<int> uneven = {0};
            // Heights from 1 to 9 at random. Capping at rows makes the last entry exactly rows,
            // which also ends the loop.
            while (uneven.back() < rows)
                uneven.push_back(std::min(rows, uneven.back() + 1 + static_cast<int>(rng() % 9)));
            splits.push_back(uneven);
            for (const auto& firsts : splits) {
                for (const bool threads : {false, true}) {
                    // Tracking works in place, so each run starts from an untouched copy of the
                    // untracked map.
                    std::vector<std::uint8_t> got = start;
                    // The caller decides how the bands run: track_bands hands over a count and a
                    // body, and this function calls the body once for each band and returns when
                    // all have finished.
                    t::track_bands(got.data(), rows, cols, firsts, thin,
                                   [&](int count, const std::function<void(int)>& body) {
                                       if (!threads) {
                                           // From last to first, so a band that counted on the one
                                           // above it being finished would give a different map.
                                           for (int b = count - 1; b >= 0; --b) body(b);
                                           return;
                                       }
                                       // One thread for each band, so neighbouring bands really
                                       // may run at the same time. They are joined before
                                       // returning, since body is borrowed from the caller.
                                       std::vector<std::thread> band_threads;
                                       for (int b = 0; b < count; ++b) band_threads.emplace_back(body, b);
                                       for (std::thread& th : band_threads) th.join();
                                   });
                    // Runs over the border as well, so an edge written outside the picture is
                    // caught too.
                    for (std::size_t e = 0; e < want.size(); ++e) {
                        const bool want_edge = want[e] == t::kStrong || want[e] == t::kReached;
                        const bool got_edge = got[e] == t::kStrong || got[e] == t::kReached;
                        ASSERT_EQ(got_edge, want_edge)
                            << rows << " x " << cols << ", thin " << thin << ", " << firsts.size() - 1
                            << " bands, threads " << threads << ", at " << e / (cols + 2) << ", " << e % (cols + 2);
                        // Without the corner pass the bytes themselves must agree. With it, the
                        // comparison stops at whether a pixel is an edge.
                        if (!thin) {
                            ASSERT_EQ(got[e], want[e]);
                        }
                    }
                }
            }
        }
    }
}

// --- Options: the Gaussian of any sigma, thin suppression, automatic thresholds

std::vector<std::uint8_t> as_bytes(const Image& image) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(image.length()));
    // Meant for whole numbers from 0 to 255, as picture gives for photos and flat fields. A
    // fraction would be cut off.
    for (std::size_t e = 0; e < bytes.size(); ++e) bytes[e] = static_cast<std::uint8_t>(image.data[e]);
    return bytes;
}

// The road of `options` from the plain loops of tests/reference.h, and the
// thresholds it uses.
Image reference_road(const Image& image, const filters::RoadOptions& options, filters::Thresholds& used) {
    // A sigma above 0 selects the Gaussian and leaves the passes unused; otherwise the fixed blur
    // runs times passes.
    const Image blurred = options.sigma > 0.0f ? reference::gaussian(image, options.sigma)
                                               : reference::gaussian_blur(image, options.times);
    const Image scaled = reference::sobel(blurred);
    // Thin suppression also reads the blurred image, while the plain rule needs the magnitudes
    // alone.
    const Image thin = options.thin ? reference::thin_nms(scaled, blurred) : reference::nms(scaled);
    used = {options.low, options.high};
    if (options.automatic) {
        // The noise's share: the median of the mask's responses, through the
        // library's estimate and gain (their values are checked elsewhere;
        // here, that the road finds them on any split of the image).
        float floor = 0.0f;
        if (options.noise_factor > 0.0f) {
            std::vector<std::uint64_t> bins(filters::noise::kHistogramBins, 0);
            // Responses touched by NaN or an infinity are left out of the histogram, so they
            // neither get a bin nor shift the median.
            for (const float r : reference::noise_mask(image))
                if (std::isfinite(r)) ++bins[filters::noise::bin_of(r)];
            const Image kernel = reference::gaussian_kernel();
            // The gain is told which blur was used by this list: empty stands for the passes.
            const std::vector<float> gauss = options.sigma > 0.0f ? filters::steps::gaussian_weights(options.sigma)
                                                                  : std::vector<float>{};
            // Factor, noise level and gain are multiplied as doubles and rounded to float once.
            // Since the thresholds are compared bit for bit, rounding earlier could change the
            // last place.
            floor = static_cast<float>(static_cast<double>(options.noise_factor) * filters::noise::sigma_of(bins) *
                                       filters::noise::sobel_gain(options.times, kernel.data, gauss));
        }
        const auto [low, high] = reference::auto_thresholds(blurred, options.quantile, options.share, options.ratio,
                                                            floor);
        used = {low, high};
    }
    const Image edges = reference::hysterisis(thin, used.low, used.high);
    // The corner pass comes after the hysteresis, since it works on the finished edges.
    return options.thin ? reference::drop_corners(edges) : edges;
}

// Runs the road with options into a float sink, with pad spare columns at the end of each row if
// asked, and hands back the map without them. The thresholds the road settled on come back through
// used.
Image road_of(const PixelSource& source, const filters::RoadOptions& options, filters::Thresholds& used,
              std::ptrdiff_t pad = 0, Magnitudes magnitudes = Magnitudes::by_size) {
    const int margin = filters::road_margin(options);
    // The margin is lost on both sides. At sigma 1.4 the radius is 5 and the gradient adds 1, so
    // 30 rows leave 30 - 2 * 6 = 18.
    const int rows = source.rows - 2 * margin, cols = source.cols - 2 * margin;
    Image padded(rows, cols + static_cast<int>(pad));
    // -1 is no value of an edge map, which holds 0 or 255. A pixel left unwritten inside the map,
    // or one written in the padding, therefore stands out.
    for (int e = 0; e < padded.length(); ++e) padded.data[e] = -1.0f;
    filters::EdgeSink sink;
    sink.floats = padded.data;
    // This stride counts floats, not bytes as the strides of a source do. 0 is the setting for
    // rows that follow one another directly.
    sink.row_stride = pad == 0 ? 0 : cols + pad;
    used = filters::testing::edges(source, options, sink, {magnitudes});
    Image out(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols + pad; ++j) {
            if (j < cols) {
                out(i, j) = padded(i, j);
            } else {
                EXPECT_EQ(padded(i, j), -1.0f) << "the sink's padding was written at " << i << ", " << j;
            }
        }
    return out;
}

// Fixed thresholds of 20 and 60 are set even when automatic is on, in which case chosen ones take
// their place. A sigma of 0 means that times decides the blur.
filters::RoadOptions options_of(int times, float sigma, bool thin, bool automatic) {
    filters::RoadOptions o;
    o.times = times;
    o.sigma = sigma;
    o.thin = thin;
    o.low = 20.0f;
    o.high = 60.0f;
    o.automatic = automatic;
    return o;
}

TEST(Gauss, WeightsAreTheNormalisedCurveSummingToOne) {
    for (const float sigma : {0.5f, 0.7f, 1.0f, 1.4f, 2.0f, 3.3f, 5.0f, 7.7f, 10.0f}) {
        const std::vector<float> w = filters::steps::gaussian_weights(sigma);
        SCOPED_TRACE("sigma " + std::to_string(sigma));
        // Half the symmetric curve is kept, the centre first: sigma 1.4 has radius ceil(4.2) = 5
        // and so 6 weights.
        ASSERT_EQ(static_cast<int>(w.size()), filters::steps::gaussian_radius(sigma) + 1);
        EXPECT_EQ(filters::steps::gaussian_radius(sigma), static_cast<int>(std::ceil(3.0 * sigma)));
        EXPECT_EQ(w, reference::gaussian_weights(sigma));
        // The sum from the outside in, the centre last.
        float sum = 0.0f;
        // Float addition depends on the order, so the exact 1 checked below holds for this order
        // and need not for another. The sum w[k] + w[k] stands for the two sides and is exact.
        for (std::size_t k = w.size() - 1; k >= 1; --k) sum = sum + (w[k] + w[k]);
        EXPECT_EQ(sum + w[0], 1.0f);
        // The centre is the normalised curve's, to a few units of its last place.
        const double total = [&] {
            // The same curve summed in double over both sides, as a yardstick that does not use
            // the library's weights.
            double t = 0.0;
            for (int k = -filters::steps::gaussian_radius(sigma); k <= filters::steps::gaussian_radius(sigma); ++k)
                t += std::exp(-static_cast<double>(k * k) / (2.0 * sigma * sigma));
            return t;
        }();
        // Four times 2^-24, about 2.4e-7, so the centre may be off by a few roundings and no more.
        EXPECT_NEAR(w[0], 1.0 / total, 4 * std::ldexp(1.0, -24));
        for (std::size_t k = 1; k < w.size(); ++k) {
            // Strictly falling, so no two neighbouring weights have rounded to the same value and
            // none in the tail has vanished next to another zero.
            EXPECT_LT(w[k], w[k - 1]);
            EXPECT_NEAR(w[k] / w[0], std::exp(-static_cast<double>(k * k) / (2.0 * sigma * sigma)), 1e-5);
        }
    }
}

// Forces the instruction set in the same way as RoadEveryTarget, for tests of the Gaussian blur on
// its own.
class GaussEveryTarget : public ::testing::TestWithParam<std::int64_t> {
protected:
    void SetUp() override { filters::testing::force_target(GetParam()); }
    void TearDown() override { filters::testing::force_target(0); }
};

// Bit for bit the reference, over row widths around the vector widths; an
// impulse blurs to a kernel symmetric in both axes and about the diagonal.
TEST_P(GaussEveryTarget, EqualsTheReferenceAndIsSymmetric) {
    std::mt19937 rng(21);
    // Radii 2, 3, 4, 5, 6 (fixed in the kernels), 7 and 30 (a loop).
    for (const float sigma : {0.5f, 1.0f, 1.3f, 1.4f, 2.0f, 2.1f, 10.0f}) {
        // The width of the full kernel: 5 taps for sigma 0.5 and 61 for sigma 10.
        const int taps = 2 * filters::steps::gaussian_radius(sigma) + 1;
        // The output is extra + 1 columns wide, which gives widths on both sides of 8, 16 and 32.
        // Its height is 1, 20 or 39 rows, depending on extra % 3.
        for (const int extra : {0, 1, 3, 7, 8, 15, 16, 17, 33, 70}) {
            // Heights of one output row to three bands of 16 with a part group.
            Image image = picture(taps + extra % 3 * 19, taps + extra, Mix::Specials, rng);
            Image got(image.dims[0] - taps + 1, image.dims[1] - taps + 1);
            gauss_bands::blur(image.data, image.dims[0], image.dims[1], sigma, got.data);
            const Image want = reference::gaussian(image, sigma);
            // One NaN counts as another here, because its sign and payload may depend on the order
            // of operands in an instruction. All other values must agree in every bit.
            for (int e = 0; e < want.length(); ++e)
                ASSERT_TRUE(std::isnan(want.data[e]) ? std::isnan(got.data[e]) : same_float(got.data[e], want.data[e]))
                    << "sigma " << sigma << ", extra " << extra << ", pixel " << e << ": " << got.data[e] << " vs "
                    << want.data[e];
        }
        // Big enough for the output to be exactly taps x taps, with the impulse inside the window
        // of each output pixel. For 5 taps that is a 9 x 9 image with the 1 at (4, 4). The output
        // is then the whole kernel.
        const int n = 2 * taps - 1;
        Image impulse(n, n);
        for (int e = 0; e < n * n; ++e) impulse.data[e] = 0.0f;
        impulse(taps - 1, taps - 1) = 1.0f;
        Image kernel(taps, taps);
        gauss_bands::blur(impulse.data, n, n, sigma, kernel.data);
        for (int i = 0; i < taps; ++i)
            for (int j = 0; j < taps; ++j) {
                ASSERT_EQ(kernel(i, j), kernel(taps - 1 - i, j)) << sigma;
                ASSERT_EQ(kernel(i, j), kernel(i, taps - 1 - j)) << sigma;
                // Equality about the diagonal means that blurring rows first or columns first
                // rounds to the same products.
                ASSERT_EQ(kernel(i, j), kernel(j, i)) << sigma;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, GaussEveryTarget, ::testing::ValuesIn(filters::testing::available_targets()),
                         [](const ::testing::TestParamInfo<std::int64_t>& info) {
                             return filters::testing::target_name(info.param);
                         });

// Every option against the reference: instruction sets, thread counts, both
// second-sweep modes, 8- and 16-bit and float pixels, a padded sink, heights
// around the band (16 rows) and chunk (128 rows, 16 * margin for large
// sigma) boundaries, special values and flat fields.
// Automatic thresholds that let more of the noise through: the picture's
// small blocks read as strong noise, which at sigma 10 would leave no edge
// to compare.
filters::RoadOptions lenient(filters::RoadOptions o) {
    // The argument is a copy, so just the case wrapped in this call gets the smaller factor.
    o.noise_factor = 0.5f;
    return o;
}

TEST_P(RoadEveryTarget, OptionsEqualTheReference) {
    struct Case {
        int rows, cols;
        filters::RoadOptions options;
    };
    // The smallest cases leave a single row: 7 - 2 * 3 = 1. At sigma 10 the radius is 30 and the
    // margin 31, so 1060 rows leave 998, just over two chunks of 16 * 31 = 496 rows.
    const std::vector<Case> cases = {
        {7, 9, options_of(1, 0.0f, true, false)},     {19, 40, options_of(1, 0.0f, true, false)},
        {135, 19, options_of(2, 0.0f, true, false)},  {40, 33, options_of(5, 0.0f, true, true)},
        {22, 23, options_of(1, 0.0f, false, true)},   {265, 17, options_of(1, 0.0f, false, true)},
        {7, 8, options_of(1, 0.5f, false, false)},    {21, 37, options_of(1, 0.5f, true, true)},
        {30, 41, options_of(1, 1.4f, false, false)},  {31, 18, options_of(1, 1.4f, true, false)},
        {48, 25, options_of(1, 1.4f, false, true)},   {300, 26, options_of(1, 1.4f, true, true)},
        {90, 100, options_of(1, 10.0f, true, false)}, {1060, 90, lenient(options_of(1, 10.0f, false, true))},
    };
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        for (const Mix mix : {Mix::Photo, Mix::Specials, Mix::Flat}) {
            // The big sigma's long case once, on the photo.
            if (c.rows > 1000 && mix != Mix::Photo) continue;
            const Image image = picture(c.rows, c.cols, mix, rng);
            filters::Thresholds want_used;
            const Image want = reference_road(image, c.options, want_used);
            // Guards against comparing maps that are all empty or all set. The 7-row cases leave a
            // single row, where an edge is not certain.
            if (mix == Mix::Photo && c.rows > 10) {
                // A photo has edges to find, and not only edges.
                int on = 0;
                for (int e = 0; e < want.length(); ++e) on += want.data[e] != 0.0f;
                EXPECT_GT(on, 0) << c.rows << " x " << c.cols;
                EXPECT_LT(on, want.length()) << c.rows << " x " << c.cols;
            }
            // Whole numbers only as 8- and 16-bit pixels: the special values
            // do not fit.
            const std::vector<std::uint8_t> bytes = mix == Mix::Specials ? std::vector<std::uint8_t>()
                                                                         : as_bytes(image);
            // Widened from the bytes, so both integer sources hold the same numbers. For the
            // special mix both vectors are empty and are not used.
            const std::vector<std::uint16_t> words(bytes.begin(), bytes.end());
            std::vector<PixelSource> sources = {source_of(image)};
            if (mix != Mix::Specials) {
                PixelSource s = source_of(image);
                s.data = bytes.data();
                s.type = PixelType::u8;
                s.row_stride = c.cols;
                s.col_stride = 1;
                sources.push_back(s);
                s.data = words.data();
                s.type = PixelType::u16;
                s.row_stride = 2 * c.cols;
                s.col_stride = 2;
                sources.push_back(s);
            }
            for (const Magnitudes mode : {Magnitudes::keep, Magnitudes::recompute}) {
                for (const int threads : {1, 2, 3, 0}) {
                    for (const PixelSource& source : sources) {
                        // The case is const and shared by all the runs, so the thread count goes
                        // into a copy.
                        filters::RoadOptions options = c.options;
                        options.threads = threads;
                        filters::Thresholds used;
                        // The runs on three threads also get a sink with 5 spare columns, which
                        // road_of checks for stray writes.
                        const Image got = road_of(source, options, used, threads == 3 ? 5 : 0, mode);
                        const std::string what = std::to_string(c.rows) + " x " + std::to_string(c.cols) + ", times " +
                                                 std::to_string(options.times) + ", sigma " +
                                                 std::to_string(options.sigma) + ", thin " +
                                                 std::to_string(options.thin) + ", automatic " +
                                                 std::to_string(options.automatic) + ", mix " +
                                                 std::to_string(static_cast<int>(mix)) + ", threads " +
                                                 std::to_string(threads) + ", mode " +
                                                 std::to_string(static_cast<int>(mode)) + ", type " +
                                                 std::to_string(static_cast<int>(source.type));
                        ASSERT_TRUE(same(got, want)) << what;
                        // Thresholds are compared as bits too: a last-place difference might leave
                        // this map unchanged and still show on another picture.
                        ASSERT_TRUE(same_float(used.low, want_used.low)) << what;
                        ASSERT_TRUE(same_float(used.high, want_used.high)) << what;
                        // auto_thresholds is given no magnitude schedule, so calling it again
                        // under the second one would repeat the same check. It must choose what
                        // the full road chose.
                        if (options.automatic && mode == Magnitudes::keep) {
                            const filters::Thresholds chosen = filters::auto_thresholds(source, options);
                            ASSERT_TRUE(same_float(chosen.low, want_used.low)) << what;
                            ASSERT_TRUE(same_float(chosen.high, want_used.high)) << what;
                        }
                    }
                }
            }
        }
    }
}

// Absolute units: the pixels read as grey levels of 8 bits whatever their
// type, and the hysteresis on the unscaled magnitudes; the same picture as
// bytes, words (x 257), floats (/ 255) and doubles (/ 255) gives the bits of
// the plain loops on its levels.
TEST_P(RoadEveryTarget, AbsoluteUnitsReadEveryPixelTypeAsLevels) {
    std::mt19937 rng(11);
    for (const auto& [rows, cols, times, sigma, thin] :
         std::vector<std::tuple<int, int, int, float, bool>>{{40, 37, 1, 0.0f, false},
                                                             {150, 30, 2, 0.0f, true},
                                                             {47, 52, 1, 1.4f, true},
                                                             {60, 41, 6, 0.0f, false}}) {
        const Image image = picture(rows, cols, Mix::Photo, rng);
        filters::RoadOptions options = options_of(times, sigma, thin, false);
        // With absolute set, the thresholds below are in grey levels of gradient, not on the scale
        // where the picture's largest magnitude sets the factor.
        options.absolute = true;
        options.low = 10.0f;
        options.high = 30.0f;
        const Image blurred = sigma > 0.0f ? reference::gaussian(image, sigma) : reference::gaussian_blur(image, times);
        float largest;
        // The function hands back the largest magnitude as well, which this test has no use for:
        // nothing is scaled by it here.
        const Image m = reference::sobel_unscaled(blurred, largest);
        const Image kept = thin ? reference::thin_nms(m, blurred) : reference::nms(m);
        const Image edges = reference::hysterisis(kept, options.low, options.high);
        const Image want = thin ? reference::drop_corners(edges) : edges;
        int on = 0;
        for (int e = 0; e < want.length(); ++e) on += want.data[e] != 0.0f;
        // Ensures that thresholds of 10 and 30 find something in each picture, so that the
        // comparisons are not between empty maps.
        ASSERT_GT(on, 0);

        const std::vector<std::uint8_t> bytes = as_bytes(image);
        std::vector<std::uint16_t> words(bytes.size());
        std::vector<float> floats(bytes.size());
        std::vector<double> doubles(bytes.size());
        for (std::size_t e = 0; e < bytes.size(); ++e) {
            // 255 * 257 = 65535, so the 8-bit range maps onto the full 16-bit range and a level v
            // becomes exactly v * 257.
            words[e] = static_cast<std::uint16_t>(bytes[e] * 257);
            // Most levels over 255 have no exact float, for example 1 / 255, yet the map must be
            // the one that the whole levels give.
            floats[e] = static_cast<float>(bytes[e]) / 255.0f;
            doubles[e] = bytes[e] / 255.0;
        }
        const std::pair<const void*, PixelType> inputs[] = {{bytes.data(), PixelType::u8},
                                                            {words.data(), PixelType::u16},
                                                            {floats.data(), PixelType::f32},
                                                            {doubles.data(), PixelType::f64}};
        for (const auto& [data, type] : inputs) {
            PixelSource s = source_of(image);
            s.data = data;
            s.type = type;
            // The pixel size in bytes. The four inputs are contiguous, so the row stride is this
            // times the columns.
            s.col_stride = type == PixelType::u8 ? 1 : type == PixelType::u16 ? 2 : type == PixelType::f32 ? 4 : 8;
            s.row_stride = s.col_stride * cols;
            for (const int threads : {1, 0}) {
                options.threads = threads;
                filters::Thresholds used;
                ASSERT_TRUE(same(road_of(s, options, used), want))
                    << rows << " x " << cols << ", type " << static_cast<int>(type) << ", threads " << threads;
            }
        }
    }
}

TEST(Road, RefusesOptionsOutOfRange) {
    const Image image(30, 30);
    struct Case {
        const char* what;
        filters::RoadOptions options;
    };
    // Starts from valid options with low below high and lets the caller change them, so that a
    // case is refused for its own change and not for its thresholds.
    auto with = [](auto change) {
        filters::RoadOptions o;
        o.low = 1.0f;
        o.high = 2.0f;
        change(o);
        return o;
    };
    // Two of these depend on the 30 x 30 source. Sigma 4.7 has radius 15 and margin 16, leaving 30
    // - 32 = -2 rows; seven passes leave 30 - 28 - 2 = 0.
    const std::vector<Case> cases = {
        {"sigma below 0.5", with([](auto& o) { o.sigma = 0.49f; })},
        {"sigma above 10", with([](auto& o) { o.sigma = 10.01f; })},
        {"negative sigma", with([](auto& o) { o.sigma = -1.0f; })},
        {"NaN sigma", with([](auto& o) { o.sigma = kNaN; })},
        {"sigma too large for the source", with([](auto& o) { o.sigma = 4.7f; })},
        {"no passes", with([](auto& o) { o.times = 0; })},
        {"negative passes", with([](auto& o) { o.times = -3; })},
        {"passes too many for the source", with([](auto& o) { o.times = 7; })},
        {"quantile above 1", with([](auto& o) { o.automatic = true, o.quantile = 1.5f; })},
        {"negative ratio", with([](auto& o) { o.automatic = true, o.ratio = -0.1f; })},
        {"NaN quantile", with([](auto& o) { o.automatic = true, o.quantile = kNaN; })},
    };
    // Room for the whole 30 x 30 source, more than any map of it needs.
    std::vector<float> out(900);
    filters::EdgeSink sink;
    sink.floats = out.data();
    for (const Case& c : cases) {
        EXPECT_THROW(filters::edges(source_of(image), c.options, sink), std::invalid_argument) << c.what;
        // Choosing the thresholds alone has to refuse the same options as the full road, even
        // those that do not concern thresholds.
        EXPECT_THROW(filters::auto_thresholds(source_of(image), c.options), std::invalid_argument) << c.what;
    }
    // The limits themselves are fine: sigma 4.5 leaves 30 - 2 * 15 = 0 rows, 4.3 two.
    filters::RoadOptions fine = with([](auto& o) { o.sigma = 4.3f; });
    EXPECT_NO_THROW(filters::edges(source_of(image), fine, sink));
}

// A flat field has no gradient anywhere: automatic thresholds find nothing
// to call an edge, whatever the blur.
// A picture of more than a million pixels: the noise estimate reads every
// other row, and finds the same on any split of the road's sweeps, as the
// responses of those rows alone give it.
TEST(Road, NoiseOfALargePictureReadsTheSampledRows) {
    std::mt19937 rng(41);
    const int rows = 1031, cols = 1040;
    const Image image = picture(rows, cols, Mix::Photo, rng);
    const long long interior = static_cast<long long>(rows - 2) * cols;
    // Rounded up, so any interior above kSamples gives at least 2. Here it is 1029 * 1040 =
    // 1070160 pixels, and the assertion below makes sure that the picture really is in the range
    // where every other row is read.
    const int stride = static_cast<int>((interior + filters::noise::kSamples - 1) / filters::noise::kSamples);
    ASSERT_EQ(stride, 2);
    std::vector<std::uint64_t> bins(filters::noise::kHistogramBins, 0);
    const std::vector<float> mask = reference::noise_mask(image);
    for (int i = 1; i + 1 < rows; ++i) {
        // Counted from the first interior row, so rows 1, 3, 5 and so on are used.
        if ((i - 1) % stride != 0) continue;
        for (int j = 1; j + 1 < cols; ++j) {
            // The mask's responses have no border: they cover (rows - 2) x (cols - 2) pixels, so
            // picture pixel (i, j) is found at row i - 1 and column j - 1.
            const float r = mask[static_cast<std::size_t>(i - 1) * (cols - 2) + (j - 1)];
            if (std::isfinite(r)) ++bins[filters::noise::bin_of(r)];
        }
    }
    filters::RoadOptions options = options_of(1, 0.0f, true, true);
    // With a large factor the noise floor lies above what the picture's gradients alone would
    // choose, so an error in the noise estimate shows up in the thresholds.
    options.noise_factor = 40.0f;  // the noise sets high
    const Image kernel = reference::gaussian_kernel();
    const float floor = static_cast<float>(static_cast<double>(options.noise_factor) * filters::noise::sigma_of(bins) *
                                           filters::noise::sobel_gain(1, kernel.data, {}));
    const auto [low, high] = reference::auto_thresholds(reference::gaussian_blur(image, 1), options.quantile,
                                                        options.share, options.ratio, floor);
    // The same choice with a floor of 0. The assertion that follows shows that the floor really
    // decides the high threshold; otherwise the comparisons below would not test the noise at all.
    const auto share_only = reference::auto_thresholds(reference::gaussian_blur(image, 1), options.quantile,
                                                       options.share, options.ratio, 0.0f);
    ASSERT_GT(high, share_only.second);
    for (const Magnitudes mode : {Magnitudes::keep, Magnitudes::recompute}) {
        for (const int threads : {1, 2, 3, 0}) {
            options.threads = threads;
            filters::Thresholds used;
            // The map is ignored here: just the thresholds are compared, for each schedule and
            // number of threads.
            road_of(source_of(image), options, used, 0, mode);
            EXPECT_TRUE(same_float(used.low, low)) << "threads " << threads;
            EXPECT_TRUE(same_float(used.high, high)) << "threads " << threads;
        }
    }
}

TEST(Road, FlatFieldHasNoAutomaticEdges) {
    std::mt19937 rng(3);
    const Image flat = picture(60, 50, Mix::Flat, rng);
    for (const float sigma : {0.0f, 1.4f}) {
        for (const bool thin : {false, true}) {
            filters::RoadOptions options = options_of(1, sigma, thin, true);
            filters::Thresholds used;
            const Image got = road_of(source_of(flat), options, used);
            // With no gradient to choose from, the high threshold ends at 255, and the low one is
            // the usual ratio of it.
            EXPECT_EQ(used.high, 255.0f);
            EXPECT_EQ(used.low, options.ratio * 255.0f);
            for (int e = 0; e < got.length(); ++e) ASSERT_EQ(got.data[e], 0.0f) << e;
        }
    }
}

// Edge pixels with three or more of their 8 neighbours on, and with fewer
// than two (an open end), of an edge map.
std::pair<int, int> branches_and_ends(const Image& edges) {
    int branches = 0, ends = 0;
    for (int i = 0; i < edges.dims[0]; ++i)
        for (int j = 0; j < edges.dims[1]; ++j) {
            if (edges(i, j) == 0.0f) continue;
            int on = 0;
            for (int di = -1; di <= 1; ++di)
                for (int dj = -1; dj <= 1; ++dj) {
                    const int r = i + di, c = j + dj;
                    // Neighbours outside the map count as off, so a line that runs out of the map
                    // has an end there.
                    if ((di != 0 || dj != 0) && r >= 0 && c >= 0 && r < edges.dims[0] && c < edges.dims[1])
                        on += edges(r, c) != 0.0f;
                }
            // A comparison adds 0 or 1. A pixel with exactly two neighbours on counts for neither,
            // which is what a simple closed contour consists of.
            branches += on >= 3;
            ends += on < 2;
        }
    return {branches, ends};
}

// A drawn disc: thin gives its border as one closed contour one pixel wide,
// where the single steps' rule gives a wider band.
TEST(Road, ThinDrawsADiscAsAClosedOnePixelContour) {
    for (const int radius : {12, 30, 45}) {
        // Leaves 15 pixels between disc and picture edge. Even sigma 2.5, with radius 8 and margin
        // 9, then keeps the whole contour inside the map.
        const int n = 2 * radius + 30;
        Image disc(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // The centre lies a fraction of a pixel off the grid, by different amounts in the
                // two axes, so the border is not mirrored exactly and equal magnitudes on opposite
                // sides are not built in.
                const double di = i - n / 2 + 0.3, dj = j - n / 2 - 0.2;
                disc(i, j) = di * di + dj * dj < radius * radius ? 200.0f : 40.0f;
            }
        for (const float sigma : {0.0f, 1.4f, 2.5f}) {
            SCOPED_TRACE("radius " + std::to_string(radius) + ", sigma " + std::to_string(sigma));
            filters::Thresholds used;
            const Image thin = road_of(source_of(disc), options_of(1, sigma, true, false), used);
            const Image wide = road_of(source_of(disc), options_of(1, sigma, false, false), used);
            int on = 0;
            for (int e = 0; e < thin.length(); ++e) on += thin.data[e] != 0.0f;
            // A circle drawn one pixel wide with diagonal steps has about 5.7 * radius pixels, so
            // the bound of 5 rules out a contour with large parts missing.
            EXPECT_GT(on, 5 * radius);
            const auto [branches, ends] = branches_and_ends(thin);
            // No pixel with three neighbours and none with fewer than two: the contour neither
            // forks nor breaks off.
            EXPECT_EQ(branches, 0);
            EXPECT_EQ(ends, 0);
            // The plain rule on the same disc does have such pixels, so the zeros above are owed
            // to thin and not to the picture.
            EXPECT_GT(branches_and_ends(wide).first, 0);
        }
    }
}

// A straight step between two columns (or rows) has two equal largest
// magnitudes side by side: thin keeps one of them, a line one pixel wide,
// where the single steps' rule keeps both.
TEST(Road, ThinKeepsOneOfAPlateauAcrossTheEdge) {
    constexpr int n = 40;
    for (const bool vertical : {true, false}) {
        Image step(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) step(i, j) = (vertical ? j : i) < n / 2 ? 20.0f : 120.0f;
        for (const float sigma : {0.0f, 1.4f}) {
            SCOPED_TRACE(std::string(vertical ? "vertical" : "horizontal") + ", sigma " + std::to_string(sigma));
            filters::Thresholds used;
            const Image thin = road_of(source_of(step), options_of(1, sigma, true, false), used);
            const Image wide = road_of(source_of(step), options_of(1, sigma, false, false), used);
            // The picture is square and loses the same margin on all sides, so one extent serves
            // for rows and columns.
            const int m = thin.dims[0];
            int wider = 0;
            for (int line = 1; line < m - 1; ++line) {
                int on_thin = 0, on_wide = 0;
                // k runs across the step while line runs along it, so both orientations count the
                // pixels the edge covers at one place.
                for (int k = 0; k < m; ++k) {
                    on_thin += (vertical ? thin(line, k) : thin(k, line)) != 0.0f;
                    on_wide += (vertical ? wide(line, k) : wide(k, line)) != 0.0f;
                }
                // Exactly one: 0 would be a gap in the line and 2 an unthinned plateau.
                EXPECT_EQ(on_thin, 1) << "line " << line;
                wider += on_wide > 1;
            }
            // One line wider than a pixel is enough to show that the plateau was there for thin to
            // resolve.
            EXPECT_GT(wider, 0);
        }
    }
}

}  // namespace
