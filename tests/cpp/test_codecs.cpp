// The PNG decoder behind OpenCV's (libdeflate's inflating) gives OpenCV's very
// pixels for every layout of PNG, or leaves the file to OpenCV; never other
// pixels, and never an image where OpenCV finds none. And the one-bit PNG of
// an edge map decodes to the map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "imageio/fast_codecs.h"
#include "imageio/imageio.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- PNG files by hand

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        c ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

std::string chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

/// A zlib stream of stored (uncompressed) blocks.
std::string zlib_stored(const std::string& raw) {
    std::string z("\x78\x01", 2);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        z += static_cast<char>(last ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z += raw.substr(at, n);
        at += n;
    } while (at < raw.size());
    std::uint32_t a = 1, b = 0;
    for (const char ch : raw) {
        a = (a + static_cast<unsigned char>(ch)) % 65521;
        b = (b + a) % 65521;
    }
    return z + be32((b << 16) | a);
}

/// A picture of random samples in one PNG layout.
struct Picture {
    int width, height, depth, colour_type;
    std::vector<std::uint16_t> samples;  // row by row, channel by channel
    unsigned seed;                       // also picks the first row's filter

    int channels() const {
        switch (colour_type) {
            case 2: return 3;
            case 4: return 2;
            case 6: return 4;
            default: return 1;
        }
    }

    Picture(int w, int h, int d, int type, unsigned max_sample, unsigned seed)
        : width(w), height(h), depth(d), colour_type(type), seed(seed) {
        std::mt19937 rng(seed);
        samples.resize(static_cast<std::size_t>(w) * h * channels());
        for (auto& s : samples) s = static_cast<std::uint16_t>(rng() % (max_sample + 1));
    }

    /// The scanlines of the pixels from (x0, y0) every dx and dy: the whole
    /// picture, or one pass of Adam7. Row r takes filter (r + first) % 5:
    /// over the cases, every filter meets a first row and later ones.
    std::string scanlines(int x0, int y0, int dx, int dy, int first) const {
        std::string out, prior;
        const int c = channels();
        const std::size_t bpp = std::max(1, c * depth / 8);
        for (int y = y0, r = 0; y < height; y += dy, ++r) {
            if (x0 >= width) break;
            std::string row;
            unsigned acc = 0;
            int bits = 0;
            for (int x = x0; x < width; x += dx) {
                for (int k = 0; k < c; ++k) {
                    const unsigned s = samples[(static_cast<std::size_t>(y) * width + x) * c + k];
                    if (depth == 16) {
                        row += static_cast<char>(s >> 8);
                        row += static_cast<char>(s & 0xFF);
                    } else {
                        acc = (acc << depth) | s;
                        bits += depth;
                        if (bits == 8) {
                            row += static_cast<char>(acc);
                            acc = 0;
                            bits = 0;
                        }
                    }
                }
            }
            if (bits > 0) row += static_cast<char>(acc << (8 - bits));
            const int filter = (r + first) % 5;
            out += static_cast<char>(filter);
            out += filtered(row, prior, bpp, filter);
            prior = row;
        }
        return out;
    }

    /// A row filtered as a PNG encoder does it (the prior row empty above
    /// the first).
    static std::string filtered(const std::string& row, const std::string& prior, std::size_t bpp, int filter) {
        std::string out(row.size(), '\0');
        for (std::size_t i = 0; i < row.size(); ++i) {
            const int x = static_cast<unsigned char>(row[i]);
            const int a = i >= bpp ? static_cast<unsigned char>(row[i - bpp]) : 0;
            const int b = prior.empty() ? 0 : static_cast<unsigned char>(prior[i]);
            const int c = i >= bpp && !prior.empty() ? static_cast<unsigned char>(prior[i - bpp]) : 0;
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int predicted = filter == 1   ? a
                                  : filter == 2 ? b
                                  : filter == 3 ? (a + b) / 2
                                  : filter == 4 ? (pa <= pb && pa <= pc ? a
                                                   : pb <= pc           ? b
                                                                        : c)
                                                : 0;
            out[i] = static_cast<char>((x - predicted) & 0xFF);
        }
        return out;
    }

    std::string raw(bool interlaced) const {
        if (!interlaced) return scanlines(0, 0, 1, 1, static_cast<int>(seed % 5));
        static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        std::string out;
        for (int k = 0; k < 7; ++k) out += scanlines(passes[k][0], passes[k][1], passes[k][2], passes[k][3], k);
        return out;
    }
};

