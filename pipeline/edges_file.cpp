// Decode, road and encode of one image, for the command line and the folder
// run.
#include "pipeline/edges_file.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imageio/imageio.h"
#include "imageio/shades.h"
#include "tensor/buffer.h"
#include "tensor/refusal.h"

namespace pipeline {

namespace {

/// The road and the writing of the files. The grey pixels `owned` (which
/// may be `shown`) are let go before the encoding when nothing later reads
/// them.
FileEdges write_edges(std::optional<imageio::GrayPixels>& owned, const tensor::PixelSource& source,
                      const imageio::GrayPixels* shown, const filters::Region* region, const Outputs& outputs,
                      const filters::RoadOptions& options) {
    const int rows = source.rows;
    const int cols = source.cols;
    const bool pad = outputs.pad;
    const std::optional<std::string>& overlay = outputs.overlay;
    // With a border the map is the frame: nothing is trimmed.
    const int margin = filters::map_inset(options);
    const int map_rows = rows - 2 * margin;
    const int map_cols = cols - 2 * margin;
    const int out_rows = pad ? rows : map_rows;
    const int out_cols = pad ? cols : map_cols;
    // A padded map of 8-bit pixels that nothing reads after the road takes
    // their place: the road writes its map after its last read of them. At
    // 8000 x 8000 that is 61 MiB less at the peak.
    const bool in_place = owned.has_value() && owned->data() == source.data && pad && !overlay &&
                          source.type == tensor::PixelType::u8 && source.channels == 1 && source.row_stride == cols;
    tensor::Buffer<std::uint8_t> bytes(in_place
                                           ? 0
                                           : static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(out_cols),
                                       pad, tensor::Pages::small);
    std::uint8_t* const out = in_place ? static_cast<std::uint8_t*>(owned->data()) : bytes.data();
    filters::EdgeSink sink;
    sink.bytes = out + (pad ? static_cast<std::ptrdiff_t>(margin) * cols + margin : 0);
    sink.row_stride = out_cols;
    // Asked before the road, which may write its map over the pixels.
    const bool finite = !options.automatic || filters::has_finite_pixel(source);
    const filters::Thresholds used = filters::edges(source, options, sink, region);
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

    imageio::DisplayBytes grey;
    if (overlay) grey = imageio::display_bytes(*shown);
    // Not needed while encoding, unless the overlay's bytes are the pixels.
    const bool overlay_reads_owned = overlay && owned && shown == &*owned && shown->sample() == tensor::PixelType::u8;
    if (!in_place && !overlay_reads_owned) owned.reset();
    imageio::write_gray_bytes(out, out_rows, out_cols, outputs.dst, outputs.one_bit);
    if (overlay) imageio::write_overlay(grey.grid, {sink.bytes, map_rows, map_cols, out_cols}, margin, *overlay);
    return {rows, cols, used.low, used.high, finite};
}

/// The checks of every road before it reads: the settings, then the output
/// names (a name that no encoder takes fails before the image is decoded).
filters::RoadOptions checked(const char* routine, const Outputs& outputs, const filters::RoadSettings& settings) {
    filters::RoadSettings placed = settings;
    placed.pad = outputs.pad;
    const filters::RoadOptions options = filters::road_options(routine, placed);
    imageio::check_output(outputs.dst);
    if (outputs.overlay) imageio::check_output(*outputs.overlay);
    return options;
}

}  // namespace

FileEdges edges_file(const std::string& src, const Outputs& outputs, const filters::RoadSettings& settings, bool colour,
                     const filters::Region* region) {
    const char* routine = "edges_file";
    const filters::RoadOptions options = checked(routine, outputs, settings);
    std::optional<imageio::GrayPixels> grey;
    if (!colour) {
        grey.emplace(imageio::read_gray_pixels(src));
        filters::check_extent(routine, grey->rows(), grey->cols(), settings);
        const tensor::PixelSource source = grey->source();
        const imageio::GrayPixels* shown = &*grey;
        return write_edges(grey, source, shown, region, outputs, options);
    }
    const imageio::ColourPixels pixels = imageio::read_colour_pixels(src);
    filters::check_extent(routine, pixels.rows(), pixels.cols(), settings);
    // The overlay shows the file as the grey road reads it.
    if (outputs.overlay) grey.emplace(imageio::read_gray_pixels(src));
    const imageio::GrayPixels* shown = grey ? &*grey : nullptr;
    return write_edges(grey, pixels.source(), shown, region, outputs, options);
}

FileEdges edges_of_pixels(const tensor::PixelSource& source, const imageio::GrayPixels* shown, const Outputs& outputs,
                          const filters::RoadSettings& settings, const char* routine, const filters::Region* region) {
    const filters::RoadOptions options = checked(routine, outputs, settings);
    if (outputs.overlay && shown == nullptr)
        throw tensor::BadArgument(routine, "an overlay of colour pixels needs the image's grey pixels");
    filters::check_extent(routine, source.rows, source.cols, settings);
    std::optional<imageio::GrayPixels> none;
    return write_edges(none, source, shown, region, outputs, options);
}

}  // namespace pipeline
