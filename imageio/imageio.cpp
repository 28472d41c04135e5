// OpenCV image files and windows on one side, image tensors on the other.
#include "imageio/imageio.h"
#include "imageio/mat.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace imageio {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

/// True when a Unix stream socket at `path` accepts a connection; a leading
/// '@' names a socket in Linux's abstract namespace.
bool socket_answers(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') {
        addr.sun_path[0] = '\0';
    } else {
        len += 1;  // the terminating NUL of a file-system path
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
}

using Clock = std::chrono::steady_clock;

/// How long a display on another host has to answer, name lookup included.
constexpr std::chrono::milliseconds tcp_probe_time(1000);

/// The addresses of `host` for a TCP connection to `port`, or null when the
/// name does not resolve before `deadline`. getaddrinfo has no timeout of
/// its own (a DNS server that does not answer holds it for many seconds),
/// so it runs on a thread of its own that is left to finish alone when the
/// deadline passes.
std::shared_ptr<addrinfo> resolve(const std::string& host, int port, int family, Clock::time_point deadline) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        addrinfo* result = nullptr;
        ~Lookup() {
            if (result != nullptr) ::freeaddrinfo(result);
        }
    };
    auto lookup = std::make_shared<Lookup>();
    auto run = [lookup, host, port, family] {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* result = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) result = nullptr;
        const std::lock_guard<std::mutex> hold(lookup->mutex);
        lookup->result = result;
        lookup->done = true;
        lookup->done_cv.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();  // no thread to be had: look up here, without the limit
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    if (!lookup->done_cv.wait_until(hold, deadline, [&] { return lookup->done; }) || lookup->result == nullptr)
        return nullptr;
    // The list lives as long as the lookup that owns it.
    return std::shared_ptr<addrinfo>(lookup, lookup->result);
}

/// True when one of the addresses accepts a TCP connection before
/// `deadline`. Every address is tried at once, so that an IPv6 address that
/// drops packets does not use up the time of the IPv4 one that answers.
bool tcp_answers(const addrinfo* addresses, Clock::time_point deadline) {
    std::vector<pollfd> pending;
    bool answered = false;
    for (const addrinfo* a = addresses; a != nullptr && !answered && pending.size() < 16; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            pending.push_back({fd, POLLOUT, 0});
            continue;
        }
        ::close(fd);
    }
    while (!answered && !pending.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = ::poll(pending.data(), pending.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t k = 0; k < pending.size();) {
            if (pending[k].revents == 0) {
                ++k;
                continue;
            }
            int error = 0;
            socklen_t size = sizeof(error);
            if (::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) answered = true;
            ::close(pending[k].fd);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    for (const pollfd& p : pending) ::close(p.fd);
    return answered;
}

/// An X display that a client can reach, parsed as libxcb parses DISPLAY:
/// [PROTOCOL/][HOST]:NUMBER[.SCREEN]. A local display (no host, or "unix")
/// is probed at its socket and any other by a TCP connection to port
/// 6000 + NUMBER, because Qt aborts the process when it cannot connect.
bool x11_reachable() {
    std::string d = env("DISPLAY");
    std::string protocol;
    const std::size_t slash = d.find('/');
    if (slash != std::string::npos) {
        protocol = d.substr(0, slash);
        d = d.substr(slash + 1);
    }
    const std::size_t colon = d.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = d.substr(0, colon);
    std::string number = d.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int display = std::stoi(number);
    if (protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"))) {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return socket_answers("@" + path) || socket_answers(path);
    }
    int family = AF_UNSPEC;
    if (protocol == "inet") {
        family = AF_INET;
    } else if (protocol == "inet6") {
        family = AF_INET6;
    } else if (!protocol.empty() && protocol != "tcp") {
        return false;  // libxcb knows no other
    }
    // "host::N" is DECnet, which libxcb does not speak.
    if (host.empty() || host.back() == ':') return false;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const int port = 6000 + display;
    if (port > 65535) return false;
    const Clock::time_point deadline = Clock::now() + tcp_probe_time;
    const std::shared_ptr<addrinfo> addresses = resolve(host, port, family, deadline);
    return addresses != nullptr && tcp_answers(addresses.get(), deadline);
}

bool wayland_reachable() {
    const std::string name = env("WAYLAND_DISPLAY");
    if (name.empty()) return false;
    if (name[0] == '/') return socket_answers(name);
    const std::string dir = env("XDG_RUNTIME_DIR");
    return !dir.empty() && socket_answers(dir + "/" + name);
}

/// Qt platforms that open no connection to a display server.
bool displayless_platform(const std::string& name) { return name == "offscreen" || name == "minimal" || name == "vnc"; }

constexpr int label_font = cv::FONT_HERSHEY_SIMPLEX;
constexpr double label_scale = 0.6;
constexpr int label_thickness = 1;

/// Width and height of a label as drawn; an empty label takes no room.
cv::Size label_size(const std::string& label) {
    if (label.empty()) return {0, 0};
    int baseline = 0;
    return cv::getTextSize(label, label_font, label_scale, label_thickness, &baseline);
}

void check_path(const std::string& path, const char* routine) {
    if (path.empty()) throw PathError(std::string(routine) + ": path is empty");
    if (path.find('\0') != std::string::npos) throw PathError(std::string(routine) + ": path contains a NUL byte");
}

}  // namespace

