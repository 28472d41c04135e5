// Python entry points of the kalvexon._windows module: the window that tunes
// the edge road's settings while it shows their result. Only this module of
// the package links OpenCV's window system (through libkalvexon_windows.so);
// imshow loads it on its first call.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "buffers.h"
#include "filters/road.h"
#include "filters/settings.h"
#include "imageio/imageio.h"
#include "native.h"

namespace kalvexon::native {

namespace {

/// What the trackbars set.
struct Settings {
    int low = 0;
    int high = 0;
    int blur = 1;
    bool thin = false;

    bool operator==(const Settings& o) const {
        return low == o.low && high == o.high && blur == o.blur && thin == o.thin;
    }
    bool operator!=(const Settings& o) const { return !(*this == o); }
};

constexpr int max_threshold = 255;
constexpr int max_blur = 8;

/// "low 20  high 60  blur 1  thin 0".
std::string describe(const Settings& s) {
    return "low " + std::to_string(s.low) + "  high " + std::to_string(s.high) + "  blur " + std::to_string(s.blur) +
           "  thin " + std::to_string(s.thin ? 1 : 0);
}

std::string milliseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ms", seconds * 1000.0);
    return text;
}

/// The threshold a trackbar starts at: a whole number of the 0..255 scale.
int whole_threshold(float v) {
    if (!(v >= 0.0f)) return 0;
    return static_cast<int>(std::min(std::lround(v), static_cast<long>(max_threshold)));
}

/// Where the mask the road looks through came from.
enum class MaskFrom { none, loaded, painted };

/// The name on_save and on_update give it: None, "loaded" or "painted".
py::object mask_name(MaskFrom from) {
    switch (from) {
        case MaskFrom::loaded: return py::str("loaded");
        case MaskFrom::painted: return py::str("painted");
        default: return py::none();
    }
}

/// The grey the window shows outside the mask, where no edge is found.
constexpr std::uint8_t outside_grey = 48;

/// The edge tuner: its window, the image and the map it shows, and the mask
/// the map is found inside, loaded or painted.
class Tuner {
public:
    Tuner(const imageio::GrayPixels& pixels, const std::string& title, const std::string& output,
          std::vector<std::uint8_t> mask, const std::string& mask_output, Settings start, int blur_limit)
        : window_(title),
          output_(output),
          mask_output_(mask_output),
          rows_(pixels.rows()),
          cols_(pixels.cols()),
          source_(pixels.source()),
          mask_(std::move(mask)),
          from_(mask_.empty() ? MaskFrom::none : MaskFrom::loaded),
          brush_(std::max(2, std::min(rows_, cols_) / 40)) {
        for (Canvas& c : canvases_)
            c.bytes.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), 0);
        window_.add_trackbar("low", 0, max_threshold, start.low);
        window_.add_trackbar("high", 0, max_threshold, start.high);
        window_.add_trackbar("blur", 1, blur_limit, start.blur);
        window_.add_trackbar("thin", 0, 1, start.thin ? 1 : 0);
        wanted_ = start;
    }

    imageio::Window& window() { return window_; }
    const Settings& shown() const { return shown_; }
    /// The map shown was found inside another mask than the one now.
    bool stale() const { return stale_; }
    MaskFrom mask_from() const { return from_; }
    bool painting() const { return painting_; }
    void set_painting(bool on) { painting_ = on; }

    /// Takes the mouse events since the last call: with painting on, a
    /// left drag paints the mask's inside and a Shift + left drag its outside, in
    /// discs of `brush_` pixels. Shows the mask as it is now (the map stays
    /// until refreshed); returns true when a stroke ended.
    bool paint() {
        bool ended = false;
        bool changed = false;
        for (const imageio::MouseEvent& e : window_.take_mouse()) {
            if (!painting_) continue;
            if (e.kind == imageio::MouseEvent::Kind::press) {
                if (from_ == MaskFrom::none) {
                    // A first stroke of the inside starts from nothing inside;
                    // one of the outside, from everything.
                    mask_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_),
                                 e.shift ? std::uint8_t{1} : std::uint8_t{0});
                }
                from_ = MaskFrom::painted;
                unsaved_ = true;
                stamp(e.row, e.col, e.shift);
                last_row_ = e.row;
                last_col_ = e.col;
                changed = true;
            } else if (from_ == MaskFrom::painted) {
                stroke(last_row_, last_col_, e.row, e.col, e.shift);
                last_row_ = e.row;
                last_col_ = e.col;
                changed = true;
                if (e.kind == imageio::MouseEvent::Kind::release) ended = true;
            }
        }
        if (changed) {
            stale_ = true;
            show(canvases_[front_]);
        }
        return ended;
    }

    /// No mask: the whole image, as without one.
    void clear_mask() {
        if (from_ == MaskFrom::none) return;
        mask_.clear();
        from_ = MaskFrom::none;
        unsaved_ = false;
        stale_ = true;
    }

    /// The trackbars' settings, low kept at or below high: the one that
    /// was not moved follows the one that was.
    Settings wanted() {
        Settings s;
        s.low = window_.trackbar("low");
        s.high = window_.trackbar("high");
        s.blur = window_.trackbar("blur");
        s.thin = window_.trackbar("thin") != 0;
        if (s.low > s.high) {
            if (s.low != wanted_.low) {
                s.high = s.low;
                window_.set_trackbar("high", s.high);
            } else {
                s.low = s.high;
                window_.set_trackbar("low", s.low);
            }
        }
        wanted_ = s;
        return s;
    }

    /// Runs the road with `s` over the whole image into the map on the
    /// canvas not shown, then shows that one. Returns the seconds of the
    /// road and of the showing, or throws std::invalid_argument for
    /// settings the road does not take; the map shown, and the one s saves,
    /// stay as they were whatever the road threw.
    std::pair<double, double> update(const Settings& s) {
        filters::RoadOptions options;
        options.times = s.blur;
        options.thin = s.thin;
        options.low = static_cast<float>(s.low);
        options.high = static_cast<float>(s.high);
        options.threads = 0;
        const int margin = filters::road_margin(options);
        const auto start = std::chrono::steady_clock::now();
        // The map sits at its place in the image, so that a scene point
        // stays where it is on the screen whatever the blur; the border it
        // leaves is black.
        Canvas& back = canvases_[1 - front_];
        if (margin != back.margin) {
            std::fill(back.bytes.begin(), back.bytes.end(), std::uint8_t{0});
            back.margin = margin;
        }
        filters::EdgeSink sink;
        sink.bytes = back.bytes.data() + static_cast<std::size_t>(margin) * static_cast<std::size_t>(cols_) + margin;
        sink.row_stride = cols_;
        const filters::Region region{mask_.data(), rows_, cols_, cols_, 1};
        try {
            filters::edges(source_, options, sink, mask_.empty() ? nullptr : &region);
        } catch (...) {
            back.margin = -1;  // it may hold part of a map
            throw;
        }
        const auto computed = std::chrono::steady_clock::now();
        show(back);
        const auto shown = std::chrono::steady_clock::now();
        front_ = 1 - front_;
        shown_ = s;
        wanted_ = s;
        stale_ = false;
        return {std::chrono::duration<double>(computed - start).count(),
                std::chrono::duration<double>(shown - computed).count()};
    }

    /// Puts the trackbars back to the settings of the map shown.
    void revert() {
        window_.set_trackbar("low", shown_.low);
        window_.set_trackbar("high", shown_.high);
        window_.set_trackbar("blur", shown_.blur);
        window_.set_trackbar("thin", shown_.thin ? 1 : 0);
        wanted_ = shown_;
    }

    /// Writes the map shown to the output file, as the edges command does.
    void save() const {
        const Canvas& front = canvases_[front_];
        const int margin = front.margin;
        const int map_rows = rows_ - 2 * margin;
        const int map_cols = cols_ - 2 * margin;
        std::vector<std::uint8_t> map(static_cast<std::size_t>(map_rows) * static_cast<std::size_t>(map_cols));
        for (int i = 0; i < map_rows; ++i) {
            const std::uint8_t* row = front.bytes.data() + static_cast<std::size_t>(i + margin) * cols_ + margin;
            std::copy(row, row + map_cols, map.begin() + static_cast<std::ptrdiff_t>(i) * map_cols);
        }
        imageio::write_gray_bytes(map.data(), map_rows, map_cols, output_, true);
    }

    /// Writes a painted mask that changed since it was last written, 255
    /// inside and 0 outside, to the mask's file.
    void save_mask() {
        if (from_ != MaskFrom::painted || !unsaved_) return;
        std::vector<std::uint8_t> bytes(mask_.size());
        for (std::size_t k = 0; k < mask_.size(); ++k) bytes[k] = mask_[k] != 0 ? 255 : 0;
        imageio::write_gray_bytes(bytes.data(), rows_, cols_, mask_output_);
        unsaved_ = false;
    }

