// Image files and windows for image tensors. OpenCV does the work but stays
// behind this header: its matrix conversions are in imageio/mat.h, for the
// library's own sources and tests.
#pragma once

#include <string>
#include <vector>

#include "tensor/tensor.h"

namespace imageio {

using tensor::Image;

/// The byte a float is displayed as.
unsigned char display_byte(float v);

/// Path checks ("imread: path is empty", "imread: path contains a NUL
/// byte"), then read_gray and mat2tensor.
Image imread(const std::string& path);

/// True when a window can be opened without taking the process down: Qt's
/// platform (QT_QPA_PLATFORM, else xcb) needs no display, or its display
/// server answers.
bool display_available();

/// Shows a rank-2 tensor in the window `title`, then waits until a key is
/// pressed or `delay_ms` milliseconds have passed (0 or less: for a key). Throws "imshow: no
/// display available" before any window is made when display_available()
/// is false.
void imshow(const Image& t, const std::string& title, int delay_ms);

/// Writes a rank-2 tensor as an 8-bit image with the display byte mapping;
/// the file format follows the file name's extension.
void imwrite(const Image& t, const std::string& path);

/// Height of the label band above the images of a stage panel, and the
/// margin around and between its cells, in pixels.
inline constexpr int panel_band = 28;
inline constexpr int panel_gap = 8;
/// The gray of a stage panel's background.
inline constexpr int panel_background = 64;

/// One image of the steps side by side, each under its label: every image is
/// centred in its cell and shown with the display byte mapping. Throws
/// "stage_panel: ..." for no images, a label count that differs, or an image
/// whose rank is not 2.
Image stage_panel(const std::vector<const Image*>& images, const std::vector<std::string>& labels);

}  // namespace imageio