ReadError::ReadError(Kind kind, const std::string& path, const std::string& reason, int error)
    : std::runtime_error(path + ": " + reason), kind_(kind), path_(path), reason_(reason), error_(error) {}

namespace {

ReadError system_failure(const std::string& path, int error) {
    return ReadError(ReadError::Kind::system, path, std::generic_category().message(error), error);
}

/// Up to `n` bytes from `offset` of the file; fewer at its end, none when it
/// cannot be read.
std::string file_bytes(const std::string& path, std::uint64_t offset, std::size_t n) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, &out[got], n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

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

bool jpeg_size(const std::string& path, long long& width, long long& height) {
    // Segments follow the start of image: a marker (0xFF, code), then a
    // big-endian length that counts itself, until a frame header (SOFn).
    std::uint64_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
        std::string b = file_bytes(path, at, 4);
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
            const std::string frame = file_bytes(path, at + 4, 5);  // precision, height, width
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

bool tiff_size(const std::string& path, const std::string& head, long long& width, long long& height) {
    const bool little = head[0] == 'I';
    auto number = [little](const std::string& b, std::size_t at, int bytes) {
        return little ? little_endian(b, at, bytes) : big_endian(b, at, bytes);
    };
    if (head.size() < 8) return false;
    const std::uint32_t ifd = number(head, 4, 4);
    const std::string count_bytes = file_bytes(path, ifd, 2);
    if (count_bytes.size() < 2) return false;
    const std::uint32_t count = number(count_bytes, 0, 2);
    const std::string entries = file_bytes(path, ifd + 2, 12 * static_cast<std::size_t>(count));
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
/// lengths: a few reads even for a large file.
bool png_cut_short(const std::string& path, std::uint64_t size) {
    const std::string tail = file_bytes(path, size >= 12 ? size - 12 : 0, 12);
    if (tail.size() == 12 && tail.compare(4, 4, "IEND") == 0) return false;  // the common case
    std::uint64_t at = 8;
    for (long chunks = 0; chunks < (1L << 22); ++chunks) {
        const std::string head = file_bytes(path, at, 8);
        if (head.size() < 8) return true;
        const std::uint64_t end = at + 12 + big_endian(head, 0, 4);
        if (end > size) return true;
        if (head.compare(4, 4, "IEND") == 0) return false;
        at = end;
    }
    return false;  // leave the rest to the decoder
}

}  // namespace

bool header_size(const std::string& path, long long& width, long long& height) {
    const std::string head = file_bytes(path, 0, 32);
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
    if (format == "JPEG") return jpeg_size(path, width, height);
    if (format == "TIFF") return tiff_size(path, head, width, height);
    return false;
}

void check_image_file(const std::string& path) {
    // Opening tells a missing or forbidden file by its errno; OpenCV only
    // says that it found no image, with a warning on standard error.
    // O_NONBLOCK: opening a named pipe must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw system_failure(path, errno);
    struct stat st {};
    const int status = ::fstat(fd, &st);
    const int error = errno;
    ::close(fd);
    if (status != 0) throw system_failure(path, error);
    if (S_ISDIR(st.st_mode)) throw system_failure(path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw ReadError(ReadError::Kind::not_an_image, path, "not an image: not a regular file");
    if (st.st_size == 0) throw ReadError(ReadError::Kind::not_an_image, path, "not an image: the file is empty");
    // Matches the first bytes against every reader, as imread does before
    // decoding, without a warning.
    if (!cv::haveImageReader(path))
        throw ReadError(ReadError::Kind::not_an_image, path,
                        "not an image: no image format that OpenCV reads matches its contents");
    if (format_name(file_bytes(path, 0, 8)) == "PNG" && png_cut_short(path, static_cast<std::uint64_t>(st.st_size)))
        throw ReadError(ReadError::Kind::damaged, path, "damaged image data: the PNG file is cut short");
}

ReadError decode_failure(const std::string& path, const std::string& opencv_error) {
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
        const std::string format = format_name(file_bytes(path, 0, 16));
        return ReadError(ReadError::Kind::damaged, path,
                         "damaged image data: OpenCV recognises " +
                             (format.empty() ? std::string("the format") : "a " + format + " file") +
                             " but cannot decode it");
    }
    // OpenCV reads the variable once, when it is loaded.
    const std::string set = env(hit->variable);
    const std::string limit = set.empty() ? std::to_string(hit->fallback) : set;
    long long width = 0, height = 0;
    const bool known = header_size(path, width, height);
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

struct GrayPixels::Impl {
    cv::Mat mat;
};

GrayPixels::GrayPixels(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
GrayPixels::GrayPixels(GrayPixels&&) noexcept = default;
GrayPixels& GrayPixels::operator=(GrayPixels&&) noexcept = default;
GrayPixels::~GrayPixels() = default;

const void* GrayPixels::data() const noexcept { return impl_->mat.data; }
int GrayPixels::rows() const noexcept { return impl_->mat.rows; }
int GrayPixels::cols() const noexcept { return impl_->mat.cols; }
std::ptrdiff_t GrayPixels::row_stride() const noexcept { return static_cast<std::ptrdiff_t>(impl_->mat.step[0]); }
int GrayPixels::bits() const noexcept { return static_cast<int>(impl_->mat.elemSize1()) * 8; }
tensor::PixelType GrayPixels::sample() const noexcept {
    switch (impl_->mat.depth()) {
        case CV_16U: return tensor::PixelType::u16;
        case CV_32F: return tensor::PixelType::f32;
        case CV_64F: return tensor::PixelType::f64;
        default: return tensor::PixelType::u8;
    }
}

namespace {

bool kept_depth(const cv::Mat& m) {
    const int depth = m.depth();
    return m.channels() == 1 && (depth == CV_8U || depth == CV_16U || depth == CV_32F || depth == CV_64F);
}

/// Gray of float colour pixels at their own depth (float64 colour becomes
/// float32, the depth OpenCV's conversion takes); empty for a layout it
/// does not know.
cv::Mat float_gray(const cv::Mat& m) {
    cv::Mat f = m;
    if (m.depth() == CV_64F) m.convertTo(f, CV_32F);
    cv::Mat gray;
    switch (f.channels()) {
        case 2:  // gray and alpha
            cv::extractChannel(f, gray, 0);
            break;
        case 3: cv::cvtColor(f, gray, cv::COLOR_BGR2GRAY); break;
        case 4: cv::cvtColor(f, gray, cv::COLOR_BGRA2GRAY); break;
        default: break;
    }
    return gray;
}

/// The decode of read_gray_pixels; empty when OpenCV finds no image data.
cv::Mat decode_gray(const std::string& path) {
    // OpenCV's TIFF reader turns float colour into gray only by failing
    // (with a warning): a TIFF is decoded as stored, and float colour made
    // gray here. Any other layout of a TIFF goes on as every other format.
    const std::string head = file_bytes(path, 0, 4);
    if (format_name(head) == "TIFF") {
        cv::Mat m = cv::imread(path, cv::IMREAD_UNCHANGED);
        if (m.empty() || kept_depth(m)) return m;
        if (m.depth() == CV_32F || m.depth() == CV_64F) {
            cv::Mat gray = float_gray(m);
            if (!gray.empty()) return gray;
        }
    }
    cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
    if (m.empty() || kept_depth(m)) return m;
    // Radiance HDR keeps its colour whatever the flags say.
    if (m.depth() == CV_32F || m.depth() == CV_64F) {
        cv::Mat gray = float_gray(m);
        if (!gray.empty()) return gray;
    }
    // Signed or 32-bit integer pixels have no agreed range; those get
    // OpenCV's own 8-bit decode, the one imread gives.
    return cv::imread(path, cv::IMREAD_GRAYSCALE);
}

}  // namespace

GrayPixels read_gray_pixels(const std::string& path) {
    check_path(path, "read_image");
    check_image_file(path);
    auto impl = std::make_unique<GrayPixels::Impl>();
    try {
        impl->mat = decode_gray(path);
    } catch (const cv::Exception& e) {
        throw decode_failure(path, e.err);
    }
    if (impl->mat.empty()) throw decode_failure(path, "");
    return GrayPixels(std::move(impl));
}

cv::Mat read_gray(const std::string& path) {
    cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (m.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return m;
}

Image mat2tensor(const cv::Mat& m) {
    if (m.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    // A matrix of more than two axes reports -1 rows and columns.
    if (m.type() != CV_8UC1 || m.dims != 2) throw std::runtime_error("mat2tensor: unsupported image format");
    const int rows = m.rows;
    const int cols = m.cols;
    Image t(rows, cols, tensor::uninitialized);  // every element is written below
    // Rows of the matrix may be padded: address each one by the row step.
    const std::size_t step = m.step[0];
    for (int i = 0; i < rows; ++i) {
        const unsigned char* src = m.data + static_cast<std::size_t>(i) * step;
        float* dst = t.data + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
        for (int j = 0; j < cols; ++j) dst[j] = static_cast<float>(src[j]);
    }
    return t;
}

unsigned char display_byte(float v) {
    // Only values whose integer part fits in 32 bits truncate to their low
    // byte; NaN fails both comparisons. -2^31 is a float, 2^31 - 1 is not.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return 0;
    return static_cast<unsigned char>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) & 0xFFu);
}

cv::Mat tensor2mat(const Image& t) {
    if (t.rank != 2) throw std::runtime_error("tensor2mat: unsupported image format");
    const int rows = t.dims[0];
    const int cols = t.dims[1];
    cv::Mat m(rows, cols, CV_8UC1);
    const std::size_t step = m.step[0];
    for (int i = 0; i < rows; ++i) {
        const float* src = t.data + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
        unsigned char* dst = m.data + static_cast<std::size_t>(i) * step;
        for (int j = 0; j < cols; ++j) dst[j] = display_byte(src[j]);
    }
    return m;
}

Image imread(const std::string& path) {
    // OpenCV takes a C string: a NUL inside the path would silently cut it
    // short and open another file, so it is refused as Python's open() does.
    check_path(path, "imread");
    return mat2tensor(read_gray(path));
}

bool display_available() {
    // Qt tries the platforms of QT_QPA_PLATFORM in order and uses xcb when
    // it is unset; a platform it cannot start aborts the whole process.
    std::string platforms = env("QT_QPA_PLATFORM");
    if (platforms.empty()) platforms = "xcb";
    std::size_t start = 0;
    while (start <= platforms.size()) {
        std::size_t end = platforms.find(';', start);
        if (end == std::string::npos) end = platforms.size();
        const std::string entry = platforms.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));  // drop ":options"
        if (displayless_platform(name)) return true;
        if (name == "xcb" && x11_reachable()) return true;
        if (name.rfind("wayland", 0) == 0 && wayland_reachable()) return true;
        start = end + 1;
    }
    return false;
}

namespace {

/// The longest slice of imshow's wait: Ctrl-C ends a wait within it.
constexpr int wait_slice_ms = 50;
/// A tool window's slices are shorter: a moved trackbar ends the wait after
/// the slice it moved in, and the next update should not wait long for it.
constexpr int tool_slice_ms = 10;

/// cv::waitKey for up to `ms` (at least 1) milliseconds in slices of at most
/// `slice`, `check` between them; ends early on a key or when `stop` says
/// so. Returns the key or -1. Qt's coarse timers may end a slice up to 5%
/// early; the time is kept by the clock, so that the whole wait lasts as
/// long as asked.
template <typename Stop>
int sliced_wait(int ms, int slice, const WaitCheck& check, Stop stop) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 1));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -1;
        const int key = cv::waitKey(static_cast<int>(std::min<long long>(left, slice)));
        if (key != -1) return key;
        if (check) check();
        if (stop()) return -1;
    }
}

}  // namespace

