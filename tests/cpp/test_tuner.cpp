// The edge tuner's rules, driven turn by turn as its window drives them but
// without one: where it starts, the trackbars' rules, the refusals it goes
// back from, the painted mask and what `s` writes. Every map it shows is
// checked against the road's own map of the same settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "filters/road.h"
#include "filters/settings.h"
#include "imageio/imageio.h"
#include "pipeline/tuner.h"
#include "refusal.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using imageio::MouseEvent;
using pipeline::MaskFrom;
using pipeline::Trackbars;
using pipeline::Tuner;
using pipeline::TuneSettings;

/// A grey picture with edges at every blur: gentle waves, a bright disc, a
/// dark bar and noise enough to move the automatic thresholds with the blur
/// and the mask.
struct Picture {
    int rows = 0;
    int cols = 0;
    // Row-major with no padding: pixel (i, j) is at i * cols + j, which is the layout source()
    // describes with its strides.
    std::vector<std::uint8_t> pixels;

    // The result points into `pixels` and owns nothing, so the Picture has to outlive each use of
    // it and must not be resized meanwhile. The tests declare the Picture before the tuner that
    // reads it.
    tensor::PixelSource source() const {
        tensor::PixelSource s;
        s.data = pixels.data();
        s.type = tensor::PixelType::u8;
        s.rows = rows;
        s.cols = cols;
        s.row_stride = cols;
        s.col_stride = 1;
        return s;
    }
};

// The result depends on the size alone, so two calls with the same rows and cols give the same
// bytes and the expected maps can be computed apart from the tuner.
Picture waves(int rows, int cols) {
    Picture p;
    p.rows = rows;
    p.cols = cols;
    p.pixels.resize(static_cast<std::size_t>(rows) * cols);
    unsigned noise = 12345;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
            // each run. The value is taken from bit 16 upwards because the low bits of such a
            // generator repeat after short periods.
            noise = noise * 1103515245u + 12345u;
            // The noise term is 0..40 minus 20, so the background stays within 110 ± 30 ± 20, that
            // is 60 to 160.
            double v = 110 + 30 * std::sin(j / 7.0) * std::cos(i / 11.0) + static_cast<int>((noise >> 16) % 41) - 20;
            const double di = i - rows / 2.0, dj = j - cols / 3.0;
            // The disc has its centre a third of the way across and a radius of a quarter of the
            // height: for 60 x 80 that is row 30, column 26.7, radius 15. It lifts the background
            // to at most 230.
            if (di * di + dj * dj < (rows / 4.0) * (rows / 4.0)) v += 70;
            // Integer divisions place the bar: for 60 x 80 it covers columns 54 to 62 and rows 11
            // to 49, clear of the disc.
            if (j > 2 * cols / 3 && j < 2 * cols / 3 + cols / 8 && i > rows / 6 && i < rows - rows / 6) v -= 60;
            // The clamp comes before the cast because converting a double outside 0..255 to
            // uint8_t is undefined. The cast then drops the fraction.
            p.pixels[static_cast<std::size_t>(i) * cols + j] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
    return p;
}

/// The road's own map of `s`, without the border it trims.
struct RoadMap {
    std::vector<std::uint8_t> bytes;
    int rows = 0;
    int cols = 0;
    // Pixels trimmed on each side, so the map's pixel (0, 0) belongs to the image's pixel (margin,
    // margin).
    int margin = 0;
    filters::Thresholds used;
};