std::string ihdr(const Picture& p, bool interlaced) {
    return chunk("IHDR", be32(static_cast<std::uint32_t>(p.width)) + be32(static_cast<std::uint32_t>(p.height)) +
                             static_cast<char>(p.depth) + static_cast<char>(p.colour_type) + std::string(2, '\0') +
                             static_cast<char>(interlaced ? 1 : 0));
}

std::string random_palette(int entries, unsigned seed) {
    std::mt19937 rng(seed);
    std::string plte;
    for (int k = 0; k < 3 * entries; ++k) plte += static_cast<char>(rng() % 256);
    return chunk("PLTE", plte);
}

/// A PNG of the picture, with `before` chunks after the header and `after`
/// chunks after the image data; its data split in two IDAT chunks.
std::string png_file(const Picture& p, bool interlaced = false, const std::string& before = "",
                     const std::string& after = "") {
    const std::string z = zlib_stored(p.raw(interlaced));
    return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(p, interlaced) + before +
           chunk("IDAT", z.substr(0, z.size() / 2)) + chunk("IDAT", z.substr(z.size() / 2)) + after + chunk("IEND", "");
}

/// A TIFF structure of EXIF with one entry: orientation `turn`, or another
/// tag when `turn` is 0.
std::string exif_tiff(int turn) {
    const std::string entry = turn == 0 ? std::string("\x01\x0e\x00\x02\x00\x00\x00\x01\x00\x00\x00\x00", 12)
                                        : std::string("\x01\x12\x00\x03\x00\x00\x00\x01", 8) + static_cast<char>(0) +
                                              static_cast<char>(turn) + std::string(2, '\0');
    return std::string("MM\0*", 4) + be32(8) + std::string("\0\1", 2) + entry + be32(0);
}

// ---------------------------------------------------------------- cases

enum class Fast { decodes, leaves, either };

struct Case {
    std::string name;
    std::function<std::string(const std::string& dir)> make;  // writes the file, returns its path
    Fast inflate;                                             // the PNG decoder on libdeflate
};

std::string write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

Case png_case(const std::string& name, Picture p, Fast inflate, bool interlaced = false, const std::string& before = "",
              const std::string& after = "") {
    // Interlaced images are all left to OpenCV by the decoder on libdeflate.
    return {name,
            [=](const std::string& dir) {
                return write_file(dir + "/" + name + ".png", png_file(p, interlaced, before, after));
            },
            interlaced ? Fast::leaves : inflate};
}

Picture palette_picture(int depth, int entries, unsigned seed) { return Picture(29, 13, depth, 3, entries - 1, seed); }

std::string flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
}