void imshow(const Image& t, const std::string& title, int delay_ms, const WaitCheck& check) {
    if (!display_available()) throw std::runtime_error("imshow: no display available");
    const Image copy(t);
    const std::string name(title);
    // The window comes first, so that it stays open even when the tensor
    // cannot be shown.
    cv::namedWindow(name, cv::WINDOW_AUTOSIZE);
    {
        const cv::Mat m = tensor2mat(copy);
        cv::imshow(name, m);
    }
    // 0 (or less) waits for a key, as OpenCV's own wait does.
    if (delay_ms <= 0) {
        while (cv::waitKey(wait_slice_ms) == -1) {
            if (check) check();
        }
        return;
    }
    sliced_wait(delay_ms, wait_slice_ms, check, [] { return false; });
}

ScreenSize screen_size() {
    const ScreenSize fallback{1280, 800};
    if (env("DISPLAY").empty() || !x11_reachable()) return fallback;
    // libX11 is loaded only here, when it is there: nothing else needs it,
    // and a machine without X must still load this library.
    void* lib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) return fallback;
    using Open = void* (*)(const char*);
    using Close = int (*)(void*);
    using Screen = int (*)(void*);
    using Extent = int (*)(void*, int);
    const auto open = reinterpret_cast<Open>(::dlsym(lib, "XOpenDisplay"));
    const auto close = reinterpret_cast<Close>(::dlsym(lib, "XCloseDisplay"));
    const auto screen = reinterpret_cast<Screen>(::dlsym(lib, "XDefaultScreen"));
    const auto width = reinterpret_cast<Extent>(::dlsym(lib, "XDisplayWidth"));
    const auto height = reinterpret_cast<Extent>(::dlsym(lib, "XDisplayHeight"));
    ScreenSize size = fallback;
    if (open != nullptr && close != nullptr && screen != nullptr && width != nullptr && height != nullptr) {
        if (void* display = open(nullptr)) {
            const int s = screen(display);
            const ScreenSize found{width(display, s), height(display, s)};
            if (found.width > 0 && found.height > 0) size = found;
            close(display);
        }
    }
    // libX11 stays loaded: it registers itself with libxcb and others in
    // ways that make unloading it unsafe.
    return size;
}

