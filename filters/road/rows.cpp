// Pixels into the floats the blur reads, row by row.
#include "filters/road/rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "filters/kernels.h"
#include "filters/parallel.h"
#include "filters/road/plan.h"

namespace filters {

namespace road_detail {

namespace {

// Reads pixels of type T through memcpy, since src is a plain byte pointer and need not be aligned
// for T. Doubles are narrowed to float.
template <class T>
void convert_row(const unsigned char* src, std::ptrdiff_t col_stride, int cols, float* out) {
    // Adjacent pixels go through a small local array in blocks, which leaves a simple conversion
    // loop that suits vectors; 600 columns take blocks of 256, 256 and 88. Other strides fall
    // through to the loop that reads one pixel at a time.
    if (col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        T values[256];
        for (std::ptrdiff_t j = 0; j < cols; j += 256) {
            const int n = static_cast<int>(std::min<std::ptrdiff_t>(256, cols - j));
            std::memcpy(values, src + j * col_stride, sizeof(T) * n);
            for (int q = 0; q < n; ++q) out[j + q] = static_cast<float>(values[q]);
        }
        return;
    }
    for (int j = 0; j < cols; ++j) {
        T v;
        std::memcpy(&v, src + static_cast<std::ptrdiff_t>(j) * col_stride, sizeof(T));
        out[j] = static_cast<float>(v);
    }
}

// 16-bit pixels or floats as grey levels of 8 bits (see RoadOptions::absolute):
// 257 * x and x / 255.0f give exactly x for every whole x up to 255.
void to_levels(PixelType type, float* row, int cols) {
    // The full range of 16 bits ends at 65535 / 257 = 255, and a float of 1 becomes 255. Bytes
    // match neither branch and stay as they are.
    if (type == PixelType::u16) {
        for (int j = 0; j < cols; ++j) row[j] = row[j] / 257.0f;
    } else if (type == PixelType::f32 || type == PixelType::f64) {
        for (int j = 0; j < cols; ++j) row[j] = row[j] * 255.0f;
    }
}

// The luma of rows of a colour source (Colour::grey): 0.299 R + 0.587 G +
// 0.114 B of each pixel's channels read as floats, in that order.
void read_luma(const PixelSource& source, int first, int count, float* out) {
    const std::size_t cols = static_cast<std::size_t>(source.cols);
    // Only green and blue need scratch rows: red is read straight into the output row, which the
    // weighted sum then overwrites in place.
    std::vector<float> green(cols), blue(cols);
    const PixelSource r = channel_of(source, 0), g = channel_of(source, 1), b = channel_of(source, 2);
    for (int i = 0; i < count; ++i) {
        float* o = out + static_cast<std::ptrdiff_t>(i) * source.cols;
        // Levels are off because read_rows scales the finished luma; asking for them here would
        // scale twice. Each channel's source must have a single channel, or read_rows would come
        // back to this function without end.
        read_rows(r, first + i, 1, o, false);
        read_rows(g, first + i, 1, green.data(), false);
        read_rows(b, first + i, 1, blue.data(), false);
        for (std::size_t j = 0; j < cols; ++j) o[j] = 0.299f * o[j] + 0.587f * green[j] + 0.114f * blue[j];
    }
}

}  // namespace

// Fills count rows of source.cols floats, packed without gaps, from row first on. A source of
// several channels gives its luma; to read one channel alone, pass the source of that channel.
void read_rows(const PixelSource& source, int first, int count, float* out, bool levels) {
    // Reads the plain values first and scales them in place afterwards, so grey and luma share one
    // path. Bytes are grey levels already and skip this.
    if (levels && source.type != PixelType::u8) {
        read_rows(source, first, count, out, false);
        for (int i = 0; i < count; ++i)
            to_levels(source.type, out + static_cast<std::ptrdiff_t>(i) * source.cols, source.cols);
        return;
    }
    if (source.channels > 1) {
        read_luma(source, first, count, out);
        return;
    }
    const auto* base = static_cast<const unsigned char*>(source.data);
    for (int i = 0; i < count; ++i) {
        const unsigned char* row = base + static_cast<std::ptrdiff_t>(first + i) * source.row_stride;
        float* o = out + static_cast<std::ptrdiff_t>(i) * source.cols;
        // The kernels take adjacent pixels only; a byte image with any other column stride, such
        // as one channel of interleaved colour, goes to convert_row below.
        if (source.type == PixelType::u8 && source.col_stride == 1) {
            kernels::bytes_to_floats(row, source.cols, o);
            continue;
        }
        if (source.type == PixelType::u16 && source.col_stride == 2) {
            kernels::words_to_floats(reinterpret_cast<const std::uint16_t*>(row), source.cols, o);
            continue;
        }
        switch (source.type) {
            case PixelType::u8: convert_row<std::uint8_t>(row, source.col_stride, source.cols, o); break;
            case PixelType::u16: convert_row<std::uint16_t>(row, source.col_stride, source.cols, o); break;
            case PixelType::f32: convert_row<float>(row, source.col_stride, source.cols, o); break;
            case PixelType::f64: convert_row<double>(row, source.col_stride, source.cols, o); break;
        }
    }
}

// Maps an index that may lie outside [0, count) to the pixel that stands for it, or to -1 where
// the constant border applies; callers must test for that before they address a pixel.
int border_index(int i, int count, Border border) {
    if (i >= 0 && i < count) return i;
    switch (border) {
        case Border::constant: return -1;
        case Border::nearest: return i < 0 ? 0 : count - 1;
        default: break;
    }
    // With one pixel the period below would be 0, and the remainder a division by zero.
    if (count == 1) return 0;
    // Reflection about both ends has the period 2 * (count - 1).
    const long long period = 2LL * (count - 1);
    // The remainder takes the sign of i, hence the correction after it. For count 5 the period is
    // 8: i = -2 gives -2, then 6, which mirrors to 2; i = 5 gives 5, which mirrors to 3. The edge
    // pixel itself is not repeated.
    long long k = i % period;
    if (k < 0) k += period;
    return static_cast<int>(k < count ? k : period - k);
}

// Copies the source with pad more rows and columns on every side, in its own pixel type, so that
// the result can be read like any other source. Channels come out interleaved whatever their
// layout was.
Framed framed(const PixelSource& source, int pad, Border border, bool parallel) {
    const std::size_t element = tensor::pixel_size(source.type);
    const int channels = source.channels;
    const std::size_t pixel = element * static_cast<std::size_t>(channels);
    const int rows = source.rows + 2 * pad, cols = source.cols + 2 * pad;
    const std::size_t row_bytes = pixel * static_cast<std::size_t>(cols);
    Framed out;
    out.pixels = tensor::Buffer<unsigned char>(row_bytes * static_cast<std::size_t>(rows), false, tensor::Pages::small);
    std::vector<int> from(static_cast<std::size_t>(cols));
    // The source column of each column of the copy, worked out once and only read by the tasks; -1
    // marks a constant border.
    for (int j = 0; j < cols; ++j) from[j] = border_index(j - pad, source.cols, border);
    // A row of pixels laid out as the copy's: copied whole.
    const bool packed = source.col_stride == static_cast<std::ptrdiff_t>(pixel) &&
                        (channels == 1 || source.channel_stride == static_cast<std::ptrdiff_t>(element));
    const auto* base = static_cast<const unsigned char*>(source.data);
    parallel::spread(rows, kRowsPerTask, parallel, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            unsigned char* o = out.pixels.data() + row_bytes * static_cast<std::size_t>(i);
            const int r = border_index(i - pad, source.rows, border);
            // A row beyond a constant border has no source row, so all of it is zero.
            if (r < 0) {
                std::memset(o, 0, row_bytes);
                continue;
            }
            const unsigned char* row = base + source.row_stride * r;
            for (int j = 0; j < cols; ++j) {
                unsigned char* at = o + pixel * static_cast<std::size_t>(j);
                const int c = from[j];
                if (c < 0) {
                    std::memset(at, 0, pixel);
                } else if (packed && j >= pad && j < pad + source.cols) {
                    std::memcpy(at, row, pixel * static_cast<std::size_t>(source.cols));
                    // The loop's own ++j then lands on the first column of the right border. With
                    // pad 2 and 10 source columns, the copy happens at j = 2, j becomes 11, and
                    // the loop goes on at 12.
                    j += source.cols - 1;
                } else {
                    // Channels are gathered one by one because they may lie apart in the source,
                    // at any channel stride, while in the copy they are adjacent.
                    for (int k = 0; k < channels; ++k)
                        std::memcpy(at + element * k, row + source.col_stride * c + source.channel_stride * k, element);
                }
            }
        }
    });
    // Type and channel count carry over; the address, extent and strides are replaced by the
    // copy's. The view points into out.pixels and is valid only as long as that memory is.
    out.source = source;
    out.source.data = out.pixels.data();
    out.source.rows = rows;
    out.source.cols = cols;
    out.source.row_stride = static_cast<std::ptrdiff_t>(row_bytes);
    out.source.col_stride = static_cast<std::ptrdiff_t>(pixel);
    out.source.channel_stride = channels > 1 ? static_cast<std::ptrdiff_t>(element) : 0;
    return out;
}

