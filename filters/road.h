// The whole edge detector in one call: blur passes, Sobel magnitude,
// non-maximum suppression and hysteresis, fused over bands of rows that stay
// in cache and spread over the cores. The result has the bits of the single
// steps run one after another.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filters {

/// Element type of a road's input pixels; each is read as the float32 nearest
/// to its value.
enum class PixelType { u8, u16, f32, f64 };

/// A rank-2 grid of pixels in memory: strides in bytes, any sign.
struct PixelSource {
    const void* data = nullptr;
    PixelType type = PixelType::f32;
    int rows = 0;
    int cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
};

/// Rows or columns of the edge map of `extent` input rows or columns after
/// `times` blur passes: extent - 4 * times - 2 (at least 1 for a valid road).
inline long long road_extent(int extent, int times) { return static_cast<long long>(extent) - 4LL * times - 2; }

/// Where the edges go: exactly one of the two, contiguous, rows x cols of
/// road_extent. Bytes get 0 or 255, floats 0.0f or 255.0f.
struct EdgeSink {
    std::uint8_t* bytes = nullptr;
    float* floats = nullptr;
};

/// Runs the road on `source` (at least 4 * times + 3 pixels in each
/// direction, times >= 1) into `sink`. `threads` 0 uses every core the
/// process may use, 1 only the caller's thread, n at most n threads; the bits
/// are the same for all. Throws std::invalid_argument for a source too small
/// or times < 1, std::bad_alloc when memory runs out.
void edges(const PixelSource& source, float low, float high, int times, int threads, const EdgeSink& sink);

}  // namespace filters
