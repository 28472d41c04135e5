// Double threshold and hysteresis edge tracking.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#include <stdexcept>

#include "filters/filters.h"
#include "filters/simd.h"
#include "tensor/buffer.h"

namespace filters {

namespace {

// New tensors read as zero.
Image zero_image(int rows, int cols) { return Image(rows, cols); }

// Class per pixel, with a one-pixel frame of kNone around the image so that
// the neighbour tests need no bounds checks.
enum : std::uint8_t { kNone = 0, kWeak = 1, kStrong = 2, kReached = 3 };

// Marks every weak pixel joined to a strong one as kReached. Depth-first
// from each strong pixel with an explicit stack, so a region as large as the
// image needs no call depth; a weak pixel is marked when pushed, so it is
// pushed at most once. The stack only grows as deep as a region needs.
template <class Index>
void track(std::uint8_t* base, int rows, int cols) {
    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(cols) + 2;
    const std::ptrdiff_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    std::vector<Index> stack;
    stack.reserve(4096);
    auto reach_from = [&](std::ptrdiff_t q) {
        for (std::ptrdiff_t off : offsets) {
            const std::ptrdiff_t nq = q + off;
            if (base[nq] == kWeak) {
                base[nq] = kReached;
                stack.push_back(static_cast<Index>(nq));
            }
        }
    };
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* p = base + (r + 1) * s + 1;
        std::uint8_t* const end = p + cols;
        while ((p = static_cast<std::uint8_t*>(std::memchr(p, kStrong, static_cast<std::size_t>(end - p)))) != nullptr) {
            reach_from(p - base);
            while (!stack.empty()) {
                const std::ptrdiff_t q = static_cast<std::ptrdiff_t>(stack.back());
                stack.pop_back();
                reach_from(q);
            }
            ++p;
        }
    }
}

}  // namespace

Image double_threshold(const Image& image, float low, float high) {
    // A rank below 2 has no second extent to read.
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows <= 0 || cols <= 0) return zero_image(rows, cols);
    // The element access refuses another rank at the first pixel read.
    (void)image(0, 0);
    // Every element is written below.
    Image result(rows, cols, tensor::uninitialized);
    simd::double_threshold(image.data, static_cast<std::int64_t>(rows) * cols, low, high, result.data);
    return result;
}

Image hysterisis(const Image& image, float low, float high) {
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows <= 0 || cols <= 0) return zero_image(rows, cols);
    (void)image(0, 0);

    // Which pixels end at 255 does not depend on the order of the visits:
    // they are the strong pixels and the weak ones 8-connected to a strong
    // pixel through weak pixels. Tracking works on a byte map of classes with
    // a frame of kNone, so neighbour tests need no bounds checks, and the
    // float result is written once from the map at the end.
    const std::size_t stride = static_cast<std::size_t>(cols) + 2;
    const std::size_t map_size = (static_cast<std::size_t>(rows) + 2) * stride;
    // classify_row fills the inside; only the frame is cleared, not the
    // whole map a second time.
    tensor::Buffer<std::uint8_t> map(map_size, false);
    std::uint8_t* const base = map.data();
    std::memset(base, kNone, stride + 1);
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* const row = base + (r + 1) * stride + 1;
        simd::classify_row(image.data + static_cast<std::ptrdiff_t>(r) * cols, cols, low, high, row);
        // The right frame pixel of this row and the left one of the next.
        row[cols] = kNone;
        row[cols + 1] = kNone;
    }
    std::memset(base + (rows + 1) * stride, kNone, stride);
    if (map_size <= UINT32_MAX) {
        track<std::uint32_t>(base, rows, cols);
    } else {
        track<std::size_t>(base, rows, cols);
    }
    Image result(rows, cols, tensor::uninitialized);  // every row is written below
    const bool stream = simd::streams(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        simd::edge_row(base + (r + 1) * stride + 1, cols, result.data + static_cast<std::ptrdiff_t>(r) * cols, stream);
    }
    if (stream) simd::finish_streams();
    return result;
}

}  // namespace filters
