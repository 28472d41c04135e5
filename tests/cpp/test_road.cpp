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
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "filters/filters.h"
#include "filters/road.h"
#include "filters/testing.h"

namespace {

using filters::Image;
using filters::PixelSource;
using filters::PixelType;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The single steps, with the blur's progress lines kept off the terminal.
Image chain(const Image& image, float low, float high, int times) {
    std::fflush(stdout);
    const int saved = dup(1);
    EXPECT_NE(std::freopen("/dev/null", "w", stdout), nullptr);
    Image blurred = filters::gaussian_blur(image, times);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return filters::hysterisis(filters::non_max_suppression(filters::sobel_operator(blurred)), low, high);
}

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

Image road(const PixelSource& source, float low, float high, int times, int threads) {
    Image out(static_cast<int>(filters::road_extent(source.rows, times)),
              static_cast<int>(filters::road_extent(source.cols, times)));
    filters::EdgeSink sink;
    sink.floats = out.data;
    filters::edges(source, low, high, times, threads, sink);
    return out;
}

std::vector<std::uint8_t> road_bytes(const PixelSource& source, float low, float high, int times, int threads) {
    std::vector<std::uint8_t> out(
        static_cast<std::size_t>(filters::road_extent(source.rows, times) * filters::road_extent(source.cols, times)));
    filters::EdgeSink sink;
    sink.bytes = out.data();
    filters::edges(source, low, high, times, threads, sink);
    return out;
}

::testing::AssertionResult same(const Image& got, const Image& want) {
    if (got.dims[0] != want.dims[0] || got.dims[1] != want.dims[1])
        return ::testing::AssertionFailure()
               << "extents " << got.dims[0] << " x " << got.dims[1] << " vs " << want.dims[0] << " x " << want.dims[1];
    for (int e = 0; e < want.length(); ++e)
        if (std::memcmp(&got.data[e], &want.data[e], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "pixel " << e / want.dims[1] << ", " << e % want.dims[1] << ": "
                                                 << got.data[e] << " vs " << want.data[e];
    return ::testing::AssertionSuccess();
}

enum class Mix { Photo, Specials, Flat };

// A smooth picture with hard-edged blocks and noise, where thresholds find
// edges of both classes; or the same with special values sprinkled in; or
// a flat field (every magnitude 0).
Image picture(int rows, int cols, Mix mix, std::mt19937& rng) {
    static const float specials[] = {kNaN, kInf, -kInf, FLT_MAX, -FLT_MAX, 1e-40f, -3e-42f, FLT_MIN, -0.0f};
    Image t(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float v = mix == Mix::Flat
                          ? 7.0f
                          : static_cast<float>((i / 7 + j / 5) % 3 * 60 + (i + j) % 11) + static_cast<float>(rng() % 9);
            if (mix == Mix::Specials && rng() % 97 == 0) v = specials[rng() % std::size(specials)];
            t.data[i * cols + j] = v;
        }
    return t;
}

class RoadEveryTarget : public ::testing::TestWithParam<std::int64_t> {
protected:
    void SetUp() override { filters::testing::force_target(GetParam()); }
    void TearDown() override {
        filters::testing::force_target(0);
        filters::testing::set_road_mode(0);
    }
};

// Heights around the band (16 magnitude rows) and chunk (128) boundaries,
// narrow and wide rows, one and two blur passes, every thread count.
TEST_P(RoadEveryTarget, EqualsTheSingleSteps) {
    std::mt19937 rng(5);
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
        for (const Mix mix : {Mix::Photo, Mix::Specials, Mix::Flat}) {
            const Image image = picture(rows, cols, mix, rng);
            for (const auto& [low, high] :
                 std::vector<std::pair<float, float>>{{20.0f, 60.0f}, {0.0f, 0.0f}, {5.0f, 254.0f}}) {
                const Image want = chain(image, low, high, times);
                // The photo's whole numbers also as 8- and 16-bit pixels,
                // which the road reads with kernels of their own.
                std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * cols);
                std::vector<std::uint16_t> words(bytes.size());
                std::vector<PixelSource> sources = {source_of(image)};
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
                    sources.push_back(s);
                    s.data = words.data();
                    s.type = PixelType::u16;
                    s.row_stride = 2 * cols;
                    s.col_stride = 2;
                    sources.push_back(s);
                }
                for (const int mode : {1, 2}) {
                    filters::testing::set_road_mode(mode);
                    for (const int threads : {1, 2, 3, 7, 0}) {
                        for (const PixelSource& source : sources) {
                            ASSERT_TRUE(same(road(source, low, high, times, threads), want))
                                << rows << " x " << cols << ", times " << times << ", mix " << static_cast<int>(mix)
                                << ", thresholds " << low << "/" << high << ", threads " << threads << ", mode " << mode
                                << ", pixel type " << static_cast<int>(source.type);
                        }
                    }
                }
            }
        }
    }
}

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
            image.data[e] = type == PixelType::u8    ? static_cast<float>(static_cast<std::uint8_t>(v))
                            : type == PixelType::u16 ? static_cast<float>(static_cast<std::uint16_t>(v * 200.0))
                            : type == PixelType::f32 ? static_cast<float>(v * 1.7)
                                                     : static_cast<float>(v * 1.7 + 1e-9);
        }
        const Image want = chain(image, 20.0f, 60.0f, times);
        // Layouts: row-major, column-major, both axes reversed, gaps of 3.
        for (int layout = 0; layout < 4; ++layout) {
            const std::ptrdiff_t gap = layout == 3 ? 3 : 1;
            std::vector<unsigned char> buffer(size * rows * cols * gap * 1 + 64);
            std::ptrdiff_t row_stride = static_cast<std::ptrdiff_t>(size) * cols * gap;
            std::ptrdiff_t col_stride = static_cast<std::ptrdiff_t>(size) * gap;
            if (layout == 1) {
                row_stride = static_cast<std::ptrdiff_t>(size);
                col_stride = static_cast<std::ptrdiff_t>(size) * rows;
            }
            unsigned char* origin = buffer.data();
            if (layout == 2) {
                row_stride = -row_stride;
                col_stride = -col_stride;
                origin = buffer.data() + size * (rows * cols - 1);
            }
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    unsigned char* p = origin + i * row_stride + j * col_stride;
                    const double v = values[i * cols + j];
                    if (type == PixelType::u8) {
                        const auto x = static_cast<std::uint8_t>(v);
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
            ASSERT_TRUE(same(road(source, 20.0f, 60.0f, times, 2), want));
            const std::vector<std::uint8_t> bytes = road_bytes(source, 20.0f, 60.0f, times, 1);
            for (int e = 0; e < want.length(); ++e) ASSERT_EQ(bytes[e], want.data[e] == 255.0f ? 255 : 0) << e;
        }
    }
}