private:
    /// The image's size in bytes, the map at `margin` from each border.
    struct Canvas {
        std::vector<std::uint8_t> bytes;
        int margin = -1;
    };

    /// Shows a canvas, the outside of the mask in a dark grey.
    void show(const Canvas& canvas) {
        if (mask_.empty()) {
            window_.show(canvas.bytes.data(), rows_, cols_, cols_);
            return;
        }
        shown_bytes_.resize(canvas.bytes.size());
        for (std::size_t k = 0; k < shown_bytes_.size(); ++k)
            shown_bytes_[k] = canvas.bytes[k] != 0 ? canvas.bytes[k] : mask_[k] != 0 ? 0 : outside_grey;
        window_.show(shown_bytes_.data(), rows_, cols_, cols_);
    }

    /// The brush's disc at (row, col): inside, or outside with `erase`.
    void stamp(int row, int col, bool erase) {
        const int r = brush_;
        for (int i = std::max(0, row - r); i <= std::min(rows_ - 1, row + r); ++i)
            for (int j = std::max(0, col - r); j <= std::min(cols_ - 1, col + r); ++j)
                if ((i - row) * (i - row) + (j - col) * (j - col) <= r * r)
                    mask_[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols_) + j] = erase ? 0 : 1;
    }

    /// Discs along the segment between two points, a brush's radius apart
    /// at most, so that a quick drag leaves no gaps.
    void stroke(int r0, int c0, int r1, int c1, bool erase) {
        const int steps = std::max({1, std::abs(r1 - r0), std::abs(c1 - c0)});
        for (int k = 1; k <= steps; ++k) stamp(r0 + (r1 - r0) * k / steps, c0 + (c1 - c0) * k / steps, erase);
    }

    imageio::Window window_;
    std::string output_;
    std::string mask_output_;
    int rows_;
    int cols_;
    filters::PixelSource source_;
    /// rows_ x cols_, nonzero inside; empty for no mask.
    std::vector<std::uint8_t> mask_;
    MaskFrom from_;
    bool unsaved_ = false;  // painted since last written
    bool stale_ = false;    // the map shown is of another mask
    bool painting_ = false;
    int brush_;
    int last_row_ = 0, last_col_ = 0;
    std::vector<std::uint8_t> shown_bytes_;
    Canvas canvases_[2];
    int front_ = 0;  // the one shown
    Settings shown_{-1, -1, -1, false};
    Settings wanted_;
};

