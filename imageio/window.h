// Tool windows of bytes, with trackbars and the mouse. The only part of
// imageio that needs OpenCV's window system: it is built as a library of its
// own, libkalvexon_windows.so, which the modules that open these windows
// link, and which the core's imshow (imageio/show.h) loads when it first
// shows a tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/mouse.h"
#include "imageio/show.h"

namespace imageio {

/// A window of trackbars above an 8-bit image and a status line below it,
/// for tools that change settings while they look at the result. The image
/// is scaled down to fit the screen, never up; the window may be resized.
/// All calls belong on one thread, the one that made the window.
class Window {
public:
    /// Opens the window `title`; throws "window: no display available" when
    /// display_available() is false.
    explicit Window(const std::string& title);
    /// Closes the window (when it is still open).
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    /// Adds a trackbar `name` for the whole numbers first..last, at `value`.
    void add_trackbar(const std::string& name, int first, int last, int value);
    int trackbar(const std::string& name) const;
    void set_trackbar(const std::string& name, int value);
    /// True when a trackbar has moved since the last call.
    bool take_moved();

    /// Shows rows x cols bytes, row i at bytes + i * row_stride. The first
    /// image sizes the window: at most the screen, less room for the
    /// trackbars, the status line and a window manager's frame. Every image
    /// is scaled to that size by area averaging, so that thin lines of a
    /// large image stay visible.
    void show(const std::uint8_t* bytes, int rows, int cols, std::ptrdiff_t row_stride);
    /// The line under the image.
    void set_status(const std::string& text);

    /// The mouse events over the image since the last call, oldest first.
    std::vector<MouseEvent> take_mouse();

    /// Waits up to `ms` milliseconds (at least one slice) for a key, in
    /// slices of at most 10 ms with `check` (when given) called between
    /// them; returns early when a trackbar moves, a mouse event comes or
    /// the window is closed.
    /// Returns the key's code (the low byte, as cv::waitKey gives it) or -1.
    int wait_key(int ms, const WaitCheck& check = {});
    /// False once the window has been closed (by the window manager too).
    bool is_open() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace imageio