// The reference the tuner is compared with: it calls filters::edges directly with the same
// settings. An empty mask means the whole image; any other must have one byte for each pixel of
// `p`.
RoadMap road(const Picture& p, const TuneSettings& s, const std::vector<std::uint8_t>& mask = {}) {
    filters::RoadOptions options;
    options.times = s.blur;
    options.thin = s.thin;
    options.automatic = s.automatic;
    options.low = static_cast<float>(s.low);
    options.high = static_cast<float>(s.high);
    RoadMap m;
    // The margin grows with the blur passes: one pass trims 3 pixels a side, so a 60 x 80 picture
    // gives a 54 x 74 map. The picture must exceed twice the margin both ways, since these sizes
    // go straight into the allocation below.
    m.margin = filters::road_margin(options);
    m.rows = p.rows - 2 * m.margin;
    m.cols = p.cols - 2 * m.margin;
    // The sink receives a bare pointer, so the buffer must have its full size beforehand. The
    // filler 7 makes a pixel the road left unwritten differ from 0, which stands for no edge.
    m.bytes.assign(static_cast<std::size_t>(m.rows) * m.cols, 7);
    filters::EdgeSink sink;
    sink.bytes = m.bytes.data();
    const filters::Region region{mask.data(), p.rows, p.cols, p.cols, 1};
    // The region's address is passed only when there is a mask; a null pointer selects the
    // unmasked run. The returned thresholds are what automatic_trackbars() later rounds.
    m.used = filters::edges(p.source(), options, sink, mask.empty() ? nullptr : &region);
    return m;
}

/// The map at its place in the image, black around it; with a mask, the
/// outside dark grey where the map has no edge.
std::vector<std::uint8_t> picture_of(const RoadMap& m, const Picture& p, const std::vector<std::uint8_t>& mask = {}) {
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(p.rows) * p.cols, 0);
    // Shifts the map by the margin both ways: with a margin of 3, map pixel (0, 0) lands at row 3,
    // column 3, and the trimmed border keeps the canvas's 0.
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            canvas[static_cast<std::size_t>(i + m.margin) * p.cols + j + m.margin] =
                m.bytes[static_cast<std::size_t>(i) * m.cols + j];
    // Runs after the map is in place, so an edge outside the mask keeps its value, while trimmed
    // border pixels outside the mask turn grey too. An empty mask gives no iterations and
    // therefore no grey.
    for (std::size_t k = 0; k < mask.size(); ++k)
        if (mask[k] == 0 && canvas[k] == 0) canvas[k] = Tuner::outside_grey;
    return canvas;
}

/// A threshold the road chose as the trackbars show it: rounded half up.
int rounded(float v) { return std::min(255, static_cast<int>(std::floor(v + 0.5f))); }

// The initialiser follows the member order of TuneSettings: automatic, low, high, blur, thin. The
// leading false is what makes the two thresholds count.
TuneSettings given(int low, int high, int blur, bool thin) { return TuneSettings{false, low, high, blur, thin}; }

// Leaves `automatic`, `low` and `high` at their defaults and so relies on a default TuneSettings
// being automatic. The two thresholds carry no expectation here; expect_shows() skips them for
// such settings.
TuneSettings automatic(int blur, bool thin) {
    TuneSettings s;
    s.blur = blur;
    s.thin = thin;
    return s;
}

/// The trackbars of the road's automatic choice for `s`.
Trackbars automatic_trackbars(const Picture& p, const TuneSettings& s, const std::vector<std::uint8_t>& mask = {}) {
    const filters::Thresholds t = road(p, s, mask).used;
    const int low = rounded(t.low);
    // Each threshold is rounded on its own, and the maximum keeps low <= high, the rule the
    // trackbars follow as well.
    return Trackbars{low, std::max(low, rounded(t.high)), s.blur, s.thin ? 1 : 0};
}

/// The tuner shows the road's map of `s` (automatic thresholds included).
void expect_shows(const Tuner& tuner, const Picture& p, const TuneSettings& s,
                  const std::vector<std::uint8_t>& mask = {}) {
    // Recomputed on each call rather than read back from the tuner, so a stale map left from
    // earlier settings fails the comparison.
    const RoadMap m = road(p, s, mask);
    EXPECT_EQ(tuner.picture(), picture_of(m, p, mask));
    EXPECT_EQ(tuner.map(), m.bytes);
    EXPECT_EQ(tuner.map_rows(), m.rows);
    EXPECT_EQ(tuner.map_cols(), m.cols);
    EXPECT_EQ(tuner.shown().automatic, s.automatic);
    EXPECT_EQ(tuner.shown().blur, s.blur);
    EXPECT_EQ(tuner.shown().thin, s.thin);
    // Automatic thresholds are chosen by the road, so `s` has no values to compare. Tests of
    // automatic settings check them through automatic_trackbars() instead.
    if (!s.automatic) {
        EXPECT_EQ(tuner.shown().low, s.low);
        EXPECT_EQ(tuner.shown().high, s.high);
    }
}

