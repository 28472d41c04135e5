// OpenCV image files and windows on one side, image tensors on the other.
#include "imageio/imageio.h"
#include "imageio/mat.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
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

/// An X display that a client can reach. A local display (":N", ":N.S",
/// "unix:N") is probed at its socket, because Qt aborts the process when it
/// cannot connect; a display on another host is taken on trust.
bool x11_reachable() {
    const std::string d = env("DISPLAY");
    if (d.empty()) return false;
    const std::size_t colon = d.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = d.substr(0, colon);
    if (!host.empty() && host != "unix") return true;
    std::string number = d.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string path = "/tmp/.X11-unix/X" + number;
    return socket_answers("@" + path) || socket_answers(path);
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
    if (path.empty()) throw std::runtime_error(std::string(routine) + ": path is empty");
    if (path.find('\0') != std::string::npos)
        throw std::runtime_error(std::string(routine) + ": path contains a NUL byte");
}

}  // namespace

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
int GrayPixels::bits() const noexcept { return impl_->mat.depth() == CV_16U ? 16 : 8; }

GrayPixels read_gray_pixels(const std::string& path) {
    check_path(path, "read_gray");
    auto impl = std::make_unique<GrayPixels::Impl>();
    impl->mat = cv::imread(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
    if (impl->mat.data == nullptr) throw std::runtime_error("read_gray: No image data");
    // Float, signed or 32-bit pixels have no agreed 0..255 range; those get
    // OpenCV's own 8-bit decode, the one imread gives.
    const int depth = impl->mat.depth();
    if (impl->mat.channels() != 1 || (depth != CV_8U && depth != CV_16U)) impl->mat = read_gray(path);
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

void imshow(const Image& t, const std::string& title, int delay_ms) {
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
        cv::waitKey(0);
        return;
    }
    // Qt's coarse timers may end a wait up to 5% early; wait again for what
    // is left, so that the window stays up for the whole delay unless a key
    // ends it.
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(delay_ms);
    int wait_ms = delay_ms;
    while (cv::waitKey(wait_ms) == -1) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return;
        wait_ms = static_cast<int>(left);
    }
}

namespace {

/// imwrite's file checks and its writing of an 8-bit matrix.
void write_bytes_mat(const cv::Mat& m, const std::string& path, const std::vector<int>& params = {}) {
    if (m.empty()) throw std::runtime_error("imwrite: the image has no pixels");
    if (!cv::haveImageWriter(path))
        throw std::runtime_error("imwrite: no image format for the file name '" + path + "'");
    bool written = false;
    try {
        written = cv::imwrite(path, m, params);
    } catch (const cv::Exception& e) {
        throw std::runtime_error("imwrite: cannot write '" + path + "': " + e.err);
    }
    if (!written) throw std::runtime_error("imwrite: cannot write '" + path + "'");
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

}  // namespace imageio
