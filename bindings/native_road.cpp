// Python entry points of the fused edge road: on a Tensor, on any 2-D buffer
// of uint8, uint16, float32 or float64 pixels, and from an image file to an
// image file. Every argument is checked before any work; the road itself
// runs with the interpreter lock released.
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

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
    /// Unless `zeroed`, the road must write every byte before Python sees it.
    EdgeMap(int rows, int cols, bool zeroed = false)
        : rows_(rows), cols_(cols), bytes_(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), zeroed) {}

    std::uint8_t* data() const { return bytes_.data(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

private:
    int rows_;
    int cols_;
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

/// A number as "%g" writes it.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

/// The shortest decimal that reads back as the float `v`: what Python shows
/// for the road's float constants (0.9 rather than 0.899999976).
double shortest(float v) {
    char text[32];
    for (int digits = 1; digits < 10; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(text, nullptr) == v) break;
    }
    return std::strtod(text, nullptr);
}

using MaybeFloat = std::optional<double>;
using MaybeInt = std::optional<long long>;

/// The blur a road was asked for: `times` passes of the 5 x 5 kernel, or
/// one Gaussian of `sigma` when that is above 0.
struct Blur {
    long long times = 1;
    double sigma = 0.0;
};

/// The checks of the blur, in the words of `routine`: times or sigma (at
/// most one; neither is one pass), and each in its range.
Blur check_blur(const std::string& r, MaybeInt times, MaybeFloat sigma) {
    if (times && sigma) value_error(r + ": give times or sigma, not both");
    if (sigma) {
        // NaN fails both comparisons.
        if (!(*sigma >= filters::kMinSigma && *sigma <= filters::kMaxSigma))
            value_error(r + ": sigma must be from " + number(filters::kMinSigma) + " to " + number(filters::kMaxSigma) +
                        ", got " + number(*sigma));
        return {1, *sigma};
    }
    const long long passes = times.value_or(1);
    if (passes < 1) value_error(r + ": times must be >= 1");
    return {passes, 0.0};
}

/// The checks of the thresholds (both, or neither for automatic ones) and of
/// the blur, in the words of `routine`.
Blur check_settings(const char* routine, MaybeFloat low, MaybeFloat high, MaybeInt times, MaybeFloat sigma) {
    const std::string r(routine);
    if (low.has_value() != high.has_value())
        value_error(r + ": give both low and high, or neither for automatic thresholds");
    if (low) {
        if (std::isnan(*low) || std::isnan(*high)) value_error(r + ": thresholds must not be NaN");
        if (*low < 0.0 || *high < 0.0) value_error(r + ": thresholds must be >= 0");
        if (*low > *high) value_error(r + ": low must be <= high");
    }
    return check_blur(r, times, sigma);
}

/// The checks of the share of pixels and the ratio of automatic thresholds.
void check_auto(const std::string& r, MaybeFloat quantile, double ratio) {
    if (quantile && !(*quantile >= 0.0 && *quantile <= 1.0))
        value_error(r + ": quantile must be from 0 to 1, got " + number(*quantile));
    if (!(ratio >= 0.0 && ratio <= 1.0)) value_error(r + ": ratio must be from 0 to 1, got " + number(ratio));
}

/// Pixels the road trims from each border, for a blur that passed
/// check_blur and whose times fit an int (any that passed too_small does).
int margin_of(const Blur& blur) {
    filters::RoadOptions options;
    if (blur.sigma > 0.0) {
        options.sigma = static_cast<float>(blur.sigma);
    } else {
        options.times = static_cast<int>(blur.times);
    }
    return filters::road_margin(options);
}

/// Whether an extent is below the least the blur takes, 2 * margin + 1
/// (4 * times + 3 for the passes), without overflow for any times >= 1.
bool too_small(long long extent, const Blur& blur) {
    if (blur.sigma > 0.0) return extent < 2LL * margin_of(blur) + 1;
    return blur.times > (extent - 3) / 4;
}

/// "1 blur pass", "a blur of sigma 2.5".
std::string blur_words(const Blur& blur) {
    if (blur.sigma > 0.0) return "a blur of sigma " + number(blur.sigma);
    return count_of(blur.times, "blur pass", "blur passes");
}

/// The checks of the extents of an image, in the words of `routine`.
void check_extents(const std::string& r, long long rows, long long cols, const Blur& blur) {
    if (rows < 1 || cols < 1)
        value_error(r + ": the image is empty (" + count_of(rows, "row", "rows") + ", " +
                    count_of(cols, "column", "columns") + ")");
    if (rows > INT_MAX || cols > INT_MAX)
        value_error(r + ": the image is too large (" + count_of(rows, "row", "rows") + ", " +
                    count_of(cols, "column", "columns") + "); at most " + std::to_string(INT_MAX) + " of each");
    if (too_small(rows, blur) || too_small(cols, blur)) {
        std::string need = "more";
        if (blur.sigma > 0.0) {
            need = std::to_string(2 * margin_of(blur) + 1);
        } else if (blur.times <= (LLONG_MAX - 3) / 4) {
            need = std::to_string(4 * blur.times + 3);
        }
        value_error(r + ": an image of " + count_of(rows, "row", "rows") + " and " +
                    count_of(cols, "column", "columns") + " is too small for " + blur_words(blur) + "; at least " +
                    need + " rows and columns are needed");
    }
}

int thread_count(const char* routine, long long threads) {
    if (threads < 0) value_error(std::string(routine) + ": threads must be >= 0 (0: every core)");
    // The road never uses more threads than there are cores.
    return threads > INT_MAX ? INT_MAX : static_cast<int>(threads);
}

/// The road's options for checked settings on an image that fits the blur.
filters::RoadOptions road_options(MaybeFloat low, MaybeFloat high, const Blur& blur, bool thin, int threads) {
    filters::RoadOptions options;
    if (blur.sigma > 0.0) {
        options.sigma = static_cast<float>(blur.sigma);
    } else {
        options.times = static_cast<int>(blur.times);
    }
    options.thin = thin;
    options.automatic = !low.has_value();
    if (low) {
        options.low = static_cast<float>(*low);
        options.high = static_cast<float>(*high);
    }
    options.threads = threads;
    return options;
}

/// The pixels of a Tensor or of a 2-D buffer, checked for their kind and
/// rank in the words of `routine`; a buffer stays held (and its exporter
/// keeps its memory in place) as long as this lives.
struct Pixels {
    filters::PixelSource source;
    long long rows = 0;
    long long cols = 0;
    bool tensor = false;
    std::unique_ptr<HeldBuffer> held;
};

Pixels pixels_of(const char* routine, const py::object& image) {
    const std::string r(routine);
    Pixels in;
    // The Tensor type exists only once _kalvexon has been imported; before
    // that no Tensor can have been made, so the argument is not one.
    const py::detail::type_info* tensor_type = py::detail::get_type_info(typeid(Image));
    if (tensor_type != nullptr && PyObject_TypeCheck(image.ptr(), tensor_type->type)) {
        const Image& t = image.cast<const Image&>();  // the caller's `image` keeps it alive
        if (t.rank != 2) value_error(r + ": expected a 2-D image, got a Tensor of rank " + std::to_string(t.rank));
        in.tensor = true;
        in.rows = t.dims[0];
        in.cols = t.dims[1];
        in.source.data = t.data;
        in.source.type = filters::PixelType::f32;
        in.source.col_stride = sizeof(float);
        in.source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * t.dims[1];
        return in;
    }
    if (!PyObject_CheckBuffer(image.ptr()))
        throw py::type_error(r +
                             ": expected a Tensor or a 2-D buffer of uint8, uint16, float32 or float64 "
                             "pixels, got " +
                             std::string(Py_TYPE(image.ptr())->tp_name));
    in.held = std::make_unique<HeldBuffer>(image);
    const Py_buffer& view = in.held->view();
    if (!pixel_type_of(view.format, view.itemsize, in.source.type))
        throw py::type_error(r + ": pixels of format '" + std::string(view.format == nullptr ? "B" : view.format) +
                             "' are not supported; expected uint8, uint16, float32 or float64");
    if (view.ndim != 2)
        value_error(r + ": expected a 2-D image, got " + std::to_string(view.ndim) +
                    (view.ndim == 1 ? " axis" : " axes"));
    in.rows = view.shape[0];
    in.cols = view.shape[1];
    in.source.data = view.buf;
    // Exporters may leave the strides out for C order (ctypes always does).
    in.source.col_stride = view.strides != nullptr ? view.strides[1] : view.itemsize;
    in.source.row_stride = view.strides != nullptr ? view.strides[0] : view.itemsize * view.shape[1];
    return in;
}

py::object edges(const py::object& image, MaybeFloat low, MaybeFloat high, MaybeInt times, long long threads,
                 MaybeFloat sigma, bool thin, bool pad) {
    Pixels in = pixels_of("edges", image);
    const Blur blur = check_settings("edges", low, high, times, sigma);
    check_extents("edges", in.rows, in.cols, blur);
    const int workers = thread_count("edges", threads);
    in.source.rows = static_cast<int>(in.rows);
    in.source.cols = static_cast<int>(in.cols);
    const filters::RoadOptions options = road_options(low, high, blur, thin, workers);
    const int margin = filters::road_margin(options);
    const int rows = in.source.rows;
    const int cols = in.source.cols;
    const int map_rows = rows - 2 * margin;
    const int map_cols = cols - 2 * margin;
    // Padded, the map sits at (margin, margin) of zeros the input's size.
    const std::ptrdiff_t corner = pad ? static_cast<std::ptrdiff_t>(margin) * cols + margin : 0;
    filters::EdgeSink sink;
    sink.row_stride = pad ? cols : 0;

    if (in.tensor) {
        Image out = pad ? Image(rows, cols) : Image(map_rows, map_cols, tensor::uninitialized);
        sink.floats = out.data + corner;
        {
            py::gil_scoped_release unlocked;
            filters::edges(in.source, options, sink);
        }
        return py::cast(std::move(out));
    }
    auto out = pad ? std::make_unique<EdgeMap>(rows, cols, true) : std::make_unique<EdgeMap>(map_rows, map_cols);
    sink.bytes = out->data() + corner;
    {
        // Another thread may write the array meanwhile: the road then reads
        // some old and some new values, but the memory stays in place.
        py::gil_scoped_release unlocked;
        filters::edges(in.source, options, sink);
    }
    return py::cast(std::move(out));
}

py::tuple thresholds(const py::object& image, MaybeInt times, long long threads, MaybeFloat sigma, MaybeFloat quantile,
                     double ratio) {
    Pixels in = pixels_of("thresholds", image);
    const Blur blur = check_blur("thresholds", times, sigma);
    check_auto("thresholds", quantile, ratio);
    check_extents("thresholds", in.rows, in.cols, blur);
    const int workers = thread_count("thresholds", threads);
    in.source.rows = static_cast<int>(in.rows);
    in.source.cols = static_cast<int>(in.cols);
    filters::RoadOptions options = road_options(std::nullopt, std::nullopt, blur, false, workers);
    if (quantile) options.quantile = static_cast<float>(*quantile);
    options.ratio = static_cast<float>(ratio);
    filters::Thresholds chosen;
    {
        py::gil_scoped_release unlocked;
        chosen = filters::auto_thresholds(in.source, options);
    }
    return py::make_tuple(static_cast<double>(chosen.low), static_cast<double>(chosen.high));
}

/// Float pixels of one row, as doubles.
template <typename T>
double float_at(const unsigned char* row, int j) {
    T v;
    std::memcpy(&v, row + static_cast<std::ptrdiff_t>(j) * static_cast<std::ptrdiff_t>(sizeof(T)), sizeof v);
    return static_cast<double>(v);
}

/// The 8-bit grey of decoded pixels, for showing them: 8-bit pixels as they
/// are, into `scaled` 16-bit ones scaled from 0..65535 to 0..255 and float
/// ones (which have no agreed range) from their finite least..largest,
/// rounded; NaN and infinities show black and white as their sign says.
imageio::ByteGrid gray_bytes(const imageio::GrayPixels& pixels, tensor::Buffer<std::uint8_t>& scaled) {
    imageio::ByteGrid grid;
    grid.rows = pixels.rows();
    grid.cols = pixels.cols();
    const auto* base = static_cast<const unsigned char*>(pixels.data());
    if (pixels.sample() == imageio::Sample::u8) {
        grid.data = base;
        grid.row_stride = pixels.row_stride();
        return grid;
    }
    scaled = tensor::Buffer<std::uint8_t>(static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.cols),
                                          false, tensor::Pages::small);
    const bool f64 = pixels.sample() == imageio::Sample::f64;
    const auto value = [&](const unsigned char* row, int j) {
        return f64 ? float_at<double>(row, j) : float_at<float>(row, j);
    };
    double least = 0.0, largest = 0.0;
    if (pixels.sample() != imageio::Sample::u16) {
        bool any = false;
        for (int i = 0; i < grid.rows; ++i) {
            const unsigned char* row = base + static_cast<std::ptrdiff_t>(i) * pixels.row_stride();
            for (int j = 0; j < grid.cols; ++j) {
                const double v = value(row, j);
                if (!std::isfinite(v)) continue;
                least = any ? std::min(least, v) : v;
                largest = any ? std::max(largest, v) : v;
                any = true;
            }
        }
    }
    for (int i = 0; i < grid.rows; ++i) {
        const unsigned char* row = base + static_cast<std::ptrdiff_t>(i) * pixels.row_stride();
        std::uint8_t* out = scaled.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(grid.cols);
        if (pixels.sample() == imageio::Sample::u16) {
            for (int j = 0; j < grid.cols; ++j) {
                std::uint16_t v;
                std::memcpy(&v, row + 2 * static_cast<std::ptrdiff_t>(j), sizeof v);
                out[j] = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
            }
            continue;
        }
        for (int j = 0; j < grid.cols; ++j) {
            const double v = value(row, j);
            double shade = 0.0;
            if (std::isnan(v)) {
                shade = 0.0;
            } else if (std::isinf(v)) {
                shade = v > 0 ? 255.0 : 0.0;
            } else if (largest > least) {
                shade = std::round((v - least) / (largest - least) * 255.0);
            }
            out[j] = static_cast<std::uint8_t>(std::clamp(shade, 0.0, 255.0));
        }
    }
    grid.data = scaled.data();
    grid.row_stride = grid.cols;
    return grid;
}