/// The status line's last part: what the last key or refusal brought.
std::string note(const Tuner& tuner) {
    const std::string status = tuner.status();
    // The separator is 5 characters long, so adding 5 to its last position starts right after it.
    // The status must contain a separator for this to yield the last part.
    return status.substr(status.rfind("  |  ") + 5);
}

MouseEvent at(MouseEvent::Kind kind, int row, int col, bool shift = false) {
    MouseEvent e;
    e.kind = kind;
    e.row = row;
    e.col = col;
    e.shift = shift;
    return e;
}

// ---------------------------------------------------------------- the start

TEST(TunerStart, IsTheCommandLinesDefaultsWithTheTrackbarsOnTheRoadsThresholds) {
    const Picture p = waves(60, 80);
    const Tuner tuner(p.source(), nullptr, "", "");
    // edges without --low, --high and --blur, and with its default --thin.
    const TuneSettings defaults = automatic(1, true);
    expect_shows(tuner, p, defaults);
    const Trackbars start = automatic_trackbars(p, defaults);
    EXPECT_EQ(tuner.trackbars(), start);
    // expect_shows() leaves automatic thresholds out, so these two lines check that shown()
    // reports the rounded values the trackbars stand on.
    EXPECT_EQ(tuner.shown().low, start.low);
    EXPECT_EQ(tuner.shown().high, start.high);
    // Not the thresholds of an empty or a full map.
    EXPECT_GT(start.low, 0);
    // Together with the check on low, this keeps the comparisons above from passing on a
    // degenerate picture whose thresholds sit at the ends of the scale.
    EXPECT_LT(start.high, 255);
    EXPECT_EQ(tuner.mask_from(), MaskFrom::none);
    EXPECT_FALSE(tuner.painting());
    EXPECT_EQ(tuner.status().substr(0, tuner.status().find("  |  ")), "low " + std::to_string(start.low) + "  high " +
                                                                          std::to_string(start.high) +
                                                                          " (automatic)  blur 1  thin 1");
    EXPECT_EQ(note(tuner), "s: save, m: paint mask, q: quit");
}

TEST(TunerStart, InsideALoadedMaskTheThresholdsAreTheRegions) {
    const Picture p = waves(60, 80);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(p.rows) * p.cols, 0);
    // A block of rows 10 to 49 and columns 5 to 44. It holds the bright disc but leaves out the
    // dark bar, which starts at column 54, so the region's statistics differ from the whole
    // image's.
    for (int i = 10; i < 50; ++i)
        for (int j = 5; j < 45; ++j) mask[static_cast<std::size_t>(i) * p.cols + j] = 255;
    const filters::Region region{mask.data(), p.rows, p.cols, p.cols, 1};
    const Tuner tuner(p.source(), &region, "", "");
    std::vector<std::uint8_t> inside(mask.size());
    // The loaded mask marks its inside with 255 while the tuner keeps 1, so the expectation is
    // normalised before it is compared.
    std::transform(mask.begin(), mask.end(), inside.begin(), [](std::uint8_t v) { return v != 0 ? 1 : 0; });
    EXPECT_EQ(tuner.mask(), inside);
    EXPECT_EQ(tuner.mask_from(), MaskFrom::loaded);
    expect_shows(tuner, p, automatic(1, true), inside);
    const Trackbars start = automatic_trackbars(p, automatic(1, true), inside);
    EXPECT_EQ(tuner.trackbars(), start);
    // Without a difference here, a tuner that ignored the mask when choosing thresholds would pass
    // the check above.
    EXPECT_NE(start, automatic_trackbars(p, automatic(1, true))) << "the mask changed no threshold";
}

