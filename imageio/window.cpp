// Windows: the one part of imageio that uses OpenCV's window system
// (highgui, and Qt under it). It is a shared library of its own,
// libkalvexon_windows.so, linked only by the modules that open tool windows
// and loaded by the core's imshow when it first shows a tensor, so that
// reading and writing images never loads a window system and a machine
// without Qt still loads the core.
#include "imageio/window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "imageio/display.h"
#include "imageio/mat.h"

namespace imageio {

namespace {

using Clock = std::chrono::steady_clock;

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

/// imshow's window, once the core has checked the display.
void show_tensor(const Image& t, const std::string& title, int delay_ms, const WaitCheck& check) {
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

}  // namespace

struct Window::Impl {
    std::string name;
    int trackbars = 0;
    bool moved = false;
    bool sized = false;
    cv::Size shown;     // the size every image is scaled to
    cv::Size original;  // the size of the image last shown
    cv::Mat scaled;
    std::vector<MouseEvent> mouse;
    bool held = false;   // the left button, pressed over the image
    bool shift = false;  // Shift, when it was pressed

    static void on_trackbar(int, void* self) { static_cast<Impl*>(self)->moved = true; }

    /// OpenCV's mouse callback: x and y are pixels of the picture shown,
    /// which is the image scaled to `shown`.
    static void on_mouse(int event, int x, int y, int flags, void* self) {
        Impl& w = *static_cast<Impl*>(self);
        MouseEvent e;
        switch (event) {
            case cv::EVENT_LBUTTONDOWN:
                e.kind = MouseEvent::Kind::press;
                w.held = true;
                w.shift = (flags & cv::EVENT_FLAG_SHIFTKEY) != 0;
                break;
            case cv::EVENT_LBUTTONUP:
                if (!w.held) return;  // pressed before the window knew
                e.kind = MouseEvent::Kind::release;
                w.held = false;
                break;
            case cv::EVENT_MOUSEMOVE:
                if (!w.held) return;
                e.kind = MouseEvent::Kind::drag;
                break;
            default: return;
        }
        e.shift = w.shift;
        if (w.shown.width < 1 || w.shown.height < 1) return;
        e.col = static_cast<int>(std::floor((x + 0.5) * w.original.width / w.shown.width));
        e.row = static_cast<int>(std::floor((y + 0.5) * w.original.height / w.shown.height));
        w.mouse.push_back(e);
    }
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
    cv::setMouseCallback(title, &Impl::on_mouse, impl_.get());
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
    w.original = image.size();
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

std::vector<MouseEvent> Window::take_mouse() {
    std::vector<MouseEvent> events;
    events.swap(impl_->mouse);
    return events;
}

int Window::wait_key(int ms, const WaitCheck& check) {
    return sliced_wait(ms, tool_slice_ms, check,
                       [this] { return impl_->moved || !impl_->mouse.empty() || !is_open(); });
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

}  // namespace imageio

// The entry the core's imshow looks up by name (imageio/show.h); the
// exceptions of the window and of the check go through it to imshow's caller.
extern "C" void kalvexon_windows_imshow(const imageio::Image& t, const std::string& title, int delay_ms,
                                        const imageio::WaitCheck& check) {
    imageio::show_tensor(t, title, delay_ms, check);
}
static_assert(std::is_same_v<decltype(&kalvexon_windows_imshow), imageio::WindowsImshow>,
              "the entry has the type imshow calls it by");
