// The decode of PNG files by libdeflate's inflating, giving exactly the pixels
// of OpenCV's grayscale read or nothing: whatever it cannot match, and
// anything libpng would refuse or warn of, is left to OpenCV, which then says
// what it always said about the file. And libspng's one-bit PNG of an edge
// map.
#include "imageio/fast_codecs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace imageio {

namespace {

/// A whole file in memory; size 0 when it cannot be read.
struct FileBytes {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
};

/// The first bytes of a file, enough for a PNG's header chunk.
constexpr std::size_t head_size = 33;

/// The whole file, when `head_ok` (if given) accepts its first head_size
/// bytes (fewer for a shorter file): a size the header claims is checked
/// before the file's memory, let alone the image's, is allocated.
FileBytes read_file(const std::string& path, bool (*head_ok)(const unsigned char*, std::size_t) = nullptr) {
    FileBytes file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        if (head_ok != nullptr) {
            unsigned char head[head_size];
            const ssize_t r = ::pread(fd, head, std::min(size, head_size), 0);
            if (r < 0 || !head_ok(head, static_cast<std::size_t>(r))) {
                ::close(fd);
                return file;
            }
        }
        file.data.reset(new unsigned char[size]);  // every byte is read below
        std::size_t got = 0;
        while (got < size) {
            const ssize_t r = ::read(fd, file.data.get() + got, size - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got == size) file.size = size;
    }
    ::close(fd);
    return file;
}

/// One of OpenCV's size limits as its variable sets it, or lower: a value
/// that is not plain digits (OpenCV also takes suffixes such as "MB") gives
/// 0, which leaves every file to OpenCV and its own reading of the variable.
unsigned long long limit_of(const char* variable, unsigned long long fallback) {
    const char* set = std::getenv(variable);
    if (set == nullptr) return fallback;
    unsigned long long value = 0;
    if (*set == '\0') return 0;
    for (const char* c = set; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > (~0ull - 9) / 10) return 0;
        value = value * 10 + static_cast<unsigned long long>(*c - '0');
    }
    return value;
}

/// Whether OpenCV's reader takes an image of this size (validateInputImageSize);
/// the limits are read once, as OpenCV reads them when it is loaded.
bool within_opencv_limits(unsigned long long width, unsigned long long height) {
    static const unsigned long long max_pixels = limit_of("OPENCV_IO_MAX_IMAGE_PIXELS", 1ull << 30);
    static const unsigned long long max_width = limit_of("OPENCV_IO_MAX_IMAGE_WIDTH", 1ull << 20);
    static const unsigned long long max_height = limit_of("OPENCV_IO_MAX_IMAGE_HEIGHT", 1ull << 20);
    return width > 0 && height > 0 && width <= max_width && height <= max_height && width * height <= max_pixels;
}

// ---------------------------------------------------------------- PNG

// OpenCV has libpng make colour gray with the weights 0.299 and 0.587 for red
// and green; libpng holds them in 15-bit fixed point (29900 * 32768 / 100000
// and 58700 * 32768 / 100000, truncated) and gives blue the rest. It
// truncates 8-bit sums and rounds 16-bit ones. The weights add up to 32768,
// so equal channels keep their value, as libpng's own shortcut for them has it.
constexpr std::uint32_t red_weight = 9797;
constexpr std::uint32_t green_weight = 19234;
constexpr std::uint32_t blue_weight = 32768 - red_weight - green_weight;

inline std::uint8_t gray8(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((red_weight * r + green_weight * g + blue_weight * b) >> 15);
}

inline std::uint16_t gray16(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint16_t>((red_weight * r + green_weight * g + blue_weight * b + 16384) >> 15);
}

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

/// A 16-bit sample of a row, big-endian as a PNG stores it.
inline std::uint16_t sample16(const unsigned char* in, std::size_t k) {
    return static_cast<std::uint16_t>((in[2 * k] << 8) | in[2 * k + 1]);
}

