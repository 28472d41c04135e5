// File checks: what a file is before OpenCV decodes it, and why it could
// not be read. Each call opens the file once and reads it through that one
// descriptor, a block at a time.
#include "imageio/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <webp/decode.h>
#include <opencv2/imgcodecs.hpp>

namespace imageio {

void check_path(const std::string& path, const char* routine) {
    if (path.empty()) throw PathError(routine, "path is empty");
    if (path.find('\0') != std::string::npos) throw PathError(routine, "path contains a NUL byte");
}

ReadError::ReadError(Kind kind, const std::string& path, const std::string& reason, int error)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason),
      kind_(kind),
      path_(path),
      reason_(reason),
      error_(error) {}

namespace {

ReadError system_failure(const std::string& path, int error) {
    return ReadError(ReadError::Kind::system, path, std::generic_category().message(error), error);
}

/// One file opened for reading, read at any offset through its one
/// descriptor. Reads fetch a whole block and later reads inside it are
/// served from memory, so walking the many small records of a file (PNG
/// chunks, JPEG segments) costs a read per block, not one per record.
class File {
public:
    /// O_NONBLOCK: opening a named pipe must not wait for a writer.
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
        if (fd_ < 0) error_ = errno;
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool open() const { return fd_ >= 0; }
    /// The errno of the failed open.
    int open_error() const { return error_; }
    int fd() const { return fd_; }

    /// Up to `n` bytes from `offset`; fewer at the end of the file, none
    /// when it cannot be read.
    std::string bytes(std::uint64_t offset, std::size_t n) {
        if (fd_ < 0) return {};
        const bool cached = offset >= block_at_ && offset - block_at_ <= block_.size() &&
                            (n <= block_.size() - (offset - block_at_) || block_.size() < block_wanted_);
        if (!cached) fill(offset, std::max(n, block_size));
        const std::size_t from = static_cast<std::size_t>(offset - block_at_);
        return block_.substr(from, std::min(n, block_.size() - from));
    }

private:
    static constexpr std::size_t block_size = 64 * 1024;