// Grey of a colour source counts as one channel because read_rows already merges the channels into
// luma before the blur.
int blurred_channels(const PixelSource& source, Colour colour) {
    return source.channels > 1 && colour != Colour::grey ? kernels::kColourChannels : 1;
}

// Channel 0 does the work for all three: one pass splits the interleaved bytes, channel 0 into out
// and the other two into store_. Calls for channels 1 and 2 then only copy, so channel 0 must be
// read first for each band of rows.
void ColourRows::read(int channel, int first, int count, float* out) {
    const std::size_t cols = static_cast<std::size_t>(source_.cols);
    if (channel == 0) {
        // The stores only grow, so later bands of the same or a smaller height reuse them without
        // allocating.
        for (auto& store : store_)
            if (store.size() < static_cast<std::size_t>(count) * cols)
                store.resize(static_cast<std::size_t>(count) * cols);
        const auto* base = static_cast<const std::uint8_t*>(source_.data);
        for (int i = 0; i < count; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * cols;
            kernels::colour_bytes_to_floats(base + static_cast<std::ptrdiff_t>(first + i) * source_.row_stride,
                                            static_cast<int>(source_.col_stride), source_.cols, out + at,
                                            store_[0].data() + at, store_[1].data() + at);
        }
        first_ = first;
        count_ = count;
        return;
    }
    // The stores hold just the last band read through channel 0; any other range would silently
    // return the wrong rows, so it throws instead.
    if (first != first_ || count != count_) throw std::logic_error("ColourRows: channels read out of step");
    std::memcpy(out, store_[channel - 1].data(), sizeof(float) * static_cast<std::size_t>(count) * cols);
}

}  // namespace road_detail