/// One row of PNG samples (packed below 8 bits; 16-bit ones big-endian as
/// stored) to OpenCV's gray; false for a palette index beyond the palette,
/// which libpng only warns about.
bool row_to_gray(const spng_ihdr& ihdr, const unsigned char* in, unsigned char* out, const std::uint8_t* palette_gray,
                 unsigned palette_size) {
    const std::uint32_t cols = ihdr.width;
    const int depth = ihdr.bit_depth;
    auto* out16 = reinterpret_cast<std::uint16_t*>(out);
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE: {
            if (depth == 8) {
                std::memcpy(out, in, cols);
                return true;
            }
            if (depth == 16) {
                for (std::uint32_t j = 0; j < cols; ++j) out16[j] = sample16(in, j);
                return true;
            }
            // libpng widens low depths by repeating the bits: 1 -> 255,
            // 2-bit v -> v * 0x55, 4-bit v -> v * 0x11.
            const unsigned scale = depth == 1 ? 255 : depth == 2 ? 0x55 : 0x11;
            const unsigned mask = (1u << depth) - 1;
            for (std::uint32_t j = 0; j < cols; ++j) {
                const std::uint32_t bit = j * static_cast<std::uint32_t>(depth);
                const unsigned v = (in[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
                out[j] = static_cast<std::uint8_t>(v * scale);
            }
            return true;
        }
        case SPNG_COLOR_TYPE_INDEXED: {
            const unsigned mask = (1u << depth) - 1;
            for (std::uint32_t j = 0; j < cols; ++j) {
                const std::uint32_t bit = j * static_cast<std::uint32_t>(depth);
                const unsigned v = depth == 8 ? in[j] : (in[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
                if (v >= palette_size) return false;
                out[j] = palette_gray[v];
            }
            return true;
        }
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            if (depth == 8) {
                for (std::uint32_t j = 0; j < cols; ++j) out[j] = in[2 * j];
            } else {
                for (std::uint32_t j = 0; j < cols; ++j) out16[j] = sample16(in, 2 * j);
            }
            return true;
        case SPNG_COLOR_TYPE_TRUECOLOR:
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: {
            const std::uint32_t step = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 4;
            if (depth == 8) {
                for (std::uint32_t j = 0; j < cols; ++j) {
                    const unsigned char* p = in + step * j;
                    out[j] = gray8(p[0], p[1], p[2]);
                }
            } else {
                for (std::uint32_t j = 0; j < cols; ++j)
                    out16[j] = gray16(sample16(in, step * j), sample16(in, step * j + 1), sample16(in, step * j + 2));
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- PNG by libdeflate

namespace {

std::uint32_t be32_at(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

bool chunk_is(const unsigned char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// libpng's own limits as Debian builds it (pnglibconf.h): images wider or
// higher than a million pixels are refused, and so is any chunk but the
// image data beyond 8 000 000 bytes.
constexpr std::uint32_t libpng_max_extent = 1000000;
constexpr std::uint32_t libpng_max_chunk = 8000000;

/// libpng's limit on one image data chunk (png_check_chunk_length): the
/// image's bytes and deflate's overhead, or the limit of other chunks if
/// larger.
std::uint64_t libpng_idat_limit(const spng_ihdr& h, int channels) {
    constexpr std::uint64_t max31 = 0x7FFFFFFF;
    std::uint64_t row_factor = static_cast<std::uint64_t>(h.width) * channels * (h.bit_depth > 8 ? 2 : 1) + 1;
    std::uint64_t limit = h.height > 0xFFFFFFFFull / row_factor ? max31 : h.height * row_factor;
    row_factor = std::min<std::uint64_t>(row_factor, 32566);
    limit += 6 + 5 * (limit / row_factor + 1);
    limit = std::min(limit, max31);
    return std::max<std::uint64_t>(limit, libpng_max_chunk);
}

inline unsigned paeth(unsigned a, unsigned b, unsigned c) {
    const int p = static_cast<int>(a + b) - static_cast<int>(c);
    const int pa = std::abs(p - static_cast<int>(a));
    const int pb = std::abs(p - static_cast<int>(b));
    const int pc = std::abs(p - static_cast<int>(c));
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/// Undoes a row's filter in place, for pixels of B bytes (1 for fewer than
/// 8 bits): `prior` is the row above, unfiltered, or nullptr for the first
/// row (which libpng takes as zeros). The bytes to the left are carried in
/// registers: through memory, every byte would wait for the store of the
/// one before it, which made this several times slower than the inflating.
template <std::size_t B>
bool unfilter_pixels(unsigned filter, unsigned char* row, const unsigned char* prior, std::size_t n) {
    unsigned char left[B] = {};
    unsigned char corner[B] = {};
    switch (filter) {
        case 0: return true;
        case 1:
            for (std::size_t i = 0; i < n; i += B)
                for (std::size_t k = 0; k < B; ++k)
                    row[i + k] = left[k] = static_cast<unsigned char>(row[i + k] + left[k]);
            return true;
        case 2:
            if (prior != nullptr)
                for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < n; i += B)
                for (std::size_t k = 0; k < B; ++k) {
                    const unsigned up = prior != nullptr ? prior[i + k] : 0;
                    row[i + k] = left[k] = static_cast<unsigned char>(row[i + k] + ((left[k] + up) >> 1));
                }
            return true;
        case 4:
            if (prior == nullptr) return unfilter_pixels<B>(1, row, prior, n);  // up and corner are 0: the left
            for (std::size_t i = 0; i < n; i += B)
                for (std::size_t k = 0; k < B; ++k) {
                    const unsigned up = prior[i + k];
                    row[i + k] = left[k] = static_cast<unsigned char>(row[i + k] + paeth(left[k], up, corner[k]));
                    corner[k] = static_cast<unsigned char>(up);
                }
            return true;
        default: return false;  // libpng: "bad adaptive filter value"
    }
}

/// unfilter_pixels for a pixel of `bpp` bytes; `n` is a multiple of it.
bool unfilter(unsigned filter, unsigned char* row, const unsigned char* prior, std::size_t n, std::size_t bpp) {
    switch (bpp) {
        case 1: return unfilter_pixels<1>(filter, row, prior, n);
        case 2: return unfilter_pixels<2>(filter, row, prior, n);
        case 3: return unfilter_pixels<3>(filter, row, prior, n);
        case 4: return unfilter_pixels<4>(filter, row, prior, n);
        case 6: return unfilter_pixels<6>(filter, row, prior, n);
        case 8: return unfilter_pixels<8>(filter, row, prior, n);
        default: return false;
    }
}

struct Inflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (d != nullptr) libdeflate_free_decompressor(d);
    }
};

/// Whether a PNG's first bytes are its signature and a header chunk, whole
/// and valid as libpng checks it, of an image that libpng and OpenCV take,
/// not interlaced.
bool plain_png_head(const unsigned char* b, std::size_t n) {
    if (n < head_size || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
    if (be32_at(b + 8) != 13 || !chunk_is(b + 12, "IHDR")) return false;
    if (libdeflate_crc32(0, b + 12, 17) != be32_at(b + 29)) return false;
    const std::uint32_t width = be32_at(b + 16), height = be32_at(b + 20);
    if (b[26] != 0 || b[27] != 0 || b[28] != 0) return false;  // compression, filter method, interlace
    return width > 0 && height > 0 && width <= libpng_max_extent && height <= libpng_max_extent &&
           within_opencv_limits(width, height);
}

}  // namespace

cv::Mat decode_png_inflate(const std::string& path) {
    const FileBytes file = read_file(path, plain_png_head);
    return decode_png_inflate(file.data.get(), file.size);
}

cv::Mat decode_png_inflate(const unsigned char* b, std::size_t n) {
    if (n < head_size || !plain_png_head(b, n)) return {};
    spng_ihdr h{};
    h.width = be32_at(b + 16);
    h.height = be32_at(b + 20);
    h.bit_depth = b[24];
    h.color_type = b[25];
    int channels = 0;
    const int d = h.bit_depth;
    switch (h.color_type) {
        case 0: channels = (d == 1 || d == 2 || d == 4 || d == 8 || d == 16) ? 1 : 0; break;
        case 2: channels = (d == 8 || d == 16) ? 3 : 0; break;
        case 3: channels = (d == 1 || d == 2 || d == 4 || d == 8) ? 1 : 0; break;
        case 4: channels = (d == 8 || d == 16) ? 2 : 0; break;
        case 6: channels = (d == 8 || d == 16) ? 4 : 0; break;
        default: break;
    }
    if (channels == 0) return {};
    const bool colour = (h.color_type & 2) != 0;

    // The chunks to the end chunk, each checked as libpng does and any doubt
    // left to it: every checksum, the order of the critical chunks, no
    // unknown critical chunk; and the ancillary chunks that libpng under
    // OpenCV applies to the pixels (gamma for colour, EXIF's turn) leave the
    // file to OpenCV too.
    const std::uint64_t idat_limit = libpng_idat_limit(h, channels);
    std::vector<std::pair<const unsigned char*, std::size_t>> data;
    std::size_t data_size = 0;
    enum { before, inside, after } idat = before;
    std::uint8_t palette_gray[256] = {};
    unsigned palette_size = 0;
    bool ended = false;
    std::size_t at = 33;
    while (!ended) {
        if (n - at < 12) return {};
        const std::uint32_t length = be32_at(b + at);
        const unsigned char* type = b + at + 4;
        if (length > 0x7FFFFFFFu || n - at - 12 < length) return {};
        for (int k = 0; k < 4; ++k)
            if (!((type[k] >= 'A' && type[k] <= 'Z') || (type[k] >= 'a' && type[k] <= 'z'))) return {};
        if (libdeflate_crc32(0, type, length + 4) != be32_at(type + 4 + length)) return {};
        const unsigned char* body = type + 4;
        const bool is_idat = chunk_is(type, "IDAT");
        if (is_idat ? length > idat_limit : length > libpng_max_chunk) return {};
        if (is_idat) {
            if (idat == after) return {};
            idat = inside;
            data.emplace_back(body, length);
            data_size += length;
        } else {
            if (idat == inside) idat = after;
            if (chunk_is(type, "IEND")) {
                if (length != 0 || idat == before) return {};
                ended = true;
            } else if (chunk_is(type, "PLTE")) {
                if (!colour || palette_size != 0 || idat != before || length == 0 || length % 3 != 0) return {};
                palette_size = length / 3;
                if (palette_size > 256 || (h.color_type == 3 && palette_size > (1u << d))) return {};
                for (unsigned k = 0; k < palette_size; ++k)
                    palette_gray[k] = gray8(body[3 * k], body[3 * k + 1], body[3 * k + 2]);
            } else if ((type[0] & 0x20) == 0) {
                return {};  // IHDR again, or a critical chunk libpng does not know
            } else if (chunk_is(type, "eXIf") ||
                       (colour && (chunk_is(type, "gAMA") || chunk_is(type, "sRGB") || chunk_is(type, "iCCP")))) {
                return {};
            }
        }
        at += 12 + static_cast<std::size_t>(length);
    }
    if (h.color_type == 3 && palette_size == 0) return {};

    // The image data, inflated whole: exactly the filtered rows, from
    // exactly the data there is (libpng only warns of more).
    const std::size_t bits_per_pixel = static_cast<std::size_t>(channels) * d;
    const std::size_t row_bytes = (static_cast<std::size_t>(h.width) * bits_per_pixel + 7) / 8;
    const std::size_t stride = row_bytes + 1;
    const std::size_t raw_size = stride * h.height;
    // Deflate makes at most 1032 bytes of one: a small file that claims a
    // large image is left to OpenCV before its rows are allocated.
    if (raw_size / 1032 > data_size + 64) return {};
    std::unique_ptr<unsigned char[]> joined;
    const unsigned char* stream = data.front().first;
    if (data.size() > 1) {
        joined.reset(new unsigned char[data_size]);
        std::size_t put = 0;
        for (const auto& [p, len] : data) {
            std::memcpy(joined.get() + put, p, len);
            put += len;
        }
        stream = joined.get();
    }
    std::unique_ptr<unsigned char[]> raw(new unsigned char[raw_size]);
    thread_local Inflater inflater;
    if (inflater.d == nullptr) return {};
    std::size_t used_in = 0, made = 0;
    if (libdeflate_zlib_decompress_ex(inflater.d, stream, data_size, raw.get(), raw_size, &used_in, &made) !=
            LIBDEFLATE_SUCCESS ||
        made != raw_size || used_in != data_size)
        return {};
    joined.reset();

    cv::Mat out(static_cast<int>(h.height), static_cast<int>(h.width), d == 16 ? CV_16UC1 : CV_8UC1);
    const std::size_t bpp = std::max<std::size_t>(1, bits_per_pixel / 8);
    for (std::uint32_t i = 0; i < h.height; ++i) {
        unsigned char* row = raw.get() + stride * i + 1;
        if (!unfilter(row[-1], row, i == 0 ? nullptr : row - stride, row_bytes, bpp)) return {};
        if (!row_to_gray(h, row, out.ptr(static_cast<int>(i)), palette_gray, palette_size)) return {};
    }
    return out;
}

// ---------------------------------------------------------------- one-bit PNG

namespace {

/// Eight bytes to one, the first in the top bit: a nonzero byte is a 1.
inline std::uint8_t pack8(const std::uint8_t* s) {
    std::uint64_t x;
    std::memcpy(&x, s, 8);
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    // The top bit of each byte: set where the byte is nonzero.
    const std::uint64_t top = (((x & low7) + low7) | x) & ~low7;
    // Byte k's bit lands on bit 63 - k, apart from every other partial
    // product, so the sum carries nothing into the top byte.
    return static_cast<std::uint8_t>(((top >> 7) * 0x8040201008040201ull) >> 56);
}

}  // namespace

std::vector<unsigned char> encode_two_level_png(const std::uint8_t* bytes, int rows, int cols) {
    // An edge map is long runs of zero bytes with a few bits set: deflating
    // runs alone is both faster and smaller than zlib's searches at any level
    // (the level then changes nothing), and filtering the rows only lengthens
    // the file.
    return encode_two_level_png(bytes, rows, cols, two_level_png_settings().front());
}

std::vector<PngSettings> two_level_png_settings() {
    return {
        {"runs, no filter", 1, Z_RLE, SPNG_FILTER_CHOICE_NONE},
        {"runs, up", 1, Z_RLE, SPNG_FILTER_CHOICE_UP},
        {"runs, sub", 1, Z_RLE, SPNG_FILTER_CHOICE_SUB},
        {"level 1, no filter", 1, Z_DEFAULT_STRATEGY, SPNG_FILTER_CHOICE_NONE},
        {"level 1, every filter", 1, Z_DEFAULT_STRATEGY, SPNG_FILTER_CHOICE_ALL},
        {"level 3, no filter", 3, Z_DEFAULT_STRATEGY, SPNG_FILTER_CHOICE_NONE},
        {"level 6, no filter", 6, Z_DEFAULT_STRATEGY, SPNG_FILTER_CHOICE_NONE},
        {"level 6, filtered, up", 6, Z_FILTERED, SPNG_FILTER_CHOICE_UP},
        {"level 9, no filter", 9, Z_DEFAULT_STRATEGY, SPNG_FILTER_CHOICE_NONE},
    };
}

std::vector<unsigned char> encode_two_level_png(const std::uint8_t* bytes, int rows, int cols,
                                                const PngSettings& settings) {
    if (rows < 1 || cols < 1) throw std::invalid_argument("encode_two_level_png: no pixels");
    const std::size_t row_bytes = (static_cast<std::size_t>(cols) + 7) / 8;
    std::vector<unsigned char> packed(row_bytes * static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* s = bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
        unsigned char* d = packed.data() + static_cast<std::size_t>(i) * row_bytes;
        int j = 0;
        for (; j + 8 <= cols; j += 8) d[j >> 3] = pack8(s + j);
        if (j < cols) {
            std::uint8_t v = 0;
            for (int k = 0; j + k < cols; ++k)
                if (s[j + k] != 0) v = static_cast<std::uint8_t>(v | (0x80u >> k));
            d[j >> 3] = v;
        }
    }
    std::unique_ptr<spng_ctx, SpngFree> owner(spng_ctx_new(SPNG_CTX_ENCODER));
    spng_ctx* ctx = owner.get();
    if (ctx == nullptr) throw std::bad_alloc();
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(cols);
    ihdr.height = static_cast<std::uint32_t>(rows);
    ihdr.bit_depth = 1;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    int r = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    if (r == 0) r = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, settings.level);
    if (r == 0) r = spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, settings.strategy);
    if (r == 0) r = spng_set_option(ctx, SPNG_FILTER_CHOICE, settings.filters);
    if (r == 0) r = spng_set_ihdr(ctx, &ihdr);
    if (r == 0) r = spng_encode_image(ctx, packed.data(), packed.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t length = 0;
    void* png = r == 0 ? spng_get_png_buffer(ctx, &length, &r) : nullptr;
    if (png == nullptr) throw std::runtime_error(std::string("libspng: ") + spng_strerror(r));
    std::unique_ptr<void, decltype(&std::free)> png_owner(png, &std::free);
    const auto* first = static_cast<const unsigned char*>(png);
    return std::vector<unsigned char>(first, first + length);
}

std::vector<unsigned char> encode_two_level_png_opencv(const std::uint8_t* bytes, int rows, int cols) {
    const cv::Mat m(rows, cols, CV_8UC1, const_cast<std::uint8_t*>(bytes));
    std::vector<unsigned char> encoded;
    if (!cv::imencode(".png", m, encoded, {cv::IMWRITE_PNG_BILEVEL, 1})) throw std::runtime_error("imencode: no PNG");
    return encoded;
}

}  // namespace imageio