TEST(TunerStart, RefusesInTheWordsOfTheOnePlaceThatKnows) {
    // One blur pass trims 3 pixels on each side, so 7 rows and columns are the least that leave a
    // pixel; 6 x 5 falls short both ways.
    const Picture tiny = waves(6, 5);
    const Picture p = waves(40, 48);
    std::vector<std::uint8_t> small(10 * 12, 1);
    const filters::Region other{small.data(), 10, 12, 12, 1};
    const struct {
        const char* what;
        const Picture* picture;
        const filters::Region* mask;
        std::string message;
    } cases[] = {
        {"too small for a pass", &tiny, nullptr,
         "tune: an image of 6 rows and 5 columns is too small for 1 blur pass; at least 7 rows and columns are "
         "needed"},
        {"a mask of another size", &p, &other, "edges: the mask is 10 x 12 but the image is 40 x 48"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { Tuner tuner(c.picture->source(), c.mask, "", ""); }), c.message) << c.what;
    // The road's own words, whoever hands it the mask.
    std::vector<std::uint8_t> map(static_cast<std::size_t>(34) * 42);
    filters::EdgeSink sink;
    sink.bytes = map.data();
    // The output buffer has the 34 x 42 bytes that one blur pass leaves of 40 x 48. The message
    // expected is the one the tuner's constructor gave, so the two cannot drift apart.
    EXPECT_EQ(refusal([&] { filters::edges(p.source(), filters::RoadOptions{}, sink, &other); }), cases[1].message);
}

// ---------------------------------------------------------------- trackbars

TEST(TunerTrackbars, LowNeverPassesHighAndMovingEitherGivesThem) {
    const Picture p = waves(60, 80);
    const Trackbars start = automatic_trackbars(p, automatic(1, true));
    // The table below depends on these three: low can go down by 5, moving low to high's value is
    // a real move, and 200 lies beyond high.
    ASSERT_GT(start.low, 5);
    ASSERT_LT(start.low, start.high);
    ASSERT_LT(start.high, 200);
    // The bar that moved pulls the other along. If both moved and cross, low wins: 230 and 220
    // become 230 and 230.
    const struct {
        const char* what;
        Trackbars moved;   // the positions the window reads
        Trackbars placed;  // where the tuner puts them
    } cases[] = {
        {"low past high: high follows", {200, start.high, 1, 1}, {200, 200, 1, 1}},
        {"high below low: low follows", {start.low, 0, 1, 1}, {0, 0, 1, 1}},
        {"low to high's very value", {start.high, start.high, 1, 1}, {start.high, start.high, 1, 1}},
        {"low down", {start.low - 5, start.high, 1, 1}, {start.low - 5, start.high, 1, 1}},
        {"both moved, low past high: high follows low", {230, 220, 1, 1}, {230, 230, 1, 1}},
        {"high with blur and thin", {start.low, 255, 2, 0}, {start.low, 255, 2, 0}},
    };
    for (const auto& c : cases) {
        // A new tuner for each case, because thresholds once given stay given and would carry over
        // into the next row.
        Tuner tuner(p.source(), nullptr, "", "");
        const pipeline::Turn turn = tuner.move(c.moved);
        EXPECT_TRUE(turn.updated) << c.what;
        EXPECT_TRUE(turn.repaint) << c.what;
        EXPECT_EQ(tuner.trackbars(), c.placed) << c.what;
        expect_shows(tuner, p, given(c.placed.low, c.placed.high, c.placed.blur, c.placed.thin != 0));
        // Given thresholds stay given whatever moves next.
        tuner.move(Trackbars{c.placed.low, c.placed.high, 3, c.placed.thin});
        // Blur 3 differs from the blur of each case (1 or 2), so this is a real move, and one that
        // leaves low and high alone. Had the thresholds gone back to automatic, the trackbars
        // would have jumped to the road's choice.
        EXPECT_EQ(tuner.trackbars(), (Trackbars{c.placed.low, c.placed.high, 3, c.placed.thin})) << c.what;
        expect_shows(tuner, p, given(c.placed.low, c.placed.high, 3, c.placed.thin != 0));
    }
}

