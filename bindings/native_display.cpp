// Python entry points of the kalvexon._windows module: the window that tunes
// the edge road's settings while it shows their result. Only this module of
// the package links OpenCV's window system (through libkalvexon_windows.so);
// imshow loads it on its first call. The tuner's rules are pipeline/tuner.h's:
// here its window is made and pumped into it, and its news handed to Python.
#include <Python.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "buffers.h"
#include "imageio/imageio.h"
#include "native.h"
#include "pipeline/tuner.h"

namespace kalvexon::native {

namespace {

/// The name on_save and on_update give a mask: None, "loaded" or "painted".
py::object mask_name(pipeline::MaskFrom from) {
    switch (from) {
        case pipeline::MaskFrom::loaded: return py::str("loaded");
        case pipeline::MaskFrom::painted: return py::str("painted");
        default: return py::none();
    }
}

/// A threshold as on_save and on_update give it: None while automatic.
py::object threshold(const pipeline::TuneSettings& s, int value) {
    return s.automatic ? py::object(py::none()) : py::object(py::int_(value));
}

pipeline::Trackbars positions(const imageio::Window& window) {
    return pipeline::Trackbars{window.trackbar("low"), window.trackbar("high"), window.trackbar("blur"),
                               window.trackbar("thin")};
}

/// Moves the trackbars that are not where the tuner has them.
void place(imageio::Window& window, const pipeline::Trackbars& want) {
    const pipeline::Trackbars now = positions(window);
    if (now.low != want.low) window.set_trackbar("low", want.low);
    if (now.high != want.high) window.set_trackbar("high", want.high);
    if (now.blur != want.blur) window.set_trackbar("blur", want.blur);
    if (now.thin != want.thin) window.set_trackbar("thin", want.thin);
}

/// The loop of the tuner's window; returns when the window is closed, by
/// `q`, Esc or the window manager. Runs detached from the interpreter and
/// attaches for the callbacks and the signal check only.
void tune_loop(imageio::Window& window, pipeline::Tuner& tuner, const py::object& on_save,
               const py::object& on_update) {
    const imageio::WaitCheck check = [] {
        py::gil_scoped_acquire attached;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
    std::string status;
    // Shows what a turn brought, and tells Python.
    const auto present = [&](const pipeline::Turn& turn) {
        double show = 0.0;
        if (turn.repaint) {
            const auto start = std::chrono::steady_clock::now();
            window.show(tuner.picture().data(), tuner.rows(), tuner.cols(), tuner.cols());
            show = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        place(window, tuner.trackbars());
        const pipeline::TuneSettings& s = tuner.shown();
        if (turn.updated) tuner.took(tuner.road_seconds() + show);
        if (tuner.status() != status) {
            status = tuner.status();
            window.set_status(status);
        }
        if (turn.updated && !on_update.is_none()) {
            py::gil_scoped_acquire attached;
            on_update(threshold(s, s.low), threshold(s, s.high), s.blur, s.thin, tuner.road_seconds(), show,
                      mask_name(tuner.mask_from()));
        }
        if (turn.saved) {
            py::gil_scoped_acquire attached;
            on_save(threshold(s, s.low), threshold(s, s.high), s.blur, s.thin,
                    turn.error.empty() ? py::object(py::none()) : py::str(turn.error), mask_name(tuner.mask_from()));
        }
    };
    present(pipeline::Tuner::opening());
    while (window.is_open()) {
        const int key = window.wait_key(1000, check);
        window.take_moved();
        const pipeline::Turn turn = tuner.turn(key, window.take_mouse(), positions(window));
        present(turn);
        if (turn.quit) return;
    }
}

void tune(const std::string& src, const std::string& title, const std::string& output, const py::object& on_save,
          const py::object& on_update, const py::object& mask, const std::optional<std::string>& mask_output) {
    // A name that no encoder takes fails before anything else.
    imageio::check_output(output);
    if (mask_output) imageio::check_output(*mask_output);
    std::unique_ptr<imageio::GrayPixels> pixels = read_pixels(src);
    const RegionArgument region = region_of("tune", mask);
    // The first map is made before the window opens: what the road refuses
    // of the image or the mask is said without a window.
    std::optional<pipeline::Tuner> made;
    {
        py::gil_scoped_release detached;
        made.emplace(pixels->source(), region.get(), output, mask_output.value_or(""));
    }
    pipeline::Tuner& tuner = *made;
    py::gil_scoped_release detached;
    imageio::Window window(title);
    window.add_trackbar("low", 0, pipeline::Tuner::max_threshold, tuner.trackbars().low);
    window.add_trackbar("high", 0, pipeline::Tuner::max_threshold, tuner.trackbars().high);
    window.add_trackbar("blur", 1, tuner.blur_limit(), tuner.trackbars().blur);
    window.add_trackbar("thin", 0, 1, tuner.trackbars().thin);
    try {
        tune_loop(window, tuner, on_save, on_update);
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

The tuner starts at the edges command's defaults: automatic thresholds,
one blur pass, thin suppression. While the thresholds are automatic the
low and high trackbars show the ones the road chose, rounded, and follow
the blur and the mask; moving either sets the thresholds from then on.

Keys: ``s`` writes the map shown to ``output`` (as ``edges_file`` would
with its settings), and a painted mask to ``mask_output``, and calls
``on_save``; ``q`` or Esc closes the window. ``m`` turns painting on and
off: a left drag paints the mask's inside, a left drag with Shift its
outside (the first stroke starts from nothing inside, or from everything
with Shift), in discs of a fortieth of the image's smaller side; ``c`` clears the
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
    ``low`` and ``high`` are None while the thresholds are automatic;
    ``error`` is None, or the message when the file could not be written;
    ``mask`` is None (no mask), "loaded" (the ``mask`` given) or "painted"
    (the one in ``mask_output``).
on_update : callable, optional
    ``on_update(low, high, blur, thin, road_seconds, show_seconds, mask)``
    after each update, low and high as on_save has them.
mask : buffer or None, optional
    A 2-D array of bool or uint8 of the image's size, nonzero inside: the
    mask the tuner starts with, as ``edges(..., mask=...)`` takes it.
mask_output : str or bytes or None, optional
    Where a painted mask is written, 255 inside and 0 outside.

Raises
------
OSError
    "read_gray: ..." when ``src`` cannot be decoded.
ValueError
    "tune: ..." for an image with fewer than 7 rows or columns, or a mask
    that is not 2-D; the road's "edges: the mask is R x C but the image is
    R x C" for a mask of another size.
TypeError
    "tune: mask must be a 2-D array of bool (or of uint8, nonzero inside),
    got ..." for a mask of other items.
RuntimeError
    "window: no display available"; "imwrite: ..." when ``output`` is
    empty, holds a NUL byte or names no known format.
)doc");
}

}  // namespace kalvexon::native
