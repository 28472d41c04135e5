// The codecs behind read_gray_pixels and write_gray_bytes: OpenCV's, which
// read and write every format; a PNG decoder on libdeflate, which gives the
// very pixels OpenCV's grayscale read gives or leaves the file to it; and
// libspng's one-bit PNG of an edge map. Only the imageio
// library, its tests and the codec benchmark include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace imageio {

/// read_gray_pixels's decode through OpenCV alone, of a file in `format`
/// (check_image_file's name for it): empty when OpenCV finds no image data;
/// OpenCV's exceptions pass through.
cv::Mat decode_with_opencv(const std::string& path, const std::string& format);

/// The decode of a PNG file by libdeflate's inflating and the rows'
/// unfiltering here, to the pixels of decode_with_opencv: 8 or 16-bit gray,
/// colour made gray by libpng's weights as OpenCV asks for them. Empty when
/// the file is left to OpenCV: any error or damage, any chunk libpng would
/// refuse or warn of (every checksum is checked, the image data must inflate
/// to exactly its rows), an image beyond libpng's or OpenCV's size limits, a
/// colour image with gamma or colour profile chunks (libpng then makes gray
/// in linear light), EXIF data (OpenCV turns the image by its orientation),
/// and interlaced images.
cv::Mat decode_png_inflate(const std::string& path);

/// The same decode of a PNG file's whole contents held in memory.
cv::Mat decode_png_inflate(const unsigned char* data, std::size_t size);

/// The PNG file of a two-level map of rows x cols bytes (row i at
/// bytes + i * cols; zero is black, anything else white) at one bit a pixel,
/// by libspng: rows unfiltered and deflated as runs, which for an edge map is
/// both the fastest and the smallest of zlib's ways (bench/codecs.py).
std::vector<unsigned char> encode_two_level_png(const std::uint8_t* bytes, int rows, int cols);

/// Settings of the one-bit PNG: zlib's level (0-9) and strategy
/// (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, ...) and libspng's choice of row
/// filters (SPNG_FILTER_CHOICE_NONE, ...).
struct PngSettings {
    const char* name;
    int level;
    int strategy;
    int filters;
};

/// The settings the benchmark compares, encode_two_level_png's own first.
std::vector<PngSettings> two_level_png_settings();

/// encode_two_level_png with other settings, for the benchmark.
std::vector<unsigned char> encode_two_level_png(const std::uint8_t* bytes, int rows, int cols,
                                                const PngSettings& settings);

/// The same file by OpenCV (IMWRITE_PNG_BILEVEL with its default settings),
/// as write_gray_bytes made it before; for the benchmark.
std::vector<unsigned char> encode_two_level_png_opencv(const std::uint8_t* bytes, int rows, int cols);

}  // namespace imageio
