// Python entry points of the kalvexon._windows module: the window that tunes
// the edge road's settings while it shows their result. Only this module of
// the package loads OpenCV's window system.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

/// The edge tuner: its window, the image and the map it shows.
class Tuner {
public:
    Tuner(const imageio::GrayPixels& pixels, const std::string& title, const std::string& output, Settings start,
          int blur_limit)
        : window_(title), output_(output), rows_(pixels.rows()), cols_(pixels.cols()), source_(pixels.source()) {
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
        try {
            filters::edges(source_, options, sink);
        } catch (...) {
            back.margin = -1;  // it may hold part of a map
            throw;
        }
        const auto computed = std::chrono::steady_clock::now();
        window_.show(back.bytes.data(), rows_, cols_, cols_);
        const auto shown = std::chrono::steady_clock::now();
        front_ = 1 - front_;
        shown_ = s;
        wanted_ = s;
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

private:
    imageio::Window window_;
    std::string output_;
    int rows_;
    int cols_;
    filters::PixelSource source_;
    /// The image's size in bytes, the map at `margin` from each border.
    struct Canvas {
        std::vector<std::uint8_t> bytes;
        int margin = -1;
    };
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
    const std::string keys = "s: save, q: quit";
    std::string note = keys;
    std::string timing;
    // Brings the map up to the trackbars' settings.
    const auto refresh = [&] {
        window.take_moved();
        const Settings want = tuner.wanted();
        if (want == tuner.shown()) return;
        try {
            const auto [road, show] = tuner.update(want);
            timing = "update " + milliseconds(road + show);
            note = keys;
            if (!on_update.is_none()) {
                py::gil_scoped_acquire attached;
                on_update(want.low, want.high, want.blur, want.thin, road, show);
            }
        } catch (const std::invalid_argument& e) {
            // Settings the road does not take: the first map must be made,
            // later ones keep the map and trackbars they had.
            if (tuner.shown().blur < 0) throw;
            tuner.revert();
            note = std::string("not available: ") + e.what();
        }
        window.set_status(describe(tuner.shown()) + "  |  " + timing + "  |  " + note);
    };
    for (;;) {
        refresh();
        if (!window.is_open()) return;
        const int key = window.wait_key(1000, check);
        if (key == 'q' || key == 'Q' || key == 27) return;
        if (key == 's' || key == 'S') {
            // A trackbar moved in the slice that brought the key: the map
            // saved is the one of the settings the trackbars show.
            refresh();
            std::string error;
            try {
                tuner.save();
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
            window.set_status(describe(tuner.shown()) + "  |  " + timing + "  |  " + note);
            const Settings& s = tuner.shown();
            py::gil_scoped_acquire attached;
            on_save(s.low, s.high, s.blur, s.thin, error.empty() ? py::object(py::none()) : py::str(error));
        }
        if (!window.is_open()) return;
    }
}

void tune(const std::string& src, const std::string& title, const std::string& output, const py::object& on_save,
          const py::object& on_update) {
    // A name that no encoder takes fails before anything else.
    imageio::check_output(output);
    std::unique_ptr<imageio::GrayPixels> pixels = read_pixels(src);
    const int rows = pixels->rows();
    const int cols = pixels->cols();
    // The first map is made with one pass; the trackbar offers the passes
    // the image takes, 4 * blur + 3 pixels each way.
    filters::check_extent("tune", rows, cols, 1, 0.0);
    const int blur_limit = std::min(max_blur, (std::min(rows, cols) - 3) / 4);

    py::gil_scoped_release detached;
    Settings start{20, 60, 1, false};
    {
        filters::RoadOptions options;
        options.times = start.blur;
        options.automatic = true;
        options.threads = 0;
        try {
            const filters::Thresholds t = filters::auto_thresholds(pixels->source(), options);
            start.low = whole_threshold(t.low);
            start.high = std::max(start.low, whole_threshold(t.high));
        } catch (const std::invalid_argument&) {
            // A road without automatic thresholds: the command line's defaults.
        }
    }
    Tuner tuner(*pixels, title, output, start, blur_limit);
    tune_loop(tuner, output, on_save, on_update);
}

}  // namespace

void define_windows(py::module_& m) {
    m.def("tune", &tune, py::arg("src"), py::arg("title"), py::arg("output"), py::arg("on_save"),
          py::arg("on_update") = py::none(),
          R"doc(Show the edges of an image file in a window with trackbars for the settings.

The trackbars set low and high (0..255), the blur passes (1..8, fewer for
a small image) and thin suppression (0 or 1); every change runs the edge
road anew on the whole image, with every core and without the interpreter
lock, and shows the map scaled to fit the screen. Moves made while the
road runs are taken together in the next run. The status line shows the
settings and how long the last update took.

Keys: ``s`` writes the map shown to ``output`` (as ``edges_file`` would
with its settings) and calls ``on_save``; ``q`` or Esc closes the window.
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
    ``on_save(low, high, blur, thin, error)`` after each ``s``: ``error``
    is None, or the message when the file could not be written.
on_update : callable, optional
    ``on_update(low, high, blur, thin, road_seconds, show_seconds)``
    after each update.

Raises
------
OSError
    "read_gray: ..." when ``src`` cannot be decoded.
ValueError
    "tune: ..." for an image with fewer than 7 rows or columns.
RuntimeError
    "window: no display available"; "imwrite: ..." when ``output`` is
    empty, holds a NUL byte or names no known format.
)doc");
}

}  // namespace kalvexon::native