/// The loop of the tuner; returns when the window is closed, by `q`, Esc or
/// the window manager. Runs detached from the interpreter and attaches for
/// the callbacks and the signal check only.
void tune_loop(Tuner& tuner, const std::string& output, const py::object& on_save, const py::object& on_update) {
    imageio::Window& window = tuner.window();
    const imageio::WaitCheck check = [] {
        py::gil_scoped_acquire attached;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
    const std::string keys = "s: save, m: paint mask, q: quit";
    const std::string paint_keys = "painting: drag inside, Shift+drag outside, c: clear, m: done";
    std::string note = keys;
    std::string timing;
    const auto status = [&] {
        const char* mask = tuner.mask_from() == MaskFrom::none ? "" : "  mask";
        window.set_status(describe(tuner.shown()) + mask + "  |  " + timing + "  |  " +
                          (tuner.painting() && note == keys ? paint_keys : note));
    };
    // Brings the map up to the trackbars' settings and the mask.
    const auto refresh = [&] {
        window.take_moved();
        const Settings want = tuner.wanted();
        if (want == tuner.shown() && !tuner.stale()) return;
        try {
            const auto [road, show] = tuner.update(want);
            timing = "update " + milliseconds(road + show);
            note = keys;
            if (!on_update.is_none()) {
                py::gil_scoped_acquire attached;
                on_update(want.low, want.high, want.blur, want.thin, road, show, mask_name(tuner.mask_from()));
            }
        } catch (const std::invalid_argument& e) {
            // Settings the road does not take: the first map must be made,
            // later ones keep the map and trackbars they had.
            if (tuner.shown().blur < 0) throw;
            tuner.revert();
            note = std::string("not available: ") + e.what();
        }
        status();
    };
    for (;;) {
        refresh();
        if (!window.is_open()) return;
        const int key = window.wait_key(1000, check);
        // Before the strokes: Qt may hand over the mouse events that came
        // after the key in the same wait.
        if (key == 'm' || key == 'M') {
            tuner.set_painting(!tuner.painting());
            status();
        }
        // A stroke shows at once; its map comes when it ends.
        if (tuner.paint()) refresh();
        if (key == 'q' || key == 'Q' || key == 27) return;
        if (key == 'c' || key == 'C') {
            tuner.clear_mask();
            refresh();
        }
        if (key == 's' || key == 'S') {
            // A trackbar moved in the slice that brought the key: the map
            // saved is the one of the settings the trackbars show.
            refresh();
            std::string error;
            try {
                tuner.save();
                tuner.save_mask();
                note = "saved " + output;
            } catch (const imageio::WriteError& e) {
                // The status line has room for the reason; on_save tells
                // the whole of it.
                error = e.what();
                note = "not saved: " + std::generic_category().message(e.error());
            } catch (const std::runtime_error& e) {
                error = e.what();
                note = "not saved: " + error;
            }
            status();
            const Settings& s = tuner.shown();
            py::gil_scoped_acquire attached;
            on_save(s.low, s.high, s.blur, s.thin, error.empty() ? py::object(py::none()) : py::str(error),
                    mask_name(tuner.mask_from()));
        }
        if (!window.is_open()) return;
    }
}

/// The mask argument of tune: a 2-D buffer of one-byte items, nonzero
/// inside, as rows x cols bytes of 0 and 1; empty for None.
std::vector<std::uint8_t> mask_bytes(const py::object& mask, int rows, int cols) {
    std::vector<std::uint8_t> bytes;
    if (mask.is_none()) return bytes;
    const HeldBuffer held(mask.ptr());
    const Py_buffer& view = held.get();
    if (view.ndim != 2 || view.itemsize != 1) throw py::type_error("tune: mask must be a 2-D buffer of bool or uint8");
    if (view.shape[0] != rows || view.shape[1] != cols)
        throw py::value_error("tune: the mask is " + std::to_string(view.shape[0]) + " x " +
                              std::to_string(view.shape[1]) + " but the image is " + std::to_string(rows) + " x " +
                              std::to_string(cols));
    bytes.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    const auto* data = static_cast<const unsigned char*>(view.buf);
    const Py_ssize_t row_stride = view.strides != nullptr ? view.strides[0] : cols;
    const Py_ssize_t col_stride = view.strides != nullptr ? view.strides[1] : 1;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            bytes[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + j] =
                data[i * row_stride + j * col_stride] != 0 ? 1 : 0;
    return bytes;
}

void tune(const std::string& src, const std::string& title, const std::string& output, const py::object& on_save,
          const py::object& on_update, const py::object& mask, const std::optional<std::string>& mask_output) {
    // A name that no encoder takes fails before anything else.
    imageio::check_output(output);
    if (mask_output) imageio::check_output(*mask_output);
    std::unique_ptr<imageio::GrayPixels> pixels = read_pixels(src);
    const int rows = pixels->rows();
    const int cols = pixels->cols();
    // The first map is made with one pass; the trackbar offers the passes
    // the image takes, 4 * blur + 3 pixels each way.
    filters::check_extent("tune", rows, cols, 1, 0.0);
    const int blur_limit = std::min(max_blur, (std::min(rows, cols) - 3) / 4);
    std::vector<std::uint8_t> inside = mask_bytes(mask, rows, cols);

    py::gil_scoped_release detached;
    Settings start{20, 60, 1, false};
    {
        filters::RoadOptions options;
        options.times = start.blur;
        options.automatic = true;
        options.threads = 0;
        const filters::Region region{inside.data(), rows, cols, cols, 1};
        try {
            const filters::Thresholds t = filters::auto_thresholds(pixels->source(), options,
                                                                   inside.empty() ? nullptr : &region);
            start.low = whole_threshold(t.low);
            start.high = std::max(start.low, whole_threshold(t.high));
        } catch (const std::invalid_argument&) {
            // A road without automatic thresholds: the command line's defaults.
        }
    }
    Tuner tuner(*pixels, title, output, std::move(inside), mask_output.value_or(""), start, blur_limit);
    try {
        tune_loop(tuner, output, on_save, on_update);
    } catch (...) {
        // Ctrl-C: the command printed for the map shown names the painted
        // mask's file.
        try {
            tuner.save_mask();
        } catch (const std::exception&) {
            // The interruption is the news.
        }
        throw;
    }
    // The command printed on closing names the painted mask's file: it
    // gets the mask shown.
    tuner.save_mask();
}

}  // namespace

