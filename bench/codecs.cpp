// The decoders of read_gray_pixels and the one-bit PNG of write_gray_bytes
// against OpenCV's, side by side in one run: `kalvexon_codecs_bench PHOTOS
// [EDGE_MAPS] [ROUNDS]` (bench/codecs.py makes both folders). Each file is
// decoded or encoded by both in turn, in alternating order, ROUNDS times;
// a file's time is its median, and a kind's time the mean over its files.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imageio/fast_codecs.h"

namespace {

// Seconds on a clock that never steps back. The starting point is arbitrary, so only the
// difference of two calls means anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Takes its list by value because sorting reorders it. An even count gives the mean of the two
// middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. The list must hold at least one
// value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Paths of the folder's entries whose names do not start with a dot, which also drops "." and
// "..". readdir promises no order, so the list is sorted to make runs comparable. A folder that
// cannot be opened ends the program with status 2.
std::vector<std::string> files_of(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", dir.c_str());
        std::exit(2);
    }
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

// Type and size are compared first because cv::norm needs matching arrays. A largest absolute
// difference of 0 then means that every channel of every pixel agrees.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

/// One way of decoding: its times and what it made of the files.
struct Way {
    double seconds = 0;  // summed over the files
    int left = 0;        // files left to OpenCV
    int different = 0;   // files decoded to other pixels than OpenCV's
};

// Sums for one row of the decode table; they are divided by files only when printed.
struct Kind {
    int files = 0;
    Way opencv, inflate;
};

void decode(const std::string& dir, int rounds) {
    std::map<std::string, Kind> kinds;
    for (const std::string& path : files_of(dir)) {
        // JPEG files are OpenCV's alone.
        if (path.size() <= 4 || path.compare(path.size() - 4, 4, ".png") != 0) continue;
        // This read is not timed. IMREAD_UNCHANGED keeps the channels as stored, so a gray file is
        // counted as gray rather than as converted colour.
        const cv::Mat stored = cv::imread(path, cv::IMREAD_UNCHANGED);
        Kind& kind = kinds[std::string("PNG") + (stored.channels() == 1 ? ", gray" : ", colour")];
        // OpenCV, then libdeflate, in turns.
        std::vector<double> times[2];
        cv::Mat made[2];
        for (int r = 0; r < rounds; ++r) {
            for (int w0 = 0; w0 < 2; ++w0) {
                // Even rounds run OpenCV first, odd rounds libdeflate first, so neither always
                // follows the other.
                const int w = (w0 + r) % 2;
                const double t0 = now();
                made[w] = w == 0 ? imageio::decode_with_opencv(path, "PNG") : imageio::decode_png_inflate(path);
                times[w].push_back(now() - t0);
            }
        }
        ++kind.files;
        // Same order as times and made: index 0 is OpenCV, index 1 libdeflate.
        Way* way[2] = {&kind.opencv, &kind.inflate};
        for (int w = 0; w < 2; ++w) {
            way[w]->seconds += median(times[w]);
            // An empty result counts as left to OpenCV, not as different, though the time spent on
            // it still goes into the sum. OpenCV's own result is compared with itself here.
            if (made[w].empty()) ++way[w]->left;
            else if (!same(made[w], made[0])) ++way[w]->different;
        }
    }
    std::printf("PNG decode, median of %d rounds, mean ms per image; speedup over OpenCV, and the files left to it\n",
                rounds);
    std::printf("  %-14s %5s %8s   %s\n", "kind", "files", "OpenCV", "libdeflate");
    for (const auto& [name, k] : kinds) {
        char text[64];
        // The speedup is the ratio of the summed times, so slow files weigh more than quick ones:
        // 0.5 s against 0.2 s prints 2.50x.
        std::snprintf(text, sizeof text, "%6.2f %5.2fx  %d left%s", 1e3 * k.inflate.seconds / k.files,
                      k.opencv.seconds / k.inflate.seconds, k.inflate.left,
                      k.inflate.different != 0 ? ", OTHER PIXELS" : "");
        std::printf("  %-14s %5d %8.2f   %s\n", name.c_str(), k.files, 1e3 * k.opencv.seconds / k.files, text);
    }
}

void encode(const std::string& dir, int rounds) {
    std::vector<cv::Mat> maps;
    // All maps are decoded before any timing starts, so the encoders work from pixels in memory.
    for (const std::string& path : files_of(dir)) maps.push_back(cv::imread(path, cv::IMREAD_GRAYSCALE));
    const std::vector<imageio::PngSettings> settings = imageio::two_level_png_settings();
    // Column 0: OpenCV's bilevel PNG; then libspng with each setting.
    const std::size_t ways = settings.size() + 1;
    std::vector<double> seconds(ways, 0);
    std::vector<double> bytes(ways, 0);
    std::vector<int> wrong(ways, 0);
    for (const cv::Mat& m : maps) {
        std::vector<std::vector<double>> times(ways);
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t w0 = 0; w0 < ways; ++w0) {
                // With three ways, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0, so each way
                // takes each place in turn.
                const std::size_t w = (w0 + static_cast<std::size_t>(r)) % ways;  // rotating order
                const double t0 = now();
                const std::vector<unsigned char> png = w == 0 ? imageio::encode_two_level_png_opencv(m.data, m.rows,
                                                                                                     m.cols)
                                                              : imageio::encode_two_level_png(m.data, m.rows, m.cols,
                                                                                              settings[w - 1]);
                times[w].push_back(now() - t0);
                // Size and pixels are checked in the first round only, after the clock has been
                // read. Each map thus enters the sums once, whatever the number of rounds.
                if (r == 0) {
                    bytes[w] += static_cast<double>(png.size());
                    if (!same(cv::imdecode(png, cv::IMREAD_GRAYSCALE), m)) ++wrong[w];
                }
            }
        }
        for (std::size_t w = 0; w < ways; ++w) seconds[w] += median(times[w]);
    }
    const double n = static_cast<double>(maps.size());
    std::printf("one-bit PNG of %zu edge maps, median of %d rounds, mean per map\n", maps.size(), rounds);
    std::printf("  %-36s %8s %9s %9s %9s\n", "encoder", "ms", "speedup", "KiB", "size");
    for (std::size_t w = 0; w < ways; ++w) {
        // Way w above 0 belongs to settings[w - 1], so the mark falls on the first setting in the
        // list.
        const std::string name = w == 0 ? std::string("OpenCV (level 1, sub filter, runs)")
                                        : std::string("libspng ") + settings[w - 1].name + (w == 1 ? " [used]" : "");
        // Speedup and size are both relative to OpenCV, whose own row shows 1.00x twice. A size
        // below 1 is a smaller file: 50 KiB against 100 KiB prints 0.50x.
        std::printf("  %-36s %8.2f %8.2fx %9.1f %8.2fx%s\n", name.c_str(), 1e3 * seconds[w] / n,
                    seconds[0] / seconds[w], bytes[w] / 1024 / n, bytes[w] / bytes[0],
                    wrong[w] != 0 ? "  OTHER PIXELS" : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PHOTOS [EDGE_MAPS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    decode(argv[1], rounds);
    // An empty second argument skips the encoders while still letting ROUNDS be given as the
    // third.
    if (argc > 2 && argv[2][0] != '\0') {
        std::printf("\n");
        encode(argv[2], rounds);
    }
    return 0;
}
