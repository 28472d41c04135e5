// The filters against plain loops written from their definitions (element
// access, one product and one sum at a time), bit for bit, for every
// compiled instruction set; plus the worked examples, the edge cases and the
// error messages.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "filters/filters.h"
#include "filters/kernels.h"
#include "filters/steps.h"
#include "filters/targets.h"
#include "tests/reference.h"

namespace {

using filters::Image;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Helpers

Image image_of(int rows, int cols, std::vector<float> v) { return reference::from_values(rows, cols, v); }

// The rank of the result is the number of extents given, so {3, 3, 1} makes a rank 3 image for the
// rank checks. An empty list makes rank 0 and passes a null pointer, as there is no extent to
// read.
Image tensor_of_rank(std::vector<int> dims) {
    return Image(static_cast<int>(dims.size()), dims.empty() ? nullptr : dims.data());
}

// The direction code of a gradient, as the suppression along it reads it.
std::uint8_t direction_code(float x, float y) {
    // Both tests multiply instead of dividing, so a zero component needs no case of its own: (0,
    // 0) passes the first test and gives 0, and (0, 5) fails it and gives 1. What passes neither
    // is diagonal, 2 when the signs agree and 3 when they differ. The order matters only where
    // both tests hold, as at (0, 0).
    const float t = filters::kernels::kTan22_5;
    if (std::fabs(y) <= t * std::fabs(x)) return 0;
    if (std::fabs(x) <= t * std::fabs(y)) return 1;
    return std::signbit(x) == std::signbit(y) ? 2 : 3;
}

// The raw representation, so that comparing two results tells +0 from -0, which == does not. The
// copy through memcpy avoids reading a float through a pointer to another type.
std::uint32_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Same rank, extents and bits; any NaN matches any NaN.
::testing::AssertionResult same(const Image& got, const Image& want) {
    if (got.rank != want.rank) return ::testing::AssertionFailure() << "rank " << got.rank << " vs " << want.rank;
    for (int k = 0; k < got.rank; ++k)
        if (got.dims[k] != want.dims[k])
            return ::testing::AssertionFailure() << "extent " << k << ": " << got.dims[k] << " vs " << want.dims[k];
    // Ranks and extents agree from here on, so one running index addresses the same element of
    // both images.
    for (int e = 0; e < want.length(); ++e) {
        const float g = got.data[e], w = want.data[e];
        // This has to come before the comparison of bits: two NaNs may carry different payloads
        // and still count as a match here.
        if (std::isnan(g) && std::isnan(w)) continue;
        if (bits(g) != bits(w))
            return ::testing::AssertionFailure()
                   << "element " << e << " (row " << e / want.dims[want.rank - 1] << "): got " << g << " (0x"
                   << std::hex << bits(g) << "), want " << w << " (0x" << bits(w) << ")";
    }
    return ::testing::AssertionSuccess();
}

// For comparing with literal lists through the vector's ==. That compares floats by value, so -0
// equals +0 and a NaN equals nothing; tests that depend on either use same() or bits() instead.
std::vector<float> values(const Image& t) { return std::vector<float>(t.data, t.data + t.length()); }

// Only std::runtime_error is caught; an exception of another type leaves the function and fails
// the calling test. When nothing is thrown, the returned text differs from each expected message,
// so the comparison fails with a readable reason.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// Random images of several value mixes.
enum class Mix { Pixels, Signed, Specials, Huge, Ties, OneNonFinite };

const char* name_of(Mix m) {
    switch (m) {
        case Mix::Pixels: return "pixels";
        case Mix::Signed: return "signed";
        case Mix::Specials: return "specials";
        case Mix::Huge: return "huge";
        case Mix::Ties: return "ties";
        case Mix::OneNonFinite: return "one-non-finite";
    }
    return "?";
}

// The loops draw their images in this order from one running generator, so adding or reordering a
// mix changes the images that come after it.
const Mix kMixes[] = {Mix::Pixels, Mix::Signed, Mix::Specials, Mix::Huge, Mix::Ties, Mix::OneNonFinite};

// The values come from the caller's generator, so an image depends on the seed and on all draws
// made before it. A failing size and mix is reproduced by running the same loop from the start,
// not by building that one image alone.
Image random_image(int rows, int cols, Mix mix, std::mt19937& rng) {
    // Values where fast arithmetic tends to part from plain loops: NaN and both infinities,
    // magnitudes whose sums overflow, subnormals such as 1e-40 that a flush to zero would lose,
    // and zeros of both signs.
    static const float specials[] = {kNaN,    kInf,    -kInf, FLT_MAX, -FLT_MAX, 1e-40f,
                                     -3e-42f, FLT_MIN, 0.0f,  -0.0f,   3e38f,    -2.5e38f};
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Image t(rows, cols);
    for (int e = 0; e < t.length(); ++e) {
        float v = 0.0f;
        switch (mix) {
            case Mix::Pixels:
            case Mix::OneNonFinite: v = static_cast<float>(rng() % 256); break;
            case Mix::Signed: v = (unit(rng) - 0.5f) * 2000.0f; break;
            case Mix::Specials:
                // About 15 in 100 elements are special; the others lie between -10 and 10, so that
                // ordinary and special values meet in one window.
                v = unit(rng) < 0.15f ? specials[rng() % std::size(specials)] : (unit(rng) - 0.5f) * 20.0f;
                break;
            // Magnitudes run from 1e38 to 3.4e38, each finite by itself, but adding two or three
            // of one sign can already overflow to infinity.
            case Mix::Huge: v = (rng() % 2 ? 1.0f : -1.0f) * (1e38f + unit(rng) * 2.4e38f); break;
            // With only the values 0 to 3, equal neighbours are common, which shows whether a
            // comparison uses >= or > where it should not.
            case Mix::Ties: v = static_cast<float>(rng() % 4); break;
        }
        t.data[e] = v;
    }
    // One pixel of an otherwise ordinary picture, so that the spread of a single NaN or infinity
    // can be seen. The length check keeps an empty image from taking a remainder by zero.
    if (mix == Mix::OneNonFinite && t.length() > 0) t.data[rng() % t.length()] = rng() % 2 ? kInf : kNaN;
    return t;
}

// Thresholds that split each mix into all three classes.
std::pair<float, float> thresholds_for(Mix mix) {
    switch (mix) {
        case Mix::Pixels:
        case Mix::OneNonFinite: return {60.0f, 180.0f};
        case Mix::Signed: return {-200.0f, 300.0f};
        case Mix::Specials: return {0.0f, 5.0f};
        // No value of this mix lies strictly between -1e38 and 1e38, so the negative ones fall
        // below low, the positive ones up to 2e38 are weak and the rest are strong.
        case Mix::Huge: return {-1e38f, 2e38f};
        // Both thresholds equal values that occur in the image, so the inclusive comparisons are
        // tested: 0 is dropped, 1 is weak, 2 and 3 are strong.
        case Mix::Ties: return {1.0f, 2.0f};
    }
    return {0.0f, 0.0f};
}

// ---------------------------------------------------------------------------
// Every instruction set that this build holds and the CPU runs, each against
// the reference. Sizes run from 1 x 1 past two vectors of the widest set, so
// every vector tail and the scalar narrow-image paths are taken. Each set
// runs twice: with ordinary stores, and with every result of the threshold
// steps streamed (large results are; here the row starts of the many widths
// fall at every offset within a cache line, so the partial lines at both
// ends of a row are too).

class EveryTarget : public ::testing::TestWithParam<std::tuple<std::int64_t, bool>> {
protected:
    // Forces the instruction set for the whole test and then asks which one is really dispatched.
    // Without that check a target that did not take effect would let the test pass under the wrong
    // name.
    void SetUp() override {
        const std::int64_t target = std::get<0>(GetParam());
        filters::testing::force_target(target);
        ASSERT_EQ(filters::testing::dispatched_target(), filters::testing::target_name(target));
    }
    // The forced target is state shared by the whole process, so it is reset here or later tests
    // would inherit it. GoogleTest calls this after a fatal failure in the test body too.
    void TearDown() override { filters::testing::force_target(0); }