std::vector<Case> png_cases() {
    const auto max = [](int depth) { return (1u << depth) - 1; };
    std::vector<Case> cases;
    for (int depth : {1, 2, 4, 8, 16})
        cases.push_back(
            png_case("gray " + std::to_string(depth), Picture(37, 11, depth, 0, max(depth), depth), Fast::decodes));
    for (int depth : {8, 16}) {
        const std::string d = std::to_string(depth);
        cases.push_back(png_case("gray-alpha " + d, Picture(23, 9, depth, 4, max(depth), 1), Fast::decodes));
        cases.push_back(png_case("rgb " + d, Picture(31, 17, depth, 2, max(depth), 2), Fast::decodes));
        cases.push_back(png_case("rgba " + d, Picture(19, 21, depth, 6, max(depth), 3), Fast::decodes));
    }
    for (int depth : {1, 2, 4, 8})
        cases.push_back(png_case("palette " + std::to_string(depth), palette_picture(depth, 1 << depth, 4),
                                 Fast::decodes, false, random_palette(1 << depth, 5)));
    cases.push_back(png_case("palette with transparency", palette_picture(8, 200, 6), Fast::decodes, false,
                             random_palette(200, 7) + chunk("tRNS", std::string(150, '\x40'))));
    cases.push_back(png_case("palette index beyond the palette", palette_picture(4, 16, 8), Fast::either, false,
                             random_palette(9, 9)));
    cases.push_back(png_case("gray with transparency", Picture(16, 16, 8, 0, 255, 10), Fast::decodes, false,
                             chunk("tRNS", std::string("\0\x20", 2))));
    cases.push_back(png_case("rgb with transparency", Picture(16, 16, 8, 2, 255, 11), Fast::decodes, false,
                             chunk("tRNS", std::string("\0\x20\0\x30\0\x40", 6))));
    // Interlaced, each pass its own size (and some passes empty).
    cases.push_back(png_case("interlaced gray 8", Picture(37, 11, 8, 0, 255, 12), Fast::decodes, true));
    cases.push_back(png_case("interlaced gray 2", Picture(13, 5, 2, 0, 3, 13), Fast::leaves, true));
    cases.push_back(png_case("interlaced rgb 16", Picture(9, 19, 16, 2, 65535, 14), Fast::decodes, true));
    cases.push_back(
        png_case("interlaced palette 4", palette_picture(4, 16, 15), Fast::leaves, true, random_palette(16, 16)));
    cases.push_back(png_case("interlaced one pixel", Picture(1, 1, 8, 2, 255, 17), Fast::decodes, true));
    // Chunks that libpng under OpenCV does not apply to the pixels...
    const std::string gamma = chunk("gAMA", be32(45455));
    cases.push_back(png_case("gray with gamma", Picture(16, 16, 8, 0, 255, 18), Fast::decodes, false, gamma));
    cases.push_back(png_case("rgb with significant bits", Picture(16, 16, 8, 2, 255, 19), Fast::decodes, false,
                             chunk("sBIT", "\5\6\5")));
    cases.push_back(png_case("rgb with chromaticities", Picture(16, 16, 8, 2, 255, 20), Fast::decodes, false,
                             chunk("cHRM", be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) +
                                               be32(60000) + be32(15000) + be32(6000))));
    cases.push_back(png_case("rgb with text after the data", Picture(16, 16, 8, 2, 255, 21), Fast::decodes, false, "",
                             chunk("tEXt", std::string("Comment\0edges", 13))));
    // ... and chunks that it does: colour made gray in linear light, EXIF's turn.
    cases.push_back(png_case("rgb with gamma", Picture(16, 16, 8, 2, 255, 22), Fast::leaves, false, gamma));
    cases.push_back(png_case("rgb with srgb", Picture(16, 16, 8, 2, 255, 23), Fast::leaves, false,
                             chunk("sRGB", std::string(1, '\0'))));
    cases.push_back(png_case("palette with gamma", palette_picture(8, 256, 24), Fast::leaves, false,
                             gamma + random_palette(256, 25)));
    cases.push_back(png_case("gray with exif turned", Picture(16, 12, 8, 0, 255, 26), Fast::leaves, false,
                             chunk("eXIf", exif_tiff(6))));
    cases.push_back(png_case("gray with exif upright", Picture(16, 12, 8, 0, 255, 27), Fast::leaves, false,
                             chunk("eXIf", exif_tiff(1))));
    // Damage: whatever OpenCV makes of it, the fast decoder does not differ.
    const Picture plain(40, 30, 8, 2, 255, 28);
    const std::string whole = png_file(plain);
    const std::size_t idat = whole.find("IDAT");
    // The decoder on libdeflate checks every chunk and the exact length of
    // the data, and leaves all of these to OpenCV.
    const auto damaged = [&](const std::string& name, std::string bytes) {
        cases.push_back(
            {name, [=](const std::string& dir) { return write_file(dir + "/" + name + ".png", bytes); }, Fast::leaves});
    };
    damaged("damaged header checksum", flipped(whole, 29));
    damaged("damaged data checksum", flipped(whole, idat + 4 + 40));
    // libpng warns of this one and OpenCV decodes it.
    damaged("damaged text checksum",
            png_file(plain, false, flipped(chunk("tEXt", std::string("Comment\0edges", 13)), 10)));
    damaged("damaged deflate data", [&] {
        std::string bytes = flipped(whole, idat + 4 + 2);  // the first block's header
        const std::size_t length_at = idat - 4;
        const std::uint32_t length = (static_cast<unsigned char>(bytes[length_at]) << 24) |
                                     (static_cast<unsigned char>(bytes[length_at + 1]) << 16) |
                                     (static_cast<unsigned char>(bytes[length_at + 2]) << 8) |
                                     static_cast<unsigned char>(bytes[length_at + 3]);
        bytes.replace(idat + 4 + length, 4, be32(crc32(bytes.substr(idat, 4 + length))));
        return bytes;
    }());
    damaged("damaged adler checksum", [&] {
        const std::string raw = plain.raw(false);
        std::string z = zlib_stored(raw);
        z[z.size() - 1] = static_cast<char>(z[z.size() - 1] ^ 1);
        return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(plain, false) + chunk("IDAT", z) + chunk("IEND", "");
    }());
    damaged("too few rows", [&] {
        const std::string raw = plain.raw(false);
        return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(plain, false) +
               chunk("IDAT", zlib_stored(raw.substr(0, raw.size() / 2))) + chunk("IEND", "");
    }());
    damaged("a row too many", [&] {
        const std::string raw = plain.raw(false);
        return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(plain, false) +
               chunk("IDAT", zlib_stored(raw + raw.substr(0, raw.size() / 30))) + chunk("IEND", "");
    }());
    damaged("bad filter type", [&] {
        std::string raw = plain.raw(false);
        raw[(raw.size() / plain.height) * 3] = 7;  // the fourth row's
        return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(plain, false) + chunk("IDAT", zlib_stored(raw)) +
               chunk("IEND", "");
    }());
    damaged("unknown critical chunk", png_file(plain, false, chunk("ABCD", "x")));
    damaged("data split by another chunk", [&] {
        const std::string z = zlib_stored(plain.raw(false));
        return std::string("\x89PNG\r\n\x1a\n", 8) + ihdr(plain, false) + chunk("IDAT", z.substr(0, 100)) +
               chunk("tEXt", std::string("a\0b", 3)) + chunk("IDAT", z.substr(100)) + chunk("IEND", "");
    }());
    damaged("palette image without a palette", png_file(palette_picture(8, 4, 29)));
    // A few bytes that claim a billion pixels: refused before its rows exist.
    damaged("small file claiming a large image",
            std::string("\x89PNG\r\n\x1a\n", 8) +
                chunk("IHDR", be32(32768) + be32(32768) + std::string("\x08\x00\x00\x00\x00", 5)) +
                chunk("IDAT", zlib_stored(std::string(100, '\0'))) + chunk("IEND", ""));
    return cases;
}

