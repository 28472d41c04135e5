// The pixel types the tree reads (decoded files, caller's buffers, the road's
// input) and a view of a grid of them in memory: one enum for every layer.
#pragma once

#include <cstddef>

namespace tensor {

/// Element type of pixels: 8 or 16 bits unsigned, 32 or 64-bit float, each
/// in the machine's byte order. The road reads each as the nearest float32.
enum class PixelType { u8, u16, f32, f64 };

/// Bytes of one pixel of `type`.
constexpr std::size_t pixel_size(PixelType type) {
    switch (type) {
        case PixelType::u8: return 1;
        case PixelType::u16: return 2;
        case PixelType::f32: return 4;
        case PixelType::f64: return 8;
    }
    return 0;
}

/// A grid of pixels in memory: strides in bytes, any sign. A colour image
/// has `channels` values a pixel (red, green and blue, in that order),
/// `channel_stride` bytes apart; a grey one has one.
struct PixelSource {
    const void* data = nullptr;
    PixelType type = PixelType::f32;
    int rows = 0;
    int cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    int channels = 1;
    std::ptrdiff_t channel_stride = 0;
};

/// Channel `c` of `source`, as a grey grid of its own.
inline PixelSource channel_of(const PixelSource& source, int c) {
    PixelSource one = source;
    one.data = static_cast<const unsigned char*>(source.data) + source.channel_stride * c;
    one.channels = 1;
    one.channel_stride = 0;
    return one;
}

}  // namespace tensor
