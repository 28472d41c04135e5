// imshow: a window of one image tensor. It is part of the core, but the
// window itself is made by libkalvexon_windows.so (OpenCV's window system,
// and Qt under it), which imshow loads on its first call, from the core's
// own directory, so that a process that never shows a window, or a machine
// without Qt, never needs it.
#pragma once

#include <functional>
#include <string>

#include "tensor/tensor.h"

namespace imageio {

using tensor::Image;

/// Called between the short slices of a window's wait (about 50 ms each);
/// it ends the wait by throwing. The Python bindings raise KeyboardInterrupt
/// from it after Ctrl-C.
using WaitCheck = std::function<void()>;

/// Shows a rank-2 tensor in the window `title`, then waits until a key is
/// pressed or `delay_ms` milliseconds have passed (0 or less: for a key),
/// calling `check` (when given) between slices of the wait; whatever it
/// throws ends the wait. Throws "imshow: no display available" before any
/// window is made when display_available() is false or the windows library
/// cannot be loaded (Qt or the X libraries under it missing).
void imshow(const Image& t, const std::string& title, int delay_ms, const WaitCheck& check = {});

/// The windows library as imshow finds it: its file, beside the core's, and
/// its one C entry, which does imshow's work once the display is known to
/// answer. A C name, so that it is looked up without mangling; the
/// arguments and the exceptions thrown through it are C++ all the same
/// (both libraries share one libstdc++).
constexpr char windows_library[] = "libkalvexon_windows.so";
constexpr char windows_imshow_entry[] = "kalvexon_windows_imshow";
using WindowsImshow = void (*)(const Image& t, const std::string& title, int delay_ms, const WaitCheck& check);

}  // namespace imageio
