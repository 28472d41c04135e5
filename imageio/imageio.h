// Image files and windows for image tensors. OpenCV does the work but stays
// behind this header: its matrix conversions are in imageio/mat.h, for the
// library's own sources and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/path_error.h"
#include "tensor/pixels.h"
#include "tensor/tensor.h"

namespace imageio {

using tensor::Image;

/// The byte a float is displayed as.
unsigned char display_byte(float v);

/// Path checks ("imread: path is empty", "imread: path contains a NUL
/// byte"), then read_gray and mat2tensor.
Image imread(const std::string& path);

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
/// what() is "PATH: REASON".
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
/// byte.
void check_image_file(const std::string& path);

/// The ReadError for a file that passed check_image_file but did not
/// decode: too_large when OpenCV's message `opencv_error` is its size limit
/// (the reason then gives the size from the file's header for PNG, JPEG,
/// TIFF and BMP, the limit and the variable that raises it), else damaged.
ReadError decode_failure(const std::string& path, const std::string& opencv_error);

/// The width and height a PNG, JPEG, TIFF or BMP file's header claims,
/// without decoding it; false for another format or a header cut short.
bool header_size(const std::string& path, long long& width, long long& height);

/// Grayscale pixels decoded from a file at the depth they were stored with,
/// 8 or 16 bits unsigned or 32 or 64-bit float, owning their memory: the
/// input of the edge road without a float copy of the whole image. Row i
/// starts row_stride() bytes after row i - 1; the pixels of a row are
/// adjacent (native-endian values of bits() / 8 bytes each).
class GrayPixels {
public:
    GrayPixels(GrayPixels&&) noexcept;
    GrayPixels& operator=(GrayPixels&&) noexcept;
    ~GrayPixels();

    const void* data() const noexcept;
    int rows() const noexcept;
    int cols() const noexcept;
    std::ptrdiff_t row_stride() const noexcept;
    /// 8, 16, 32 or 64.
    int bits() const noexcept;
    tensor::PixelType sample() const noexcept;
    /// The road's view of these pixels (defined in imageio/shades.cpp).
    tensor::PixelSource source() const noexcept;

    struct Impl;

private:
    explicit GrayPixels(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
    friend GrayPixels read_gray_pixels(const std::string& path);
};

/// Decodes a file as grayscale at the depth it was stored with: 16 bits
/// where the file has them (16-bit PNG, TIFF, PGM), 32 or 64-bit floats for
/// a float TIFF (or any format OpenCV decodes to floats), colour turned to
/// gray at that depth; any other depth is decoded to 8 bits exactly as
/// imread does. Path checks as imread's, named "read_image: ..." (a
/// PathError); then check_image_file, and decode_failure when the data
/// does not decode: every failure of the file itself is a ReadError.
GrayPixels read_gray_pixels(const std::string& path);

// How imwrite and write_gray_bytes put a file in place: the image is
// encoded in memory, written to a new hidden file beside the target
// (".NAME.XXXXXX.tmp", created as any new file is, so the umask and a
// default ACL of the directory apply), flushed to the disk with fsync and
// renamed over the target. Whatever fails (a full disk, a file size limit,
// a read-only or missing directory), the file that was there stays as it
// was, the hidden file is removed and a WriteError names the path and the
// system's reason. (A process killed meanwhile, as SIGXFSZ does by default
// at a file size limit, leaves its hidden file behind.) Readers see the old file or the whole new one, never a
// part; several writers of one path leave one of their files whole.
// A regular file that is replaced passes its permission bits on to the new
// one (a private output stays private); its owner and other hard links are
// not carried over. A symbolic link at the path is replaced by the new file
// and the file it pointed to is left alone, as `mv` does: the path names
// the file written, and a link planted there cannot send the image
// elsewhere.

/// A file that the system refused to write: the path as given and the errno
/// of the call that failed. what() is "imwrite: cannot write 'PATH': REASON"
/// with the system's text for the errno ("No space left on device", "File
/// too large", "Permission denied", ...).
class WriteError : public std::runtime_error {
public:
    WriteError(const std::string& path, int error);
    const std::string& path() const noexcept { return path_; }
    int error() const noexcept { return error_; }

private:
    std::string path_;
    int error_;
};

/// The checks an image file's path gets before any work, without touching
/// the file system: "imwrite: path is empty", "imwrite: path contains a NUL
/// byte", and "imwrite: no image format for the file name '...'" when no
/// encoder takes the extension. Whether the directory exists or can be
/// written is only known by writing.
void check_output(const std::string& path);

/// Writes rows x cols bytes (row i at bytes + i * cols) as an 8-bit
/// grayscale image; the file format follows the extension. The checks and
/// messages are imwrite's ("imwrite: ..."), and rows or cols below 1 are
/// "imwrite: the image has no pixels"; the file is put in place as above.
/// With `two_level`, the caller promises bytes of 0 and 255 only (an edge
/// map), and a PNG stores one bit per pixel: every reader decodes it to the
/// same 0 and 255, and it takes an eighth of the deflating.
void write_gray_bytes(const std::uint8_t* bytes, int rows, int cols, const std::string& path, bool two_level = false);

/// True when a window can be opened without taking the process down: Qt's
/// platform (QT_QPA_PLATFORM, else xcb) needs no display, or its display
/// server answers. An X display on another host (or "localhost:N", as SSH
/// forwards it) answers when a TCP connection to port 6000 + N is accepted
/// within about a second, name lookup included.
bool display_available();

/// Called between the short slices of a window's wait (about 50 ms each);
/// it ends the wait by throwing. The Python bindings raise KeyboardInterrupt
/// from it after Ctrl-C.
using WaitCheck = std::function<void()>;

/// Shows a rank-2 tensor in the window `title`, then waits until a key is
/// pressed or `delay_ms` milliseconds have passed (0 or less: for a key),
/// calling `check` (when given) between slices of the wait; whatever it
/// throws ends the wait. Throws "imshow: no display available" before any
/// window is made when display_available() is false.
void imshow(const Image& t, const std::string& title, int delay_ms, const WaitCheck& check = {});

/// Width and height of a screen in pixels.
struct ScreenSize {
    int width = 0;
    int height = 0;
};

/// The size of the X display's default screen, or 1280 x 800 when there is
/// no X display or libX11 cannot be loaded.
ScreenSize screen_size();

/// A window of trackbars above an 8-bit image and a status line below it,
/// for tools that change settings while they look at the result. The image
/// is scaled down to fit the screen, never up; the window may be resized.
/// All calls belong on one thread, the one that made the window.
class Window {
public:
    /// Opens the window `title`; throws "window: no display available" when
    /// display_available() is false.
    explicit Window(const std::string& title);
    /// Closes the window (when it is still open).
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    /// Adds a trackbar `name` for the whole numbers first..last, at `value`.
    void add_trackbar(const std::string& name, int first, int last, int value);
    int trackbar(const std::string& name) const;
    void set_trackbar(const std::string& name, int value);
    /// True when a trackbar has moved since the last call.
    bool take_moved();

