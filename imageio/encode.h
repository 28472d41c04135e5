// Encoding: image tensors and bytes to image files (put in place as
// imageio/replace.h describes), and the stage panel and edge overlay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/pixels.h"
#include "tensor/tensor.h"

namespace imageio {

using tensor::Image;

/// The byte a float is displayed as.
unsigned char display_byte(float v);

/// The byte a 16-bit pixel is shown as: 0..65535 scaled to 0..255, rounded.
inline std::uint8_t display_byte16(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

/// Whether the format a file name picks stores 16-bit gray: PNG, TIFF, PGM
/// and PNM. The extension is read as the encoders read it: the letters and
/// digits after the last dot, in any case.
bool keeps_16_bits(const std::string& path);

/// The checks an image file's path gets before any work, without touching
/// the file system: "imwrite: path is empty", "imwrite: path contains a NUL
/// byte", and "imwrite: no image format for the file name '...'" when no
/// encoder takes the extension. Whether the directory exists or can be
/// written is only known by writing.
void check_output(const std::string& path);

/// Writes rows x cols bytes (row i at bytes + i * cols) as an 8-bit
/// grayscale image; the file format follows the extension. The checks and
/// messages are imwrite's ("imwrite: ..."), and rows or cols below 1 are
/// "imwrite: the image has no pixels"; the file is put in place as
/// imageio/replace.h describes.
/// With `two_level`, the caller promises bytes of 0 and 255 only (an edge
/// map), and a PNG stores one bit per pixel: every reader decodes it to the
/// same 0 and 255, and it takes an eighth of the deflating.
void write_gray_bytes(const std::uint8_t* bytes, int rows, int cols, const std::string& path, bool two_level = false);

/// Writes a grid of pixels as an image file, the format following the
/// extension, with imwrite's checks and messages ("imwrite: ...", and
/// "imwrite: the image has no pixels" for rows or cols below 1); the file
/// is put in place as imageio/replace.h describes. One channel is gray;
/// three (`channels` 3: red, green and blue) are colour, written in the
/// order the encoders take (OpenCV's blue, green, red), so that the file's
/// colours are the pixels'. The values, of each channel:
///  - u8 as they are, at 8 bits: an edge map gives the file of a Tensor of
///    its values (write_gray_bytes's `two_level` makes the one-bit PNG,
///    which some readers give back as booleans);
///  - u16 as they are where the format keeps 16 bits (keeps_16_bits), and as
///    display_byte16 elsewhere;
///  - f32 and f64 as display_byte of the nearest float: the bytes imwrite
///    writes for a Tensor of the same values.
/// The strides may have any sign; the pixels are read once, into the file's
/// own matrix. With `two_level`, gray u8 pixels are written as
/// write_gray_bytes's `two_level` writes them.
void write_pixels(const tensor::PixelSource& image, const std::string& path, bool two_level = false);

/// The bytes of the image file write_pixels would write, in `format`: an
/// extension with or without its dot, in any case ("png", ".tiff"), 16 bits
/// kept as keeps_16_bits keeps them. "imwrite: no image format 'X'" for a
/// format no encoder takes; "imwrite: the image has no pixels".
std::vector<unsigned char> encode_pixels(const tensor::PixelSource& image, const std::string& format,
                                         bool two_level = false);

/// Writes a rank-2 tensor as an 8-bit image with the display byte mapping;
/// the file format follows the file name's extension. The path's checks are
/// check_output's, and the file is put in place as imageio/replace.h describes.
void imwrite(const Image& t, const std::string& path);

/// Height of the label band above the images of a stage panel, and the
/// margin around and between its cells, in pixels.
inline constexpr int panel_band = 28;
inline constexpr int panel_gap = 8;
/// The gray of a stage panel's background.
inline constexpr int panel_background = 64;

/// One image of the steps side by side, each under its label: every image is
/// centred in its cell and shown with the display byte mapping. Throws
/// std::invalid_argument "stage_panel: ..." for no images, a label count that differs, an image
/// whose rank is not 2, or a panel of more pixels than a tensor holds.
Image stage_panel(const std::vector<const Image*>& images, const std::vector<std::string>& labels);

/// A grid of bytes in memory: rows x cols, row i at data + i * row_stride.
struct ByteGrid {
    const std::uint8_t* data = nullptr;
    int rows = 0;
    int cols = 0;
    std::ptrdiff_t row_stride = 0;
};

/// Writes a photograph in grey with its edges drawn over it in pure red, as
/// a colour image of the photograph's size: `gray` holds its 8-bit pixels,
/// `edges` an edge map (nonzero on an edge) whose pixel (0, 0) lies on the
/// photograph's (offset, offset), where the road put it. The path's checks
/// and the safe replacement are imwrite's; throws "imwrite: the edge map does
/// not fit the image" for a map that reaches outside the photograph.
void write_overlay(const ByteGrid& gray, const ByteGrid& edges, int offset, const std::string& path);

}  // namespace imageio