struct Window::Impl {
    std::string name;
    int trackbars = 0;
    bool moved = false;
    bool sized = false;
    cv::Size shown;  // the size every image is scaled to
    cv::Mat scaled;

    static void on_trackbar(int, void* self) { static_cast<Impl*>(self)->moved = true; }
};

namespace {

// Room the window takes besides the image, in pixels: the tool bar and the
// status line, and a row per trackbar (Qt's default fonts; larger fonts only
// make Qt scale the image down a little more); a window manager's frame,
// panels and a margin on the screen.
constexpr int chrome_height = 100;
constexpr int trackbar_height = 25;
constexpr int frame_width = 40;
constexpr int frame_height = 100;

}  // namespace

Window::Window(const std::string& title) : impl_(std::make_unique<Impl>()) {
    if (!display_available()) throw std::runtime_error("window: no display available");
    impl_->name = title;
    // NORMAL lets Qt scale the image, KEEPRATIO keeps its proportions and
    // GUI_EXPANDED gives the status line.
    cv::namedWindow(title, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_EXPANDED);
}

Window::~Window() {
    try {
        if (is_open()) {
            cv::destroyWindow(impl_->name);
            cv::waitKey(1);  // lets Qt take the window off the screen now
        }
    } catch (const cv::Exception&) {
        // Nothing more to do for a window that is going away.
    }
}

