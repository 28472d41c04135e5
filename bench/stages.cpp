// Where one road call's time goes, stage by stage, on a photograph given as
// a file: the recommended mode (automatic thresholds, one-pixel contours)
// and the single steps' road (fixed 20/60), on one thread and on every core,
// with the floor beside them: the blur and the Sobel step alone (the part
// of every road that no fusing removes) and a copy of the pixels.
//
//   kalvexon_stages PHOTO [ROUNDS]
//
// Medians of ROUNDS calls (9 unless given) of each stage, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filters/road.h"
#include "filters/testing.h"
#include "imageio/imageio.h"

namespace {

// The middle value of a sorted copy. An even count gives the upper of the two middle values, not
// their mean: 1, 2, 3, 4 gives 3. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A column group of the stage table: its heading and the options its calls start from. The thread
// count is set for each call.
struct Mode {
    const char* name;
    filters::RoadOptions options;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PHOTO [ROUNDS]\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number, and the lower bound turns that into one round,
    // so each median has a value to work on.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    const imageio::GrayPixels photo = imageio::read_gray_pixels(argv[1]);
    // The source refers to the pixels by pointer, so photo has to stay in scope for as long as
    // source is used.
    const filters::PixelSource source = photo.source();

    filters::RoadOptions recommended;
    recommended.automatic = true;
    recommended.thin = true;
    filters::RoadOptions steps;
    steps.low = 20.0f;
    steps.high = 60.0f;
    const std::vector<Mode> modes = {{"recommended", recommended}, {"single steps 20/60", steps}};
    const int margin = filters::road_margin(recommended);
    // The edge map is smaller than the photograph by the margin on all four sides. One buffer
    // serves every call of both modes, each overwriting the last map, so no measured time includes
    // allocating it.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(source.rows - 2 * margin) * (source.cols - 2 * margin));
    filters::EdgeSink sink;
    sink.bytes = out.data();

    using Stage = double filters::testing::Timings::*;
    // Pairs a row's label with a pointer to the Timings field it reports, so one loop can read
    // them all. The order here is the order of the printed rows.
    const std::vector<std::pair<const char*, Stage>> stages = {
        {"blur, Sobel, noise, kept", &filters::testing::Timings::gradient},
        {"scale, suppress, classify", &filters::testing::Timings::suppression},
        {"tracking (and corners)", &filters::testing::Timings::tracking},
        {"bytes out", &filters::testing::Timings::output},
    };
    std::printf("stages of one call, %d x %d photograph, median of %d calls (ms)\n", source.rows, source.cols, rounds);
    std::printf("  %-30s", "stage");
    for (const Mode& mode : modes) std::printf(" %14.14s 1 / all", mode.name);
    std::printf("\n");
    // Indexed by row, then by column 2 * m + t, then by call. Columns 0 and 1 are the first mode
    // on one thread and on every core, 2 and 3 the second mode. The extra last row holds the whole
    // call.
    std::vector<std::vector<std::vector<double>>> table(stages.size() + 1,
                                                        std::vector<std::vector<double>>(2 * modes.size()));
    // Runs one round more than asked for, since round 0 is thrown away: 9 rounds make 10 calls per
    // column and keep 9. Modes and thread counts take turns inside a round, so a slow spell of the
    // machine is spread over the columns instead of hitting one.
    for (int round = 0; round <= rounds; ++round) {
        for (std::size_t m = 0; m < modes.size(); ++m) {
            for (int t = 0; t < 2; ++t) {
                filters::RoadOptions options = modes[m].options;
                // A thread count of 0 asks for every core.
                options.threads = t == 0 ? 1 : 0;
                filters::testing::Timings timings;
                filters::testing::Schedule schedule;
                // The schedule only points at timings, which is made anew for each call so that no
                // stage carries time over from the call before.
                schedule.timings = &timings;
                const auto start = std::chrono::steady_clock::now();
                filters::testing::edges(source, options, sink, schedule);
                const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (round == 0) continue;  // warm-up
                for (std::size_t s = 0; s < stages.size(); ++s)
                    table[s][2 * m + t].push_back(1e3 * (timings.*(stages[s].second)));
                // Measured around the call from outside, not summed from the stages. As each row
                // also takes its own median, the stage rows need not add up to this one.
                table[stages.size()][2 * m + t].push_back(1e3 * whole);
            }
        }
    }
    // Goes one past the last stage to print the whole-call row.
    for (std::size_t s = 0; s <= stages.size(); ++s) {
        std::printf("  %-30s", s < stages.size() ? stages[s].first : "whole call");
        for (const auto& cell : table[s]) std::printf(" %9.2f", median(cell));
        std::printf("\n");
    }

