// The handlers of libpng's and libjpeg's messages behind OpenCV's readers,
// and what they kept for the thread that decodes. The core is linked with
// --wrap for png_create_read_struct and jpeg_std_error, so OpenCV's calls of
// them (and only those: the wrap applies to the objects linked into the
// core) come here; each thread decodes its own file, so a thread-local
// record is all the state, and decodes on many threads at once never mix.
#include "imageio/codec_messages.h"

#include <cstdio>

#include <png.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <opencv2/core/utils/logger.hpp>

namespace imageio {

namespace {

thread_local CodecNotes notes;

// libpng goes on after a warning with the pixels it meant to give (an
// sRGB profile it knows to be wrong, an ancillary chunk it skips): nothing
// to say.
void png_warned(png_structp, png_const_charp) {}

// An error must not return: libpng's own handler also jumps back to
// OpenCV's setjmp, which then gives no image.
[[noreturn]] void png_failed(png_structp png, png_const_charp message) {
    notes.error = message != nullptr ? message : "";
    png_longjmp(png, 1);
}

// libjpeg's warnings of damaged data it decodes through (extraneous bytes,
// a bad restart marker) leave the pixels as good as the file has them,
// except the end of the file before the image's: then the rest is grey.
// Its trace messages are off at trace level 0 and stay off.
void jpeg_emitted(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    cinfo->err->num_warnings++;
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) notes.cut_short = true;
}

void jpeg_output(j_common_ptr) {}

}  // namespace

void start_codec_notes() {
    static const bool quiet = [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        return true;
    }();
    (void)quiet;
    notes = CodecNotes{};
}

CodecNotes codec_notes() { return notes; }

}  // namespace imageio

extern "C" {

png_structp __real_png_create_read_struct(png_const_charp version, png_voidp error_ptr, png_error_ptr error_fn,
                                          png_error_ptr warn_fn);
struct jpeg_error_mgr* __real_jpeg_std_error(struct jpeg_error_mgr* err);

// OpenCV gives no handlers (null): the package's take their place.
png_structp __wrap_png_create_read_struct(png_const_charp version, png_voidp error_ptr, png_error_ptr error_fn,
                                          png_error_ptr warn_fn) {
    return __real_png_create_read_struct(version, error_ptr, error_fn != nullptr ? error_fn : imageio::png_failed,
                                         warn_fn != nullptr ? warn_fn : imageio::png_warned);
}

// OpenCV sets its own error_exit (a jump back) after this call, and keeps
// libjpeg's printing of the rest.
struct jpeg_error_mgr* __wrap_jpeg_std_error(struct jpeg_error_mgr* err) {
    __real_jpeg_std_error(err);
    err->emit_message = imageio::jpeg_emitted;
    err->output_message = imageio::jpeg_output;
    return err;
}
}
