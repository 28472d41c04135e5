// OpenCV image files and windows on one side, image tensors on the other.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "tensor/tensor.h"

namespace imageio {

using Image = tensor::Tensor<float>;

/// Decodes a file as 8-bit grayscale. Throws "read_gray: No image data".
cv::Mat read_gray(const std::string& path);

/// Bytes to floats 0..255, one element per pixel.
Image mat2tensor(const cv::Mat& m);

/// Floats to bytes: truncation toward zero, then the low 8 bits.
cv::Mat tensor2mat(const Image& t);

/// The byte a float is displayed as.
unsigned char display_byte(float v);

/// Path checks, then read_gray and mat2tensor.
Image imread(const std::string& path);

/// True when a window can be opened without taking the process down.
bool display_available();

/// Shows a rank-2 tensor in the window `title` and waits `delay_ms`
/// milliseconds (0: until a key is pressed).
void imshow(const Image& t, const std::string& title, int delay_ms);

/// Writes a rank-2 tensor as an 8-bit image with the display byte mapping.
void imwrite(const Image& t, const std::string& path);

}  // namespace imageio