TEST(TunerTrackbars, BlurAndThinKeepTheThresholdsAutomaticAndTheTrackbarsFollowThem) {
    const Picture p = waves(60, 80);
    const Trackbars start = automatic_trackbars(p, automatic(1, true));
    for (const TuneSettings& s : {automatic(3, true), automatic(1, false), automatic(8, false)}) {
        Tuner tuner(p.source(), nullptr, "", "");
        // Low and high repeat the positions the tuner itself set, so only blur and thin count as
        // moved. Any other value would turn the thresholds into given ones.
        const Trackbars moved{start.low, start.high, s.blur, s.thin ? 1 : 0};
        EXPECT_TRUE(tuner.move(moved).updated) << s.blur << " " << s.thin;
        expect_shows(tuner, p, s);
        // The positions sent in `moved` are not kept: after the new map the tuner puts low and
        // high on the thresholds chosen for the new blur and thin.
        EXPECT_EQ(tuner.trackbars(), automatic_trackbars(p, s)) << s.blur << " " << s.thin;
    }
    // The blurred image's thresholds are not the sharp one's: the trackbars
    // did move.
    EXPECT_NE(automatic_trackbars(p, automatic(8, true)).high, start.high);
}

TEST(TunerTrackbars, NothingMovedRunsNoRoad) {
    const Picture p = waves(40, 48);
    Tuner tuner(p.source(), nullptr, "", "");
    const std::vector<std::uint8_t> before = tuner.picture();
    // The keys go to one tuner in turn, so 'm' switches painting on and 'M' switches it off again.
    // Neither asks for a repaint, since the mask itself has not changed.
    for (const int key : {-1, int{'x'}, int{'m'}, int{'M'}}) {
        const pipeline::Turn turn = tuner.press(key);
        EXPECT_FALSE(turn.updated || turn.repaint || turn.quit || turn.saved) << key;
    }
    EXPECT_EQ(tuner.picture(), before);
    EXPECT_FALSE(tuner.painting()) << "m twice and M twice turn painting on and off";
}

TEST(TunerTrackbars, ARefusedBlurGoesBackToTheSettingsShown) {
    // 23 rows take 5 passes and no more.
    const Picture p = waves(23, 40);
    const struct {
        const char* what;
        Trackbars before;  // moved to first; empty for the start
        TuneSettings shown;
    } cases[] = {
        {"from automatic thresholds", {}, automatic(1, true)},
        {"from given thresholds", {30, 90, 2, 0}, given(30, 90, 2, false)},
        {"from the last pass", {30, 90, 5, 1}, given(30, 90, 5, true)},
    };
    for (const auto& c : cases) {
        Tuner tuner(p.source(), nullptr, "", "");
        EXPECT_EQ(tuner.blur_limit(), 5);
        // The row that tests the start has no real move in `before`; the other two use blur 2 and
        // 5, so a blur above 1 tells them apart.
        if (c.before.blur > 1) tuner.move(c.before);
        const Trackbars placed = tuner.trackbars();
        const std::vector<std::uint8_t> picture = tuner.picture();
        // Only the blur changes, to one past the limit, so whatever the tuner does next comes from
        // the refusal and not from a threshold move.
        const pipeline::Turn turn = tuner.move(Trackbars{placed.low, placed.high, 6, placed.thin});
        EXPECT_FALSE(turn.updated || turn.repaint) << c.what;
        EXPECT_EQ(tuner.trackbars(), placed) << c.what;
        EXPECT_EQ(tuner.picture(), picture) << c.what;
        // Also checks the settings behind the picture: automatic thresholds must still be
        // automatic after a refusal, not frozen at the values the trackbars showed.
        expect_shows(tuner, p, c.shown);
        EXPECT_EQ(note(tuner),
                  "not available: edges: an image of 23 rows and 40 columns is too small for 6 blur passes; at least "
                  "27 rows and columns are needed")
            << c.what;
        // The next move the road takes brings the keys back.
        EXPECT_TRUE(tuner.move(Trackbars{placed.low, placed.high, placed.blur, 1 - placed.thin}).updated) << c.what;
        // The flipped thin bar made the last move a real change at a blur the road accepts. The
        // refusal's note lasts until such a move succeeds.
        EXPECT_EQ(note(tuner), "s: save, m: paint mask, q: quit") << c.what;
    }
}

