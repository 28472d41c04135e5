// Python entry points of image reading at full precision, image writing and
// the stage panel.
#include <Python.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffers.h"
#include "imageio/imageio.h"
#include "native.h"
#include "tensor/refusal.h"

namespace kalvexon::native {

namespace {

// The struct-module format letter of a pixel type, for the views that colour_buffer and
// ImagePixels hand out. A u8 pixel gets "B" through the default. The letter has to agree with the
// item size, which callers work out separately as bits / 8: "H" goes with 2 bytes, "f" with 4 and
// "d" with 8.
const char* item_format(tensor::PixelType type) {
    switch (type) {
        case tensor::PixelType::u16: return "H";
        case tensor::PixelType::f32: return "f";
        case tensor::PixelType::f64: return "d";
        default: return "B";
    }
}

/// The pixels imwrite writes of a buffer (gray, bool or colour), with
/// extents that an image file holds.
Pixels written_pixels(const py::object& image) {
    Pixels in = pixels_of("imwrite", image, true);
    // This test has to come before the casts to int below: 2147483647 rows pass, while 2147483648
    // would no longer fit an int and would turn into a wrong extent.
    if (in.rows > INT_MAX || in.cols > INT_MAX)
        throw tensor::BadArgument("imwrite", "an image of " + std::to_string(in.rows) + " x " +
                                                 std::to_string(in.cols) + " pixels is more than an image file holds");
    // The callers hand only `source` to the writer, not the whole Pixels, so the checked extents
    // have to be stored in it.
    in.source.rows = static_cast<int>(in.rows);
    in.source.cols = static_cast<int>(in.cols);
    return in;
}

/// imwrite of a Tensor as it always was, or of any 2-D or colour buffer
/// through the same writer; the encoding and writing run without the
/// interpreter lock.
void write_image(const py::object& image, const std::string& path, bool two_level) {
    // A null result means the object is not a Tensor and has to be read as a buffer. In the Tensor
    // branch two_level has no effect.
    if (const Image* t = tensor_of(image)) {
        // The caller's argument keeps the tensor alive; the path is a copy.
        py::gil_scoped_release unlocked;
        // If this throws, unwinding destroys `unlocked` first, so the interpreter lock is held
        // again by the time the registered translator builds the Python error.
        imageio::imwrite(*t, path);
        return;
    }
    // Declared before `unlocked` on purpose: locals are destroyed in reverse order, so the lock is
    // back when `in` lets go of what it holds of the Python buffer.
    const Pixels in = written_pixels(image);
    // Another thread may write the buffer meanwhile: the file then holds
    // some old and some new values, but the memory stays in place.
    py::gil_scoped_release unlocked;
    imageio::write_pixels(in.source, path, two_level);
}

/// The bytes of the image file imwrite would write, in `format`.
py::bytes encode_image(const py::object& image, const std::string& format, bool two_level) {
    // Declared outside both branches because the encoders fill it without the lock, while the
    // Python bytes object can be made only after the lock is back.
    std::vector<unsigned char> encoded;
    if (const Image* t = tensor_of(image)) {
        // The rank is checked before dims[0] and dims[1] are read as rows and columns below.
        if (t->rank != 2)
            throw tensor::BadArgument("imwrite",
                                      "expected a 2-D image, got a Tensor of rank " + std::to_string(t->rank));
        // Describes the tensor's own memory, with no copy of the pixels. The type is not set here,
        // so the floats are read under PixelSource's default type; a change of that default would
        // break this branch.
        tensor::PixelSource source;
        source.data = t->data;
        source.rows = t->dims[0];
        source.cols = t->dims[1];
        // Strides count bytes, not elements. For a 480 x 640 tensor the column stride is 4 and the
        // row stride is 4 * 640 = 2560, since the rows follow one another without padding.
        source.col_stride = sizeof(float);
        source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * t->dims[1];
        py::gil_scoped_release unlocked;
        // The constant false drops the caller's two_level, as write_image does for a Tensor; only
        // the buffer branch passes it on.
        encoded = imageio::encode_pixels(source, format, false);
    } else {
        const Pixels in = written_pixels(image);
        py::gil_scoped_release unlocked;
        encoded = imageio::encode_pixels(in.source, format, two_level);
    }
    // Both branches have ended their lock release by now, as making a Python object requires. The
    // bytes object takes its own copy, so `encoded` can go when the function returns.
    return {reinterpret_cast<const char*>(encoded.data()), encoded.size()};
}

/// The pixels of an image file's contents in memory, decoded without the
/// lock while the buffer stays held.
py::object decode_image(const py::object& data, bool colour) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes, and an exporter that cannot give one
    // raises BufferError. `held` is declared ahead of the lock releases below, so the buffer is
    // given back with the lock held, also when decoding throws.
    const HeldBuffer held(data.ptr(), PyBUF_SIMPLE);
    const auto* bytes = static_cast<const unsigned char*>(held.get().buf);
    const auto size = static_cast<std::size_t>(held.get().len);
    if (colour) {
        // The pixels are built on the heap inside the unlocked block and wrapped after it. Casting
        // the unique_ptr passes ownership to the Python object, so the decoded pixels are not
        // copied.
        std::unique_ptr<imageio::ColourPixels> pixels;
        {
            py::gil_scoped_release unlocked;
            pixels = std::make_unique<imageio::ColourPixels>(imageio::decode_colour_pixels(bytes, size));
        }
        return py::cast(std::move(pixels));
    }
    std::unique_ptr<ImagePixels> pixels;
    {
        py::gil_scoped_release unlocked;
        // ImagePixels wraps the decoded GrayPixels; its buffer view reads them back through
        // pixels().
        pixels = std::make_unique<ImagePixels>(imageio::decode_gray_pixels(bytes, size));
    }
    return py::cast(std::move(pixels));
}

/// A Tensor of an image's pixels, each the nearest float32, for the
/// routines of the single steps: the Tensor itself for a Tensor.
py::object image_tensor(const std::string& routine, const py::object& image) {
    // The same Python object comes back, not a copy, so a caller that changes the result changes
    // its argument too.
    if (tensor_of(image) != nullptr) return image;
    const Pixels in = pixels_of(routine.c_str(), image);
    // The total is tested as well as the extents: 50000 x 50000 passes the first two tests, but
    // its 2500000000 pixels are more than INT_MAX. The order matters, since the product is formed
    // only once both factors are known to fit an int, which keeps it within 64 bits.
    if (in.rows > INT_MAX || in.cols > INT_MAX || in.rows * in.cols > INT_MAX)
        throw tensor::BadArgument(routine, "an image of " + std::to_string(in.rows) + " x " + std::to_string(in.cols) +
                                               " pixels is more than a Tensor holds");
    const int rows = static_cast<int>(in.rows);
    const int cols = static_cast<int>(in.cols);
    Image t(rows, cols, tensor::uninitialized);  // every element is written below
    {
        // The loop touches only the C++ tensor and the memory behind `in`, no Python object, so
        // other threads can run during a large conversion.
        py::gil_scoped_release unlocked;
        const auto* base = static_cast<const unsigned char*>(in.source.data);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                // Strides are in bytes and need not match a dense layout, so the address is worked
                // out for each pixel in signed arithmetic. With a row stride of 1280 and a column
                // stride of 2, pixel (2, 3) lies 2 * 1280 + 3 * 2 = 2566 bytes past the first.
                const unsigned char* at = base + static_cast<std::ptrdiff_t>(i) * in.source.row_stride +
                                          static_cast<std::ptrdiff_t>(j) * in.source.col_stride;
                float v = 0;
                // Wider items are fetched with memcpy because a buffer with free strides may place
                // them at addresses not aligned for their type, where reading through a cast
                // pointer would be undefined. The u8 and u16 values convert exactly, as a float32
                // holds integers up to 2^24.
                switch (in.source.type) {
                    case tensor::PixelType::u8: v = *at; break;
                    case tensor::PixelType::u16: {
                        std::uint16_t w;
                        std::memcpy(&w, at, sizeof w);
                        v = w;
                        break;
                    }
                    case tensor::PixelType::f32: std::memcpy(&v, at, sizeof v); break;
                    case tensor::PixelType::f64: {
                        double d;
                        std::memcpy(&d, at, sizeof d);
                        // The one case that can lose precision: the double is rounded to a
                        // float32, so 0.1 becomes about 0.100000001.
                        v = static_cast<float>(d);
                        break;
                    }
                }
                // The tensor is dense and row by row whatever the source's strides were: with 3
                // columns, pixel (2, 1) goes to element 2 * 3 + 1 = 7. The index is computed in
                // size_t.
                t.data[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)] = v;
            }
    }
    return py::cast(std::move(t));
}