    bool streamed() const { return std::get<1>(GetParam()); }

    // The threshold steps: through the public entries with ordinary stores,
    // or on the step entries with every result streamed.
    Image double_threshold(const Image& image, float low, float high) const {
        // The last argument of the step entry is the result size from which it streams. Passing 1
        // makes even a 1 x 1 result stream, whereas the public entry leaves results of the sizes
        // used here to ordinary stores.
        if (!streamed()) return filters::double_threshold(image, low, high);
        Image out(image.dims[0], image.dims[1]);
        filters::steps::double_threshold(image.data, image.length(), low, high, out.data, 1);
        return out;
    }
    // Chooses between the same two routes as double_threshold above. The step takes rows and
    // columns separately, since hysteresis looks at neighbours, while the threshold works on a
    // flat run of elements.
    Image hysterisis(const Image& image, float low, float high) const {
        if (!streamed()) return filters::hysterisis(image, low, high);
        Image out(image.dims[0], image.dims[1]);
        filters::steps::hysteresis(image.data, image.dims[0], image.dims[1], low, high, out.data, 1);
        return out;
    }
};

// The 1600 pairs from 1 x 1 to 40 x 40 plus six larger ones, in a fixed order, so that a seeded
// generator gives the same images on each run.
std::vector<std::pair<int, int>> sweep_sizes() {
    std::vector<std::pair<int, int>> sizes;
    for (int r = 1; r <= 40; ++r)
        for (int c = 1; c <= 40; ++c) sizes.emplace_back(r, c);
    // Wider and taller: several blur bands, many full vectors per row.
    for (const auto& rc : std::vector<std::pair<int, int>>{{1, 131}, {131, 1}, {3, 97}, {97, 3}, {70, 70}, {75, 133}})
        sizes.push_back(rc);
    return sizes;
}

// Runs both functions on the same image for each of the 1606 sizes and six mixes, 9636 images in
// all. The mix is handed to both sides so that they can look up the same thresholds. A mismatch
// leaves only this function, so callers should keep the call as their last statement.
template <class Fast, class Slow>
void sweep(Fast fast, Slow slow, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (const auto& [rows, cols] : sweep_sizes()) {
        for (const Mix mix : kMixes) {
            const Image image = random_image(rows, cols, mix, rng);
            const Image want = slow(image, mix);
            const Image got = fast(image, mix);
            ASSERT_TRUE(same(got, want)) << rows << " x " << cols << ", " << name_of(mix);
        }
    }
}

TEST_P(EveryTarget, BlurPassesMatchReference) {
    const Image kernel = reference::gaussian_kernel();
    for (int times = 1; times <= 3; ++times) {
        SCOPED_TRACE("passes " + std::to_string(times));
        // Each number of passes has its own seed, 101 to 103, so the three rounds do not repeat
        // the same images.
        std::mt19937 rng(100 + times);
        for (const auto& [rows, cols] : sweep_sizes()) {
            // A pass takes 4 from each extent. An extent of exactly 4 * times is kept, as it ends
            // at 0, which is still a legal result: with two passes, 8 rows become 4 and then 0.
            if (rows < 4 * times || cols < 4 * times) continue;
            for (const Mix mix : kMixes) {
                const Image image = random_image(rows, cols, mix, rng);
                // conv with the Gaussian kernel is each blur pass; the
                // printing wrapper is tested on its own below.
                Image got(image);
                // Each pass reads the previous pass's result, starting from a copy so that the
                // original image stays available for the reference.
                for (int p = 0; p < times; ++p) got = filters::conv(got, kernel);
                ASSERT_TRUE(same(got, reference::gaussian_blur(image, times)))
                    << rows << " x " << cols << ", " << name_of(mix);
            }
        }
    }
}

TEST_P(EveryTarget, SobelMatchesReference) {
    sweep(
        [](const Image& im, Mix) {
            // The operator throws when an extent is below 2. Both sides return the same empty
            // image there, so the shared sweep can pass over those sizes; an extent of 2 is run
            // and gives 0.
            if (im.dims[0] < 2 || im.dims[1] < 2) return Image(0, 0);
            return filters::sobel_operator(im);
        },
        [](const Image& im, Mix) { return im.dims[0] < 2 || im.dims[1] < 2 ? Image(0, 0) : reference::sobel(im); }, 2);
}

// Sizes without interior pixels are not skipped: suppression accepts them and returns zeros, so
// the sweep from 1 x 1 covers them as well.
TEST_P(EveryTarget, NmsMatchesReference) {
    sweep([](const Image& im, Mix) { return filters::non_max_suppression(im); },
          [](const Image& im, Mix) { return reference::nms(im); }, 3);
}

// The fast side goes through the fixture's member function, hence the captured this, so the
// parameter decides between ordinary and streamed stores. The reference is the same for both.
TEST_P(EveryTarget, DoubleThresholdMatchesReference) {
    sweep(
        [this](const Image& im, Mix m) {
            const auto [low, high] = thresholds_for(m);
            return double_threshold(im, low, high);
        },
        [](const Image& im, Mix m) {
            const auto [low, high] = thresholds_for(m);
            return reference::double_threshold(im, low, high);
        },
        4);
}

// Each sweep has its own seed, here 5, so its images differ from those of the other steps. The
// thresholds depend on the mix and are read on both sides from the same table.
TEST_P(EveryTarget, HysteresisMatchesReference) {
    sweep(
        [this](const Image& im, Mix m) {
            const auto [low, high] = thresholds_for(m);
            return hysterisis(im, low, high);
        },
        [](const Image& im, Mix m) {
            const auto [low, high] = thresholds_for(m);
            return reference::hysterisis(im, low, high);
        },
        5);
}

TEST_P(EveryTarget, ConvWithOtherKernelsMatchesReference) {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> weight(-3.0f, 3.0f);
    // A mirrored 5 x 5 kernel takes the blur's vector path with any weights;
    // the others take the general loop.
    std::vector<Image> kernels;
    // Odd, even and one-column shapes. The 5 x 5 kernel filled here has unrelated rows, so it has
    // the blur kernel's size without its symmetry.
    for (const auto& [kr, kc] : std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {2, 4}, {5, 5}, {4, 1}}) {
        Image k(kr, kc);
        for (int e = 0; e < k.length(); ++e) k.data[e] = weight(rng);
        kernels.push_back(std::move(k));
    }
    Image mirrored(5, 5);
    // Rows k and 4 - k get the same weight from one draw, so the kernel is symmetric top to bottom
    // but not left to right. At k = 2 both names mean the middle row, which is simply assigned
    // twice.
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 5; ++l) mirrored(k, l) = mirrored(4 - k, l) = weight(rng);
    kernels.push_back(std::move(mirrored));
    for (const Image& kernel : kernels) {
        // Every image is at least 5 x 5, so each kernel fits; 5 x 5 under a 5 x 5 kernel is the
        // case with a single output pixel.
        for (const auto& [rows, cols] :
             std::vector<std::pair<int, int>>{{5, 5}, {9, 40}, {40, 9}, {37, 38}, {70, 70}}) {
            for (const Mix mix : kMixes) {
                const Image image = random_image(rows, cols, mix, rng);
                ASSERT_TRUE(same(filters::conv(image, kernel), reference::conv(image, kernel)))
                    << rows << " x " << cols << ", kernel " << kernel.dims[0] << " x " << kernel.dims[1] << ", "
                    << name_of(mix);
            }
        }
    }
}

