// Display bytes of decoded pixels and of Tensors, and the overlay of edges
// drawn over them.
#include "imageio/shades.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tensor/refusal.h"

namespace imageio {

namespace {

/// Float pixel j of a row, as a double.
template <typename T>
double float_at(const unsigned char* row, int j) {
    T v;
    // The row is a plain byte pointer, so the value is copied out rather than read through a T
    // pointer, which would assume alignment and break the aliasing rules.
    std::memcpy(&v, row + static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(sizeof(T)), sizeof v);
    return static_cast<double>(v);
}

/// The pixels of an image held as rows of interleaved samples, as the road
/// reads them: one channel, or several side by side in each pixel.
tensor::PixelSource source_of(const void* data, tensor::PixelType type, int rows, int cols, std::ptrdiff_t row_stride,
                              int channels) noexcept {
    tensor::PixelSource source;
    source.data = data;
    source.type = type;
    source.rows = rows;
    source.cols = cols;
    source.row_stride = row_stride;
    const auto size = static_cast<std::ptrdiff_t>(tensor::pixel_size(type));
    // Strides are in bytes and col_stride steps over a whole pixel: three 16-bit channels give a
    // size of 2, a col_stride of 6 and a channel_stride of 2.
    source.col_stride = size * channels;
    // With one channel, the channel fields keep the defaults PixelSource gives them.
    if (channels > 1) {
        source.channels = channels;
        source.channel_stride = size;
    }
    return source;
}

}  // namespace

// The view holds the address of these pixels and copies none of them, so it must not be used after
// they are destroyed.
tensor::PixelSource GrayPixels::source() const noexcept {
    return source_of(data(), sample(), rows(), cols(), row_stride(), 1);
}

tensor::PixelSource ColourPixels::source() const noexcept {
    return source_of(data(), sample(), rows(), cols(), row_stride(), channels());
}

DisplayBytes display_bytes(const GrayPixels& pixels) {
    DisplayBytes shown;
    ByteGrid& grid = shown.grid;
    grid.rows = pixels.rows();
    grid.cols = pixels.cols();
    const auto* base = static_cast<const unsigned char*>(pixels.data());
    const tensor::PixelType type = pixels.sample();
    // The early return leaves scaled unused; the grid takes over the source's row stride, which
    // may be wider than a row.
    if (type == tensor::PixelType::u8) {
        grid.data = base;
        grid.row_stride = pixels.row_stride();
        return shown;
    }
    shown.scaled = tensor::Buffer<std::uint8_t>(static_cast<std::size_t>(grid.rows) *
                                                    static_cast<std::size_t>(grid.cols),
                                                false, tensor::Pages::small);
    const bool f64 = type == tensor::PixelType::f64;
    const auto value = [&](const unsigned char* row, int j) {
        return f64 ? float_at<double>(row, j) : float_at<float>(row, j);
    };
    double least = 0.0, largest = 0.0;
    // Floats need a first pass to find their range before any can be scaled; 16-bit pixels have a
    // fixed range and skip it.
    if (type != tensor::PixelType::u16) {
        bool any = false;
        for (int i = 0; i < grid.rows; ++i) {
            const unsigned char* row = base + static_cast<std::ptrdiff_t>(i) * pixels.row_stride();
            for (int j = 0; j < grid.cols; ++j) {
                const double v = value(row, j);
                // One infinity would make the range infinite, and a NaN would upset the
                // comparisons, so neither takes part.
                if (!std::isfinite(v)) continue;
                // The first finite value seeds both ends. Starting from 0 instead would stretch an
                // image of 10..20 to 0..20 and darken its contrast.
                least = any ? std::min(least, v) : v;
                largest = any ? std::max(largest, v) : v;
                any = true;
            }
        }
    }
    for (int i = 0; i < grid.rows; ++i) {
        const unsigned char* row = base + static_cast<std::ptrdiff_t>(i) * pixels.row_stride();
        std::uint8_t* out = shown.scaled.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(grid.cols);
        if (type == tensor::PixelType::u16) {
            for (int j = 0; j < grid.cols; ++j) {
                std::uint16_t v;
                std::memcpy(&v, row + 2 * static_cast<std::ptrdiff_t>(j), sizeof v);
                out[j] = display_byte16(v);
            }
            continue;
        }
        for (int j = 0; j < grid.cols; ++j) {
            const double v = value(row, j);
            // The shade stays 0 for NaN and for an image whose finite values are all equal, where
            // the division below would be 0 / 0.
            double shade = 0.0;
            if (std::isinf(v)) {
                shade = v > 0 ? 255.0 : 0.0;
            } else if (!std::isnan(v) && largest > least) {
                // With a range of -1..3, the value 1 gives 2 / 4 * 255 = 127.5, which std::round
                // takes away from zero to 128.
                shade = std::round((v - least) / (largest - least) * 255.0);
            }
            out[j] = static_cast<std::uint8_t>(std::clamp(shade, 0.0, 255.0));
        }
    }
    grid.data = shown.scaled.data();
    // The scaled rows are packed, one byte a pixel, so the stride is the column count.
    grid.row_stride = grid.cols;
    return shown;
}

namespace {

/// Throws unless `edges` lies at (offset, offset) of an image of rows x cols
/// and is 2 * offset smaller in each direction.
void check_overlay(int rows, int cols, const tensor::Image& edges, int offset) {
    // An image of 100 x 80 with offset 2 needs an edge map of 96 x 76. The 2LL makes the sum
    // 64-bit, so a huge offset cannot overflow int.
    if (offset < 0 || edges.dims[0] + 2LL * offset != rows || edges.dims[1] + 2LL * offset != cols)
        throw tensor::BadArgument("write_overlay",
                                  "the edge map is not the image less twice the offset in each direction");
}

/// Bytes of 255 on the edges of a map Tensor, 0 elsewhere.
std::vector<std::uint8_t> marks_of(const tensor::Image& edges) {
    const std::size_t m = static_cast<std::size_t>(edges.dims[0]) * static_cast<std::size_t>(edges.dims[1]);
    std::vector<std::uint8_t> marks(m);
    // Any nonzero value marks an edge, negative ones and NaN included; the map need not hold just
    // 0 and 1.
    for (std::size_t k = 0; k < m; ++k) marks[k] = edges.data[k] != 0.0f ? 255 : 0;
    return marks;
}

}  // namespace

void write_overlay(const tensor::Image& image, const tensor::Image& edges, int offset, const std::string& path) {
    // The ranks are checked first because the lines below read dims[0] and dims[1] as rows and
    // columns.
    if (image.rank != 2 || edges.rank != 2) throw tensor::BadArgument("write_overlay", "expected two 2-D images");
    check_overlay(image.dims[0], image.dims[1], edges, offset);
    const std::size_t n = static_cast<std::size_t>(image.dims[0]) * static_cast<std::size_t>(image.dims[1]);
    std::vector<std::uint8_t> gray(n);
    for (std::size_t k = 0; k < n; ++k) gray[k] = display_byte(image.data[k]);
    const std::vector<std::uint8_t> marks = marks_of(edges);
    // This calls the overload that takes byte grids. The grids only point into gray and marks,
    // which live until the call returns.
    write_overlay({gray.data(), image.dims[0], image.dims[1], image.dims[1]},
                  {marks.data(), edges.dims[0], edges.dims[1], edges.dims[1]}, offset, path);
}

void write_overlay(const GrayPixels& image, const tensor::Image& edges, int offset, const std::string& path) {
    if (edges.rank != 2) throw tensor::BadArgument("write_overlay", "expected two 2-D images");
    // Checked before display_bytes, so a map that does not line up is refused without scaling the
    // whole image.
    check_overlay(image.rows(), image.cols(), edges, offset);
    // Kept in a local because its grid may point into its own scaled buffer, which has to last
    // through the write.
    const DisplayBytes shown = display_bytes(image);
    const std::vector<std::uint8_t> marks = marks_of(edges);
    write_overlay(shown.grid, {marks.data(), edges.dims[0], edges.dims[1], edges.dims[1]}, offset, path);
}

}  // namespace imageio