/// An 8-bit picture with smooth parts and texture, of `channels` channels.
cv::Mat photo_like(int rows, int cols, int channels, unsigned seed) {
    cv::Mat m(rows, cols, CV_8UC(channels));
    std::mt19937 rng(seed);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            for (int c = 0; c < channels; ++c)
                m.ptr<std::uint8_t>(i)[j * channels + c] = static_cast<std::uint8_t>(
                    (i * (3 + c) + j * (5 - c) + static_cast<int>(rng() % 40)) % 256);
    return m;
}

class Codecs : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/test_codecs.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

/// OpenCV's decode, or an empty matrix where it throws.
cv::Mat opencv_decode(const std::string& path, const std::string& format) {
    try {
        return imageio::decode_with_opencv(path, format);
    } catch (const cv::Exception&) {
        return {};
    }
}

using Decoder = cv::Mat (*)(const std::string&);

void expect_same_as_opencv(const std::string& path, const std::string& format, Decoder decode, Fast fast) {
    const cv::Mat want = opencv_decode(path, format);
    const cv::Mat got = decode(path);
    if (fast == Fast::decodes) {
        EXPECT_FALSE(got.empty()) << "left to OpenCV";
    } else if (fast == Fast::leaves) {
        EXPECT_TRUE(got.empty()) << "not left to OpenCV";
    }
    if (got.empty()) return;
    ASSERT_FALSE(want.empty()) << "an image where OpenCV finds none";
    ASSERT_EQ(got.type(), want.type());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << "other pixels";
}

/// What read_gray_pixels gives: OpenCV's pixels, or a ReadError where
/// OpenCV finds none.
void expect_read_gray_pixels_is_opencvs(const std::string& path, const std::string& format) {
    const cv::Mat want = opencv_decode(path, format);
    try {
        const imageio::GrayPixels got = imageio::read_gray_pixels(path);
        ASSERT_FALSE(want.empty()) << "an image where OpenCV finds none";
        ASSERT_EQ(got.rows(), want.rows);
        ASSERT_EQ(got.cols(), want.cols);
        ASSERT_EQ(got.bits(), static_cast<int>(want.elemSize1()) * 8);
        const std::size_t row = static_cast<std::size_t>(want.cols) * want.elemSize();
        for (int i = 0; i < want.rows; ++i)
            ASSERT_EQ(std::memcmp(static_cast<const char*>(got.data()) + got.row_stride() * i, want.ptr(i), row), 0)
                << "row " << i;
    } catch (const imageio::ReadError&) {
        EXPECT_TRUE(want.empty()) << "OpenCV decodes it";
    }
}