// ---------------------------------------------------------------- the mask

TEST(TunerMask, TheFirstStrokeStartsFromNothingInsideOrWithShiftFromEverything) {
    // 160 rows: a brush of 4 pixels' radius.
    const Picture p = waves(160, 200);
    const int row = 80, col = 60;
    for (const bool shift : {false, true}) {
        Tuner tuner(p.source(), nullptr, "", "");
        tuner.press('m');
        ASSERT_TRUE(tuner.painting());
        // A stroke is a press, any drags and a release. The jump of 30 columns between two events
        // must come out as a continuous band, not as two separate discs.
        const pipeline::Turn turn = tuner.drag({at(MouseEvent::Kind::press, row, col, shift),
                                                at(MouseEvent::Kind::drag, row, col + 30, shift),
                                                at(MouseEvent::Kind::release, row, col + 30, shift)});
        EXPECT_TRUE(turn.updated && turn.repaint) << shift;
        EXPECT_EQ(tuner.mask_from(), MaskFrom::painted);
        // The stroke: discs of radius 4 along row 80 from column 60 to 90.
        std::vector<std::uint8_t> expected(static_cast<std::size_t>(p.rows) * p.cols);
        for (int i = 0; i < p.rows; ++i) {
            for (int j = 0; j < p.cols; ++j) {
                // Horizontal distance to the segment between columns 60 and 90, and 0 between its
                // ends. With the row distance it gives the rounded ends: pixel (82, 57) has 4 + 9
                // = 13 and is painted, (83, 57) has 9 + 9 = 18 and is not.
                const int dj = j < col ? col - j : j > col + 30 ? j - col - 30 : 0;
                const bool stroked = (i - row) * (i - row) + dj * dj <= 16;
                // The comparison acts as an exclusive or: without Shift the stroke is 1 on a field
                // of 0, with Shift it is 0 on a field of 1.
                expected[static_cast<std::size_t>(i) * p.cols + j] = stroked != shift ? 1 : 0;
            }
        }
        EXPECT_EQ(tuner.mask(), expected) << shift;
        // The map is found inside it, automatic thresholds the region's.
        expect_shows(tuner, p, automatic(1, true), expected);
        EXPECT_EQ(tuner.trackbars(), automatic_trackbars(p, automatic(1, true), expected)) << shift;
        // c: the whole image again.
        EXPECT_TRUE(tuner.press('c').updated);
        EXPECT_EQ(tuner.mask_from(), MaskFrom::none);
        // Clearing drops the mask altogether. An empty mask means the whole image, unlike a mask
        // of zeros, which has no inside at all.
        EXPECT_TRUE(tuner.mask().empty());
        expect_shows(tuner, p, automatic(1, true));
    }
}

