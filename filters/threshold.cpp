// Double threshold and hysteresis edge tracking.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "filters/filters.h"
#include "filters/simd.h"

namespace filters {

namespace {

// New tensors read as zero.
Image zero_image(int rows, int cols) { return Image(rows, cols); }

// Scratch memory from the tensor core's allocator: huge pages for large
// sizes, so that a map or stack of millions of entries does not spend its
// time in 4 KiB page faults. Pages are only touched as they are used.
template <class T>
class Scratch {
public:
    Scratch(std::size_t count, bool zeroed)
        : bytes_(count * sizeof(T)), data_(static_cast<T*>(tensor::detail::alloc(bytes_, zeroed))) {}
    ~Scratch() { tensor::detail::release(data_, bytes_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* data() const { return data_; }

private:
    std::size_t bytes_;
    T* data_;
};

// Class per pixel, with a one-pixel frame of kNone around the image so that
// the neighbour tests need no bounds checks.
enum : std::uint8_t { kNone = 0, kWeak = 1, kStrong = 2, kReached = 3 };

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

    // Classification writes 255 on strong pixels and 0 elsewhere; tracking
    // then sets the weak pixels it reaches. Which pixels end at 255 does not
    // depend on the order of the visits: they are the strong pixels and the
    // weak ones 8-connected to a strong pixel through weak pixels.
    const std::size_t stride = static_cast<std::size_t>(cols) + 2;
    Scratch<std::uint8_t> map((static_cast<std::size_t>(rows) + 2) * stride, true);
    std::uint8_t* const base = map.data();
    // Classification writes every element.
    Image result(rows, cols, tensor::uninitialized);
    for (int r = 0; r < rows; ++r) {
        simd::classify_row(image.data + static_cast<std::ptrdiff_t>(r) * cols, cols, low, high,
                           result.data + static_cast<std::ptrdiff_t>(r) * cols, base + (r + 1) * stride + 1);
    }

    const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(stride);
    const std::ptrdiff_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    // Explicit stack of map positions with their rows: a region as large as
    // the image needs no call depth. A weak pixel is marked when pushed, so
    // it is pushed at most once and rows x columns entries always suffice.
    struct Entry {
        std::uint32_t q;
        std::int32_t row;
    };
    Scratch<Entry> stack(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), false);
    Entry* const bottom = stack.data();
    Entry* top = bottom;
    auto reach_from = [&](std::ptrdiff_t q, int row) {
        for (int k = 0; k < 8; ++k) {
            const std::ptrdiff_t nq = q + offsets[k];
            if (base[nq] == kWeak) {
                base[nq] = kReached;
                const int nrow = row + (k < 3 ? -1 : k < 5 ? 0 : 1);
                const std::ptrdiff_t col = nq - (nrow + 1) * s - 1;
                result.data[static_cast<std::ptrdiff_t>(nrow) * cols + col] = 255.0f;
                *top++ = Entry{static_cast<std::uint32_t>(nq), nrow};
            }
        }
    };
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* p = base + (r + 1) * stride + 1;
        std::uint8_t* const end = p + cols;
        while ((p = static_cast<std::uint8_t*>(std::memchr(p, kStrong, static_cast<std::size_t>(end - p)))) != nullptr) {
            reach_from(p - base, r);
            while (top != bottom) {
                --top;
                reach_from(top->q, top->row);
            }
            ++p;
        }
    }
    return result;
}

}  // namespace filters
