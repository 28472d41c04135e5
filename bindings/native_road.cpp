// Python entry points of the fused edge road: on a Tensor, on any 2-D buffer
// of uint8, uint16, float32 or float64 pixels, and from an image file to an
// image file. Every argument is checked before any work; the road itself
// runs with the interpreter lock released.
#include <Python.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "filters/road.h"
#include "imageio/imageio.h"
#include "native.h"
#include "tensor/buffer.h"

namespace kalvexon::native {

namespace {

/// A finished edge map of bytes, 0 or 255, rows x cols, C-contiguous: what
/// edges() returns for a buffer input, seen from Python through the buffer
/// protocol.
class EdgeMap {
public:
    EdgeMap(int rows, int cols)
        : rows_(rows), cols_(cols), bytes_(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), false) {}

    std::uint8_t* data() const { return bytes_.data(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

private:
    int rows_;
    int cols_;
    // Every byte is written by the road before Python sees it.
    tensor::Buffer<std::uint8_t> bytes_;
};

/// A Py_buffer released when it goes out of scope. Holding it keeps the
/// exporter alive, and an exporter keeps the memory it handed out in place
/// until the buffer is released.
class HeldBuffer {
public:
    explicit HeldBuffer(py::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
};

[[noreturn]] void value_error(const std::string& message) { throw py::value_error(message); }

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr char kNativeOrder = '>';
#else
constexpr char kNativeOrder = '<';
#endif

/// The pixel type of a struct-module format: uint8, uint16, float32 or
/// float64 in the machine's byte order ('@', '=' or the explicit '<' or
/// '>' that names it).
bool pixel_type_of(const char* format, Py_ssize_t itemsize, filters::PixelType& type) {
    std::string f = format == nullptr ? "B" : format;  // no format means bytes
    if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == kNativeOrder)) f.erase(0, 1);
    if (f == "B" && itemsize == 1) {
        type = filters::PixelType::u8;
    } else if (f == "H" && itemsize == 2) {
        type = filters::PixelType::u16;
    } else if (f == "f" && itemsize == 4) {
        type = filters::PixelType::f32;
    } else if (f == "d" && itemsize == 8) {
        type = filters::PixelType::f64;
    } else {
        return false;
    }
    return true;
}

/// "1 row", "2 rows"; `many` is the plural form.
std::string count_of(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// The checks of the thresholds and passes, in the words of `routine`.
void check_settings(const char* routine, double low, double high, long long times) {
    const std::string r(routine);
    if (std::isnan(low) || std::isnan(high)) value_error(r + ": thresholds must not be NaN");
    if (low < 0.0 || high < 0.0) value_error(r + ": thresholds must be >= 0");
    if (low > high) value_error(r + ": low must be <= high");
    if (times < 1) value_error(r + ": times must be >= 1");
}

/// The smallest extent the road takes for `times` passes, 4 * times + 3,
/// without overflow for any times >= 1.
bool too_small(long long extent, long long times) { return times > (extent - 3) / 4; }

/// The checks of the extents of an image for edges().
void check_extents(long long rows, long long cols, long long times) {
    if (rows < 1 || cols < 1)
        value_error("edges: the image is empty (" + count_of(rows, "row", "rows") + ", " +
                    count_of(cols, "column", "columns") + ")");
    if (rows > INT_MAX || cols > INT_MAX)
        value_error("edges: the image is too large (" + count_of(rows, "row", "rows") + ", " +
                    count_of(cols, "column", "columns") + "); at most " + std::to_string(INT_MAX) + " of each");
    if (too_small(rows, times) || too_small(cols, times)) {
        const std::string need = times <= (LLONG_MAX - 3) / 4 ? std::to_string(4 * times + 3) : "more";
        value_error("edges: an image of " + count_of(rows, "row", "rows") + " and " +
                    count_of(cols, "column", "columns") + " is too small for " +
                    count_of(times, "blur pass", "blur passes") + "; at least " + need +
                    " rows and columns are needed");
    }
}

int thread_count(const char* routine, long long threads) {
    if (threads < 0) value_error(std::string(routine) + ": threads must be >= 0 (0: every core)");
    // The road never uses more threads than there are cores.
    return threads > INT_MAX ? INT_MAX : static_cast<int>(threads);
}

py::object edges(const py::object& image, double low, double high, long long times, long long threads) {
    // The Tensor type exists only once _kalvexon has been imported; before
    // that no Tensor can have been made, so the argument is not one.
    const py::detail::type_info* tensor_type = py::detail::get_type_info(typeid(Image));
    if (tensor_type != nullptr && PyObject_TypeCheck(image.ptr(), tensor_type->type)) {
        const Image& t = image.cast<const Image&>();  // `image` keeps it alive
        if (t.rank != 2) value_error("edges: expected a 2-D image, got a Tensor of rank " + std::to_string(t.rank));
        check_settings("edges", low, high, times);
        check_extents(t.dims[0], t.dims[1], times);
        const int workers = thread_count("edges", threads);
        filters::PixelSource source;
        source.data = t.data;
        source.type = filters::PixelType::f32;
        source.rows = t.dims[0];
        source.cols = t.dims[1];
        source.col_stride = sizeof(float);
        source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * source.cols;
        const int times_in = static_cast<int>(times);
        Image out(static_cast<int>(filters::road_extent(source.rows, times_in)),
                  static_cast<int>(filters::road_extent(source.cols, times_in)), tensor::uninitialized);
        filters::EdgeSink sink;
        sink.floats = out.data;
        {
            py::gil_scoped_release unlocked;
            filters::edges(source, static_cast<float>(low), static_cast<float>(high), times_in, workers, sink);
        }
        return py::cast(std::move(out));
    }

    if (!PyObject_CheckBuffer(image.ptr()))
        throw py::type_error(
            "edges: expected a Tensor or a 2-D buffer of uint8, uint16, float32 or float64 "
            "pixels, got " +
            std::string(Py_TYPE(image.ptr())->tp_name));
    const HeldBuffer held(image);
    const Py_buffer& view = held.view();
    filters::PixelSource source;
    if (!pixel_type_of(view.format, view.itemsize, source.type))
        throw py::type_error("edges: pixels of format '" + std::string(view.format == nullptr ? "B" : view.format) +
                             "' are not supported; expected uint8, uint16, float32 or float64");
    if (view.ndim != 2)
        value_error("edges: expected a 2-D image, got " + std::to_string(view.ndim) +
                    (view.ndim == 1 ? " axis" : " axes"));
    check_settings("edges", low, high, times);
    check_extents(view.shape[0], view.shape[1], times);
    const int workers = thread_count("edges", threads);
    source.data = view.buf;
    source.rows = static_cast<int>(view.shape[0]);
    source.cols = static_cast<int>(view.shape[1]);
    // Exporters may leave the strides out for C order (ctypes always does).
    source.col_stride = view.strides != nullptr ? view.strides[1] : view.itemsize;
    source.row_stride = view.strides != nullptr ? view.strides[0] : view.itemsize * view.shape[1];
    const int times_in = static_cast<int>(times);
    auto out = std::make_unique<EdgeMap>(static_cast<int>(filters::road_extent(source.rows, times_in)),
                                         static_cast<int>(filters::road_extent(source.cols, times_in)));
    filters::EdgeSink sink;
    sink.bytes = out->data();
    {
        // Another thread may write the array meanwhile: the road then reads
        // some old and some new values, but the memory stays in place.
        py::gil_scoped_release unlocked;
        filters::edges(source, static_cast<float>(low), static_cast<float>(high), times_in, workers, sink);
    }
    return py::cast(std::move(out));
}

/// The command line's road: decode, run, encode, all without the lock and
/// without a float copy of the image. Returns the input's (rows, cols).
py::tuple edges_file(const std::string& src, const std::string& dst, double low, double high, long long times,
                     long long threads) {
    check_settings("edges_file", low, high, times);
    const int workers = thread_count("edges_file", threads);
    // A name that no encoder takes fails before the image is decoded.
    imageio::check_output(dst);
    std::unique_ptr<imageio::GrayPixels> pixels;
    std::string unreadable;
    {
        py::gil_scoped_release unlocked;
        try {
            pixels = std::make_unique<imageio::GrayPixels>(imageio::read_gray_pixels(src));
        } catch (const imageio::ReadError&) {
            throw;  // FileNotFoundError, NotAnImageError...: OSError subclasses
        } catch (const std::runtime_error& e) {
            unreadable = e.what();
        }
    }
    // A path that cannot name a file is an OSError too, errno None.
    if (pixels == nullptr) {
        py::set_error(PyExc_OSError, unreadable.c_str());
        throw py::error_already_set();
    }
    const int rows = pixels->rows();
    const int cols = pixels->cols();
    if (too_small(rows, times) || too_small(cols, times)) {
        // Worded as the command line has always put it (columns first).
        const std::string trim = times <= (LLONG_MAX - 2) / 4 ? std::to_string(2 + 4 * times) : "that many";
        value_error("edges_file: " + std::to_string(cols) + " x " + std::to_string(rows) + " pixels is too small for " +
                    std::to_string(times) + " blur pass(es); more than " + trim + " rows and columns are needed");
    }
    filters::PixelSource source;
    source.data = pixels->data();
    switch (pixels->sample()) {
        case imageio::Sample::u16: source.type = filters::PixelType::u16; break;
        case imageio::Sample::f32: source.type = filters::PixelType::f32; break;
        case imageio::Sample::f64: source.type = filters::PixelType::f64; break;
        default: source.type = filters::PixelType::u8; break;
    }
    source.rows = rows;
    source.cols = cols;
    source.row_stride = pixels->row_stride();
    source.col_stride = pixels->bits() / 8;
    const int times_in = static_cast<int>(times);
    const int out_rows = static_cast<int>(filters::road_extent(rows, times_in));
    const int out_cols = static_cast<int>(filters::road_extent(cols, times_in));
    {
        py::gil_scoped_release unlocked;
        tensor::Buffer<std::uint8_t> bytes(static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(out_cols),
                                           false, tensor::Pages::small);
        filters::EdgeSink sink;
        sink.bytes = bytes.data();
        filters::edges(source, static_cast<float>(low), static_cast<float>(high), times_in, workers, sink);
        pixels.reset();  // the decoded image is no longer needed while encoding
        imageio::write_gray_bytes(bytes.data(), out_rows, out_cols, dst, true);
    }
    return py::make_tuple(rows, cols);
}

}  // namespace

void define_road(py::module_& m) {
    py::class_<EdgeMap>(m, "EdgeMap", py::buffer_protocol(),
                        R"doc(An edge map of bytes: 255 on edge pixels, 0 elsewhere.

It holds rows x columns bytes in C order and hands them out through the
buffer protocol, as ``memoryview(m)`` or ``numpy.asarray(m)`` (no copy).
``edges`` makes it; it has no constructor of its own.
)doc")
        .def_buffer([](EdgeMap& e) {
            return py::buffer_info(e.data(), 1, "B", 2, {e.rows(), e.cols()},
                                   {static_cast<py::ssize_t>(e.cols()), static_cast<py::ssize_t>(1)}, false);
        });

    m.def("edges", &edges, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("times") = 1,
          py::arg("threads") = 0,
          R"doc(Run the whole edge detector in one pass over the image.

The result has the bits of ``hysterisis(non_max_suppression(
sobel_operator(blur(image, times))), low, high)`` run step by step; the
work is spread over the cores with the interpreter lock released.

Parameters
----------
image : Tensor or buffer
    A rank-2 Tensor, or any 2-D object with the buffer protocol whose
    pixels are uint8, uint16, float32 or float64 (native or little-endian),
    with any strides. Pixels are read as the nearest float32.
low, high : float
    Hysteresis thresholds on the gradient magnitude scaled to 0..255;
    ``0 <= low <= high``.
times : int, optional
    Passes of the 5 x 5 Gaussian blur, at least 1.
threads : int, optional
    Most threads to use; 0 (the default) uses every core.

Returns
-------
Tensor or EdgeMap
    For a Tensor, a Tensor of 0.0 and 255.0; otherwise an EdgeMap of bytes
    0 and 255. Either has ``4 * times + 2`` rows and columns fewer than
    ``image``.

Raises
------
TypeError
    "edges: ..." for an image that is neither a Tensor nor a buffer, or
    whose pixels have another type.
ValueError
    "edges: ..." for an image whose rank is not 2, that is empty, or that
    has fewer than ``4 * times + 3`` rows or columns; for a NaN or negative
    threshold, ``low`` above ``high``, ``times`` below 1 or ``threads``
    below 0.
)doc");

    m.def("edges_file", &edges_file, py::arg("src"), py::arg("dst"), py::arg("low"), py::arg("high"), py::arg("times"),
          py::arg("threads"),
          R"doc(Read an image file, find its edges and write them to another file.

The file is decoded as grayscale at its own depth (8 or 16 bits, 32 or
64-bit float), the
edges are found as ``edges`` finds them, and written as 8-bit bytes 0 and
255; the extension of ``dst`` picks the format. Nothing holds the
interpreter lock meanwhile, and no float copy of the image is made.
``dst`` is checked before ``src`` is read, and replaced as ``imwrite``
replaces its file: a write that cannot finish leaves the file that was
there as it was.

Parameters
----------
src, dst : str or bytes
    Paths of the image to read and of the edge image to write.
low, high : float
    Hysteresis thresholds, ``0 <= low <= high``.
times : int
    Passes of the blur, at least 1.
threads : int
    Most threads to use; 0 uses every core.

Returns
-------
tuple of int
    Rows and columns of the image read.

Raises
------
OSError
    As ``read_image`` raises it when ``src`` cannot be read:
    FileNotFoundError, IsADirectoryError, PermissionError (``errno`` and
    ``filename`` set), NotAnImageError, DamagedImageError,
    ImageTooLargeError; "read_gray: ..." (``errno`` None) for an empty
    ``src`` or one holding a NUL byte; and
    as ``imwrite`` raises it, with ``errno`` and ``filename`` set and the
    message "imwrite: cannot write 'DST': REASON" as ``strerror``, when the
    system refuses to write ``dst``.
ValueError
    "edges_file: ..." for bad thresholds, passes or threads, or an image
    with fewer than ``4 * times + 3`` rows or columns.
RuntimeError
    "imwrite: ..." when ``dst`` is empty, holds a NUL byte or names no
    known format, or the edges cannot be encoded.
)doc");
}

}  // namespace kalvexon::native