TEST(TunerMask, StrokesPaintOnlyWhilePaintingAndShowBeforeTheirMap) {
    const Picture p = waves(160, 200);
    Tuner tuner(p.source(), nullptr, "", "");
    const std::vector<MouseEvent> stroke{at(MouseEvent::Kind::press, 50, 50), at(MouseEvent::Kind::release, 50, 50)};
    // Painting is still off, so the stroke is ignored and no mask comes into being.
    EXPECT_FALSE(tuner.drag(stroke).repaint);
    EXPECT_EQ(tuner.mask_from(), MaskFrom::none);
    // m and a stroke in one wait: the stroke paints.
    EXPECT_TRUE(tuner.turn('m', stroke, tuner.trackbars()).updated);
    // This holds only if turn() handles the key before the mouse events; in the other order the
    // stroke would be dropped like the one before it.
    EXPECT_EQ(tuner.mask_from(), MaskFrom::painted);
    // A stroke with Shift over a painted mask erases what it covers.
    const std::vector<std::uint8_t> painted = tuner.mask();
    // Makes sure there is something to erase, so that the zeros expected next are the work of the
    // Shift stroke.
    ASSERT_EQ(painted[static_cast<std::size_t>(50) * p.cols + 50], 1);
    tuner.drag({at(MouseEvent::Kind::press, 50, 50, true), at(MouseEvent::Kind::release, 50, 50, true)});
    // The erased mask keeps its full size. It is still a mask, now with nothing inside, and does
    // not fall back to the whole image as it does after 'c'.
    EXPECT_EQ(tuner.mask(), std::vector<std::uint8_t>(painted.size(), 0));
    // m again: done painting; a stroke then leaves the mask as it is.
    tuner.press('m');
    EXPECT_FALSE(tuner.drag({at(MouseEvent::Kind::press, 90, 90), at(MouseEvent::Kind::release, 90, 90)}).repaint);
    EXPECT_EQ(tuner.mask(), std::vector<std::uint8_t>(painted.size(), 0));
}

// ---------------------------------------------------------------- saving

using TunerSave = TempDir;

/// The bytes of a grey 8-bit file, row after row.
std::vector<std::uint8_t> read_bytes(const std::string& path, int& rows, int& cols) {
    const imageio::GrayPixels pixels = imageio::read_gray_pixels(path);
    rows = pixels.rows();
    cols = pixels.cols();
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < rows; ++i) {
        // Steps by the reader's row stride and takes only `cols` bytes from each row, so any
        // spacing between rows stays out of the result.
        const auto* row = static_cast<const std::uint8_t*>(pixels.data()) + i * pixels.row_stride();
        bytes.insert(bytes.end(), row, row + cols);
    }
    return bytes;
}

TEST_F(TunerSave, WritesTheMapShownWithoutTheBorderTheRoadTrims) {
    const Picture p = waves(60, 80);
    for (const TuneSettings& s : {automatic(1, true), automatic(3, false), given(20, 60, 2, true)}) {
        Tuner tuner(p.source(), nullptr, path("edges.png"), path("edges-mask.png"));
        if (s.automatic) {
            // Low and high are sent back unchanged to keep the thresholds automatic. In the first
            // round nothing differs from the start, so the save then writes the initial map.
            tuner.move(Trackbars{tuner.trackbars().low, tuner.trackbars().high, s.blur, s.thin ? 1 : 0});
        } else {
            tuner.move(Trackbars{s.low, s.high, s.blur, s.thin ? 1 : 0});
        }
        const pipeline::Turn turn = tuner.press('s');
        EXPECT_TRUE(turn.saved);
        EXPECT_EQ(turn.error, "");
        EXPECT_EQ(note(tuner), "saved " + path("edges.png"));
        const RoadMap m = road(p, s);
        int rows = 0, cols = 0;
        // read_bytes() also sets rows and cols, so it has to run before the size checks. For blur
        // 3 the file is 46 x 66: 60 and 80 less 14 each.
        EXPECT_EQ(read_bytes(path("edges.png"), rows, cols), m.bytes) << s.blur;
        // 2 * (1 + 2 * blur) fewer each way: the file of edges --no-pad.
        EXPECT_EQ(rows, 60 - 2 - 4 * s.blur);
        EXPECT_EQ(cols, 80 - 2 - 4 * s.blur);
        EXPECT_FALSE(fs::exists(path("edges-mask.png"))) << "no mask was painted";
    }
}

