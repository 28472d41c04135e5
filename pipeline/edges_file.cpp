// Decode, road and encode of one image file, for the command line.
#include "pipeline/edges_file.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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
                      const std::optional<std::string>& overlay, bool one_bit) {
    const int rows = pixels.rows();
    const int cols = pixels.cols();
    const int margin = filters::road_margin(options);
    const int map_rows = rows - 2 * margin;
    const int map_cols = cols - 2 * margin;
    const int out_rows = pad ? rows : map_rows;
    const int out_cols = pad ? cols : map_cols;
    // A padded map of 8-bit pixels that nothing reads after the road takes
    // their place: the road writes its map after its last read of them. At
    // 8000 x 8000 that is 61 MiB less at the peak.
    const bool in_place = owned.has_value() && pad && !overlay && pixels.sample() == tensor::PixelType::u8 &&
                          pixels.row_stride() == cols;
    tensor::Buffer<std::uint8_t> bytes(in_place
                                           ? 0
                                           : static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(out_cols),
                                       pad, tensor::Pages::small);
    std::uint8_t* const out = in_place ? static_cast<std::uint8_t*>(owned->data()) : bytes.data();
    filters::EdgeSink sink;
    sink.bytes = out + (pad ? static_cast<std::ptrdiff_t>(margin) * cols + margin : 0);
    sink.row_stride = out_cols;
    const filters::Thresholds used = filters::edges(pixels.source(), options, sink);
    if (in_place) {
        // The border the road trims is 0, as in a fresh padded map.
        const std::size_t width = static_cast<std::size_t>(cols);
        std::memset(out, 0, static_cast<std::size_t>(margin) * width);
        std::memset(out + static_cast<std::size_t>(rows - margin) * width, 0, static_cast<std::size_t>(margin) * width);
        for (int i = margin; i < rows - margin; ++i) {
            std::memset(out + static_cast<std::size_t>(i) * width, 0, static_cast<std::size_t>(margin));
            std::memset(out + static_cast<std::size_t>(i) * width + static_cast<std::size_t>(cols - margin), 0,
                        static_cast<std::size_t>(margin));
        }
    }

    imageio::DisplayBytes shown;
    if (overlay) shown = imageio::display_bytes(pixels);
    // Not needed while encoding, unless the overlay's bytes are the pixels.
    if (!in_place && (!overlay || pixels.sample() != tensor::PixelType::u8)) owned.reset();
    imageio::write_gray_bytes(out, out_rows, out_cols, dst, one_bit);
    if (overlay) imageio::write_overlay(shown.grid, {sink.bytes, map_rows, map_cols, out_cols}, margin, *overlay);
    return {rows, cols, used.low, used.high};
}

}  // namespace

FileEdges edges_file(const std::string& src, const std::string& dst, const filters::RoadSettings& settings, bool pad,
                     const std::optional<std::string>& overlay, bool one_bit) {
    const char* routine = "edges_file";
    const filters::RoadOptions options = filters::road_options(routine, settings);
    // A name that no encoder takes fails before the image is decoded.
    imageio::check_output(dst);
    if (overlay) imageio::check_output(*overlay);
    std::optional<imageio::GrayPixels> pixels(imageio::read_gray_pixels(src));
    filters::check_extent(routine, pixels->rows(), pixels->cols(), settings);
    const imageio::GrayPixels& read = *pixels;
    return write_edges(pixels, read, dst, options, pad, overlay, one_bit);
}

FileEdges edges_of_pixels(const imageio::GrayPixels& pixels, const std::string& dst,
                          const filters::RoadSettings& settings, bool pad, const std::optional<std::string>& overlay,
                          const char* routine, bool one_bit) {
    const filters::RoadOptions options = filters::road_options(routine, settings);
    imageio::check_output(dst);
    if (overlay) imageio::check_output(*overlay);
    filters::check_extent(routine, pixels.rows(), pixels.cols(), settings);
    std::optional<imageio::GrayPixels> none;
    return write_edges(none, pixels, dst, options, pad, overlay, one_bit);
}

}  // namespace pipeline
