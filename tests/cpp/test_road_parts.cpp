// The parts of the fused road on their own, each against a plain rule:
// automatic thresholds from a histogram of magnitudes and a noise floor,
// the suppressor fed band by band against the suppression of the whole
// map, and the erosion by doubling against a window-by-window erosion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filters/kernels.h"
#include "filters/noise.h"
#include "filters/road/plan.h"
#include "filters/road/regions.h"
#include "filters/road/suppression.h"
#include "filters/road/thresholds.h"
#include "tensor/buffer.h"

namespace {

namespace rd = filters::road_detail;
using filters::Thresholds;

// Checks the building blocks under filters/road by computing each result twice, or against a
// worked value, and comparing exactly, floats included. Threshold cases go through chosen_from,
// whose answers then serve as the reference for the shortcut that knows only the top bin.
// Suppressor tests draw a seeded random field, build the expected class map row by row with
// whole_map, and compare it with a map that Suppressor objects fill from bands of rows. Erosion
// tests compare the serial and parallel results with a direct window scan. Seeds are fixed, and
// both sides of a comparison read the same input.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// --- Automatic thresholds ----------------------------------------------------

struct ThresholdCase {
    const char* what;
    std::vector<float> magnitudes;  // unscaled, as sweep 1 counts them
    // The quantile picks one ranked magnitude m, the share multiplies it, and the ratio takes the
    // low threshold from the high one.
    float quantile, share, ratio;
    float floor;  // the noise term, unscaled
    float scale;
    // In the order low, high, and already multiplied by the scale.
    Thresholds want;
};

// Counts into fresh zeroed bins, so no case sees the counts of another, then chooses from the bins
// alone: the exact magnitudes are gone by then, which is why the wanted values start from a bin's
// lower bound.
Thresholds chosen_from(const ThresholdCase& c) {
    std::vector<std::uint64_t> bins(filters::noise::kHistogramBins, 0);
    rd::count_magnitudes(c.magnitudes.data(), c.magnitudes.size(), bins.data());
    return rd::choose_thresholds(bins.data(), c.scale, c.quantile, c.share, c.ratio, c.floor);
}

TEST(RoadThresholds, ChosenFromTheMagnitudesAndTheNoise) {
    // 300.7 lies in the bin [300, 302): the top 16 bits of its float.
    const std::vector<float> four = {4.0f, 1.0f, 3.0f, 2.0f};
    // Where something is counted, the wanted values follow high = max(share * m, floor) * scale
    // and low = ratio * high. With share 0.5, m = 4, floor 3 and scale 2, the floor beats 2, so
    // high is 6 and low is 3. Where nothing is counted, high is 255 and low is ratio * 255, and
    // neither floor nor scale enters.
    const ThresholdCase cases[] = {
        {"quantile 1: the largest", four, 1.0f, 0.5f, 0.5f, 0.0f, 2.0f, {2.0f, 4.0f}},
        {"quantile 0.5: the 2nd of 4", four, 0.5f, 1.0f, 0.5f, 0.0f, 1.0f, {1.0f, 2.0f}},
        {"k is ceil(quantile * count): 0.51 of 4 is the 3rd", four, 0.51f, 1.0f, 0.5f, 0.0f, 1.0f, {1.5f, 3.0f}},
        {"quantile 0 takes the smallest", four, 0.0f, 1.0f, 0.5f, 0.0f, 1.0f, {0.5f, 1.0f}},
        {"the noise floor above the share wins", four, 1.0f, 0.5f, 0.5f, 3.0f, 2.0f, {3.0f, 6.0f}},
        {"the share above the noise floor wins", four, 1.0f, 0.5f, 0.5f, 1.5f, 2.0f, {2.0f, 4.0f}},
        {"a bin's lower bound, not the magnitude", {300.7f}, 1.0f, 1.0f, 0.25f, 0.0f, 1.0f, {75.0f, 300.0f}},
        {"1 + 2^-8 shares the bin of 1", {1.00390625f}, 1.0f, 1.0f, 0.5f, 0.0f, 1.0f, {0.5f, 1.0f}},
        {"1 + 2^-7 has a bin of its own", {1.0078125f}, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, {1.0078125f, 1.0078125f}},
        {"zeros, negatives, NaN and infinities are not counted",
         {0.0f, -5.0f, kNaN, kInf, 2.0f, -kInf},
         0.0f,
         1.0f,
         0.5f,
         0.0f,
         1.0f,
         {1.0f, 2.0f}},
        {"no magnitude above 0: nothing strong", {0.0f, 0.0f, -1.0f}, 1.0f, 0.1f, 0.5f, 7.0f, 3.0f, {127.5f, 255.0f}},
        {"no finite gradient: nothing strong, whatever the noise",
         {kInf, kNaN, -kInf},
         0.5f,
         0.1f,
         0.55f,
         40.0f,
         1.0f,
         {0.55f * 255.0f, 255.0f}},
        {"an empty map: nothing strong", {}, 1.0f, 0.1f, 0.25f, 1.0f, 1.0f, {63.75f, 255.0f}},
    };
    for (const ThresholdCase& c : cases) {
        const Thresholds got = chosen_from(c);
        // Exact equality holds because the inputs are mostly short binary fractions, and the one
        // awkward product, 0.55f * 255.0f, is written as the same float expression.
        EXPECT_EQ(got.low, c.want.low) << c.what;
        EXPECT_EQ(got.high, c.want.high) << c.what;
    }
}

TEST(RoadThresholds, TopBinIsTheQuantileOneOfItsMagnitude) {
    // What the road takes when it keeps no histogram: the bin of the largest
    // magnitude alone, or none.
    for (const float largest : {0.75f, 1.0f, 300.7f, 65504.0f}) {
        // The floor of 2 decides for the small magnitudes and the share for the large ones. For
        // 0.75 the share gives 0.075, so high is 2 * 1.5 = 3; for 300.7 the bin starts at 300, the
        // share gives 30 and high is 45.
        const ThresholdCase c{"", {largest}, 1.0f, 0.1f, 0.55f, 2.0f, 1.5f, {}};
        const Thresholds want = chosen_from(c);
        const Thresholds got = rd::top_thresholds(static_cast<long long>(filters::noise::bin_of(largest)), c.scale,
                                                  c.share, c.ratio, c.floor);
        EXPECT_EQ(got.low, want.low) << largest;
        EXPECT_EQ(got.high, want.high) << largest;
    }
    // A bin of -1 means that no magnitude was counted, so the result is the one for an empty map,
    // whatever the scale and floor.
    const Thresholds none = rd::top_thresholds(-1, 1.5f, 0.1f, 0.55f, 2.0f);
    EXPECT_EQ(none.high, 255.0f);
    EXPECT_EQ(none.low, 0.55f * 255.0f);
}

// --- The suppressor --------------------------------------------------------------

// Magnitudes of few values, so that plateaus and ties are everywhere, some
// zeros and a NaN; direction codes 0 to 3.
struct Field {
    int rows, cols;
    std::vector<float> magnitudes;
    std::vector<std::uint8_t> codes;
};

Field field(int rows, int cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(0, 5), code(0, 3);
    Field f{rows, cols, std::vector<float>(static_cast<std::size_t>(rows) * cols),
            std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * cols)};
    for (std::size_t e = 0; e < f.magnitudes.size(); ++e) {
        // Six levels from 0 to 3.75 in steps of 0.75, all exact in a float, so equal levels
        // compare as true ties.
        f.magnitudes[e] = static_cast<float>(level(rng)) * 0.75f;
        f.codes[e] = static_cast<std::uint8_t>(code(rng));
    }
    // The NaN sits at the middle element: in a 30 x 8 field that is element 120, row 15, column 0.
    if (!f.magnitudes.empty()) f.magnitudes[f.magnitudes.size() / 2] = kNaN;
    return f;
}

