// What the codecs under OpenCV say while they decode. libpng and libjpeg
// print their warnings and errors on standard error unless their caller
// gives them handlers, and OpenCV gives none: the link of the core routes
// the two calls that set them up (png_create_read_struct, jpeg_std_error)
// through this file, which keeps what they say for the thread that decodes,
// so that the package reports it in its own words or not at all. OpenCV's
// own log stays silent.
#pragma once

#include <string>

namespace imageio {

/// What the codecs said while the calling thread decoded since the last
/// start_codec_notes.
struct CodecNotes {
    /// libjpeg reached the end of the file before the end of the image: it
    /// filled the rest with grey, and the pixels are not the picture's.
    bool cut_short = false;
    /// libpng's reason for giving up (the error OpenCV turns into no image).
    std::string error;
};

/// Forgets what the codecs said on this thread, before a decode; and turns
/// OpenCV's log off, once.
void start_codec_notes();

/// What they said since.
CodecNotes codec_notes();

}  // namespace imageio
