// Image files and windows for image tensors. OpenCV does the work but stays
// behind these headers: its matrix conversions are in imageio/mat.h, for the
// library's own sources and tests. This header declares decoding and brings
// in the other parts, each a header of its own: the display probe, the file
// checks, atomic replacement, encoding and panels, imshow, and the tool
// windows (whose library, libkalvexon_windows.so, only their users link).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "imageio/display.h"
#include "imageio/encode.h"
#include "imageio/file_checks.h"
#include "imageio/path_error.h"
#include "imageio/replace.h"
#include "imageio/show.h"
#include "imageio/window.h"
#include "tensor/pixels.h"
#include "tensor/tensor.h"

namespace imageio {

using tensor::Image;

/// Path checks ("imread: path is empty", "imread: path contains a NUL
/// byte"), then read_gray and mat2tensor.
Image imread(const std::string& path);

/// Grayscale pixels decoded from a file at the depth they were stored with,
/// 8 or 16 bits unsigned or 32 or 64-bit float, owning their memory: the
/// input of the edge road without a float copy of the whole image. Row i
/// starts row_stride() bytes after row i - 1; the pixels of a row are
/// adjacent (native-endian values of bits() / 8 bytes each).
class GrayPixels {
public:
    GrayPixels(GrayPixels&&) noexcept;
    GrayPixels& operator=(GrayPixels&&) noexcept;
    ~GrayPixels();

    const void* data() const noexcept;
    /// The same pixels, to be overwritten by a caller that reads them no more.
    void* data() noexcept;
    int rows() const noexcept;
    int cols() const noexcept;
    std::ptrdiff_t row_stride() const noexcept;
    /// 8, 16, 32 or 64.
    int bits() const noexcept;
    tensor::PixelType sample() const noexcept;
    /// The road's view of these pixels (defined in imageio/shades.cpp).
    tensor::PixelSource source() const noexcept;

    struct Impl;

private:
    explicit GrayPixels(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
    friend GrayPixels read_gray_pixels(const std::string& path);
    friend GrayPixels decode_gray_pixels(const unsigned char* data, std::size_t size);
};

/// Decodes a file as grayscale at the depth it was stored with: 16 bits
/// where the file has them (16-bit PNG, TIFF, PGM), 32 or 64-bit floats for
/// a float TIFF (or any format OpenCV decodes to floats), colour turned to
/// gray at that depth; any other depth is decoded to 8 bits exactly as
/// imread does. A PNG is inflated by libdeflate where that gives OpenCV's
/// very pixels, and left to OpenCV otherwise (imageio/fast_codecs.h). Path
/// checks as imread's, named "read_image: ..." (a
/// PathError); then check_image_file, and decode_failure when the data
/// does not decode: every failure of the file itself is a ReadError.
GrayPixels read_gray_pixels(const std::string& path);

/// read_gray_pixels of an image file's whole contents held in memory (the
/// bytes of a PNG, say), decoded there (OpenCV's imdecode): the same pixels
/// as from the file, and the same errors, each a ReadError of an empty path
/// (check_image_data's checks, then decode_failure's). Data of more than
/// INT_MAX bytes, which OpenCV cannot decode from memory, is too_large.
GrayPixels decode_gray_pixels(const unsigned char* data, std::size_t size);

/// Pixels of an image file in its own colours at the depth it stores: a
/// colour file as three channels, red, green and blue, adjacent in that
/// order (alpha dropped), of 8 or 16 bits unsigned or 32-bit float (64-bit
/// float stored is given as 32); a gray file (one channel, or gray and
/// alpha) as read_gray_pixels reads it, one channel. Owns its memory; row i
/// starts row_stride() bytes after row i - 1, and the channels of a row's
/// pixels are adjacent (native-endian values of bits() / 8 bytes each).
class ColourPixels {
public:
    ColourPixels(ColourPixels&&) noexcept;
    ColourPixels& operator=(ColourPixels&&) noexcept;
    ~ColourPixels();

    const void* data() const noexcept;
    int rows() const noexcept;
    int cols() const noexcept;
    /// 1 or 3.
    int channels() const noexcept;
    std::ptrdiff_t row_stride() const noexcept;
    /// 8, 16, 32, or 64 for a gray file alone.
    int bits() const noexcept;
    tensor::PixelType sample() const noexcept;
    /// The road's view of these pixels, of their channels (defined in
    /// imageio/shades.cpp).
    tensor::PixelSource source() const noexcept;

    struct Impl;

private:
    explicit ColourPixels(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
    friend ColourPixels read_colour_pixels(const std::string& path);
    friend ColourPixels decode_colour_pixels(const unsigned char* data, std::size_t size);
};

/// Decodes a file in its own colours: read_gray_pixels's checks and errors,
/// and its pixels for a gray file. A colour file is decoded by OpenCV as it
/// stores it (a TIFF), or as OpenCV reads it in any depth and any colour
/// (other formats: turned by EXIF's orientation, as the gray decode turns
/// it); signed and 32-bit integer pixels are read at 8 bits.
ColourPixels read_colour_pixels(const std::string& path);

/// read_colour_pixels of an image file's whole contents held in memory, as
/// decode_gray_pixels decodes them.
ColourPixels decode_colour_pixels(const unsigned char* data, std::size_t size);

}  // namespace imageio