// Marks bytes that no suppressor has written. A map filled with 0 would hide a frame column that
// was never written, since the expected frame is 0 too.
constexpr std::uint8_t kUnwritten = 0xAA;

// The class map of the whole field by the rule of the single rows: the
// class of 0 on the border rows (all rows of a map of at most 2 rows or
// columns), kernels::suppress_row inside, a frame of 0 around.
std::vector<std::uint8_t> whole_map(const Field& f, bool thin, float scale, Thresholds used) {
    const int stride = f.cols + 2;
    std::vector<std::uint8_t> map(static_cast<std::size_t>(f.rows + 2) * stride, 0);
    for (int r = 0; r < f.rows; ++r) {
        // Skips the frame row above and the frame column on the left, so row[0] is the class of
        // the field's column 0.
        std::uint8_t* row = map.data() + static_cast<std::ptrdiff_t>(r + 1) * stride + 1;
        if (r == 0 || r == f.rows - 1 || f.rows <= 2 || f.cols <= 2) {
            std::fill(row, row + f.cols, filters::kernels::class_of(0.0f, used.low, used.high));
            continue;
        }
        const float* m = f.magnitudes.data() + static_cast<std::ptrdiff_t>(r) * f.cols;
        // Null codes select suppression without thinning; fed_map passes null in the same case.
        const std::uint8_t* codes = thin ? f.codes.data() + static_cast<std::ptrdiff_t>(r) * f.cols : nullptr;
        // Reads the rows above and below m, which exist because the branch above has already taken
        // the first and last rows.
        filters::kernels::suppress_row(m - f.cols, m, m + f.cols, codes, f.cols, scale, used.low, used.high, row);
    }
    return map;
}