void Window::add_trackbar(const std::string& name, int first, int last, int value) {
    cv::createTrackbar(name, impl_->name, nullptr, last, &Impl::on_trackbar, impl_.get());
    cv::setTrackbarMin(name, impl_->name, first);
    cv::setTrackbarPos(name, impl_->name, value);
    ++impl_->trackbars;
    impl_->moved = false;
}

int Window::trackbar(const std::string& name) const { return cv::getTrackbarPos(name, impl_->name); }

void Window::set_trackbar(const std::string& name, int value) { cv::setTrackbarPos(name, impl_->name, value); }

bool Window::take_moved() {
    const bool moved = impl_->moved;
    impl_->moved = false;
    return moved;
}

void Window::show(const std::uint8_t* bytes, int rows, int cols, std::ptrdiff_t row_stride) {
    const cv::Mat image(rows, cols, CV_8UC1, const_cast<std::uint8_t*>(bytes), static_cast<std::size_t>(row_stride));
    Impl& w = *impl_;
    if (!w.sized) {
        const ScreenSize screen = screen_size();
        const int chrome = chrome_height + trackbar_height * w.trackbars;
        const double room_w = std::max(1, screen.width - frame_width);
        const double room_h = std::max(1, screen.height - frame_height - chrome);
        const double scale = std::min({1.0, room_w / cols, room_h / rows});
        w.shown = cv::Size(std::max(1, static_cast<int>(std::lround(cols * scale))),
                           std::max(1, static_cast<int>(std::lround(rows * scale))));
        cv::resizeWindow(w.name, w.shown.width, w.shown.height + chrome);
        w.sized = true;
    }
    if (image.size() == w.shown) {
        cv::imshow(w.name, image);
        return;
    }
    cv::resize(image, w.scaled, w.shown, 0, 0, cv::INTER_AREA);
    cv::imshow(w.name, w.scaled);
}