    // The floor: sweep 1 alone (automatic thresholds at the largest
    // magnitude, no noise: the blur, the Sobel step and its maximum), and a
    // copy of the pixels.
    filters::RoadOptions floor;
    floor.automatic = true;
    floor.noise_factor = 0.0f;
    std::vector<double> sweep[2], copy;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(source.rows) * source.cols);
    // Again one extra round, with round 0 as warm-up. The copy is timed in the same rounds as the
    // sweeps, so all the floor figures come from the same stretch of time.
    for (int round = 0; round <= rounds; ++round) {
        for (int t = 0; t < 2; ++t) {
            floor.threads = t == 0 ? 1 : 0;
            const auto start = std::chrono::steady_clock::now();
            filters::auto_thresholds(source, floor);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (round > 0) sweep[t].push_back(1e3 * took);
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < source.rows; ++i)
            std::memcpy(pixels.data() + static_cast<std::size_t>(i) * source.cols,
                        static_cast<const std::uint8_t*>(source.data) + i * source.row_stride,
                        static_cast<std::size_t>(source.cols) * pixel_size(source.type));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (round > 0) copy.push_back(1e3 * took);
    }
    std::printf("  %-30s %9.2f %9.2f   (the floor of any road from these pixels)\n", "floor: blur and Sobel only",
                median(sweep[0]), median(sweep[1]));
    std::printf("  %-30s %9.2f\n", "floor: copy of the pixels", median(copy));

    // Keeping every magnitude of sweep 1 for sweep 2 against computing them
    // again, by size: the recommended mode on one thread, on the photograph
    // tiled (its bytes, rows wrapping) to n x n.
    std::printf("\nthe recommended mode on one thread, kept magnitudes against computed again (ms)\n");
    std::printf("  %-12s %10s %10s %8s  %s\n", "size", "keep", "again", "ratio", "the road's choice");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.rows) * source.cols);
    // Packs the photograph into rows without gaps, so that the tiling below can find a pixel from
    // source.cols alone, whatever the row stride.
    for (int i = 0; i < source.rows; ++i)
        for (int j = 0; j < source.cols; ++j) {
            const auto* row = static_cast<const unsigned char*>(source.data) + i * source.row_stride;
            bytes[static_cast<std::size_t>(i) * source.cols + j] = source.type == filters::PixelType::u8
                                                                       ? row[j]
                                                                       : 0;  // the photograph is 8-bit
        }
    for (const int n : {2048, 4096, 6144}) {
        std::vector<std::uint8_t> tiled(static_cast<std::size_t>(n) * n);
        // The remainders repeat the photograph in both directions: with 1000 columns, column 2300
        // of the tiled image reads column 300.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                tiled[static_cast<std::size_t>(i) * n + j] =
                    bytes[static_cast<std::size_t>(i % source.rows) * source.cols + j % source.cols];
        filters::PixelSource big;
        big.data = tiled.data();
        big.type = filters::PixelType::u8;
        big.rows = big.cols = n;
        big.row_stride = n;
        big.col_stride = 1;
        // The margin comes off both ends of a side: a margin of 5 would leave 2038 of 2048.
        const int side = n - 2 * margin;
        std::vector<std::uint8_t> map(static_cast<std::size_t>(side) * side);
        filters::EdgeSink big_sink;
        big_sink.bytes = map.data();
        filters::RoadOptions options = recommended;
        options.threads = 1;
        std::vector<double> took[2];
        // Fewer calls than above, as these images can be much larger, but never below three: 9
        // rounds give 4 kept calls, 2 rounds give 3.
        const int calls = std::max(3, rounds / 2);
        for (int round = 0; round <= calls; ++round)
            for (int k = 0; k < 2; ++k) {
                filters::testing::Schedule schedule;
                // The mode is forced for each call, so both are measured at every size, whichever
                // the road would choose itself. They alternate within a round.
                schedule.magnitudes = k == 0 ? filters::testing::Magnitudes::keep
                                             : filters::testing::Magnitudes::recompute;
                const auto start = std::chrono::steady_clock::now();
                filters::testing::edges(big, options, big_sink, schedule);
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (round > 0) took[k].push_back(1e3 * t);
            }
        const double keep = median(took[0]), again = median(took[1]);
        // Worked out from the pixel count of the edge map, not of the input, and not from the
        // times just measured. The printed ratio can therefore be held against it: below 1 means
        // keeping was faster, so a ratio below 1 beside "again", or above 1 beside "keep", shows
        // the threshold does not suit this machine at that size.
        const bool keeps = static_cast<std::size_t>(side) * side < filters::testing::kRecomputePixels;
        std::printf("  %5d x %-5d %10.2f %10.2f %8.3f  %s\n", n, n, keep, again, keep / again,
                    keeps ? "keep" : "again");
    }
    return 0;
}