    void fill(std::uint64_t offset, std::size_t n) {
        block_at_ = offset;
        block_wanted_ = n;
        block_.resize(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, &block_[got], n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        block_.resize(got);
    }

    int fd_;
    int error_ = 0;
    std::uint64_t block_at_ = 0;
    std::size_t block_wanted_ = 0;
    std::string block_;  // the bytes from block_at_; shorter than block_wanted_ at the end of the file
};

/// Encoded image data held in memory, read as a File is: the same checks
/// walk both.
class Memory {
public:
    Memory(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    std::string bytes(std::uint64_t offset, std::size_t n) const {
        if (offset >= size_) return {};
        const std::size_t from = static_cast<std::size_t>(offset);
        return std::string(reinterpret_cast<const char*>(data_) + from, std::min(n, size_ - from));
    }

private:
    const unsigned char* data_;
    std::size_t size_;
};

std::uint32_t big_endian(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

std::uint32_t little_endian(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

bool starts_with(const std::string& b, const char* prefix, std::size_t n) {
    return b.size() >= n && std::memcmp(b.data(), prefix, n) == 0;
}

/// The format a file's first bytes name, for messages: "PNG", "JPEG", ...;
/// empty when unknown.
std::string format_name(const std::string& head) {
    if (starts_with(head, "\x89PNG\r\n\x1a\n", 8)) return "PNG";
    if (starts_with(head, "\xff\xd8\xff", 3)) return "JPEG";
    if (starts_with(head, "II*\0", 4) || starts_with(head, "MM\0*", 4)) return "TIFF";
    if (starts_with(head, "BM", 2)) return "BMP";
    if (starts_with(head, "RIFF", 4) && head.size() >= 12 && head.compare(8, 4, "WEBP") == 0) return "WebP";
    if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return "PNM";
    return "";
}

/// Whether image data's first bytes are the signature of one of the readers
/// OpenCV is built with (scripts/opencv.sh), as each reader checks it: what
/// cv::haveImageReader tells of a file, for data in memory, for which OpenCV
/// has no such call. WebP's reader asks libwebp whether the first 32 bytes
/// are a header it can read.
bool opencv_signature(const std::string& head) {
    auto space = [&](std::size_t k) { return head.size() > k && std::isspace(static_cast<unsigned char>(head[k])); };
    if (head.size() >= 2 && head[0] == 'P') {
        const char kind = head[1];
        return ((kind >= '1' && kind <= '7') || kind == 'f' || kind == 'F') && space(2);  // PNM, PAM, PFM
    }
    if (starts_with(head, "RIFF", 4)) {
        WebPBitstreamFeatures features;
        return head.size() >= 32 &&
               WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(head.data()), 32, &features) == VP8_STATUS_OK;
    }
    static constexpr struct {
        const char* bytes;
        std::size_t n;
    } signatures[] = {
        {"\x89PNG\r\n\x1a\n", 8},
        {"\xff\xd8\xff", 3},
        {"II*\0", 4},
        {"MM\0*", 4},
        {"II+\0", 4},
        {"MM\0+", 4},
        {"BM", 2},
        {"\x59\xa6\x6a\x95", 4},
        {"#?RGBE", 6},
        {"#?RADIANCE", 10},
        {"\xff\x4f\xff\x51", 4},
        {"\0\0\0\x0cjP  \r\n\x87\n", 12},
    };
    for (const auto& signature : signatures)
        if (starts_with(head, signature.bytes, signature.n)) return true;
    return false;
}

/// The formats of image files that this build has no reader for, by the
/// first bytes that name them, so that a refusal says what the file is.
std::string unreadable_format(const std::string& head) {
    if (starts_with(head, "GIF87a", 6) || starts_with(head, "GIF89a", 6)) return "GIF";
    if (starts_with(head, "\x76\x2f\x31\x01", 4)) return "OpenEXR";
    if (starts_with(head, "\xff\x0a", 2) ||
        (head.size() >= 12 && head.compare(4, 8, std::string("JXL \r\n\x87\n", 8)) == 0))
        return "JPEG XL";
    if (head.size() >= 12 && head.compare(4, 4, "ftyp") == 0) {
        const std::string brand = head.substr(8, 4);
        if (brand == "avif" || brand == "avis") return "AVIF";
        if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "HEIF";
    }
    if (starts_with(head, "8BPS", 4)) return "Photoshop";
    if (starts_with(head, "\x97JB2\r\n\x1a\n", 8)) return "JBIG2";
    return "";
}

/// The refusal of a file (or data, `path` empty) that no reader of this
/// build takes: by the format its first bytes `head` name, when they name one.
[[noreturn]] void refuse_unreadable(const std::string& path, const std::string& head) {
    const std::string other = unreadable_format(head);
    if (!other.empty())
        throw ReadError(ReadError::Kind::not_an_image, path,
                        std::string(std::strchr("AEIO", other[0]) != nullptr ? "an " : "a ") + other +
                            " image, which this build cannot read");
    throw ReadError(ReadError::Kind::not_an_image, path,
                    "not an image: no image format that OpenCV reads matches its contents");
}

template <class Source>
bool jpeg_size(Source& file, long long& width, long long& height) {
    // Segments follow the start of image: a marker (0xFF, code), then a
    // big-endian length that counts itself, until a frame header (SOFn).
    std::uint64_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
        std::string b = file.bytes(at, 4);
        if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF) return false;
        const unsigned code = static_cast<unsigned char>(b[1]);
        if (code == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {  // markers without a length
            at += 2;
            continue;
        }
        if (b.size() < 4) return false;
        const std::uint32_t length = big_endian(b, 2, 2);
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            const std::string frame = file.bytes(at + 4, 5);  // precision, height, width
            if (frame.size() < 5) return false;
            height = big_endian(frame, 1, 2);
            width = big_endian(frame, 3, 2);
            return true;
        }
        if (code == 0xD9 || code == 0xDA || length < 2) return false;  // no frame before the data
        at += 2 + length;
    }
    return false;
}

template <class Source>
bool tiff_size(Source& file, const std::string& head, long long& width, long long& height) {
    const bool little = head[0] == 'I';
    auto number = [little](const std::string& b, std::size_t at, int bytes) {
        return little ? little_endian(b, at, bytes) : big_endian(b, at, bytes);
    };
    if (head.size() < 8) return false;
    const std::uint32_t ifd = number(head, 4, 4);
    const std::string count_bytes = file.bytes(ifd, 2);
    if (count_bytes.size() < 2) return false;
    const std::uint32_t count = number(count_bytes, 0, 2);
    const std::string entries = file.bytes(ifd + 2, 12 * static_cast<std::size_t>(count));
    bool has_width = false, has_height = false;
    for (std::size_t k = 0; k + 12 <= entries.size(); k += 12) {
        const std::uint32_t tag = number(entries, k, 2);
        const std::uint32_t type = number(entries, k + 2, 2);
        if (tag != 256 && tag != 257) continue;
        long long value;
        if (type == 3) {
            value = number(entries, k + 8, 2);  // SHORT
        } else if (type == 4) {
            value = number(entries, k + 8, 4);  // LONG
        } else {
            return false;
        }
        (tag == 256 ? width : height) = value;
        (tag == 256 ? has_width : has_height) = true;
    }
    return has_width && has_height;
}

/// Whether the chunks of a PNG of `size` bytes run past its end before
/// the image's end chunk (IEND): a file cut short, which libpng reports on
/// standard error when it decodes it. The chunks are followed by their
/// lengths: a few reads even for a large file, and one read a block of
/// chunks for a crafted file of very many.
template <class Source>
bool png_cut_short(Source& file, std::uint64_t size) {
    const std::string tail = file.bytes(size >= 12 ? size - 12 : 0, 12);
    if (tail.size() == 12 && tail.compare(4, 4, "IEND") == 0) return false;  // the common case
    std::uint64_t at = 8;
    for (long chunks = 0; chunks < (1L << 22); ++chunks) {
        const std::string head = file.bytes(at, 8);
        if (head.size() < 8) return true;
        const std::uint64_t end = at + 12 + big_endian(head, 0, 4);
        if (end > size) return true;
        if (head.compare(4, 4, "IEND") == 0) return false;
        at = end;
    }
    return false;  // leave the rest to the decoder
}

template <class Source>
bool header_size_of(Source& file, long long& width, long long& height) {
    const std::string head = file.bytes(0, 32);
    const std::string format = format_name(head);
    if (format == "PNG") {
        // The IHDR chunk comes first: length, type, then width and height.
        if (head.size() < 24 || head.compare(12, 4, "IHDR") != 0) return false;
        width = big_endian(head, 16, 4);
        height = big_endian(head, 20, 4);
        return true;
    }
    if (format == "BMP") {
        if (head.size() < 26) return false;
        if (little_endian(head, 14, 4) == 12) {  // OS/2 core header: 16-bit extents
            width = little_endian(head, 18, 2);
            height = little_endian(head, 20, 2);
        } else {
            width = static_cast<std::int32_t>(little_endian(head, 18, 4));
            height = static_cast<std::int32_t>(little_endian(head, 22, 4));
            if (height < 0) height = -height;  // rows stored top-down
        }
        return true;
    }
    if (format == "JPEG") return jpeg_size(file, width, height);
    if (format == "TIFF") return tiff_size(file, head, width, height);
    return false;
}

}  // namespace

bool header_size(const std::string& path, long long& width, long long& height) {
    File file(path);
    return header_size_of(file, width, height);
}

std::string check_image_file(const std::string& path) {
    // Opening tells a missing or forbidden file by its errno; OpenCV only
    // says that it found no image, with a warning on standard error.
    File file(path);
    if (!file.open()) throw system_failure(path, file.open_error());
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) throw system_failure(path, errno);
    if (S_ISDIR(st.st_mode)) throw system_failure(path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw ReadError(ReadError::Kind::not_an_image, path, "not an image: not a regular file");
    if (st.st_size == 0) throw ReadError(ReadError::Kind::not_an_image, path, "not an image: the file is empty");
    // Matches the first bytes against every reader, as imread does before
    // decoding, without a warning.
    if (!cv::haveImageReader(path)) refuse_unreadable(path, file.bytes(0, 16));
    const std::string format = format_name(file.bytes(0, 8));
    if (format == "PNG" && png_cut_short(file, static_cast<std::uint64_t>(st.st_size)))
        throw ReadError(ReadError::Kind::damaged, path, "damaged image data: the PNG file is cut short");
    return format;
}

namespace {

/// decode_failure of a file or of data in memory (`path` empty).
template <class Source>
ReadError failure_of(Source& file, const std::string& path, const std::string& opencv_error) {
    // OpenCV checks the size of the header against its limits before any
    // decoding (validateInputImageSize), and names the limit it hit.
    struct Limit {
        const char* macro;
        const char* variable;
        unsigned long long fallback;
    };
    static constexpr Limit limits[] = {
        {"CV_IO_MAX_IMAGE_PIXELS", "OPENCV_IO_MAX_IMAGE_PIXELS", 1ull << 30},
        {"CV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_WIDTH", 1ull << 20},
        {"CV_IO_MAX_IMAGE_HEIGHT", "OPENCV_IO_MAX_IMAGE_HEIGHT", 1ull << 20},
    };
    const Limit* hit = nullptr;
    for (const Limit& limit : limits)
        if (opencv_error.find(limit.macro) != std::string::npos) hit = &limit;
    if (hit == nullptr) {
        const std::string format = format_name(file.bytes(0, 16));
        return ReadError(ReadError::Kind::damaged, path,
                         "damaged image data: OpenCV recognises " +
                             (format.empty() ? std::string("the format")
                                             : "a " + format + (path.empty() ? " image" : " file")) +
                             " but cannot decode it");
    }
    // OpenCV reads the variable once, when it is loaded.
    const char* set = std::getenv(hit->variable);
    const std::string limit = set == nullptr || *set == '\0' ? std::to_string(hit->fallback) : std::string(set);
    long long width = 0, height = 0;
    const bool known = header_size_of(file, width, height);
    std::string reason;
    std::string need;
    if (hit == &limits[0]) {
        reason = known ? std::to_string(width) + " x " + std::to_string(height) + " pixels is" : "the image is";
        reason += " beyond OpenCV's limit of " + limit + " pixels";
        if (known)
            need = std::to_string(static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height));
    } else {
        const bool wide = hit == &limits[1];
        const long long extent = wide ? width : height;
        reason = known ? std::to_string(extent) + (wide ? " columns are" : " rows are")
                       : std::string("the image's ") + (wide ? "width is" : "height is");
        reason += std::string(" beyond OpenCV's limit of ") + limit + (wide ? " columns" : " rows");
        if (known) need = std::to_string(extent);
    }
    reason += "; set the environment variable " + std::string(hit->variable) +
              (need.empty() ? " higher" : " to " + need + " or more") + " before the program starts to read it";
    return ReadError(ReadError::Kind::too_large, path, reason);
}

}  // namespace

ReadError decode_failure(const std::string& path, const std::string& opencv_error) {
    File file(path);
    return failure_of(file, path, opencv_error);
}

std::string check_image_data(const unsigned char* data, std::size_t size) {
    if (size == 0) throw ReadError(ReadError::Kind::not_an_image, "", "not an image: the data is empty");
    Memory memory(data, size);
    const std::string head = memory.bytes(0, 32);
    if (!opencv_signature(head)) refuse_unreadable("", head);
    const std::string format = format_name(head);
    if (format == "PNG" && png_cut_short(memory, size))
        throw ReadError(ReadError::Kind::damaged, "", "damaged image data: the PNG data is cut short");
    return format;
}

bool has_image_signature(const unsigned char* data, std::size_t size) {
    return opencv_signature(Memory(data, size).bytes(0, 32));
}

ReadError decode_failure(const unsigned char* data, std::size_t size, const std::string& opencv_error) {
    Memory memory(data, size);
    return failure_of(memory, "", opencv_error);
}

}  // namespace imageio