    /// Shows rows x cols bytes, row i at bytes + i * row_stride. The first
    /// image sizes the window: at most the screen, less room for the
    /// trackbars, the status line and a window manager's frame. Every image
    /// is scaled to that size by area averaging, so that thin lines of a
    /// large image stay visible.
    void show(const std::uint8_t* bytes, int rows, int cols, std::ptrdiff_t row_stride);
    /// The line under the image.
    void set_status(const std::string& text);

    /// Waits up to `ms` milliseconds (at least one slice) for a key, in
    /// slices of at most 10 ms with `check` (when given) called between
    /// them; returns early when a trackbar moves or the window is closed.
    /// Returns the key's code (the low byte, as cv::waitKey gives it) or -1.
    int wait_key(int ms, const WaitCheck& check = {});
    /// False once the window has been closed (by the window manager too).
    bool is_open() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// Writes a rank-2 tensor as an 8-bit image with the display byte mapping;
/// the file format follows the file name's extension. The path's checks are
/// check_output's, and the file is put in place as described above.
void imwrite(const Image& t, const std::string& path);

/// Height of the label band above the images of a stage panel, and the
/// margin around and between its cells, in pixels.
inline constexpr int panel_band = 28;
inline constexpr int panel_gap = 8;
/// The gray of a stage panel's background.
inline constexpr int panel_background = 64;

/// One image of the steps side by side, each under its label: every image is
/// centred in its cell and shown with the display byte mapping. Throws
/// "stage_panel: ..." for no images, a label count that differs, or an image
/// whose rank is not 2.
Image stage_panel(const std::vector<const Image*>& images, const std::vector<std::string>& labels);

/// A grid of bytes in memory: rows x cols, row i at data + i * row_stride.
struct ByteGrid {
    const std::uint8_t* data = nullptr;
    int rows = 0;
    int cols = 0;
    std::ptrdiff_t row_stride = 0;
};

/// Writes a photograph in grey with its edges drawn over it in pure red, as
/// a colour image of the photograph's size: `gray` holds its 8-bit pixels,
/// `edges` an edge map (nonzero on an edge) whose pixel (0, 0) lies on the
/// photograph's (offset, offset), where the road put it. The path's checks
/// and the safe replacement are imwrite's; throws "imwrite: the edge map does
/// not fit the image" for a map that reaches outside the photograph.
void write_overlay(const ByteGrid& gray, const ByteGrid& edges, int offset, const std::string& path);

}  // namespace imageio