void Window::set_status(const std::string& text) { cv::displayStatusBar(impl_->name, text); }

int Window::wait_key(int ms, const WaitCheck& check) {
    return sliced_wait(ms, tool_slice_ms, check, [this] { return impl_->moved || !is_open(); });
}

bool Window::is_open() const {
    // Qt reports 0 for a window the window manager has closed, and OpenCV
    // throws for a name it has never seen.
    try {
        return cv::getWindowProperty(impl_->name, cv::WND_PROP_VISIBLE) >= 1.0;
    } catch (const cv::Exception&) {
        return false;
    }
}

WriteError::WriteError(const std::string& path, int error)
    : std::runtime_error("imwrite: cannot write '" + path + "': " + std::generic_category().message(error)),
      path_(path),
      error_(error) {}

void check_output(const std::string& path) {
    check_path(path, "imwrite");
    if (!cv::haveImageWriter(path)) throw PathError("imwrite: no image format for the file name '" + path + "'");
}

namespace {

/// Letters for the hidden file's name, different in every thread and
/// process; O_EXCL settles any clash.
std::string random_letters(std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen = [] {
        std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            seed ^= (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
        } catch (const std::exception&) {
            // No entropy source: the clock, the thread and the retries below do.
        }
        int here = 0;
        return std::mt19937_64(seed ^ reinterpret_cast<std::uintptr_t>(&here));
    }();
    // A forked child starts with its parent's generator.
    std::uint64_t bits = gen() ^ (static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull);
    std::string out(n, 'A');
    for (char& c : out) {
        c = alphabet[bits % (sizeof(alphabet) - 1)];
        bits /= sizeof(alphabet) - 1;
    }
    return out;
}

/// The hidden file a new image is written to, removed again unless it has
/// been renamed over the target.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    /// Creates ".NAME.XXXXXX.tmp" in the directory `dir` (empty, or ending
    /// in '/'); returns 0 or the errno of the failure.
    int create(const std::string& dir, const std::string& name) {
        // The name keeps to 255 bytes, the limit of every common file
        // system, whatever the length of the target's.
        const std::string stem = "." + name.substr(0, 200) + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = dir + stem + random_letters(6) + ".tmp";
            // Mode 0666 as for any new file: the kernel applies the umask,
            // or the directory's default ACL, exactly as it would to the
            // target itself.
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    /// Closes the file; 0 or the errno of close.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        // Linux releases the descriptor even when close is interrupted, and
        // the data is on the disk by then: EINTR loses nothing.
        if (::close(fd) != 0 && errno != EINTR) return errno;
        return 0;
    }

