// The command line's road from an image file to an image file: decode at the
// file's own depth, find the edges, encode them, without a float copy of the
// image and without Python.
#pragma once

#include <optional>
#include <string>

#include "filters/settings.h"
#include "imageio/imageio.h"

namespace pipeline {

/// What edges_file read and used.
struct FileEdges {
    /// Of the image read.
    int rows = 0;
    int cols = 0;
    /// The thresholds used: the ones given, as float32, or the automatic ones.
    float low = 0.0f;
    float high = 0.0f;
};

/// Reads `src` as grayscale at its own depth, runs the road of `settings`
/// and writes the edge map (bytes 0 and 255) to `dst`, padded to the
/// image's shape with `pad`, a PNG at one bit a pixel with `one_bit` (at 8
/// bits without, for readers that give a one-bit file as booleans); with
/// `overlay`, also the image's display bytes with the edges in red over them. The settings and the output paths are
/// checked before `src` is read. Throws std::invalid_argument
/// "edges_file: ..." for bad settings or an image too small for the blur,
/// what check_output, read_gray_pixels and the writers throw, and
/// std::bad_alloc.
FileEdges edges_file(const std::string& src, const std::string& dst, const filters::RoadSettings& settings, bool pad,
                     const std::optional<std::string>& overlay, bool one_bit = true);

/// edges_file on pixels already decoded, which stay the caller's: the same
/// road and the same files, so that a caller that also looks at the pixels
/// (the command line's stage panel and window) reads the image once and
/// writes what edges_file writes. `routine` names the caller in messages.
FileEdges edges_of_pixels(const imageio::GrayPixels& pixels, const std::string& dst,
                          const filters::RoadSettings& settings, bool pad, const std::optional<std::string>& overlay,
                          const char* routine, bool one_bit = true);

}  // namespace pipeline
