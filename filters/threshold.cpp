// Double threshold and hysteresis edge tracking.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "filters/filters.h"
#include "filters/simd.h"

namespace filters {

namespace {

Image zero_image(int rows, int cols) {
    Image result(rows, cols);
    const int n = result.length();
    if (n > 0) std::fill(result.data, result.data + n, 0.0f);
    return result;
}

// Byte per pixel with a one-pixel frame of 0 around the image, so that the
// neighbour tests need no bounds checks. Large maps get the tensor core's
// huge-page buffers.
class ClassMap {
public:
    enum : std::uint8_t { kNone = 0, kWeak = 1, kStrong = 2, kReached = 3 };

    ClassMap(int rows, int cols)
        : stride_(static_cast<std::ptrdiff_t>(cols) + 2),
          bytes_(static_cast<std::size_t>(rows + 2) * static_cast<std::size_t>(stride_)),
          data_(static_cast<std::uint8_t*>(tensor::detail::alloc_zeroed(bytes_))) {}
    ~ClassMap() { tensor::detail::release(data_, bytes_); }
    ClassMap(const ClassMap&) = delete;
    ClassMap& operator=(const ClassMap&) = delete;

    std::ptrdiff_t stride() const { return stride_; }
    std::uint8_t* row(int r) { return data_ + (r + 1) * stride_ + 1; }
    std::uint8_t* data() { return data_; }

private:
    std::ptrdiff_t stride_;
    std::size_t bytes_;
    std::uint8_t* data_;
};

}  // namespace

Image double_threshold(const Image& image, float low, float high) {
    // A rank below 2 has no second extent to read.
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    const int rows = image.dims[0], cols = image.dims[1];
    Image result = zero_image(rows, cols);
    if (rows <= 0 || cols <= 0) return result;
    // The element access refuses another rank at the first pixel read.
    (void)image(0, 0);
    simd::double_threshold(image.data, static_cast<std::int64_t>(rows) * cols, low, high, result.data);
    return result;
}

Image hysterisis(const Image& image, float low, float high) {
    if (image.rank < 2) throw std::runtime_error("Error: incorrect number of indexes");
    const int rows = image.dims[0], cols = image.dims[1];
    if (rows <= 0 || cols <= 0) return zero_image(rows, cols);
    (void)image(0, 0);

    // Classification writes 255 on strong pixels and 0 elsewhere; tracking
    // then sets the weak pixels it reaches. Which pixels end at 255 does not
    // depend on the order of the visits: they are the strong pixels and the
    // weak ones 8-connected to a strong pixel through weak pixels.
    ClassMap map(rows, cols);
    Image result(rows, cols);
    for (int r = 0; r < rows; ++r) {
        simd::classify_row(image.data + static_cast<std::ptrdiff_t>(r) * cols, cols, low, high,
                           result.data + static_cast<std::ptrdiff_t>(r) * cols, map.row(r));
    }

    const std::ptrdiff_t s = map.stride();
    const std::ptrdiff_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    std::uint8_t* const base = map.data();
    // Explicit stack of padded-map positions: a region as large as the image
    // needs no call depth. A weak pixel is marked when pushed, so it is
    // pushed once.
    std::vector<std::ptrdiff_t> stack;
    auto reach_from = [&](std::ptrdiff_t q) {
        for (const std::ptrdiff_t off : offsets) {
            const std::ptrdiff_t nq = q + off;
            if (base[nq] == ClassMap::kWeak) {
                base[nq] = ClassMap::kReached;
                const std::ptrdiff_t r = nq / s - 1, c = nq % s - 1;
                result.data[r * cols + c] = 255.0f;
                stack.push_back(nq);
            }
        }
    };
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* const line = map.row(r);
        std::uint8_t* p = line;
        std::uint8_t* const end = line + cols;
        while ((p = static_cast<std::uint8_t*>(std::memchr(p, ClassMap::kStrong, end - p))) != nullptr) {
            reach_from(p - base);
            while (!stack.empty()) {
                const std::ptrdiff_t q = stack.back();
                stack.pop_back();
                reach_from(q);
            }
            ++p;
        }
    }
    return result;
}

}  // namespace filters
