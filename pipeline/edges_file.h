// The single-image road from pixels or an image file to image files: decode
// at the file's own depth (grey, or in its colours), find the edges inside
// an optional region, encode them, and the overlay beside them; without a
// float copy of the image and without Python. The command line's -o run,
// its diagnostics and the folder run's per-image work all go through it.
#pragma once

#include <optional>
#include <string>

#include "filters/road.h"
#include "filters/settings.h"
#include "imageio/imageio.h"

namespace pipeline {

/// What the road read and used.
struct FileEdges {
    /// Of the image read.
    int rows = 0;
    int cols = 0;
    /// The thresholds used: the ones given, as float32, or the automatic ones.
    float low = 0.0f;
    float high = 0.0f;
    /// Whether any pixel is finite (always, for given thresholds): the
    /// automatic thresholds of an image without one come from no gradient.
    bool finite = true;
};

/// How the map is written, besides the road's settings.
struct Outputs {
    /// The edge map (bytes 0 and 255), padded to the image's shape with
    /// `pad`; a PNG at one bit a pixel with `one_bit` (at 8 bits without,
    /// for readers that give a one-bit file as booleans).
    std::string dst;
    bool pad = false;
    bool one_bit = true;
    /// Also the image's grey display bytes with the edges in red over them.
    std::optional<std::string> overlay;
};

/// Reads `src` (grey at its own depth, or with `colour` in its own colours,
/// the settings' colour mode making one gradient of them), runs the road of
/// `settings` inside `region` (null: the whole image) and writes the files
/// of `outputs`. An overlay of a colour read shows the file read again in
/// grey. The settings and the output paths are checked before `src` is
/// read. Throws tensor::BadArgument "edges_file: ..." for bad settings or
/// an image too small for the blur, what the road throws for a region of
/// another size, what check_output, the readers and the writers throw, and
/// std::bad_alloc.
FileEdges edges_file(const std::string& src, const Outputs& outputs, const filters::RoadSettings& settings,
                     bool colour = false, const filters::Region* region = nullptr);

/// The same road and the same files on pixels already decoded, which stay
/// the caller's: a caller that also looks at the pixels (the command line's
/// stage panel, window and contours) reads the image once and writes what
/// edges_file writes. `source` is what the road reads, grey or in colour;
/// `shown`, the grey pixels an overlay shows (needed only with one: the
/// pixels of a grey `source`). `routine` names the caller in messages.
FileEdges edges_of_pixels(const tensor::PixelSource& source, const imageio::GrayPixels* shown, const Outputs& outputs,
                          const filters::RoadSettings& settings, const char* routine,
                          const filters::Region* region = nullptr);

}  // namespace pipeline