/// The buffer of read_image's colour pixels: rows x cols for a gray file,
/// rows x cols x 3 for colour.
py::buffer_info colour_buffer(const imageio::ColourPixels& p) {
    // The size in bytes of one sample, not of a whole pixel: 16 bits give 2, also for a pixel of
    // three channels.
    const py::ssize_t item = p.bits() / 8;
    // buffer_info takes a plain void*, hence the cast. The final `true` in both returns marks the
    // view read-only, so that the buffer protocol does not offer these const pixels for writing.
    void* data = const_cast<void*>(p.data());
    const char* format = item_format(p.sample());
    const auto row = static_cast<py::ssize_t>(p.row_stride());
    // One channel gives a 2-D view without a trailing axis of length 1, the same shape ImagePixels
    // gives for a gray image.
    if (p.channels() == 1) return py::buffer_info(data, item, format, 2, {p.rows(), p.cols()}, {row, item}, true);
    const py::ssize_t channels = p.channels();
    // Strides run from the row to the pixel to the sample. For uint16 RGB they are the row stride,
    // 3 * 2 = 6 and 2. The row stride is the object's own, so padding at the end of a row would be
    // stepped over.
    return py::buffer_info(data, item, format, 3,
                           {static_cast<py::ssize_t>(p.rows()), static_cast<py::ssize_t>(p.cols()), channels},
                           {row, channels * item, item}, true);
}

}  // namespace

