// The 8-bit grey a person is shown of decoded pixels and of Tensors, and the
// edge overlay drawn from them: what the command line's --overlay writes.
#pragma once

#include <cstdint>
#include <string>

#include "imageio/imageio.h"
#include "tensor/buffer.h"
#include "tensor/tensor.h"

namespace imageio {

/// Display bytes of decoded pixels: `grid` shows them, and points into
/// `scaled` or, for 8-bit pixels, straight into the pixels (which must then
/// outlive it).
struct DisplayBytes {
    ByteGrid grid;
    tensor::Buffer<std::uint8_t> scaled;
};

/// The 8-bit grey of decoded pixels: 8-bit pixels as they are, 16-bit ones
/// scaled from 0..65535 to 0..255 and float ones (which have no agreed
/// range) from their finite least..largest, rounded; NaN shows black, and
/// infinities black or white as their sign says.
DisplayBytes display_bytes(const GrayPixels& pixels);

/// Writes the photograph `image` in grey (display_byte of each pixel) with
/// the edge map `edges` (nonzero on an edge) drawn over it in red at
/// (offset, offset), as write_overlay of bytes does. Throws
/// std::invalid_argument "write_overlay: ..." for images that are not 2-D or
/// do not line up.
void write_overlay(const tensor::Image& image, const tensor::Image& edges, int offset, const std::string& path);

/// The same overlay of decoded pixels, shown as display_bytes shows them
/// (the grey of edges_file's overlay), under an edge map Tensor.
void write_overlay(const GrayPixels& image, const tensor::Image& edges, int offset, const std::string& path);

}  // namespace imageio