void define_windows(py::module_& m) {
    m.def("tune", &tune, py::arg("src"), py::arg("title"), py::arg("output"), py::arg("on_save"),
          py::arg("on_update") = py::none(), py::kw_only(), py::arg("mask") = py::none(),
          py::arg("mask_output") = py::none(),
          R"doc(Show the edges of an image file in a window with trackbars for the settings.

The trackbars set low and high (0..255), the blur passes (1..8, fewer for
a small image) and thin suppression (0 or 1); every change runs the edge
road anew on the whole image, with every core and without the interpreter
lock, and shows the map scaled to fit the screen. Moves made while the
road runs are taken together in the next run. The status line shows the
settings and how long the last update took.

Keys: ``s`` writes the map shown to ``output`` (as ``edges_file`` would
with its settings), and a painted mask to ``mask_output``, and calls
``on_save``; ``q`` or Esc closes the window. ``m`` turns painting on and
off: a left drag paints the mask's inside, a left drag with Shift its
outside (the first stroke starts from nothing inside, or from everything
with Shift
drag), in discs of a fortieth of the image's smaller side; ``c`` clears the
mask, back to the whole image. The map is then found inside the mask, as
``edges(..., mask=...)`` finds it; the window shows the outside in dark
grey. A painted mask not written by ``s`` since it changed is written to
``mask_output`` when the window closes.
The function returns when the window is closed, also by the window
manager. Ctrl-C raises KeyboardInterrupt.

Parameters
----------
src : str or bytes
    Path of the image, read as grayscale at its own depth.
title : str
    Title of the window.
output : str or bytes
    Path the map is written to by ``s``; checked before ``src`` is read.
on_save : callable
    ``on_save(low, high, blur, thin, error, mask)`` after each ``s``:
    ``error`` is None, or the message when the file could not be written;
    ``mask`` is None (no mask), "loaded" (the ``mask`` given) or "painted"
    (the one in ``mask_output``).
on_update : callable, optional
    ``on_update(low, high, blur, thin, road_seconds, show_seconds, mask)``
    after each update.
mask : buffer or None, optional
    A 2-D buffer of bool or uint8 of the image's size, nonzero inside: the
    mask the tuner starts with.
mask_output : str or bytes or None, optional
    Where a painted mask is written, 255 inside and 0 outside.

Raises
------
OSError
    "read_gray: ..." when ``src`` cannot be decoded.
ValueError
    "tune: ..." for an image with fewer than 7 rows or columns, or a mask
    of another size ("tune: the mask is R x C but the image is R x C").
RuntimeError
    "window: no display available"; "imwrite: ..." when ``output`` is
    empty, holds a NUL byte or names no known format.
)doc");
}

}  // namespace kalvexon::native