// Suppressors of `chunks` chunks of the map's rows, each fed its rows in
// bands whose sizes go round `bands`, into a map of kUnwritten.
std::vector<std::uint8_t> fed_map(const Field& f, bool thin, float scale, Thresholds used, int chunks,
                                  const std::vector<int>& bands) {
    std::vector<std::uint8_t> map(static_cast<std::size_t>(f.rows + 2) * (f.cols + 2), kUnwritten);
    // Runs on across chunks instead of restarting, so later chunks begin at other points of the
    // cycle and the band edges vary.
    std::size_t turn = 0;
    for (int c = 0; c < chunks; ++c) {
        rd::Suppressor s(f.rows, f.cols, scale, used, thin, map.data(), rd::chunk_first(f.rows, chunks, c),
                         rd::chunk_first(f.rows, chunks, c + 1));
        // Neighbouring chunks overlap in what they are fed, since a suppressor also needs the rows
        // next to its own. Band sizes must be positive, or r would never advance.
        for (int r = s.feed_first(); r < s.feed_last();) {
            // Cuts the last band to the rows still due: with 2 rows left, a band of 7 becomes 2.
            const int n = std::min(bands[turn++ % bands.size()], s.feed_last() - r);
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * f.cols;
            s.feed(n, f.magnitudes.data() + at, f.cols, thin ? f.codes.data() + at : nullptr);
            r += n;
        }
        s.finish();
    }
    return map;
}

TEST(RoadSuppressor, FedInBandsGivesTheWholeMapsClasses) {
    struct Case {
        int rows, cols, chunks;
        std::vector<int> bands;
    };
    // Bands of one row make the suppressor carry neighbouring rows from one feed to the next, and
    // 17 chunks of 17 rows put a chunk border at nearly every row. The sizes with at most 2 rows
    // or columns have border rows only.
    const Case cases[] = {
        {40, 9, 1, {rd::kBandRows}},
        {40, 9, 1, {1}},
        {40, 9, 3, {3, 1, 7}},
        {53, 17, 4, {rd::kBandRows, 2}},
        {17, 5, 17, {5}},
        {3, 4, 1, {1}},
        {3, 3, 2, {2}},
        {2, 6, 1, {1}},
        {1, 1, 1, {rd::kBandRows}},
        {6, 2, 2, {4}},
        {70, 33, 5, {11, 16}},
    };
    const float scale = 1.5f;
    // With scale 1.5 the levels become 0, 1.125, 2.25, 3.375, 4.5 and 5.625, so two fall below
    // low, two between the thresholds and two above high.
    const Thresholds used{1.5f, 4.0f};
    for (const Case& c : cases)
        for (const bool thin : {false, true}) {
            const Field f = field(c.rows, c.cols, static_cast<unsigned>(c.rows * 131 + c.cols));
            const std::vector<std::uint8_t> want = whole_map(f, thin, scale, used);
            const std::vector<std::uint8_t> got = fed_map(f, thin, scale, used, c.chunks, c.bands);
            const std::size_t stride = static_cast<std::size_t>(c.cols) + 2;
            // The suppressor writes the map's rows with their frame columns,
            // not the frame's rows above and below.
            for (int r = 0; r < c.rows; ++r)
                for (std::size_t k = 0; k < stride; ++k) {
                    const std::size_t at = (r + 1) * stride + k;
                    ASSERT_EQ(got[at], want[at]) << c.rows << " x " << c.cols << " in " << c.chunks << " chunks, thin "
                                                 << thin << ": row " << r << ", column " << k;
                }
            // The frame's top and bottom rows must keep the marker; whole_map sets them to 0,
            // which is why the loop above leaves them out.
            EXPECT_TRUE(std::all_of(got.begin(), got.begin() + stride, [](auto v) { return v == kUnwritten; }));
            EXPECT_TRUE(std::all_of(got.end() - stride, got.end(), [](auto v) { return v == kUnwritten; }));
        }
}