/// The PNG decoder on libdeflate against OpenCV.
void expect_decoder_same_as_opencv(const std::string& path, Fast inflate) {
    expect_same_as_opencv(path, "PNG", imageio::decode_png_inflate, inflate);
}

}  // namespace

TEST_F(Codecs, PngLayoutsDecodeToOpenCVsPixelsOrAreLeftToIt) {
    for (const Case& c : png_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(dir);
        expect_decoder_same_as_opencv(path, c.inflate);
        expect_read_gray_pixels_is_opencvs(path, "PNG");
    }
}

TEST_F(Codecs, PngImageDataDamagedAnywhereGivesOpenCVsPixelsOrIsLeftToIt) {
    // A byte of the image data changed (its chunk's checksum made right, so
    // that the damage reaches the inflating and the rows): the decoders
    // never make an image where OpenCV finds none, nor other pixels. Both a
    // stream of stored blocks with every filter and OpenCV's own deflated one.
    const Picture picture(45, 23, 8, 6, 255, 30);
    ASSERT_TRUE(cv::imwrite(dir + "/cv.png", photo_like(23, 45, 3, 31)));
    std::ifstream in(dir + "/cv.png", std::ios::binary);
    const std::string deflated((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937 rng(32);
    for (const std::string& whole : {png_file(picture), deflated}) {
        const std::size_t idat = whole.find("IDAT");
        ASSERT_NE(idat, std::string::npos);
        const std::size_t length = (static_cast<unsigned char>(whole[idat - 4]) << 24) |
                                   (static_cast<unsigned char>(whole[idat - 3]) << 16) |
                                   (static_cast<unsigned char>(whole[idat - 2]) << 8) |
                                   static_cast<unsigned char>(whole[idat - 1]);
        for (int k = 0; k < 150; ++k) {
            std::string bytes = whole;
            const std::size_t at = idat + 4 + rng() % length;
            bytes[at] = static_cast<char>(bytes[at] ^ (1 + rng() % 255));
            bytes.replace(idat + 4 + length, 4, be32(crc32(bytes.substr(idat, 4 + length))));
            SCOPED_TRACE("byte " + std::to_string(at) + " of case " + std::to_string(k));
            expect_decoder_same_as_opencv(write_file(dir + "/damaged.png", bytes), Fast::either);
        }
    }
}

TEST_F(Codecs, SamplePhotographsDecodeToOpenCVsPixels) {
    const char* cache = std::getenv("KALVEXON_CACHE");
    const char* home = std::getenv("HOME");
    const fs::path photos = cache != nullptr  ? fs::path(cache) / "skimage-data"
                            : home != nullptr ? fs::path(home) / ".cache/kalvexon/skimage-data"
                                              : fs::path();
    if (photos.empty() || !fs::is_directory(photos)) GTEST_SKIP() << "no sample photographs (scripts/photos.sh)";
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(photos)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".png") continue;
        SCOPED_TRACE(entry.path().string());
        // The samples carry colour profiles and gamma: those are left to
        // OpenCV, the rest decoded.
        expect_decoder_same_as_opencv(entry.path().string(), Fast::either);
        // And as the batch benchmark writes them (OpenCV's PNG).
        const cv::Mat m = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
        if (m.empty() || m.depth() != CV_8U) continue;
        const std::string copy = dir + "/copy.png";
        ASSERT_TRUE(cv::imwrite(copy, m));
        expect_decoder_same_as_opencv(copy, Fast::decodes);
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

TEST_F(Codecs, OneBitPngDecodesToTheMap) {
    // Every width up to two words of bits and past, so that each place of a
    // row's last byte is filled; any nonzero byte is white.
    std::mt19937 rng(3);
    for (int cols = 1; cols <= 19; ++cols) {
        cv::Mat m(7, cols, CV_8UC1);
        for (int k = 0; k < m.rows * m.cols; ++k) m.data[k] = rng() % 3 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
        const std::vector<unsigned char> png = imageio::encode_two_level_png(m.data, m.rows, m.cols);
        const cv::Mat back = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(back.type(), CV_8UC1) << cols;
        ASSERT_EQ(back.size(), m.size()) << cols;
        cv::Mat want = (m != 0);
        EXPECT_EQ(cv::norm(back, want, cv::NORM_INF), 0) << cols;
        EXPECT_EQ(png[24], 1) << "bit depth";  // IHDR: depth 1, gray
        EXPECT_EQ(png[25], 0) << "colour type";
    }
}
