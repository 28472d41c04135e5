// Colour TIFF files of 64-bit floats, which OpenCV 4.6's reader refuses:
// it swaps their channels into its blue-green-red order with a colour
// conversion that takes no doubles, and prints the exception. They are
// read here through libtiff, which OpenCV reads every TIFF through, to the
// matrix OpenCV gives a float32 colour file.
#include "imageio/tiff_colour.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace imageio {

namespace {

struct Closer {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

/// Copies `rows` x `cols` pixels of `channels` doubles from a block of
/// `block_cols` pixels a row to (top, left) of `out`, blue and red swapped.
void copy_block(const double* block, int block_cols, int rows, int cols, int channels, cv::Mat& out, int top,
                int left) {
    for (int i = 0; i < rows; ++i) {
        const double* src = block + static_cast<std::ptrdiff_t>(i) * block_cols * channels;
        double* dst = out.ptr<double>(top + i) + static_cast<std::ptrdiff_t>(left) * channels;
        for (int j = 0; j < cols; ++j) {
            const double* p = src + static_cast<std::ptrdiff_t>(j) * channels;
            double* q = dst + static_cast<std::ptrdiff_t>(j) * channels;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            if (channels == 4) q[3] = p[3];
        }
    }
}

}  // namespace

cv::Mat read_double_colour_tiff(const std::string& path, bool& taken) {
    taken = false;
    std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) return {};
    std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT, channels = 1, planar = PLANARCONFIG_CONTIG;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    if (bits != 64 || format != SAMPLEFORMAT_IEEEFP || (channels != 3 && channels != 4)) return {};
    taken = true;
    // Planes apart are as rare as they are refused by OpenCV: no image.
    if (planar != PLANARCONFIG_CONTIG) return {};
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        return {};
    if (width == 0 || height == 0 || width > (1u << 20) || height > (1u << 20) ||
        static_cast<std::uint64_t>(width) * height > (1ull << 30))
        return {};
    cv::Mat out(static_cast<int>(height), static_cast<int>(width), CV_MAKETYPE(CV_64F, channels));
    const int cols = static_cast<int>(width), rows = static_cast<int>(height);
    if (TIFFIsTiled(tif.get())) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0 || tw > (1u << 16) || th > (1u << 16)) return {};
        std::vector<double> tile(static_cast<std::size_t>(tw) * th * channels);
        for (std::uint32_t y = 0; y < height; y += th)
            for (std::uint32_t x = 0; x < width; x += tw) {
                const tmsize_t size = static_cast<tmsize_t>(tile.size() * sizeof(double));
                if (TIFFTileSize(tif.get()) > size || TIFFReadTile(tif.get(), tile.data(), x, y, 0, 0) < 0) return {};
                copy_block(tile.data(), static_cast<int>(tw), std::min<int>(th, rows - static_cast<int>(y)),
                           std::min<int>(tw, cols - static_cast<int>(x)), channels, out, static_cast<int>(y),
                           static_cast<int>(x));
            }
        return out;
    }
    std::uint32_t strip_rows = height;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &strip_rows);
    strip_rows = std::clamp<std::uint32_t>(strip_rows, 1, height);
    std::vector<double> strip(static_cast<std::size_t>(strip_rows) * width * channels);
    for (std::uint32_t y = 0; y < height; y += strip_rows) {
        const int n = std::min<int>(static_cast<int>(strip_rows), rows - static_cast<int>(y));
        const tmsize_t want = static_cast<tmsize_t>(n) * width * channels * static_cast<tmsize_t>(sizeof(double));
        const tmsize_t got = TIFFReadEncodedStrip(tif.get(), TIFFComputeStrip(tif.get(), y, 0), strip.data(),
                                                  static_cast<tmsize_t>(strip.size() * sizeof(double)));
        if (got < want) return {};
        copy_block(strip.data(), cols, n, cols, channels, out, static_cast<int>(y), 0);
    }
    return out;
}

}  // namespace imageio