// The band kernels as a fused caller runs them: bands of every height from 1
// to 7, read from and written into buffers whose row stride is larger than
// the row (as a band of a wider image is), the blur carrying its partial
// sums from band to band, the Sobel maximum taken per band. The stitched
// result must equal the whole-image reference.
TEST_P(EveryTarget, BandKernelsOnStridedBandsMatchReference) {
    namespace k = filters::kernels;
    constexpr std::ptrdiff_t kPad = 5;  // floats past each row's end
    // Fills the padding of inputs as well as outputs. In an output it shows a write past the row;
    // in an input it shows a read, since a pixel of -7 taken from the padding would change the
    // result.
    constexpr float kGuard = -7.0f;
    // Differs from the direction codes, which are 0 to 3, so an untouched byte cannot be mistaken
    // for a written code.
    constexpr std::uint8_t kCodeGuard = 0xA5;
    const Image kernel = reference::gaussian_kernel();
    std::mt19937 rng(11);
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{9, 5}, {12, 9}, {23, 40}, {31, 70}}) {
        for (const Mix mix : kMixes) {
            const Image image = random_image(rows, cols, mix, rng);
            // Each image row is copied to the start of a longer row. A kernel that takes the width
            // for the stride would read shifted rows from the second one on.
            const std::ptrdiff_t in_stride = cols + kPad;
            std::vector<float> in(static_cast<std::size_t>(rows * in_stride), kGuard);
            for (int i = 0; i < rows; ++i) std::copy_n(image.data + i * cols, cols, in.data() + i * in_stride);
            for (int band = 1; band <= 7; ++band) {
                SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", " + name_of(mix) + ", bands of " +
                             std::to_string(band));
                // Blur.
                const int br = rows - 4, bc = cols - 4;
                const std::ptrdiff_t b_stride = bc + kPad;
                std::vector<float> blurred(static_cast<std::size_t>(br * b_stride), kGuard);
                // Four rows of partial sums, one float per output column: a 5-row window that
                // begins in one band can reach 4 rows into the next. There are two buffers because
                // a band reads its predecessor's sums while it writes its own.
                std::vector<float> carry[2] = {std::vector<float>(4 * bc), std::vector<float>(4 * bc)};
                // Null tells the first band that there is no band above it to continue from.
                const float* carry_in = nullptr;
                for (int first = 0, turn = 0; first < br; first += band, turn ^= 1) {
                    const int n = std::min(band, br - first);
                    // The last band has no successor, so it gets null and leaves no partial sums.
                    // With 19 output rows and bands of 7 the heights are 7, 7 and 5.
                    float* carry_out = first + n < br ? carry[turn].data() : nullptr;
                    // Output row i covers input rows i to i + 4, so input and output both start at
                    // the same index. The width passed here is the output's, unlike the Sobel and
                    // suppression kernels below, which take the input's.
                    k::blur5_band(in.data() + first * in_stride, in_stride, blurred.data() + first * b_stride, b_stride,
                                  n, bc, kernel.data, carry_in, carry_out);
                    // The bands must run from top to bottom, since each one needs the sums its
                    // predecessor has just written.
                    carry_in = carry_out;
                }
                const Image want_blur = reference::conv(image, kernel);
                Image got_blur(br, bc);
                for (int i = 0; i < br; ++i) {
                    std::copy_n(blurred.data() + i * b_stride, bc, got_blur.data + i * bc);
                    // The padding between rows belongs to the caller, so a store of a whole vector
                    // past the end of a row is an error even though the memory exists.
                    for (std::ptrdiff_t g = bc; g < b_stride; ++g) ASSERT_EQ(blurred[i * b_stride + g], kGuard);
                }
                ASSERT_TRUE(same(got_blur, want_blur)) << "blur5_band";

                // Sobel: the unscaled magnitudes band by band with the
                // largest of each band, then the scaling multiply row by row.
                const int sr = rows - 2, sc = cols - 2;
                const std::ptrdiff_t s_stride = sc + kPad;
                std::vector<float> magnitudes(static_cast<std::size_t>(sr * s_stride), kGuard);
                // Begins at the kernel's own starting value, so that folding in the bands' results
                // gives the same maximum as one run over the whole image.
                float largest = k::kSobelMaxStart;
                // Every other band also writes the direction codes, which
                // must leave the magnitudes and the largest as they were.
                std::vector<std::uint8_t> codes(static_cast<std::size_t>(sr * s_stride), kCodeGuard);
                for (int first = 0, turn = 0; first < sr; first += band, turn ^= 1) {
                    const int n = std::min(band, sr - first);
                    // Bands alternate between receiving a code buffer and null, so one picture
                    // tests both forms, and the codes of the null bands must stay at the guard.
                    std::uint8_t* c = turn == 0 ? codes.data() + first * s_stride : nullptr;
                    const float m = k::sobel_magnitudes(in.data() + first * in_stride, in_stride, n, cols,
                                                        magnitudes.data() + first * s_stride, s_stride, c, s_stride);
                    // A NaN compares false, so it cannot replace the largest value found so far.
                    if (m > largest) largest = m;
                }
                const Image gx = reference::sobel_x(image), gy = reference::sobel_y(image);
                for (int first = 0, turn = 0; first < sr; first += band, turn ^= 1)
                    for (int i = first; i < std::min(first + band, sr); ++i)
                        for (int j = 0; j < s_stride; ++j) {
                            // The inner loop runs over the padding too. Bands without codes and
                            // the padding must hold the guard; elsewhere the code is checked where
                            // both reference gradients are finite.
                            const std::uint8_t got = codes[i * s_stride + j];
                            if (turn == 1 || j >= sc) {
                                ASSERT_EQ(got, kCodeGuard) << "a code written at " << i << ", " << j;
                            } else if (std::isfinite(gx(i, j)) && std::isfinite(gy(i, j))) {
                                // (The reference's sums add the zero-weight
                                // products, which only non-finite pixels
                                // change.)
                                ASSERT_EQ(got, direction_code(gx(i, j), gy(i, j))) << "code at " << i << ", " << j;
                            }
                        }
                // The scale depends on the largest magnitude of the whole image, so no row can be
                // scaled before the last band is done. This is why magnitudes and scaling are
                // separate kernels.
                const float scale = filters::steps::sobel_scale(largest);
                Image got_sobel(sr, sc);
                for (int i = 0; i < sr; ++i) {
                    k::scale_row(magnitudes.data() + i * s_stride, sc, scale, got_sobel.data + i * sc);
                    ASSERT_EQ(magnitudes[i * s_stride + sc], kGuard) << "sobel_magnitudes wrote past row " << i;
                }
                ASSERT_TRUE(same(got_sobel, reference::sobel(image))) << "sobel_magnitudes, scale_row";

                // Suppression of the interior rows; the caller owns the border rows.
                std::vector<float> thin(static_cast<std::size_t>(rows * in_stride), kGuard);
                // nms_band writes interior rows only, so the first and last rows are zeroed here.
                // The side columns still hold the guard and have to come from the kernel for the
                // comparison below to succeed.
                std::fill_n(thin.data(), cols, 0.0f);
                std::fill_n(thin.data() + (rows - 1) * in_stride, cols, 0.0f);
                for (int first = 0; first < rows - 2; first += band) {
                    const int n = std::min(band, rows - 2 - first);
                    // A band that starts at input row first writes its results from row first + 1,
                    // because the first centre with a row above it lies one row down.
                    k::nms_band(in.data() + first * in_stride, in_stride, n, cols,
                                thin.data() + (first + 1) * in_stride, in_stride);
                }
                Image got_nms(rows, cols);
                for (int i = 0; i < rows; ++i) {
                    std::copy_n(thin.data() + i * in_stride, cols, got_nms.data + i * cols);
                    ASSERT_EQ(thin[i * in_stride + cols], kGuard) << "nms_band wrote past row " << i;
                }
                ASSERT_TRUE(same(got_nms, reference::nms(image))) << "nms_band";
            }
        }
    }
}