TEST(RoadSuppressor, WritesItsOwnRowsOnly) {
    const Field f = field(30, 8, 7);
    const Thresholds used{1.0f, 3.0f};
    const std::vector<std::uint8_t> want = whole_map(f, true, 1.0f, used);
    std::vector<std::uint8_t> map(static_cast<std::size_t>(32) * 10, kUnwritten);
    // Owns rows 11 to 18, the end being exclusive. Suppressing row 11 needs row 10 and suppressing
    // row 18 needs row 19, hence the feed range from 10 to 20 below.
    rd::Suppressor s(30, 8, 1.0f, used, true, map.data(), 11, 19);
    EXPECT_EQ(s.feed_first(), 10);
    EXPECT_EQ(s.feed_last(), 20);
    // The ten rows go in as five bands of two, so the step must divide the feed range evenly.
    for (int r = s.feed_first(); r < s.feed_last(); r += 2)
        s.feed(2, f.magnitudes.data() + r * 8, 8, f.codes.data() + r * 8);
    s.finish();
    for (int r = 0; r < 30; ++r) {
        const auto* got = map.data() + (r + 1) * 10;
        // Rows 10 and 19 are fed but not owned, so they must still hold the marker.
        const bool own = r >= 11 && r < 19;
        for (int k = 0; k < 10; ++k)
            ASSERT_EQ(got[k], own ? want[(r + 1) * 10 + k] : kUnwritten) << "row " << r << ", column " << k;
    }
}

// --- Erosion -----------------------------------------------------------------

// 1 where the side x side window from (r, c) holds only 1.
std::vector<std::uint8_t> plain_erosion(const std::vector<std::uint8_t>& in, int rows, int cols, int side) {
    // Only windows that fit entirely count, so side must not exceed rows or cols: 19 x 23 with
    // side 4 gives 16 x 20.
    const int out_rows = rows - side + 1, out_cols = cols - side + 1;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(out_rows) * out_cols);
    for (int r = 0; r < out_rows; ++r)
        for (int c = 0; c < out_cols; ++c) {
            bool all = true;
            for (int i = 0; i < side && all; ++i)
                for (int j = 0; j < side && all; ++j) all = in[static_cast<std::size_t>(r + i) * cols + c + j] != 0;
            out[static_cast<std::size_t>(r) * out_cols + c] = all ? 1 : 0;
        }
    return out;
}

TEST(RoadErode, EqualsThePlainErosion) {
    struct Mask {
        const char* what;
        int rows, cols;
        double inside;  // share of 1, at random; 1: all
        // A negative row means no hole is set.
        int hole_row = -1, hole_col = -1;
    };
    const Mask masks[] = {
        {"one pixel", 1, 1, 1.0},
        {"all inside", 9, 12, 1.0},
        {"one hole", 19, 23, 1.0, 9, 4},
        {"a hole in a corner", 8, 8, 1.0, 7, 7},
        {"sparse", 21, 17, 0.6},
        {"dense", 33, 40, 0.97},
        {"tall, over several tasks", 150, 13, 0.98},
    };
    for (const Mask& m : masks) {
        std::mt19937 rng(static_cast<unsigned>(m.rows * 1000 + m.cols));
        std::bernoulli_distribution in(m.inside);
        tensor::Buffer<std::uint8_t> bytes(static_cast<std::size_t>(m.rows) * m.cols, false);
        for (std::size_t e = 0; e < bytes.size(); ++e) bytes.data()[e] = in(rng) ? 1 : 0;
        // A hole clears the outputs whose window covers it: at (9, 4) with side 3 those are rows 7
        // to 9 and columns 2 to 4. A hole in the last corner clears the last output alone, at any
        // side.
        if (m.hole_row >= 0) bytes.data()[m.hole_row * m.cols + m.hole_col] = 0;
        const std::vector<std::uint8_t> plain(bytes.data(), bytes.data() + bytes.size());
        // Powers of two, which doubling reaches exactly, and sides around and between them, such
        // as 7, 9 and 13, which it does not.
        for (const int side : {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 33}) {
            // No window of this side fits the mask, and plain_erosion would compute a size below
            // 1.
            if (side > std::min(m.rows, m.cols)) continue;
            const std::vector<std::uint8_t> want = plain_erosion(plain, m.rows, m.cols, side);
            for (const bool parallel : {false, true}) {
                const tensor::Buffer<std::uint8_t> got = rd::erode(bytes, m.rows, m.cols, side, parallel);
                // Runs over the length of want, so it relies on erode packing its output rows
                // tightly, cols - side + 1 bytes to a row.
                ASSERT_TRUE(std::equal(want.begin(), want.end(), got.data()))
                    << m.what << ", side " << side << (parallel ? ", parallel" : "");
            }
        }
    }
}

}  // namespace
