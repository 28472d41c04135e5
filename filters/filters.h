// Edge-detection steps on rank-2 image tensors. Every routine reads its input
// and returns a new tensor; arithmetic is single precision, step by step.
#pragma once

#include "tensor/tensor.h"

namespace filters {

using tensor::Image;

/// Valid-region correlation (the kernel is not flipped): result(i, j) is the
/// sum over k, l of image(i + k, j + l) * kernel(k, l), added in row-major
/// kernel order. Throws "conv: must have rank 2" for another rank and
/// "conv: image is smaller than the kernel" when an output extent would be
/// negative.
Image conv(const Image& image, const Image& kernel);

/// The 5 x 5 Gaussian of the blur: the integer weights divided by 159 in
/// single precision.
Image gaussian_kernel();

/// `times` passes of the 5 x 5 Gaussian (weights / 159); each pass prints the
/// line "gaussian_blur" on standard output and trims 2 pixels per border.
Image gaussian_blur(const Image& image, int times);

/// Sobel gradient magnitude scaled so the largest becomes 255.
Image sobel_operator(const Image& image);

/// Keeps each interior pixel that is a maximum along at least one of the four
/// lines through it; the rest and the border become 0.
Image non_max_suppression(const Image& image);

/// Marks 255 (>= high), 50 (>= low) or 0 per pixel.
Image double_threshold(const Image& image, float low, float high);

/// 255 on strong pixels and on weak pixels 8-connected to them, 0 elsewhere.
Image hysterisis(const Image& image, float low, float high);

}  // namespace filters
