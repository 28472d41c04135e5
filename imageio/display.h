// Whether a window can be opened, and the size of the screen it would open
// on. Neither needs OpenCV's window system: a process that never shows a
// window asks without loading it.
#pragma once

namespace imageio {

/// True when a window can be opened without taking the process down: Qt's
/// platform (QT_QPA_PLATFORM, else xcb) needs no display, or its display
/// server answers. An X display on another host (or "localhost:N", as SSH
/// forwards it) answers when a TCP connection to port 6000 + N is accepted
/// within about a second, name lookup included.
bool display_available();

/// Width and height of a screen in pixels.
struct ScreenSize {
    int width = 0;
    int height = 0;
};

/// The size of the X display's default screen, or 1280 x 800 when there is
/// no X display or libX11 cannot be loaded.
ScreenSize screen_size();

}  // namespace imageio
