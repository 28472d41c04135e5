// The checks an image file gets before it is decoded, and the errors that
// tell why it could not be read: a missing file from a directory, a file
// that is no image, a damaged one and one beyond OpenCV's size limits.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "imageio/path_error.h"

namespace imageio {

/// Throws "ROUTINE: path is empty" or "ROUTINE: path contains a NUL byte"
/// (a PathError): OpenCV and the system take C strings, and a NUL
/// inside the path would silently cut it short and name another file.
void check_path(const std::string& path, const char* routine);

/// Why an image file could not be read, with the path as given.
///  - system: the file cannot be opened as a regular file; error() is the
///    errno (ENOENT, EACCES, EISDIR for a directory, ...), and reason() the
///    system's text for it.
///  - not_an_image: the file opens, but no reader of OpenCV recognises its
///    first bytes (or it is not a regular file: a device, a pipe).
///  - damaged: a reader recognises the format but cannot decode the data.
///  - too_large: the image is beyond OpenCV's limit on the pixels of an
///    image (OPENCV_IO_MAX_IMAGE_PIXELS, default 2^30) or on its width or
///    height (OPENCV_IO_MAX_IMAGE_WIDTH, _HEIGHT, default 2^20 each).
/// what() is "PATH: REASON"; for image data in memory the path is empty,
/// and what() the reason alone.
class ReadError : public std::runtime_error {
public:
    enum class Kind { system, not_an_image, damaged, too_large };

    ReadError(Kind kind, const std::string& path, const std::string& reason, int error = 0);
    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }
    int error() const noexcept { return error_; }

private:
    Kind kind_;
    std::string path_;
    std::string reason_;
    int error_;
};

/// The checks an image file gets before OpenCV decodes it, which tell a
/// missing file, a directory or an unreadable file from a file that is not
/// an image, without OpenCV's warnings: the path is opened and looked at,
/// and its first bytes are matched against OpenCV's readers. Throws
/// ReadError (system or not_an_image, or damaged for a PNG whose chunks run
/// past the end of the file); the path must be neither empty nor hold a NUL
/// byte. Returns the format the first bytes name ("PNG", "JPEG", "TIFF",
/// "BMP", "WebP", "PNM"), or an empty string for another one.
std::string check_image_file(const std::string& path);

/// The ReadError for a file that passed check_image_file but did not
/// decode: too_large when OpenCV's message `opencv_error` is its size limit
/// (the reason then gives the size from the file's header for PNG, JPEG,
/// TIFF and BMP, the limit and the variable that raises it), else damaged.
ReadError decode_failure(const std::string& path, const std::string& opencv_error);

/// check_image_file's checks of an image file's whole contents held in
/// memory, with the same errors, of an empty path: not_an_image for no
/// data ("not an image: the data is empty") or data no reader of OpenCV
/// recognises, damaged for a PNG whose chunks run past the end of the data.
/// Returns the format as check_image_file does.
std::string check_image_data(const unsigned char* data, std::size_t size);

/// Whether image data's first bytes (up to 32 are looked at) are the
/// signature of an image format OpenCV reads: check_image_data's test.
bool has_image_signature(const unsigned char* data, std::size_t size);

/// decode_failure of image data in memory (ReadError of an empty path).
ReadError decode_failure(const unsigned char* data, std::size_t size, const std::string& opencv_error);

/// The width and height a PNG, JPEG, TIFF or BMP file's header claims,
/// without decoding it; false for another format or a header cut short.
bool header_size(const std::string& path, long long& width, long long& height);

}  // namespace imageio