// The colour gradient against plain loops written from its definition: each
// channel's sums one product at a time, the strongest channel or the
// structure tensor's sums in channel order, NaN wherever a channel's window
// holds a non-finite pixel where it makes a NaN. Widths run past two vectors
// of the widest set; some rows hold NaN and infinite pixels.
TEST_P(EveryTarget, ColourMagnitudes) {
    namespace k = filters::kernels;
    constexpr int kC = k::kColourChannels;
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> value(-50.0f, 300.0f);
    auto at = [](const std::vector<float>& plane, int cols, int i, int j) { return plane[i * cols + j]; };
    for (const int cols : {3, 4, 9, 17, 33, 40}) {
        const int rows = 7, out_rows = rows - 2, out_cols = cols - 2;
        std::vector<float> planes[kC];
        for (auto& plane : planes) {
            plane.resize(static_cast<std::size_t>(rows) * cols);
            for (float& v : plane) v = value(rng);
        }
        // Rows 4 and 5 of some channels hold non-finite pixels.
        planes[1][4 * cols + cols / 2] = kNaN;
        // Infinities at the two ends of row 5, on top of the NaN in the middle of row 4. Output
        // row i reads rows i to i + 2, so output rows 0 and 1 stay finite, while rows 2 to 4 meet
        // the non-finite pixels at different places in their windows.
        planes[2][5 * cols] = kInf;
        planes[0][5 * cols + cols - 1] = -kInf;
        const float* in[kC] = {planes[0].data(), planes[1].data(), planes[2].data()};
        for (const bool tensor : {false, true}) {
            SCOPED_TRACE(std::string(tensor ? "tensor" : "strongest") + ", cols " + std::to_string(cols));
            std::vector<float> got(static_cast<std::size_t>(out_rows) * out_cols);
            std::vector<std::uint8_t> codes(got.size());
            // With codes requested first; a second call below repeats the work without them. The
            // input width is passed, and the output has two columns fewer.
            const float largest = k::colour_magnitudes(in, cols, out_rows, cols, got.data(), out_cols, codes.data(),
                                                       out_cols, tensor);
            float want_largest = k::kSobelMaxStart;
            for (int i = 0; i < out_rows; ++i)
                for (int j = 0; j < out_cols; ++j) {
                    float gx[kC], gy[kC];
                    bool bad = false;
                    for (int c = 0; c < kC; ++c) {
                        // Reads channel c relative to the window's top left pixel, so a(1, 1) is
                        // the centre.
                        auto a = [&](int di, int dj) { return at(planes[c], cols, i + di, j + dj); };
                        // Horizontal weights -1, 0, 1, doubled in the middle row. The result is
                        // compared bit for bit, so the order of the sums is part of the expected
                        // value: regrouping them could round differently. The doubling is an
                        // addition, which is exact unless it overflows.
                        float x = a(0, 2) - a(0, 0);
                        x = x - (a(1, 0) + a(1, 0));
                        x = x + (a(1, 2) + a(1, 2));
                        x = x - a(2, 0);
                        gx[c] = x + a(2, 2);
                        // Here the top row is summed first and subtracted as a whole, then the
                        // bottom row is added. This grouping differs from the horizontal one and
                        // must be kept for the same reason.
                        float y = a(2, 0) - ((a(0, 0) + (a(0, 1) + a(0, 1))) + a(0, 2));
                        y = y + (a(2, 1) + a(2, 1));
                        gy[c] = y + a(2, 2);
                        // The five positions with weight 0 in one or both directions. The sums
                        // above leave those products out, but by definition 0 times infinity is
                        // NaN, so a non-finite pixel there is recorded separately. The four
                        // corners carry weight in both directions and act through the sums
                        // themselves.
                        for (const auto& [di, dj] : {std::pair{0, 1}, {1, 0}, {1, 1}, {1, 2}, {2, 1}})
                            bad = bad || !std::isfinite(a(di, dj));
                        bad = bad || std::isnan(gx[c]) || std::isnan(gy[c]);
                    }
                    float m = 0.0f;
                    std::uint8_t code = 0;
                    if (tensor) {
                        // The structure tensor holds the sums of gx * gx, gy * gy and gx * gy over
                        // the channels. They are added in channel order, starting with channel 0
                        // and not with zero plus channel 0.
                        float xx = gx[0] * gx[0], yy = gy[0] * gy[0], xy = gx[0] * gy[0];
                        for (int c = 1; c < kC; ++c) {
                            xx = xx + gx[c] * gx[c];
                            yy = yy + gy[c] * gy[c];
                            xy = xy + gx[c] * gy[c];
                        }
                        const float d = xx - yy, e = xy + xy;
                        // The larger eigenvalue of the matrix with xx and yy on its diagonal and
                        // xy beside it. Three equal channels with gradient (3, 4) give xx = 27, yy
                        // = 48, xy = 36, so d = -21, e = 72, the root is 75 and l is 75.
                        const float l = ((xx + yy) + std::sqrt(d * d + e * e)) * 0.5f;
                        // Taking a third of l makes three equal channels agree with a single one:
                        // 75 becomes 25, and its root 5 is the length of (3, 4), up to rounding.
                        m = std::sqrt(l * k::kOneThird);
                        // The quantities d and e point at twice the gradient's angle, so comparing
                        // |e| with d sorts directions into eight sectors without a tangent. In the
                        // example d = -21 and e = 72: neither of the first two tests holds and e
                        // is positive, so the code is 2, as direction_code gives for (3, 4).
                        code = std::fabs(e) <= d ? 0 : std::fabs(e) <= -d ? 1 : e < 0.0f ? 3 : 2;
                    } else {
                        int best = 0;
                        m = std::sqrt(gx[0] * gx[0] + gy[0] * gy[0]);
                        for (int c = 1; c < kC; ++c) {
                            const float mc = std::sqrt(gx[c] * gx[c] + gy[c] * gy[c]);
                            // Strictly greater, so on a tie the channel with the lower index stays
                            // and supplies the direction.
                            if (mc > m) {
                                m = mc;
                                best = c;
                            }
                        }
                        code = direction_code(gx[best], gy[best]);
                    }
                    // Applied after the magnitude is computed, as an infinity at a zero-weight
                    // position of one direction may have left it infinite instead of NaN. The next
                    // line then passes over it, since NaN is not greater than anything.
                    if (bad) m = kNaN;
                    if (m > want_largest) want_largest = m;
                    const float g = got[i * out_cols + j];
                    ASSERT_TRUE(std::isnan(m) ? std::isnan(g) : bits(g) == bits(m))
                        << "magnitude at " << i << ", " << j << ": " << g << " vs " << m;
                    // Where the magnitude is NaN the code is left unchecked; no value is promised
                    // for it.
                    if (!std::isnan(m)) {
                        ASSERT_EQ(codes[i * out_cols + j], code) << "code at " << i << ", " << j;
                    }
                }
            ASSERT_EQ(bits(largest), bits(want_largest));
            // Without codes, the same magnitudes.
            std::vector<float> again(got.size());
            // A null code pointer with stride 0 must change neither the returned maximum nor the
            // magnitudes.
            ASSERT_EQ(bits(k::colour_magnitudes(in, cols, out_rows, cols, again.data(), out_cols, nullptr, 0, tensor)),
                      bits(largest));
            // This compares one kernel with itself, so plain bytes are compared and even the NaN
            // payloads have to agree.
            ASSERT_EQ(std::memcmp(again.data(), got.data(), sizeof(float) * got.size()), 0);
        }
    }
}