    /// After the rename the file is the target: nothing to remove.
    void keep() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

/// Every byte of `data` to `fd`, through partial writes and interruptions;
/// 0 or the errno of the write that failed.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // a regular file never takes nothing without saying why
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

/// Puts `bytes` at `path` as the comment in imageio.h describes; throws
/// WriteError.
void replace_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "x.png/" names a directory (OpenCV still finds ".png" in it).
    if (name.empty() || name == "." || name == "..") throw WriteError(path, EISDIR);
    // lstat: a link is replaced, so its target's mode is none of our business.
    struct stat old {};
    const bool replaces_file = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    TempFile tmp;
    if (const int err = tmp.create(dir, name)) throw WriteError(path, err);
    // Best effort: a file system without permission bits refuses, and the
    // image is still worth having.
    if (replaces_file) (void)::fchmod(tmp.fd(), old.st_mode & 0777);
    if (const int err = write_all(tmp.fd(), bytes.data(), bytes.size())) throw WriteError(path, err);
    // Without fsync a crash soon after the rename may leave an empty or
    // partial file under the name on file systems that write data after
    // metadata (XFS, btrfs, ext4 without auto_da_alloc): the very loss this
    // way of writing avoids. It costs about 0.5 ms a MiB (33 ms for 64 MiB on
    // an SSD), little beside encoding the image. The directory is not
    // synced: after a crash the name holds the old file or the new one, each
    // whole.
    while (::fsync(tmp.fd()) != 0) {
        if (errno != EINTR) throw WriteError(path, errno);
    }
    if (const int err = tmp.close()) throw WriteError(path, err);
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw WriteError(path, errno);
    tmp.keep();
}

/// imwrite's writing of an 8-bit matrix, after check_path: the format
/// checks, the encoding in memory and the safe replacement.
void write_bytes_mat(const cv::Mat& m, const std::string& path, const std::vector<int>& params = {}) {
    if (m.empty()) throw std::runtime_error("imwrite: the image has no pixels");
    if (!cv::haveImageWriter(path)) throw PathError("imwrite: no image format for the file name '" + path + "'");
    // imencode picks the encoder from the whole path as imwrite does, so
    // the format (and "x.png-1" being a PNG) stays what it was.
    std::vector<unsigned char> encoded;
    bool done = false;
    try {
        done = cv::imencode(path, m, encoded, params);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("imwrite: cannot write '" + path + "': " + e.err);
    }
    if (!done) throw std::runtime_error("imwrite: cannot write '" + path + "'");
    replace_file(path, encoded);
}

}  // namespace

void imwrite(const Image& t, const std::string& path) {
    check_path(path, "imwrite");
    write_bytes_mat(tensor2mat(t), path);
}

