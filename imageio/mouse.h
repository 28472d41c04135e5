// The mouse over a tool window's image, as the window hands it over: a
// header of its own, so that what takes the events (the tuner's rules in
// pipeline/) needs neither the window nor OpenCV's window system.
#pragma once

namespace imageio {

/// A press, a move with the button held, or a release of the left mouse
/// button over a Window's image, at a pixel of the image last shown (not of
/// the window's scaled picture of it); a drag may leave the image, and then
/// lies outside its rows and columns. (The right button opens Qt's menu of
/// the window.)
struct MouseEvent {
    enum class Kind { press, drag, release };
    Kind kind = Kind::press;
    bool shift = false;  // Shift was held when the button was pressed
    int row = 0;
    int col = 0;
};

}  // namespace imageio