// The streamed kernels on their own, writing at every offset of a buffer
// (so starting at every position within a cache line) rows of every length
// past two cache lines, against plain loops; the floats around the row must
// stay untouched.
TEST_P(EveryTarget, StreamedRowsAtEveryOffset) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 100.0f);
    constexpr float kGuard = -7.0f;
    // The longest row at the largest offset ends at element 231, so 260 elements leave at least 29
    // guards behind each row, more than one vector of 16 floats.
    std::vector<float> in(200), out(260);
    std::vector<std::uint8_t> cls(200);
    for (float& v : in) v = value(rng);
    for (auto& c : cls) c = static_cast<std::uint8_t>(rng() % 5);  // every class, kDropped too
    // Thirty-two floats are 128 bytes, so the float rows start at each 4-byte step of a 64-byte
    // line whatever the buffer's own alignment is.
    for (int offset = 0; offset < 32; ++offset) {
        for (int len = 1; len <= 200; ++len) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(len));
            std::fill(out.begin(), out.end(), kGuard);
            // The last argument selects the stores: a limit of 1 byte streams each of these rows,
            // while kStreamBytes is the step's usual limit.
            filters::steps::double_threshold(in.data(), len, 30.0f, 60.0f, out.data() + offset,
                                             streamed() ? 1 : filters::steps::kStreamBytes);
            for (int e = 0; e < static_cast<int>(out.size()); ++e) {
                // The position within the row; a negative one lies before the row and one from len
                // on lies after it, and both must still hold the guard.
                const int k = e - offset;
                const float want = k < 0 || k >= len ? kGuard
                                                     : (in[k] >= 60.0f ? 255.0f : (in[k] >= 30.0f ? 50.0f : 0.0f));
                ASSERT_EQ(out[e], want) << "double_threshold, element " << e;
            }
            std::vector<std::uint8_t> bytes(260, 7);
            // The results are only 0 or 255, so a 7 shows that a byte was not touched. This kernel
            // has no streaming switch and is the same under both parameters.
            filters::kernels::edge_bytes_row(cls.data(), len, bytes.data() + offset);
            for (int e = 0; e < static_cast<int>(bytes.size()); ++e) {
                const int k = e - offset;
                const int want = k < 0 || k >= len ? 7 : (cls[k] == 2 || cls[k] == 3 ? 255 : 0);
                ASSERT_EQ(bytes[e], want) << "edge_bytes_row, element " << e;
            }
            std::fill(out.begin(), out.end(), kGuard);
            const bool stream = streamed();
            filters::kernels::edge_row(cls.data(), len, out.data() + offset, stream);
            // The row kernel does not end the streaming itself: the caller does so once its rows
            // are written and before the result is handed on, so a caller with many rows pays for
            // it once.
            if (stream) filters::kernels::finish_streams();
            for (int e = 0; e < static_cast<int>(out.size()); ++e) {
                const int k = e - offset;
                const float want = k < 0 || k >= len ? kGuard : (cls[k] == 2 || cls[k] == 3 ? 255.0f : 0.0f);
                ASSERT_EQ(out[e], want) << "edge_row, element " << e;
            }
        }
    }
}

// The cross product of the targets that can run here and the two store modes. The generator turns
// each pair into a name such as a target followed by _streamed; GoogleTest requires these names to
// be unique.
INSTANTIATE_TEST_SUITE_P(Isa, EveryTarget,
                         ::testing::Combine(::testing::ValuesIn(filters::testing::available_targets()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::int64_t, bool>>& info) {
                             return filters::testing::target_name(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_streamed" : "_cached");
                         });

// ---------------------------------------------------------------------------
// conv and gaussian_blur

TEST(Conv, WorkedExampleIsUnflippedCorrelation) {
    // The first output is 1 * 1 + 2 * 2 + 4 * 3 + 5 * 4 = 37. A convolution that flips the kernel
    // would give 1 * 4 + 2 * 3 + 4 * 2 + 5 * 1 = 23, so the result tells the two apart.
    const Image image = image_of(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Image kernel = image_of(2, 2, {1, 2, 3, 4});
    const Image out = filters::conv(image, kernel);
    EXPECT_EQ(out.rank, 2);
    EXPECT_EQ(values(out), (std::vector<float>{37, 47, 67, 77}));
}

TEST(Conv, UnitKernelCopiesValues) {
    const Image image = image_of(2, 3, {1.5f, -2, kInf, 0, -3e-42f, 7});
    // Compared by bits, so the subnormal -3e-42 has to survive the multiplication and the addition
    // to zero, which it would not if small results were flushed.
    EXPECT_TRUE(same(filters::conv(image, image_of(1, 1, {1})), image));
    // Every sum starts from +0, and +0 + -0 is +0.
    EXPECT_EQ(bits(filters::conv(image_of(1, 1, {-0.0f}), image_of(1, 1, {1})).data[0]), 0u);
}

TEST(Conv, OutputExtents) {
    struct Case {
        int rows, cols, k_rows, k_cols, out_rows, out_cols;
    };
    // An output extent is image - kernel + 1: 7 rows under 2 give 6. An image one smaller than the
    // kernel gives 0, which is an empty result and not an error.
    for (const Case c : {Case{5, 5, 5, 5, 1, 1}, Case{4, 9, 5, 5, 0, 5}, Case{9, 4, 5, 5, 5, 0}, Case{4, 4, 5, 5, 0, 0},
                         Case{7, 3, 2, 3, 6, 1}}) {
        const Image out = filters::conv(Image(c.rows, c.cols), Image(c.k_rows, c.k_cols));
        EXPECT_EQ(out.dims[0], c.out_rows);
        EXPECT_EQ(out.dims[1], c.out_cols);
    }
}

TEST(Conv, ImageSmallerThanKernelByTwoIsRefused) {
    // At 3 against 5 the extent would be -1, so the call throws. One short side is enough, as {3,
    // 9} and {9, 3} show.
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{3, 9}, {9, 3}, {3, 3}, {1, 1}}) {
        EXPECT_EQ(message_of([&] { filters::conv(Image(rows, cols), Image(5, 5)); }),
                  "conv: image is smaller than the kernel")
            << rows << " x " << cols;
    }
}

TEST(Conv, RankOtherThanTwoIsRefused) {
    const Image r2(3, 3);
    for (const auto& dims : std::vector<std::vector<int>>{{}, {9}, {3, 3, 1}}) {
        // The unsuitable rank is tried as the image and as the kernel; both arguments are checked
        // and give the same message.
        const Image bad = tensor_of_rank(dims);
        EXPECT_EQ(message_of([&] { filters::conv(bad, r2); }), "conv: must have rank 2");
        EXPECT_EQ(message_of([&] { filters::conv(r2, bad); }), "conv: must have rank 2");
    }
}

// The text that the blur prints on standard output for n passes.
std::string lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "gaussian_blur\n";
    return s;
}