void write_gray_bytes(const std::uint8_t* bytes, int rows, int cols, const std::string& path, bool two_level) {
    check_path(path, "imwrite");
    if (rows < 1 || cols < 1) throw std::runtime_error("imwrite: the image has no pixels");
    // A header over the caller's bytes: nothing is copied before encoding.
    const cv::Mat m(rows, cols, CV_8UC1, const_cast<std::uint8_t*>(bytes));
    std::vector<int> params;
    if (two_level && path.size() >= 4) {
        std::string ext = path.substr(path.size() - 4);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".png") params = {cv::IMWRITE_PNG_BILEVEL, 1};
    }
    write_bytes_mat(m, path, params);
}

Image stage_panel(const std::vector<const Image*>& images, const std::vector<std::string>& labels) {
    if (images.empty()) throw std::runtime_error("stage_panel: no images");
    if (images.size() != labels.size()) throw std::runtime_error("stage_panel: one label per image is needed");
    constexpr int band = panel_band;
    constexpr int gap = panel_gap;

    std::vector<int> widths;
    int height = 0;
    for (std::size_t k = 0; k < images.size(); ++k) {
        const Image& im = *images[k];
        if (im.rank != 2 || im.dims[0] < 0 || im.dims[1] < 0)
            throw std::runtime_error("stage_panel: every image must have rank 2");
        widths.push_back(std::max(im.dims[1], label_size(labels[k]).width + 2 * gap));
        height = std::max(height, im.dims[0]);
    }
    int width = gap;
    for (const int w : widths) width += w + gap;
    height += band + gap;

    cv::Mat canvas(height, width, CV_8UC1, cv::Scalar(panel_background));
    int x = gap;
    for (std::size_t k = 0; k < images.size(); ++k) {
        const Image& im = *images[k];
        const cv::Size text = label_size(labels[k]);
        const cv::Point origin(x + (widths[k] - text.width) / 2, (band + text.height) / 2);
        if (!labels[k].empty())
            cv::putText(canvas, labels[k], origin, label_font, label_scale, cv::Scalar(255), label_thickness,
                        cv::LINE_AA);
        // Each step trims its borders evenly, so centring the smaller
        // results keeps a scene point at the same place in every cell.
        const cv::Mat m = tensor2mat(im);
        const int top = band + (height - band - gap - im.dims[0]) / 2;
        const int left = x + (widths[k] - im.dims[1]) / 2;
        if (!m.empty()) m.copyTo(canvas(cv::Rect(left, top, m.cols, m.rows)));
        x += widths[k] + gap;
    }
    return mat2tensor(canvas);
}

void write_overlay(const ByteGrid& gray, const ByteGrid& edges, int offset, const std::string& path) {
    check_path(path, "imwrite");
    if (gray.rows < 1 || gray.cols < 1) throw std::runtime_error("imwrite: the image has no pixels");
    if (offset < 0 || edges.rows < 0 || edges.cols < 0 || edges.rows > gray.rows - 2LL * offset ||
        edges.cols > gray.cols - 2LL * offset)
        throw std::runtime_error("imwrite: the edge map does not fit the image");
    // Red is never grey, so every edge pixel stands out whatever lies under it.
    const cv::Vec3b red(0, 0, 255);
    cv::Mat canvas(gray.rows, gray.cols, CV_8UC3);
    for (int i = 0; i < gray.rows; ++i) {
        const std::uint8_t* g = gray.data + static_cast<std::ptrdiff_t>(i) * gray.row_stride;
        auto* out = canvas.ptr<cv::Vec3b>(i);
        for (int j = 0; j < gray.cols; ++j) out[j] = cv::Vec3b(g[j], g[j], g[j]);
    }
    for (int i = 0; i < edges.rows; ++i) {
        const std::uint8_t* e = edges.data + static_cast<std::ptrdiff_t>(i) * edges.row_stride;
        auto* out = canvas.ptr<cv::Vec3b>(offset + i) + offset;
        for (int j = 0; j < edges.cols; ++j)
            if (e[j] != 0) out[j] = red;
    }
    write_bytes_mat(canvas, path);
}

}  // namespace imageio