namespace {

// Stops at the first finite pixel, so an ordinary image costs a single read; only one without
// finite values is scanned in full. Expects one channel.
template <typename T>
bool any_finite(const PixelSource& source) {
    const auto* base = static_cast<const unsigned char*>(source.data);
    for (int i = 0; i < source.rows; ++i)
        for (int j = 0; j < source.cols; ++j) {
            T v;
            std::memcpy(&v,
                        base + static_cast<std::ptrdiff_t>(i) * source.row_stride +
                            static_cast<std::ptrdiff_t>(j) * source.col_stride,
                        sizeof v);
            if (std::isfinite(v)) return true;
        }
    return false;
}

/// The largest finite value of rows [first, last) of one channel; -inf
/// when none is finite. Without a branch on the running largest, which
/// the compiler keeps in vector registers for rows of adjacent pixels.
template <typename T>
T largest_finite(const PixelSource& source, int first, int last) {
    T largest = -std::numeric_limits<T>::infinity();
    const auto* base = static_cast<const unsigned char*>(source.data);
    const T top = std::numeric_limits<T>::max();
    for (int i = first; i < last; ++i) {
        const unsigned char* row = base + static_cast<std::ptrdiff_t>(i) * source.row_stride;
        if (source.col_stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
            T values[256];
            for (int j = 0; j < source.cols; j += 256) {
                const int n = std::min(256, source.cols - j);
                std::memcpy(values, row + static_cast<std::ptrdiff_t>(j) * source.col_stride, sizeof(T) * n);
                // NaN and +inf fail `v <= top`; -inf never wins.
                for (int q = 0; q < n; ++q) largest = values[q] <= top && values[q] > largest ? values[q] : largest;
            }
            continue;
        }
        // Pixels that are not adjacent follow the same rule one at a time: NaN, +inf, 3 and -inf
        // give 3.
        for (int j = 0; j < source.cols; ++j) {
            T v;
            std::memcpy(&v, row + static_cast<std::ptrdiff_t>(j) * source.col_stride, sizeof v);
            largest = v <= top && v > largest ? v : largest;
        }
    }
    return largest;
}

}  // namespace