TEST(GaussianBlur, WorkedExamples) {
    Image centre(5, 5);
    // Only this pixel is set and the others count on the image starting at zero, so the single
    // output is the kernel's centre weight alone, 15 / 159.
    centre(2, 2) = 1.0f;
    Image ones(5, 5);
    for (int e = 0; e < 25; ++e) ones.data[e] = 1.0f;
    ::testing::internal::CaptureStdout();
    const Image a = filters::gaussian_blur(centre, 1);
    const Image b = filters::gaussian_blur(ones, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines(2));
    EXPECT_EQ(values(a), std::vector<float>{15.0f / 159.0f});
    // The rounded weights do not add up to 1.
    EXPECT_EQ(values(b), std::vector<float>{1.0f - 0x1p-23f});
}

TEST(GaussianBlur, PrintsOneLinePerPassAndShrinksByFour) {
    struct Case {
        int rows, cols, times, out_rows, out_cols;
    };
    std::mt19937 rng(7);
    // Each pass takes 4 from both extents: 13 x 20 after three passes is 1 x 8. The case of 4 x 9
    // reaches 0 rows in its last pass and must still print its line.
    for (const Case c : {Case{13, 20, 3, 1, 8}, Case{4, 9, 1, 0, 5}, Case{40, 33, 2, 32, 25}, Case{9, 9, 2, 1, 1}}) {
        const Image image = random_image(c.rows, c.cols, Mix::Signed, rng);
        ::testing::internal::CaptureStdout();
        const Image out = filters::gaussian_blur(image, c.times);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines(c.times));
        EXPECT_EQ(out.dims[0], c.out_rows);
        EXPECT_EQ(out.dims[1], c.out_cols);
        EXPECT_TRUE(same(out, reference::gaussian_blur(image, c.times)));
    }
}

TEST(GaussianBlur, RunningOutOfImageFailsInThatPassAfterItsLine) {
    struct Case {
        int rows, cols, times, lines;
    };
    // From 10 x 10 the passes leave 6 x 6 and 2 x 2, and the third one is refused. It has printed
    // its line by then, so three lines are expected and not two.
    for (const Case c : {Case{10, 10, 3, 3}, Case{3, 30, 1, 1}, Case{30, 7, 2, 2}}) {
        ::testing::internal::CaptureStdout();
        const std::string msg = message_of([&] { filters::gaussian_blur(Image(c.rows, c.cols), c.times); });
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines(c.lines));
        EXPECT_EQ(msg, "conv: image is smaller than the kernel");
    }
}

TEST(GaussianBlur, NoPassReturnsCopyWithoutPrinting) {
    const Image image = image_of(2, 2, {1, kNaN, -0.0f, 4});
    // A negative count behaves like zero. The NaN and the -0 in the image make sure that the
    // values are copied as they are and not sent through any arithmetic.
    for (const int times : {0, -2}) {
        ::testing::internal::CaptureStdout();
        const Image out = filters::gaussian_blur(image, times);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(same(out, image));
        // The result has to own its memory, or changing or freeing one image would affect the
        // other.
        EXPECT_NE(out.data, image.data);
    }
}

TEST(GaussianBlur, RankOtherThanTwoFailsInFirstPass) {
    for (const auto& dims : std::vector<std::vector<int>>{{}, {30}, {9, 9, 2}}) {
        const Image bad = tensor_of_rank(dims);
        ::testing::internal::CaptureStdout();
        // Two passes are requested, but the first prints its line and then throws, so the second
        // never starts and one line is expected.
        const std::string msg = message_of([&] { filters::gaussian_blur(bad, 2); });
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines(1));
        EXPECT_EQ(msg, "conv: must have rank 2");
    }
}

// ---------------------------------------------------------------------------
// sobel_operator

TEST(Sobel, WorkedExamples) {
    // The gradient is (8, 24). The only pixel is also the largest, so it is scaled by 255 over
    // itself, and rounding that factor before the multiplication leaves the result just below 255.
    const Image a = filters::sobel_operator(image_of(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(a.length(), 1);
    EXPECT_EQ(a.data[0], 254.99998f);  // not 255: the factor is rounded first
    // The gradients are (8, 8), (8, 24), (24, 8) and (24, 24). The last is the largest and becomes
    // 255; the first is a third of it, so 85, and the two in the middle are 85 times the root of
    // 5.
    const Image b = filters::sobel_operator(image_of(4, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 0, 0, 8, 8}));
    ASSERT_EQ(b.length(), 4);
    EXPECT_EQ(b.data[0], 0x1.540002p+6f);  // 85.00001f: one ulp above 85
    EXPECT_EQ(b.data[1], 0x1.7c21b0p+7f);  // 190.0658f: one ulp above 85 * sqrt(5) rounded
    EXPECT_EQ(b.data[2], 0x1.7c21b0p+7f);
    EXPECT_EQ(b.data[3], 255.0f);
}

TEST(Sobel, ExtentsShrinkByTwo) {
    // An extent of 2 is accepted and becomes 0, as in conv with a kernel one larger than the
    // image.
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{3, 3}, {2, 7}, {7, 2}, {2, 2}, {5, 9}}) {
        const Image out = filters::sobel_operator(Image(rows, cols));
        EXPECT_EQ(out.rank, 2);
        EXPECT_EQ(out.dims[0], rows - 2);
        EXPECT_EQ(out.dims[1], cols - 2);
    }
}

TEST(Sobel, ZeroMagnitudeEverywhereGivesZerosNotNaN) {
    Image constant(6, 7);
    for (int e = 0; e < constant.length(); ++e) constant.data[e] = 42.0f;
    // The largest magnitude is 0 here. Dividing 255 by it would give infinity, and 0 times
    // infinity is NaN, so this case has to end in the 4 x 5 zeros by another way.
    EXPECT_EQ(values(filters::sobel_operator(constant)), std::vector<float>(20, 0.0f));
}