TEST_F(TunerSave, APaintedMaskIsWrittenWithTheMapOnceItChanged) {
    const Picture p = waves(160, 200);
    Tuner tuner(p.source(), nullptr, path("edges.png"), path("edges-mask.png"));
    tuner.press('m');
    tuner.drag({at(MouseEvent::Kind::press, 80, 60), at(MouseEvent::Kind::release, 80, 60)});
    // One press of 's' writes both files here, because the mask was painted and has not been saved
    // yet.
    EXPECT_TRUE(tuner.press('s').saved);
    int rows = 0, cols = 0;
    std::vector<std::uint8_t> mask = read_bytes(path("edges-mask.png"), rows, cols);
    std::vector<std::uint8_t> expected(tuner.mask().size());
    // The tuner holds the mask as 0 and 1, while the file uses 0 and 255 so that it can be viewed
    // as a picture.
    std::transform(tuner.mask().begin(), tuner.mask().end(), expected.begin(),
                   [](std::uint8_t v) { return v != 0 ? 255 : 0; });
    EXPECT_EQ(mask, expected);
    EXPECT_EQ(read_bytes(path("edges.png"), rows, cols), road(p, automatic(1, true), tuner.mask()).bytes);
    // Written: closing does not write it again.
    fs::remove(path("edges-mask.png"));
    // The file was removed first, so its continued absence shows that save_mask() skipped a mask
    // unchanged since the last save.
    tuner.save_mask();
    EXPECT_FALSE(fs::exists(path("edges-mask.png")));
    // Changed: closing writes it.
    tuner.drag({at(MouseEvent::Kind::press, 20, 20), at(MouseEvent::Kind::release, 20, 20)});
    // Painting is still on from the first 'm', so the stroke just made changed the mask and the
    // next call has something to write.
    tuner.save_mask();
    EXPECT_TRUE(fs::exists(path("edges-mask.png")));
}

TEST_F(TunerSave, AFailedWriteIsReportedAndTheTunerGoesOn) {
    const Picture p = waves(40, 48);
    // The directory "gone" is not created by this test, so opening the file fails with the
    // system's text for a missing path.
    const std::string gone = path("gone/edges.png");
    Tuner tuner(p.source(), nullptr, gone, path("gone/edges-mask.png"));
    const pipeline::Turn turn = tuner.press('s');
    // `saved` says that a save was attempted, not that it worked; callers have to look at `error`,
    // which is empty on success.
    EXPECT_TRUE(turn.saved);
    EXPECT_EQ(turn.error, "cannot write '" + gone + "': No such file or directory");
    EXPECT_EQ(note(tuner), "not saved: No such file or directory");
    EXPECT_TRUE(tuner.move(Trackbars{10, 100, 2, 1}).updated);
    // A failed save leaves the tuner usable, and the next accepted move replaces the failure note
    // with the key help.
    EXPECT_EQ(note(tuner), "s: save, m: paint mask, q: quit");
}

// ---------------------------------------------------------------- keys

TEST(TunerKeys, QAndEscQuitAfterTheLastMoveIsShown) {
    const Picture p = waves(40, 48);
    for (const int key : {int{'q'}, int{'Q'}, 27}) {
        Tuner tuner(p.source(), nullptr, "", "");
        // The key and the trackbar move arrive in the same turn. The move must be carried out even
        // though the key ends the session, or the final settings would lag behind the trackbars.
        const pipeline::Turn turn = tuner.turn(key, {}, Trackbars{10, 100, 2, 1});
        EXPECT_TRUE(turn.quit) << key;
        EXPECT_TRUE(turn.updated) << "the command printed on closing is of the map shown last";
        expect_shows(tuner, p, given(10, 100, 2, true));
    }
}

}  // namespace