// Broadcast sources repeat one pixel along an axis with a stride of 0: each
// pixel type must still be read one element at a time, as the contiguous
// picture of the same values is.
TEST(Road, BroadcastSourcesEqualTheirContiguousPicture) {
    constexpr int rows = 23, cols = 41;
    std::vector<double> ramp(static_cast<std::size_t>(std::max(rows, cols)));
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>((k * 37) % 200) + 0.25;
    for (const PixelType type : {PixelType::u8, PixelType::u16, PixelType::f32, PixelType::f64}) {
        const std::size_t size = type == PixelType::u8    ? 1
                                 : type == PixelType::u16 ? 2
                                 : type == PixelType::f32 ? 4
                                                          : 8;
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
            source.row_stride = along_rows ? 0 : static_cast<std::ptrdiff_t>(size);
            source.col_stride = along_rows ? static_cast<std::ptrdiff_t>(size) : 0;
            Image picture(rows, cols);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) picture.data[i * cols + j] = as_float[along_rows ? j : i];
            SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)) + (along_rows ? ", rows" : ", columns"));
            ASSERT_TRUE(same(road(source, 5.0f, 30.0f, 1, 2), chain(picture, 5.0f, 30.0f, 1)));
        }
    }
}

TEST(Road, RefusesSourcesTooSmallForThePasses) {
    const Image image(8, 9);
    EXPECT_THROW(road(source_of(image), 1.0f, 2.0f, 2, 1), std::invalid_argument);
    PixelSource zero_passes = source_of(image);
    std::vector<std::uint8_t> out(64);
    filters::EdgeSink sink;
    sink.bytes = out.data();
    EXPECT_THROW(filters::edges(zero_passes, 1.0f, 2.0f, 0, 1, sink), std::invalid_argument);
}

// Callers on several threads at once, each spreading its call over the
// cores, get what one caller alone gets.
TEST(Road, ConcurrentCallersGetTheSingleCallerResult) {
    std::mt19937 rng(13);
    std::vector<Image> images;
    std::vector<Image> want;
    for (int k = 0; k < 4; ++k) {
        images.push_back(picture(150 + 7 * k, 60 + 5 * k, k == 3 ? Mix::Specials : Mix::Photo, rng));
        want.push_back(road(source_of(images.back()), 20.0f, 60.0f, 1, 1));
    }
    std::vector<Image> got(images.size());
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < images.size(); ++k)
        callers.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round)
                got[k] = road(source_of(images[k]), 20.0f, 60.0f, 1, round == 1 ? 2 : 0);
        });
    for (std::thread& t : callers) t.join();
    for (std::size_t k = 0; k < images.size(); ++k) EXPECT_TRUE(same(got[k], want[k])) << "caller " << k;
}

}  // namespace
