// Conversions between OpenCV matrices and image tensors. Only the imageio
// library and its tests include this header: everything above it sees
// tensors and file names alone.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "imageio/imageio.h"

namespace imageio {

/// Decodes a file as 8-bit grayscale. Throws "read_gray: No image data".
cv::Mat read_gray(const std::string& path);

/// Bytes to floats 0..255, one element per pixel.
Image mat2tensor(const cv::Mat& m);

/// Floats to bytes: truncation toward zero, then the low 8 bits.
cv::Mat tensor2mat(const Image& t);

}  // namespace imageio