// Adds the image file functions and their two pixel classes to a module. The functions share one
// pattern: arguments are turned into C++ values or held buffers under the interpreter lock, the
// file or codec work runs without it, and the result is wrapped once the lock is back. Failures
// leave as C++ exceptions and become Python errors in the translator registered first. The classes
// have to be registered before a call returns one of them, or the cast to Python fails.
void define_image_files(py::module_& m) {
    // The translator is local to the module that registers it, so this module needs its own call;
    // without it a ReadError or WriteError would not arrive as the package's error types.
    register_file_errors();

    // No holder type is named, so pybind11 uses std::unique_ptr, which is what read_image and
    // decode_image pass to py::cast. Another holder here would mean changing those casts as well.
    py::class_<ImagePixels>(m, "ImagePixels", py::buffer_protocol(),
                            R"doc(Grayscale pixels of an image file, at the depth the file stores.

It hands them out through the buffer protocol, as ``memoryview(p)`` or
``numpy.asarray(p)`` (no copy): a 2-D view of rows x columns items of
format "B" (uint8), "H" (uint16), "f" (float32) or "d" (float64).
``read_image`` makes it; it has no constructor of its own.
)doc")
        .def_buffer([](ImagePixels& p) {
            // The view points straight into this object's pixels. A Python buffer view keeps a
            // reference to its exporter, so the memory stays valid after the caller drops `p`
            // itself.
            const imageio::GrayPixels& g = p.pixels();
            const py::ssize_t item = g.bits() / 8;
            // Shape is rows by columns, strides are the stored row stride and one item, in bytes.
            // The last argument makes the view read-only, which the const_cast relies on.
            return py::buffer_info(const_cast<void*>(g.data()), item, item_format(g.sample()), 2, {g.rows(), g.cols()},
                                   {static_cast<py::ssize_t>(g.row_stride()), item}, true);
        });

    // The number of dimensions depends on the file here, so the view is built by colour_buffer and
    // not by a fixed 2-D description.
    py::class_<imageio::ColourPixels>(m, "ColourPixels", py::buffer_protocol(),
                                      R"doc(Pixels of an image file in its own colours, at the depth the file stores.

Through the buffer protocol (``memoryview(p)``, ``numpy.asarray(p)``, no
copy): rows x columns x 3 items, red, green and blue, of format "B"
(uint8), "H" (uint16) or "f" (float32) for a colour file; rows x columns,
as ``ImagePixels`` has them, for a gray one. ``read_image(path,
colour=True)`` makes it; it has no constructor of its own.
)doc")
        .def_buffer(&colour_buffer);

    m.def(
        "read_image",
        [](const std::string& path, bool colour) -> py::object {
            // The path is already a std::string copy, so no Python object is touched while the
            // lock is released. Unlike read_pixels, nothing is caught here: a std::runtime_error
            // that the translator does not handle goes on to pybind11's own translation and is not
            // made an OSError.
            if (colour) {
                std::unique_ptr<imageio::ColourPixels> pixels;
                {
                    py::gil_scoped_release unlocked;
                    pixels = std::make_unique<imageio::ColourPixels>(imageio::read_colour_pixels(path));
                }
                return py::cast(std::move(pixels));
            }
            std::unique_ptr<ImagePixels> pixels;
            {
                py::gil_scoped_release unlocked;
                pixels = std::make_unique<ImagePixels>(imageio::read_gray_pixels(path));
            }
            return py::cast(std::move(pixels));
        },
        py::arg("path"), py::kw_only(), py::arg("colour") = false,
        R"doc(Decode an image file at the depth it stores, as grayscale or in colour.

Parameters
----------
path : str or bytes
    The image file; neither empty nor holding a NUL byte.
colour : bool, optional
    Keep a colour file's colours (a ColourPixels of three channels, RGB,
    alpha dropped; float64 becomes float32); a gray file is read as
    without it.

Returns
-------
ImagePixels or ColourPixels
    uint16 pixels for a 16-bit PNG, TIFF or PGM, float32 (float64) for a
    float TIFF, uint8 for any other file as ``imread`` decodes it; without
    ``colour``, colour is turned to gray at the file's depth. With it, a
    ColourPixels, of one channel for a gray file.

Raises
------
FileNotFoundError, IsADirectoryError, PermissionError, OSError
    When the file cannot be opened, with ``errno`` and ``filename``.
kalvexon.NotAnImageError, kalvexon.DamagedImageError, kalvexon.ImageTooLargeError
    When it opens but is not an image OpenCV reads, its data does not
    decode, or it is beyond OpenCV's size limits.
ValueError
    "read_image: ..." for a path that is empty or holds a NUL byte.
)doc");

    m.def("decode_image", &decode_image, py::arg("data"), py::kw_only(), py::arg("colour") = false,
          R"doc(Decode an image file's whole contents held in memory, as ``read_image`` decodes the file.

Parameters
----------
data : bytes-like
    The encoded image: any C-contiguous buffer, read as its bytes.
colour : bool, optional
    As for ``read_image``.

Returns
-------
ImagePixels or ColourPixels
    The pixels ``read_image`` gives for a file of these bytes.

Raises
------
kalvexon.NotAnImageError, kalvexon.DamagedImageError, kalvexon.ImageTooLargeError
    As ``read_image`` raises them, with ``filename`` None: no data, data
    that no image format OpenCV reads matches, data that does not decode,
    an image beyond OpenCV's size limits.
BufferError
    For a buffer whose bytes are not contiguous.
)doc");

    m.def(
        "has_image_signature",
        [](const py::bytes& head) {
            // The copy keeps the full length, including NUL bytes, which signatures may contain: a
            // little-endian TIFF begins 49 49 2A 00. The size is therefore passed along and not
            // found by searching for a terminator.
            const std::string b = head;
            return imageio::has_image_signature(reinterpret_cast<const unsigned char*>(b.data()), b.size());
        },
        py::arg("head"),
        R"doc(Whether bytes begin with the signature of an image format OpenCV reads here.

The check ``decode_image`` makes before decoding, on the first 32 bytes.
)doc");

    m.def("encode_image", &encode_image, py::arg("image"), py::arg("format"), py::kw_only(),
          py::arg("two_level") = false,
          R"doc(Encode an image in memory as ``imwrite`` writes it to a file.

Parameters
----------
image : Tensor or buffer
    What ``imwrite`` takes.
format : str
    The format's extension, with or without its dot, in any case
    (``"png"``, ``".tiff"``).
two_level : bool, optional
    As for ``imwrite``.

Returns
-------
bytes
    The image file's contents.

Raises
------
ValueError
    "imwrite: no image format 'X'" for a format no encoder takes; the
    image's refusals of ``imwrite``.
)doc");

    m.def("image_tensor", &image_tensor, py::arg("routine"), py::arg("image"),
          R"doc(A Tensor of a 2-D image's pixels: the Tensor itself, or a new one.

Each pixel of a buffer becomes the nearest float32 (a bool True 255), as
the road reads it. ``_kalvexon`` must be loaded. Refusals are
``pixels_of``'s in the words of ``routine``.
)doc");

    m.def(
        "check_image",
        [](const std::string& path) {
            // Opening a file can block on a slow disk or network mount, so other Python threads
            // are let run meanwhile.
            py::gil_scoped_release unlocked;
            imageio::check_image_file(path);
        },
        py::arg("path"),
        R"doc(Check that a file can be opened and is in a format OpenCV reads.

Nothing is decoded. Raises as ``read_image`` does for a file that cannot be
opened or is not an image.
)doc");

    m.def(
        "decode_failure",
        [](const std::string& path, const std::string& message) {
            // Reads a few header bytes: no lock needed.
            const imageio::ReadError error = [&] {
                // The lock is released only inside the lambda, while the header is read; it is
                // held again before the throw below.
                py::gil_scoped_release unlocked;
                return imageio::decode_failure(path, message);
            }();
            // The function has no normal return. The translator picks the Python class from the
            // error's kind.
            throw error;
        },
        py::arg("path"), py::arg("message"),
        R"doc(Raise the error for a file that passed ``check_image`` but did not decode.

``message`` is the decoder's: ImageTooLargeError when it names one of
OpenCV's size limits (with the size from the header), else
DamagedImageError.
)doc");

    m.def(
        "check_output",
        [](const std::string& path, bool writable) {
            // The check of the path alone comes first, so a bad path is refused before the file
            // system is asked anything, with or without `writable`.
            imageio::check_output(path);
            if (!writable) return;
            py::gil_scoped_release unlocked;
            // This reports the state at the time of the call only. The disk may fill or the
            // directory may go before imwrite runs, so the writer's own errors still have to be
            // handled.
            imageio::check_writable(path);
        },
        py::arg("path"), py::kw_only(), py::arg("writable") = false,
        R"doc(Check a path that an image is to be written to, before any work.

Without ``writable`` nothing is created or opened: the check is of the path
alone. With it, the file system is asked as the writer would ask it: a
hidden file is made beside the target and removed again, so that a missing
directory, one that takes no new file and a directory at the path itself
are found before any work. The file at the path, if any, is not touched.

Parameters
----------
path : str or bytes
    Destination of an image file; its extension picks the format.
writable : bool, optional
    Also find what would refuse the file's writing.

Raises
------
ValueError
    "imwrite: path is empty", "imwrite: path contains a NUL byte", or
    "imwrite: no image format for the file name '...'": the messages
    ``imwrite`` gives for the same path.
OSError
    With ``writable``: errno, the message "imwrite: cannot write 'PATH':
    REASON" as ``strerror`` and the path as ``filename``, as ``imwrite``
    raises them.
)doc");

    m.def("imwrite", &write_image, py::arg("image"), py::arg("path"), py::kw_only(), py::arg("two_level") = false,
          R"doc(Write a 2-D or colour image as an image file.

Parameters
----------
image : Tensor or buffer
    A rank-2 Tensor, each element shown as ``imshow`` shows it: truncated
    toward zero to an integer whose low 8 bits are the pixel byte. Or any
    2-D object with the buffer protocol, with any strides, whose pixels
    are bool (False 0, True 255), uint8 (written as they are), uint16 (16
    bits in PNG, TIFF, PGM and PNM, scaled from 0..65535 to 0..255 in any
    other format) or float32 and float64 (the nearest float32 written as a
    Tensor element is); or a colour one, rows x columns x 3 or 4 (red,
    green, blue, and an alpha that is not written), each channel written
    so, in the file's own colour order.
path : str or bytes
    Destination; the extension (``.png``, ``.jpg``, ``.bmp``, ...) picks
    the format.
two_level : bool, optional
    For a uint8 buffer of 0 and 255 alone (an edge map): a PNG is written
    at one bit a pixel, as the command line writes its edges.

The image is encoded in memory and written to a hidden file beside
``path`` (``.NAME.XXXXXX.tmp``), which is flushed to the disk and renamed
over ``path``: a write that cannot finish leaves the file that was there
as it was and no hidden file behind. A replaced file's permission bits are
kept; a new file gets those of any new file (the umask applies). A
symbolic link at ``path`` is replaced by the new file, and the file it
pointed to is left alone.

Raises
------
ValueError
    "imwrite: ..." when the path is empty, holds a NUL byte or names no
    known format.
TypeError, ValueError
    "imwrite: ..." for an object that is neither a Tensor nor a buffer, for
    pixels of another type, and for a buffer that is neither 2-D nor colour.
RuntimeError
    "imwrite: ..." when the image has no pixels or cannot be encoded;
    "tensor2mat: unsupported image format" when a Tensor's rank is not 2.
OSError
    When the system refuses the write: ``errno`` is its error,
    ``filename`` the path (decoded as ``os.fsdecode`` does) and
    ``strerror`` the message "imwrite: cannot write 'PATH': REASON", such
    as "No space left on device", "File too large", "Permission denied"
    or "No such file or directory". The subclass follows the errno
    (``FileNotFoundError``, ``PermissionError``, ...).
)doc");

    m.def(
        "stage_panel",
        [](const py::sequence& images, const py::sequence& labels) {
            // A sequence may hand out new objects on each access: hold every
            // item until the panel is built.
            std::vector<py::object> held;
            // Borrowed pointers into the Tensors, in the order of `held`, which has to outlive
            // them.
            std::vector<const Image*> ims;
            for (const py::handle item : images) {
                // Takes a reference of its own, as the iterator drops its reference to the item
                // when it moves on.
                held.push_back(py::reinterpret_borrow<py::object>(item));
                // The address is that of the Image inside the Python object, not of the slot in
                // `held`, so the pointers stay valid when the vector grows and moves its handles.
                // An item that is not a Tensor makes the cast throw.
                ims.push_back(&held.back().cast<const Image&>());
            }
            std::vector<std::string> texts;
            // Labels are copied to C++ strings now, because Python strings cannot be read once the
            // lock is released. Their number is not compared with the images here; that refusal is
            // left to stage_panel.
            for (const py::handle item : labels) texts.push_back(item.cast<std::string>());
            // The images stay alive in `held` while the panel is drawn
            // without the lock.
            py::gil_scoped_release unlocked;
            // The panel comes back as a C++ value, and pybind11 turns it into a Python object
            // after the lambda has ended and the lock is back. `held` was declared before
            // `unlocked`, so its references too are dropped under the lock.
            return imageio::stage_panel(ims, texts);
        },
        py::arg("images"), py::arg("labels"),
        R"doc(Lay images side by side, each centred in its cell under its label.

Parameters
----------
images : sequence of Tensor
    Rank-2 images, shown with the byte mapping of ``imshow``.
labels : sequence of str
    One label per image, drawn above it.

Returns
-------
Tensor
    The panel: a rank-2 tensor of bytes on a dark gray background.

Raises
------
ValueError
    "stage_panel: ..." for no images, a label count that differs from the
    image count, an image whose rank is not 2, or a panel larger than a
    Tensor holds.
)doc");
}

}  // namespace kalvexon::native