/// The command line's road: decode, run, encode, all without the lock and
/// without a float copy of the image. Returns the input's (rows, cols) and
/// the thresholds used (low, high).
py::tuple edges_file(const std::string& src, const std::string& dst, MaybeFloat low, MaybeFloat high, MaybeInt times,
                     long long threads, MaybeFloat sigma, bool thin, bool pad,
                     const std::optional<std::string>& overlay) {
    const Blur blur = check_settings("edges_file", low, high, times, sigma);
    const int workers = thread_count("edges_file", threads);
    // A name that no encoder takes fails before the image is decoded.
    imageio::check_output(dst);
    if (overlay) imageio::check_output(*overlay);
    std::unique_ptr<imageio::GrayPixels> pixels = read_pixels(src);
    const int rows = pixels->rows();
    const int cols = pixels->cols();
    if (too_small(rows, blur) || too_small(cols, blur)) {
        // Worded as the command line has always put it (columns first).
        std::string trim = "that many";
        if (blur.sigma > 0.0) {
            trim = std::to_string(2 * margin_of(blur));
        } else if (blur.times <= (LLONG_MAX - 2) / 4) {
            trim = std::to_string(2 + 4 * blur.times);
        }
        const std::string what = blur.sigma > 0.0 ? blur_words(blur) : std::to_string(blur.times) + " blur pass(es)";
        value_error("edges_file: " + std::to_string(cols) + " x " + std::to_string(rows) + " pixels is too small for " +
                    what + "; more than " + trim + " rows and columns are needed");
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
    const filters::RoadOptions options = road_options(low, high, blur, thin, workers);
    const int margin = filters::road_margin(options);
    const int map_rows = rows - 2 * margin;
    const int map_cols = cols - 2 * margin;
    const int out_rows = pad ? rows : map_rows;
    const int out_cols = pad ? cols : map_cols;
    filters::Thresholds used;
    {
        py::gil_scoped_release unlocked;
        tensor::Buffer<std::uint8_t> bytes(static_cast<std::size_t>(out_rows) * static_cast<std::size_t>(out_cols), pad,
                                           tensor::Pages::small);
        filters::EdgeSink sink;
        sink.bytes = bytes.data() + (pad ? static_cast<std::ptrdiff_t>(margin) * cols + margin : 0);
        sink.row_stride = out_cols;
        used = filters::edges(source, options, sink);
        tensor::Buffer<std::uint8_t> scaled;
        imageio::ByteGrid gray;
        if (overlay) gray = gray_bytes(*pixels, scaled);
        if (!overlay || pixels->sample() != imageio::Sample::u8) pixels.reset();  // not needed while encoding
        imageio::write_gray_bytes(bytes.data(), out_rows, out_cols, dst, true);
        if (overlay) {
            const imageio::ByteGrid map{sink.bytes, map_rows, map_cols, out_cols};
            imageio::write_overlay(gray, map, margin, *overlay);
        }
    }
    return py::make_tuple(rows, cols, static_cast<double>(used.low), static_cast<double>(used.high));
}

/// The photograph of a Tensor in grey, shown as imwrite shows it, with an
/// edge map (nonzero on an edge) at (offset, offset) drawn over it in red.
void write_overlay(const Image& image, const Image& edges, int offset, const std::string& path) {
    if (image.rank != 2 || edges.rank != 2) value_error("write_overlay: expected two 2-D images");
    if (offset < 0 || edges.dims[0] + 2LL * offset != image.dims[0] || edges.dims[1] + 2LL * offset != image.dims[1])
        value_error("write_overlay: the edge map is not the image less twice the offset in each direction");
    py::gil_scoped_release unlocked;
    const std::size_t n = static_cast<std::size_t>(image.dims[0]) * static_cast<std::size_t>(image.dims[1]);
    const std::size_t m = static_cast<std::size_t>(edges.dims[0]) * static_cast<std::size_t>(edges.dims[1]);
    std::vector<std::uint8_t> gray(n), marks(m);
    for (std::size_t k = 0; k < n; ++k) gray[k] = imageio::display_byte(image.data[k]);
    for (std::size_t k = 0; k < m; ++k) marks[k] = edges.data[k] != 0.0f ? 255 : 0;
    imageio::write_overlay({gray.data(), image.dims[0], image.dims[1], image.dims[1]},
                           {marks.data(), edges.dims[0], edges.dims[1], edges.dims[1]}, offset, path);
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

    m.attr("AUTO_RATIO") = shortest(filters::kAutoRatio);
    m.attr("MIN_SIGMA") = shortest(filters::kMinSigma);
    m.attr("MAX_SIGMA") = shortest(filters::kMaxSigma);

    m.def("edges", &edges, py::arg("image"), py::arg("low") = py::none(), py::arg("high") = py::none(),
          py::arg("times") = py::none(), py::arg("threads") = 0, py::kw_only(), py::arg("sigma") = py::none(),
          py::arg("thin") = false, py::arg("pad") = false,
          R"doc(Run the whole edge detector in one pass over the image.

With the defaults, the result has the bits of ``hysterisis(
non_max_suppression(sobel_operator(blur(image, times))), low, high)`` run
step by step; the work is spread over the cores with the interpreter lock
released.

Parameters
----------
image : Tensor or buffer
    A rank-2 Tensor, or any 2-D object with the buffer protocol whose
    pixels are uint8, uint16, float32 or float64 (native or little-endian),
    with any strides. Pixels are read as the nearest float32.
low, high : float or None
    Hysteresis thresholds on the gradient magnitude scaled to 0..255;
    ``0 <= low <= high``. Both None: chosen from the image (the
    ``auto_quantile`` of the magnitudes for high, AUTO_RATIO of that for
    low).
times : int or None
    Passes of the 5 x 5 Gaussian blur, at least 1; None is 1 pass, unless
    ``sigma`` is given.
threads : int, optional
    Most threads to use; 0 (the default) uses every core.
sigma : float or None
    One Gaussian blur of this sigma (MIN_SIGMA to MAX_SIGMA) instead of
    the passes.
thin : bool
    Suppress along the gradient direction: one-pixel contours.
pad : bool
    Return a map of the image's shape: the edges at their places in the
    image, zeros in the border the road trims.

Returns
-------
Tensor or EdgeMap
    For a Tensor, a Tensor of 0.0 and 255.0; otherwise an EdgeMap of bytes
    0 and 255. Either has twice the margin fewer rows and columns than
    ``image`` (``1 + 2 * times``, or ``1 + ceil(3 * sigma)``, per border),
    or the image's shape with ``pad``.

Raises
------
TypeError
    "edges: ..." for an image that is neither a Tensor nor a buffer, or
    whose pixels have another type.
ValueError
    "edges: ..." for an image whose rank is not 2, that is empty, or that
    is too small for the blur; for one threshold without the other, a NaN or
    negative threshold, ``low`` above ``high``, both ``times`` and
    ``sigma``, ``times`` below 1, ``sigma`` out of range or ``threads``
    below 0.
)doc");

    m.def(
        "auto_quantile",
        [](MaybeInt times, MaybeFloat sigma) {
            const Blur blur = check_blur("auto_quantile", times, sigma);
            const int passes = blur.sigma > 0.0 ? 1 : static_cast<int>(std::min<long long>(blur.times, INT_MAX));
            return shortest(filters::auto_quantile(passes, static_cast<float>(blur.sigma)));
        },
        py::arg("times") = py::none(), py::kw_only(), py::arg("sigma") = py::none(),
        R"doc(The quantile automatic thresholds use after a blur.

``1 - (0.015 + 0.0175 * s)``, where ``s`` is ``sigma``, or ``1.4 *
sqrt(times)`` for the 5 x 5 passes (a Gaussian of sigma 1.4 each): a wider
blur spreads each edge over more pixels. The constants scored best on the
quality benchmark (``make quality``).
)doc");

    m.def("thresholds", &thresholds, py::arg("image"), py::arg("times") = py::none(), py::arg("threads") = 0,
          py::kw_only(), py::arg("sigma") = py::none(), py::arg("quantile") = py::none(),
          py::arg("ratio") = shortest(filters::kAutoRatio),
          R"doc(The thresholds that ``edges`` chooses for an image when none are given.

``high`` is the ``quantile`` of the gradient magnitudes, scaled to 0..255,
of the pixels the edge map covers, before suppression; ``low`` is ``ratio``
times ``high``. A ``quantile`` of None follows the blur (``auto_quantile``). The image and the blur are read as ``edges`` reads them.

Returns
-------
tuple of float
    ``(low, high)``.

Raises
------
TypeError, ValueError
    "thresholds: ..." as ``edges`` raises them, and for a ``quantile`` or
    ``ratio`` outside 0 to 1 (or NaN).
)doc");

    m.def("edges_file", &edges_file, py::arg("src"), py::arg("dst"), py::arg("low"), py::arg("high"), py::arg("times"),
          py::arg("threads"), py::kw_only(), py::arg("sigma") = py::none(), py::arg("thin") = false,
          py::arg("pad") = false, py::arg("overlay") = py::none(),
          R"doc(Read an image file, find its edges and write them to another file.

The file is decoded as grayscale at its own depth (8 or 16 bits, 32 or
64-bit float), the edges are found as ``edges`` finds them, and written as
8-bit bytes 0 and 255; the extension of ``dst`` picks the format. Nothing holds the
interpreter lock meanwhile, and no float copy of the image is made.
``dst`` (and ``overlay``) are checked before ``src`` is read, and replaced
as ``imwrite`` replaces its file: a write that cannot finish leaves the
file that was there as it was.

Parameters
----------
src, dst : str or bytes
    Paths of the image to read and of the edge image to write.
low, high : float or None
    Hysteresis thresholds, ``0 <= low <= high``; both None for automatic
    ones.
times : int or None
    Passes of the blur, at least 1; None is 1 unless ``sigma`` is given.
threads : int
    Most threads to use; 0 uses every core.
sigma, thin, pad
    As for ``edges``.
overlay : str or bytes or None
    Also write the image in grey with the edges in red over it, aligned,
    to this path: 16-bit pixels are shown scaled from 0..65535 to 8 bits,
    float ones from their least to their largest finite value.

Returns
-------
tuple
    Rows and columns of the image read, and the thresholds used (low,
    high): the ones given, as float32, or the automatic ones.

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
    system refuses to write ``dst`` or ``overlay``.
ValueError
    "edges_file: ..." for bad thresholds, blur or threads, or an image too
    small for the blur.
RuntimeError
    "imwrite: ..." when ``dst`` or ``overlay`` is empty, holds a NUL byte or
    names no known format, or the edges cannot be encoded.
)doc");

    m.def("write_overlay", &write_overlay, py::arg("image"), py::arg("edges"), py::arg("offset"), py::arg("path"),
          R"doc(Write a photograph in grey with its edges drawn over it in red.

``image`` is shown as ``imwrite`` shows it; ``edges`` (nonzero on an edge)
lies at (``offset``, ``offset``) of it and has ``2 * offset`` rows and
columns fewer. The file has the photograph's size; its extension picks the
format, and it is replaced as ``imwrite`` replaces its file.

Raises
------
ValueError
    "write_overlay: ..." for images that are not 2-D or do not line up.
OSError, RuntimeError
    As ``imwrite`` raises them.
)doc");
}

}  // namespace kalvexon::native