// Returns NaN for integer pixels, which are not scanned at all, and for a float source without a
// finite value, so callers must test the result before they compare with it.
double largest_finite_pixel(const PixelSource& source, int threads) {
    if (source.type != PixelType::f32 && source.type != PixelType::f64) return std::numeric_limits<double>::quiet_NaN();
    // Pieces of rows a worker reads from memory at full speed; the largest
    // of each is kept in its own place, and the largest of all does not
    // depend on how they were spread.
    const int grain = std::max(1, (1 << 18) / std::max(1, source.cols));
    // Rounded up by one always, so the vector is never empty and max_element has something to
    // point to, even for no rows. A place left unused stays at -inf and cannot win.
    const int pieces = source.rows / grain + 1;
    std::vector<double> found(static_cast<std::size_t>(pieces), -std::numeric_limits<double>::infinity());
    parallel::on_threads(threads, [&](bool parallel, int) {
        parallel::spread(source.rows, grain, parallel, [&](int first, int last) {
            double largest = -std::numeric_limits<double>::infinity();
            for (int k = 0; k < source.channels; ++k) {
                const PixelSource one = source.channels > 1 ? channel_of(source, k) : source;
                // Floats widen to double exactly, so both types share one running largest.
                largest = std::max(largest, source.type == PixelType::f32
                                                ? static_cast<double>(largest_finite<float>(one, first, last))
                                                : largest_finite<double>(one, first, last));
            }
            // The place follows from the piece's first row, so pieces that start at least grain
            // rows apart write to different places and need no lock.
            found[static_cast<std::size_t>(first / grain)] = largest;
        });
        return 0;
    });
    const double largest = *std::max_element(found.begin(), found.end());
    // The scan skips +inf, so an infinity here can only be the starting -inf: no piece found a
    // finite value.
    return std::isinf(largest) ? std::numeric_limits<double>::quiet_NaN() : largest;
}

// A colour source has a finite pixel as soon as one of its channels has one; each channel is
// tested by calling this function again on its own source.
bool has_finite_pixel(const PixelSource& source) {
    if (source.channels > 1) {
        for (int k = 0; k < source.channels; ++k)
            if (has_finite_pixel(channel_of(source, k))) return true;
        return false;
    }
    switch (source.type) {
        case PixelType::f32: return any_finite<float>(source);
        case PixelType::f64: return any_finite<double>(source);
        // Integers are finite by nature, so it is enough that there is a pixel.
        default: return source.rows > 0 && source.cols > 0;
    }
}

}  // namespace filters
