// Decode, road and encode of one image file, for the command line.
#include "pipeline/edges_file.h"

#include <cstddef>
#include <cstdint>

#include "filters/road.h"
#include "imageio/imageio.h"
#include "imageio/shades.h"
#include "tensor/buffer.h"

namespace pipeline {

namespace {

/// The road and the writing of the files. `pixels` is let go before the
/// encoding when it may be (`owned`) and nothing later reads it.
FileEdges write_edges(std::optional<imageio::GrayPixels>& owned, const imageio::GrayPixels& pixels,
                      const std::string& dst, const filters::RoadOptions& options, bool pad,
                      const std::optional<std::string>& overlay) {
    const int rows = pixels.rows();
    const int cols = pixels.cols();
    const int margin = filters::road_margin(options);
    const int map_rows = rows - 2 * margin;
    const int map_cols = cols - 2 * margin;
    const int out_rows = pad ? rows : map_rows;
    const int out_cols = pad ? cols : map_cols;
    tensor::Buffer<std::uint8_t> bytes(static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(out_cols), pad,
                                       tensor::Pages::small);
    filters::EdgeSink sink;
    sink.bytes = bytes.data() + (pad ? static_cast<std::ptrdiff_t>(margin) * cols + margin : 0);
    sink.row_stride = out_cols;
    const filters::Thresholds used = filters::edges(pixels.source(), options, sink);

    imageio::DisplayBytes shown;
    if (overlay) shown = imageio::display_bytes(pixels);
    // Not needed while encoding, unless the overlay's bytes are the pixels.
    if (!overlay || pixels.sample() != tensor::PixelType::u8) owned.reset();
    imageio::write_gray_bytes(bytes.data(), out_rows, out_cols, dst, true);
    if (overlay) imageio::write_overlay(shown.grid, {sink.bytes, map_rows, map_cols, out_cols}, margin, *overlay);
    return {rows, cols, used.low, used.high};
}

}  // namespace

FileEdges edges_file(const std::string& src, const std::string& dst, const filters::RoadSettings& settings, bool pad,
                     const std::optional<std::string>& overlay) {
    const char* routine = "edges_file";
    const filters::RoadOptions options = filters::road_options(routine, settings);
    // A name that no encoder takes fails before the image is decoded.
    imageio::check_output(dst);
    if (overlay) imageio::check_output(*overlay);
    std::optional<imageio::GrayPixels> pixels(imageio::read_gray_pixels(src));
    filters::check_extent(routine, pixels->rows(), pixels->cols(), settings);
    const imageio::GrayPixels& read = *pixels;
    return write_edges(pixels, read, dst, options, pad, overlay);
}

FileEdges edges_of_pixels(const imageio::GrayPixels& pixels, const std::string& dst,
                          const filters::RoadSettings& settings, bool pad, const std::optional<std::string>& overlay,
                          const char* routine) {
    const filters::RoadOptions options = filters::road_options(routine, settings);
    imageio::check_output(dst);
    if (overlay) imageio::check_output(*overlay);
    filters::check_extent(routine, pixels.rows(), pixels.cols(), settings);
    std::optional<imageio::GrayPixels> none;
    return write_edges(none, pixels, dst, options, pad, overlay);
}

}  // namespace pipeline