TEST(Sobel, NegatedImageGivesSameResult) {
    std::mt19937 rng(8);
    const Image image = random_image(17, 23, Mix::Signed, rng);
    // Negation flips the sign of both gradients, and their squares, and so the magnitudes, stay
    // the same to the last bit.
    Image negated(image);
    for (int e = 0; e < negated.length(); ++e) negated.data[e] = -negated.data[e];
    EXPECT_TRUE(same(filters::sobel_operator(negated), filters::sobel_operator(image)));
}

TEST(Sobel, ZeroWeightProductsTurnInfinityIntoNaN) {
    // Only the centre, where both kernels weigh 0: 0 * inf is NaN.
    Image centre(3, 3);
    centre(1, 1) = kInf;
    EXPECT_TRUE(std::isnan(filters::sobel_operator(centre).data[0]));

    // Windows with the infinity on a corner get an infinite magnitude, so the
    // factor is 255 / inf = 0: those become inf * 0 = NaN, the rest 0.
    Image image(7, 7);
    image(3, 3) = kInf;
    // Gives output pixel (0, 0) a finite magnitude above zero, so that its expected 0 is due to
    // the factor 0 and not to a flat window.
    image(0, 0) = 1.0f;
    const Image out = filters::sobel_operator(image);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            // Output (i, j) reads rows i to i + 2 and columns j to j + 2, so the infinity at (3,
            // 3) lies in the windows with both indices from 1 to 3.
            const bool holds_inf = i >= 1 && i <= 3 && j >= 1 && j <= 3;
            EXPECT_EQ(std::isnan(out(i, j)), holds_inf) << i << ", " << j;
            if (!holds_inf) {
                EXPECT_EQ(out(i, j), 0.0f) << i << ", " << j;
            }
        }
    }
}

TEST(Sobel, SmallerThanKernelOrWrongRankIsRefused) {
    // One row under a 3-row kernel would give an extent of -1, so the gradient's convolution
    // refuses it with its own message.
    EXPECT_EQ(message_of([] { filters::sobel_operator(Image(1, 5)); }), "conv: image is smaller than the kernel");
    EXPECT_EQ(message_of([] { filters::sobel_operator(Image(5, 1)); }), "conv: image is smaller than the kernel");
    for (const auto& dims : std::vector<std::vector<int>>{{}, {9}, {4, 4, 4}})
        EXPECT_EQ(message_of([&] { filters::sobel_operator(tensor_of_rank(dims)); }), "conv: must have rank 2");
}

// ---------------------------------------------------------------------------
// non_max_suppression

TEST(Nms, Examples) {
    struct Case {
        int rows, cols;
        std::vector<float> in, out;
    };
    // An interior pixel stays if it is at least as large as both neighbours on one of the four
    // lines through it; the border becomes 0. In the first case the 5 loses to 7 and 6 across and
    // to 8 above, but stays because of the diagonal with 1 and 4. The 3 below it fails on all four
    // lines.
    const std::vector<Case> cases = {
        {4, 4, {1, 8, 9, 7, 7, 5, 6, 6, 4, 3, 4, 7, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {5,
         5,
         {0, 5, 10, 5, 0, 0, 5, 10, 5, 0, 0, 5, 10, 5, 0, 0, 5, 10, 5, 0, 0, 5, 10, 5, 0},
         {0, 0, 0, 0, 0, 0, 5, 10, 5, 0, 0, 5, 10, 5, 0, 0, 5, 10, 5, 0, 0, 0, 0, 0, 0}},
        {5,
         5,
         {0, 5, 10, 5, 0, 0, 6, 10, 6, 0, 0, 5, 10, 5, 0, 0, 6, 10, 6, 0, 0, 5, 10, 5, 0},
         {0, 0, 0, 0, 0, 0, 6, 10, 6, 0, 0, 0, 10, 0, 0, 0, 6, 10, 6, 0, 0, 0, 0, 0, 0}},
        // Negative values compare like any others.
        {3, 3, {-5, -5, -5, -5, -1, -5, -5, -5, -5}, {0, 0, 0, 0, -1, 0, 0, 0, 0}},
        // A NaN centre goes; a NaN neighbour fails only its own lines.
        {3, 3, {0, 0, 0, 0, kNaN, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {3, 3, {9, kNaN, 9, 1, 5, 9, 9, 1, 9}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {3, 3, {9, kNaN, 9, 1, 5, 1, 9, 1, 9}, {0, 0, 0, 0, 5, 0, 0, 0, 0}},
        // A constant keeps its interior.
        {3, 4, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Image out = filters::non_max_suppression(image_of(c.rows, c.cols, c.in));
        EXPECT_EQ(out.dims[0], c.rows);
        EXPECT_EQ(out.dims[1], c.cols);
        EXPECT_EQ(values(out), c.out);
    }
}

TEST(Nms, ThinImagesGiveZeros) {
    // None of these has a pixel with neighbours on all sides. Filling them with 7 shows that the
    // zeros are produced and not carried over from the input.
    for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{1, 1}, {2, 9}, {9, 2}, {0, 4}, {4, 0}}) {
        Image image(rows, cols);
        for (int e = 0; e < image.length(); ++e) image.data[e] = 7.0f;
        const Image out = filters::non_max_suppression(image);
        EXPECT_EQ(out.dims[0], rows);
        EXPECT_EQ(out.dims[1], cols);
        EXPECT_EQ(values(out), std::vector<float>(static_cast<std::size_t>(rows * cols), 0.0f));
    }
}

// ---------------------------------------------------------------------------
// double_threshold and hysterisis

TEST(DoubleThreshold, Examples) {
    struct Case {
        std::vector<float> in;
        float low, high;
        std::vector<float> out;
    };
    // The high threshold is tested first and both tests are inclusive, so with low 200 and high
    // 100 a value of 150 is already strong and nothing becomes weak. A NaN pixel fails both tests
    // and gives 0, and a NaN threshold is reached by no pixel.
    const std::vector<Case> cases = {
        {{10, 60, 200, 49.5f, 50, 255}, 50, 200, {0, 50, 255, 0, 50, 255}},
        {{0, 0, 0, 0}, 0, 1, {50, 50, 50, 50}},
        {{0, 0, 0, 0}, 0, 0, {255, 255, 255, 255}},
        {{0, 0, 0, 0}, 1, 2, {0, 0, 0, 0}},
        {{99, 100, 101}, 100, 100, {0, 255, 255}},
        {{50, 150, 250}, 200, 100, {0, 255, 255}},
        {{-2, -1, 999.9f, 1000}, -1, 1000, {0, 50, 50, 255}},
        {{kNaN, 5, -kInf, kInf}, 1, 10, {0, 50, 0, 255}},
        {{-1, 0, 7, kNaN}, 0, kNaN, {0, 50, 50, 0}},
        {{-1, 0, 7, kNaN}, kNaN, kNaN, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Image image = image_of(1, static_cast<int>(c.in.size()), c.in);
        EXPECT_EQ(values(filters::double_threshold(image, c.low, c.high)), c.out)
            << "low " << c.low << ", high " << c.high;
    }
}

TEST(Hysteresis, Examples) {
    struct Case {
        int rows, cols;
        std::vector<float> in;
        float low, high;
        std::vector<float> out;
    };
    // Connection runs over all eight neighbours. In the first case 250 touches 90 diagonally, and
    // 90 in turn touches 80 and 70, so the three weak pixels become 255. The 60 in the corner
    // touches none of them and is dropped. Weak regions without a strong pixel vanish entirely.
    const std::vector<Case> cases = {
        {3,
         5,
         {0, 80, 0, 0, 60, 0, 0, 90, 0, 0, 0, 250, 0, 70, 0},
         50,
         200,
         {0, 255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 0}},
        {2, 2, {250, 60, 60, 60}, 50, 200, {255, 255, 255, 255}},
        {3, 3, {60, 0, 0, 0, 0, 0, 0, 0, 250}, 50, 200, {0, 0, 0, 0, 0, 0, 0, 0, 255}},
        {2, 3, {60, 70, 199, 100, 80, 0}, 50, 200, {0, 0, 0, 0, 0, 0}},
        {2, 2, {0, 0, 0, 0}, 0, 0, {255, 255, 255, 255}},
        {2, 2, {0, 0, 0, 0}, 0, 1, {0, 0, 0, 0}},
        {1, 1, {70}, 50, 200, {0}},
        {1, 1, {200}, 50, 200, {255}},
        {1, 4, {99, 100, 101, kNaN}, 100, 100, {0, 255, 255, 0}},
        {1, 3, {1, 2, 3}, 0, kNaN, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(values(filters::hysterisis(image_of(c.rows, c.cols, c.in), c.low, c.high)), c.out)
            << c.rows << " x " << c.cols;
    }
}

TEST(Hysteresis, ImageSizedRegionsAreTrackedWithoutRecursion) {
    // A serpentine of weak pixels, one pixel wide, reached from one end: the
    // longest chain an image of this size can hold; then a solid block.
    const int n = 1500;
    // Even rows are filled, and each odd row holds one pixel, in turn at the right and the left
    // end, joining the rows into a single path of 1,125,750 pixels. One call per pixel along such
    // a path could exhaust the stack.
    Image snake(n, n);
    for (int i = 0; i < n; i += 2)
        for (int j = 0; j < n; ++j) snake(i, j) = 100.0f;
    for (int i = 1; i < n; i += 2) snake(i, (i / 2) % 2 == 0 ? n - 1 : 0) = 100.0f;
    snake(0, 0) = 255.0f;
    const Image a = filters::hysterisis(snake, 50, 200);
    // The gaps must stay 0, so a region that leaks across the empty rows fails here as much as a
    // path that is cut short.
    for (int e = 0; e < a.length(); ++e) ASSERT_EQ(a.data[e], snake.data[e] > 0 ? 255.0f : 0.0f) << e;

    Image block(n, n);
    for (int e = 0; e < block.length(); ++e) block.data[e] = 100.0f;
    // The only strong pixel is the last one in memory, so the mark has to travel backwards over
    // the whole block; a single pass in reading order would miss nearly all of it.
    block(n - 1, n - 1) = 250.0f;
    const Image b = filters::hysterisis(block, 50, 200);
    int marked = 0;
    for (int e = 0; e < b.length(); ++e) marked += b.data[e] == 255.0f;
    EXPECT_EQ(marked, n * n);
}

// ---------------------------------------------------------------------------
// Rank rules shared by the per-pixel steps: below 2 there is no second
// extent, so the step refuses at once; above 2 the element access refuses
// the first pixel read, and an image with no pixel to read gets through.

using Step = std::function<Image(const Image&)>;

// Built on the first call and kept for the rest of the run. The thresholds 1 and 2 are arbitrary,
// as the tests using this table look at ranks, extents and messages and not at pixel values.
const std::vector<std::pair<const char*, Step>>& pixel_steps() {
    static const std::vector<std::pair<const char*, Step>> steps = {
        {"non_max_suppression", [](const Image& t) { return filters::non_max_suppression(t); }},
        {"double_threshold", [](const Image& t) { return filters::double_threshold(t, 1, 2); }},
        {"hysterisis", [](const Image& t) { return filters::hysterisis(t, 1, 2); }},
    };
    return steps;
}

TEST(PixelSteps, RankBelowTwoIsRefused) {
    for (const auto& [name, step] : pixel_steps()) {
        for (const auto& dims : std::vector<std::vector<int>>{{}, {5}}) {
            EXPECT_EQ(message_of([&] { step(tensor_of_rank(dims)); }), "Error: incorrect number of indexes") << name;
        }
    }
}

TEST(PixelSteps, RankAboveTwoIsRefusedOnlyWhenAPixelIsRead) {
    for (const auto& [name, step] : pixel_steps()) {
        EXPECT_EQ(message_of([&] { step(tensor_of_rank({3, 3, 1})); }), "Error: incorrect number of indexes") << name;
        EXPECT_EQ(message_of([&] {
                      step(tensor_of_rank({4, 5, 2, 1}));
                  }),
                  "Error: incorrect number of indexes")
            << name;
        // With 0 rows there is no pixel to read, so the rank 3 input passes, and the result is a
        // rank 2 image with the first two extents.
        const Image empty = step(tensor_of_rank({0, 5, 5}));
        EXPECT_EQ(empty.rank, 2) << name;
        EXPECT_EQ(empty.dims[0], 0) << name;
        EXPECT_EQ(empty.dims[1], 5) << name;
    }
    // Non-maximum suppression reads nothing when an extent is 2 or less.
    const Image out = filters::non_max_suppression(tensor_of_rank({2, 5, 5}));
    EXPECT_EQ(out.dims[0], 2);
    EXPECT_EQ(out.dims[1], 5);
    EXPECT_EQ(values(out), std::vector<float>(10, 0.0f));
}

TEST(PixelSteps, EmptyImagesKeepTheirExtents) {
    for (const auto& [name, step] : pixel_steps()) {
        // Either extent may be the zero one, and the other must be kept: 0 x 3 may not come back
        // as 0 x 0.
        for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{0, 3}, {3, 0}, {0, 0}}) {
            const Image out = step(Image(rows, cols));
            EXPECT_EQ(out.dims[0], rows) << name;
            EXPECT_EQ(out.dims[1], cols) << name;
            EXPECT_EQ(out.length(), 0) << name;
        }
    }
}

TEST(AllSteps, InputIsLeftUnchanged) {
    std::mt19937 rng(9);
    const Image image = random_image(21, 19, Mix::Specials, rng);
    // A copy with its own memory, taken before the steps run; an image sharing the data would
    // change together with the original and hide a write.
    const Image before(image);
    ::testing::internal::CaptureStdout();
    (void)filters::gaussian_blur(image, 2);
    ::testing::internal::GetCapturedStdout();
    (void)filters::sobel_operator(image);
    (void)filters::non_max_suppression(image);
    (void)filters::double_threshold(image, 0, 5);
    (void)filters::hysterisis(image, 0, 5);
    EXPECT_TRUE(same(image, before));
    // Needed besides same(), which lets any NaN match any other: here even the payload of a NaN in
    // the input must be unchanged.
    for (int e = 0; e < image.length(); ++e) ASSERT_EQ(bits(image.data[e]), bits(before.data[e]));
}

}  // namespace
