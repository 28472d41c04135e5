// Python entry points of the fused edge road: on a Tensor, on any 2-D buffer
// of uint8, uint16, float32 or float64 pixels, and from an image file to an
// image file. The settings are checked in filters (filters/settings.h); here
// they are only converted, and the road runs with the interpreter lock
// released.
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "buffers.h"
#include "filters/contours.h"
#include "filters/road.h"
#include "filters/settings.h"
#include "imageio/shades.h"
#include "native.h"
#include "pipeline/contour_text.h"
#include "pipeline/edges_file.h"
#include "road_settings.h"
#include "tensor/buffer.h"
#include "tensor/refusal.h"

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

    // The pointer is writable even through a const EdgeMap: the road fills the bytes through it,
    // and the buffer protocol later hands the same memory to Python.
    std::uint8_t* data() const { return bytes_.data(); }
    int rows() const { return rows_; }
    int cols() const { return cols_; }

private:
    int rows_;
    int cols_;
    // Both extents are widened to size_t before they are multiplied, since the product can exceed
    // an int: 50000 x 50000 is 2,500,000,000 bytes, above the 2,147,483,647 an int holds.
    tensor::Buffer<std::uint8_t> bytes_;
};

/// The shortest decimal that reads back as the float `v`: what Python shows
/// for the road's float constants (0.9 rather than 0.899999976).
double shortest(float v) {
    // Room for the longest text "%.9g" gives for a float: a sign, nine digits, a point and an
    // exponent are about 15 characters.
    char text[32];
    // Tries one significant digit, then two, up to nine, and stops at the first text that reads
    // back as the same float. Nine digits are enough for every finite float, so the loop cannot
    // end with a text that has lost the value. For the float nearest 0.9 the first try, "0.9",
    // already matches.
    for (int digits = 1; digits < 10; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(text, nullptr) == v) break;
    }
    // The text is read as a double, not as a float: widening the float itself would bring back the
    // digits 0.899999976 that the loop got rid of.
    return std::strtod(text, nullptr);
}

/// The checked options of `settings` for `in`, whose extents then fit an int.
filters::RoadOptions options_for(const char* routine, Pixels& in, const filters::RoadSettings& settings) {
    // The settings are checked before the extents, so a call that is wrong in both reports the
    // setting. Both checks leave by an exception, and then in.source is not touched.
    const filters::RoadOptions options = filters::road_options(routine, settings);
    filters::check_extent(routine, in.rows, in.cols, settings);
    // Narrowing is sound only after check_extent has accepted the extents. The road reads
    // in.source, not in.rows and in.cols, so both must be copied here before any filter gets the
    // source.
    in.source.rows = static_cast<int>(in.rows);
    in.source.cols = static_cast<int>(in.cols);
    return options;
}

/// (rows, cols, low, high, finite) of a file road.
py::tuple file_result(const pipeline::FileEdges& done) {
    // The order is part of the Python interface: edges_file and edges_image both return this
    // tuple, and callers unpack it by position. The thresholds are widened from float without
    // rounding, so Python sees exactly the values the road used.
    return py::make_tuple(done.rows, done.cols, static_cast<double>(done.low), static_cast<double>(done.high),
                          done.finite);
}

/// The map, or with `with_thresholds` (map, (low, high)): the thresholds
/// the road used, from the same pass.
py::object edges_result(py::object map, bool with_thresholds, const filters::Thresholds& used) {
    // The plain map comes back unwrapped, not as a tuple of one, so the type of the result depends
    // on with_thresholds alone.
    if (!with_thresholds) return map;
    return py::make_tuple(std::move(map),
                          py::make_tuple(static_cast<double>(used.low), static_cast<double>(used.high)));
}

// Everything that touches Python objects (reading the image, the dict and the mask) happens first
// with the lock held, then the road runs without it into memory allocated beforehand, and the
// result is wrapped once the lock is back. The order of the checks also decides which error a call
// with several mistakes reports: the image's, then the settings', then the extents', then the
// mask's.
py::object edges(const py::object& image, const py::dict& road, bool with_thresholds) {
    Pixels in = pixels_of("edges", image, true);
    const RoadArguments given = road_arguments(road);
    // Kept apart because pad decides only where the map is stored here: the size of the output,
    // its starting corner and its row stride all follow from it.
    const bool pad = given.settings.pad;
    const filters::RoadOptions options = options_for("edges", in, given.settings);
    const RegionArgument region = region_of("edges", given.mask);
    // The margin comes from the checked options rather than from times or sigma directly, so that
    // the storage sized here agrees with what the road trims. check_settings reports the same
    // number to Python.
    const int margin = filters::map_inset(options);
    const int rows = in.source.rows;
    const int cols = in.source.cols;
    // The margin goes from both sides of each axis. One blur pass gives a margin of 1 + 2 * 1 = 3,
    // so a 100 x 80 image has a 94 x 74 map. options_for has already refused an image too small
    // for its blur.
    const int map_rows = rows - 2 * margin;
    const int map_cols = cols - 2 * margin;
    // Padded, the map sits at (margin, margin) of zeros the input's size.
    const std::ptrdiff_t corner = pad ? static_cast<std::ptrdiff_t>(margin) * cols + margin : 0;
    // One of the sink's two targets is set below, floats for a Tensor and bytes for any other
    // buffer; the rest of the setup is common to both.
    filters::EdgeSink sink;
    // Padded, a map row is shorter than a row of the output, so the road has to step by the full
    // input width to stay aligned. Unpadded, the map fills its storage without gaps and the stride
    // is left at 0.
    sink.row_stride = pad ? cols : 0;

    if (in.tensor) {
        // Only the padded image needs zeros, because the road does not write its frame. The
        // unpadded one skips that pass over the memory, which holds only as long as the road
        // writes every element.
        Image out = pad ? Image(rows, cols) : Image(map_rows, map_cols, tensor::uninitialized);
        // With a margin of 3 and 100 columns, corner is 303: row 3, column 3 of the padded output.
        // Unpadded it is 0, the first element.
        sink.floats = out.data + corner;
        filters::Thresholds used;
        {
            // The inner block ends the release before the result is built, since creating Python
            // objects needs the lock. If the road throws, the lock is likewise taken back while
            // the stack unwinds, before pybind11 turns the exception into a Python one.
            py::gil_scoped_release unlocked;
            used = filters::edges(in.source, options, sink, region.get());
        }
        return edges_result(py::cast(std::move(out)), with_thresholds, used);
    }
    // Here too zeros are asked for only when there is a frame the road leaves alone. The map is
    // held by a unique_ptr so that the cast at the end can hand the object itself to Python,
    // without copying its bytes.
    auto out = pad ? std::make_unique<EdgeMap>(rows, cols, true) : std::make_unique<EdgeMap>(map_rows, map_cols);
    sink.bytes = out->data() + corner;
    filters::Thresholds used;
    {
        // Another thread may write the array meanwhile: the road then reads
        // some old and some new values, but the memory stays in place.
        py::gil_scoped_release unlocked;
        used = filters::edges(in.source, options, sink, region.get());
    }
    // The cast moves ownership to the new Python object, so `out` is empty afterwards and its
    // bytes live as long as that object or a buffer view of it.
    return edges_result(py::cast(std::move(out)), with_thresholds, used);
}

// Takes the same steps as edges() up to the filter call, with the same options, extent check and
// mask, so that the image and the settings are read alike; no output is allocated.
py::tuple thresholds(const py::object& image, const py::dict& road) {
    Pixels in = pixels_of("thresholds", image, true);
    const RoadArguments given = road_arguments(road);
    const filters::RoadOptions options = options_for("thresholds", in, given.settings);
    // Declared outside the unlocked block because the filter uses region.get() during it: the
    // region has to outlive the call and is destroyed with the lock held again.
    const RegionArgument region = region_of("thresholds", given.mask);
    filters::Thresholds chosen;
    {
        py::gil_scoped_release unlocked;
        chosen = filters::auto_thresholds(in.source, options, region.get());
    }
    return py::make_tuple(static_cast<double>(chosen.low), static_cast<double>(chosen.high));
}

// Does not go through options_for: no blur is run, so the limit on the extents is check_size's (at
// least 3 rows and columns) and not the one that grows with the blur. A mask in the dict is not
// used.
double noise(const py::object& image, const py::dict& road) {
    Pixels in = pixels_of("noise", image, true);
    // The whole dict is checked though only threads and colour are used below, so a bad setting
    // that does not matter for the noise is still refused.
    const filters::RoadOptions options = filters::road_options("noise", road_arguments(road).settings);
    filters::check_size("noise", in.rows, in.cols);
    in.source.rows = static_cast<int>(in.rows);
    in.source.cols = static_cast<int>(in.cols);
    // Declared last, so it is destroyed first: the result is computed without the lock, then the
    // lock is taken back before `in` is released and pybind11 makes the Python float.
    py::gil_scoped_release unlocked;
    return static_cast<double>(filters::noise_level(in.source, options.threads, options.colour));
}

bool has_finite_pixel(const py::object& image) {
    Pixels in = pixels_of("has_finite_pixel", image, true);
    // There is no extent check before this, so the extents are clamped to keep the cast within
    // int: 3,000,000,000 rows become 2,147,483,647. The template argument is spelled out because
    // std::min needs both operands of one type.
    in.source.rows = static_cast<int>(std::min<long long>(in.rows, INT_MAX));
    in.source.cols = static_cast<int>(std::min<long long>(in.cols, INT_MAX));
    py::gil_scoped_release unlocked;
    return filters::has_finite_pixel(in.source);
}

py::object largest_finite_pixel(const py::object& image, MaybeInt threads) {
    Pixels in = pixels_of("largest_finite_pixel", image, true);
    filters::RoadSettings settings;
    // Only threads comes from the caller; the other settings keep their defaults and are there
    // because road_options both checks the thread count and works out the one to use.
    settings.threads = threads;
    const filters::RoadOptions options = filters::road_options("largest_finite_pixel", settings);
    const tensor::PixelType type = in.source.type;
    // Comes after road_options, so a bad thread count is refused for integer pixels as well. None
    // tells the caller that the question does not apply to the type, whereas NaN, from the path
    // below, means float pixels of which none is finite.
    if (type != tensor::PixelType::f32 && type != tensor::PixelType::f64) return py::none();
    in.source.rows = static_cast<int>(std::min<long long>(in.rows, INT_MAX));
    in.source.cols = static_cast<int>(std::min<long long>(in.cols, INT_MAX));
    double largest;
    {
        py::gil_scoped_release unlocked;
        largest = filters::largest_finite_pixel(in.source, options.threads);
    }
    // A NaN passes through as a Python float, so callers have to test for None and for NaN
    // separately.
    return py::float_(largest);
}

// Shared by edges_file and edges_image, so both hand the pipeline the same description of what to
// write. pad is taken from the road's settings but repeated here because it also shapes the files.
pipeline::Outputs outputs_of(const std::string& dst, bool pad, const std::optional<std::string>& overlay,
                             bool one_bit) {
    pipeline::Outputs out;
    out.dst = dst;
    out.pad = pad;
    out.overlay = overlay;
    out.one_bit = one_bit;
    return out;
}

// The paths arrive as std::string copies, so the pipeline can use them without the lock whatever
// happens to the Python objects.
py::tuple edges_file(const std::string& src, const std::string& dst, const py::dict& road,
                     const std::optional<std::string>& overlay, bool one_bit) {
    // The settings are only converted here and go to the pipeline unchecked, unlike in edges():
    // the extents they must be checked against are not known until the file has been read.
    const RoadArguments given = road_arguments(road);
    const RegionArgument region = region_of("edges_file", given.mask);
    const pipeline::Outputs outputs = outputs_of(dst, given.settings.pad, overlay, one_bit);
    pipeline::FileEdges done;
    {
        py::gil_scoped_release unlocked;
        // Whether a colour mode was given at all is passed apart from the settings, since it
        // decides how the file is decoded: absent, it is read in grey; present, even as the
        // default mode "", in its own colours.
        done = pipeline::edges_file(src, outputs, given.settings, given.colour.has_value(), region.get());
    }
    return file_result(done);
}

py::tuple edges_image(const py::object& image, const std::string& dst, const py::dict& road,
                      const std::optional<std::string>& overlay, bool one_bit, const py::object& grey) {
    const RoadArguments given = road_arguments(road);
    tensor::PixelSource source;
    // The grey pixels an overlay would draw on; null means there are none. It points into a Python
    // object that one of the arguments holds, so nothing is copied.
    const imageio::GrayPixels* shown = nullptr;
    // Grey pixels serve twice, as the road's input and as the overlay's background. Colour pixels
    // can only be the input, so `shown` stays null for them until `grey` provides it. An image of
    // neither type makes the cast throw.
    if (py::isinstance<ImagePixels>(image)) {
        shown = &image.cast<const ImagePixels&>().pixels();
        source = shown->source();
    } else {
        source = image.cast<const imageio::ColourPixels&>().source();
    }
    // Runs after the branch on purpose: a `grey` that is given takes precedence over the image's
    // own pixels, whichever type the image has.
    if (!grey.is_none()) shown = &grey.cast<const ImagePixels&>().pixels();
    const RegionArgument region = region_of("edges_image", given.mask);
    const pipeline::Outputs outputs = outputs_of(dst, given.settings.pad, overlay, one_bit);
    pipeline::FileEdges done;
    {
        // The caller's `image` and `grey` keep the pixels alive meanwhile.
        py::gil_scoped_release unlocked;
        // The routine's name goes along so that errors raised in the shared pipeline begin with
        // "edges_image".
        done = pipeline::edges_of_pixels(source, shown, outputs, given.settings, "edges_image", region.get());
    }
    return file_result(done);
}

/// The contours of one call; every Contour made of them shares them.
using ContourSet = std::shared_ptr<const filters::Contours>;

/// One chain of a ContourSet, seen from Python: its points through the
/// buffer protocol, (N, 2) doubles of (x, y).
class Contour {
public:
    // k must be below the number of chains in `all`; it is not checked here. contours() makes one
    // Contour for each k from 0 to count() - 1.
    Contour(ContourSet all, std::size_t k) : all_(std::move(all)), k_(k) {}
    std::size_t first() const { return all_->first[k_]; }
    // `first` holds one entry more than there are chains, the last being the total number of
    // points, so k + 1 is valid for the last chain too. With first = {0, 5, 12}, chain 0 has 5
    // points and chain 1 has 12 - 5 = 7.
    std::size_t size() const { return all_->first[k_ + 1] - first(); }
    bool closed() const { return all_->closed[k_] != 0; }
    const ContourSet& all() const { return all_; }

private:
    // Shared ownership lets a single Contour outlive the list it came in; in return, it keeps the
    // points of every chain of that call in memory.
    ContourSet all_;
    std::size_t k_;
};

/// N doubles of one chain (its strengths or its directions), read-only,
/// through the buffer protocol.
class ContourValues {
public:
    // `values` must point into one of the arrays of `all`, with `count` elements from there on;
    // otherwise holding `all` would not keep it valid.
    ContourValues(ContourSet all, const double* values, std::size_t count)
        : all_(std::move(all)), values_(values), count_(count) {}
    const double* values() const { return values_; }
    std::size_t count() const { return count_; }

private:
    ContourSet all_;  // keeps `values_` alive
    const double* values_;
    std::size_t count_;
};

// `values` must be a member of c's own set with one double per point, such as its strength or
// direction, so that first() and size() pick out this chain. With first = {0, 5, 12}, chain 1 gets
// elements 5 to 11.
py::memoryview values_of(const Contour& c, const std::vector<double>& values) {
    // Each link holds the next: the memoryview keeps the new ContourValues object, which keeps the
    // set. The view therefore stays valid after the Contour itself is gone, and no doubles are
    // copied.
    return py::memoryview(py::cast(ContourValues(c.all(), values.data() + c.first(), c.size())));
}

py::list contours(const py::object& image, const py::dict& road) {
    Pixels in = pixels_of("contours", image, true);
    // Not const, unlike in edges(), because thin is overwritten next. That has to happen before
    // options_for turns the settings into options, or the caller's value would be used.
    RoadArguments given = road_arguments(road);
    given.settings.thin = true;  // the points need the gradient's own line
    const bool refine = given.refine;
    const filters::RoadOptions options = options_for("contours", in, given.settings);
    const RegionArgument region = region_of("contours", given.mask);
    // Created empty while the lock is held and filled without it; no other thread can see the set
    // until the list is returned.
    auto all = std::make_shared<filters::Contours>();
    {
        py::gil_scoped_release unlocked;
        *all = filters::contours(in.source, options, refine, region.get());
    }
    // From here on the set is const. All the Contours and the views made of them read the same
    // arrays, so nothing may change or resize them any more.
    const ContourSet shared = std::move(all);
    // The list is created at its final length with empty slots, so the loop has to fill every one
    // before the list is used. An image without edges gives an empty list.
    py::list out(shared->count());
    for (std::size_t k = 0; k < shared->count(); ++k) out[k] = py::cast(Contour(shared, k));
    return out;
}

/// The body of a contour file (pipeline::contour_body) of any sequence of
/// Contour, as bytes, formatted with the lock released.
py::bytes contour_body(const py::sequence& contours, const std::string& form) {
    // The name is matched exactly, lower case included, and an unknown one is refused before any
    // contour is looked at.
    pipeline::ContourForm which;
    if (form == "svg") {
        which = pipeline::ContourForm::svg;
    } else if (form == "json") {
        which = pipeline::ContourForm::json;
    } else if (form == "geojson") {
        which = pipeline::ContourForm::geojson;
    } else {
        throw tensor::BadArgument("contour_body", "no format '" + form + "'");
    }
    std::vector<ContourSet> held;  // keeps the values alive without the lock
    std::vector<pipeline::ChainView> chains;
    chains.reserve(contours.size());
    for (const py::handle item : contours) {
        const Contour& c = item.cast<const Contour&>();
        // Compares only with the last set added, which is enough for the usual case: thousands of
        // contours from one call add one entry. Contours alternating between two sets add an entry
        // at each change, which costs a little memory but keeps the same arrays alive.
        if (held.empty() || held.back() != c.all()) held.push_back(c.all());
        const filters::Contours& all = *c.all();
        pipeline::ChainView view;
        // A point is two doubles in xy but one in strength and direction, so only this offset is
        // doubled: a chain whose first point is 5 starts at xy[10] and at strength[5]. The view
        // points into the set, not into the Contour, so it does not depend on the Python item
        // staying alive.
        view.xy = all.xy.data() + 2 * c.first();
        view.strength = all.strength.data() + c.first();
        view.direction = all.direction.data() + c.first();
        view.count = c.size();
        view.closed = c.closed();
        chains.push_back(view);
    }
    std::string text;
    {
        // From here another thread may change the caller's sequence or drop its contours. The
        // formatting reads only `chains`, whose pointers `held` keeps valid.
        py::gil_scoped_release unlocked;
        text = pipeline::contour_body(chains, which);
    }
    return py::bytes(text);
}

// Runs the same conversion and checks as the road itself, without an image, so a caller learns of
// a bad setting in the words the real call would use.
py::tuple check_settings(const py::dict& road, MaybeInt rows, MaybeInt cols, const std::string& routine,
                         const std::map<std::string, std::string>& names) {
    filters::RoadSettings settings = road_arguments(road).settings;
    // Has to be set before road_options and check_extent, which take what to call a setting in
    // their messages from it.
    settings.names = names;
    const filters::RoadOptions options = filters::road_options(routine, settings);
    // With neither extent given, only the settings are checked. The check uses the settings
    // because the smallest image allowed depends on the blur.
    if (rows || cols) filters::check_extent(routine, rows.value_or(0), cols.value_or(0), settings);
    py::object passes = py::none();
    // Passes mean something only for the blur counted by times, so a sigma leaves None in that
    // place. Two passes, for instance, give (2, 5), the margin being 1 + 2 * 2, and (2, 0) when
    // the border is extended and padded.
    if (!settings.sigma) passes = py::int_(options.times);
    return py::make_tuple(passes, filters::map_inset(options));
}

}  // namespace

// Registers the classes as well as the functions: edges() and contours() cast their results to
// these classes when they are called, and the cast fails for a type that pybind11 does not know.
void define_road(py::module_& m) {
    py::class_<EdgeMap>(m, "EdgeMap", py::buffer_protocol(),
                        R"doc(An edge map of bytes: 255 on edge pixels, 0 elsewhere.

It holds rows x columns bytes in C order and hands them out through the
buffer protocol, as ``memoryview(m)`` or ``numpy.asarray(m)`` (no copy).
``edges`` makes it; it has no constructor of its own.
)doc")
        .def_buffer([](EdgeMap& e) {
            // Rows follow each other without gaps, so a step down a row is cols bytes and a step
            // along it is 1. The last argument leaves the view writable: each map belongs to one
            // result and is shared with nothing else.
            return py::buffer_info(e.data(), 1, "B", 2, {e.rows(), e.cols()},
                                   {static_cast<py::ssize_t>(e.cols()), static_cast<py::ssize_t>(1)}, false);
        });

    py::class_<ContourValues>(m, "ContourValues", py::buffer_protocol(),
                              "One double per point of a Contour, read-only through the buffer protocol.")
        .def_buffer([](const ContourValues& v) {
            // buffer_info takes only a non-const pointer, hence the cast; the final true marks the
            // view read-only, which protects values that other Contours and views share.
            return py::buffer_info(const_cast<double*>(v.values()), sizeof(double), "d", 1,
                                   {static_cast<py::ssize_t>(v.count())}, {static_cast<py::ssize_t>(sizeof(double))},
                                   true);
        });

    py::class_<Contour>(m, "Contour", py::buffer_protocol(),
                        R"doc(One edge as an ordered chain of points placed between pixel centres.

``numpy.asarray(contour)`` is an (N, 2) float64 array of (x, y): x the
column and y the row, in the coordinates of the input image, with pixel
centres at integers. Read-only; ``contours`` makes it.
)doc")
        .def_buffer([](const Contour& c) {
            const double* xy = c.all()->xy.data() + 2 * c.first();
            // The strides are 16 bytes from point to point and 8 from x to y. Read-only matters
            // here as well: contour_body reads these points with the lock released, and a writable
            // view would let another thread change them meanwhile.
            return py::buffer_info(const_cast<double*>(xy), sizeof(double), "d", 2,
                                   {static_cast<py::ssize_t>(c.size()), static_cast<py::ssize_t>(2)},
                                   {static_cast<py::ssize_t>(2 * sizeof(double)),
                                    static_cast<py::ssize_t>(sizeof(double))},
                                   true);
        })
        .def("__len__", &Contour::size)
        .def_property_readonly("closed", &Contour::closed, "Whether the chain comes back to its first point.")
        .def_property_readonly(
            "strength", [](const Contour& c) { return values_of(c, c.all()->strength); },
            "The gradient magnitude at each point, in the thresholds' units (a memoryview of N doubles).")
        .def_property_readonly(
            "direction", [](const Contour& c) { return values_of(c, c.all()->direction); },
            "The gradient direction at each point in radians, atan2(gy, gx) with y down the rows: from dark to "
            "bright (a memoryview of N doubles).")
        .def("__repr__", [](const Contour& c) {
            // One point takes the singular: "<Contour of 1 point, open>", but "<Contour of 7
            // points, closed>".
            return "<Contour of " + std::to_string(c.size()) + (c.size() == 1 ? " point, " : " points, ") +
                   (c.closed() ? "closed>" : "open>");
        });

    // Python takes the defaults and limits from the constants the filters are compiled with, so
    // the two cannot drift apart. shortest() keeps them readable when they are printed, and
    // converting one back to float gives the same constant.
    m.attr("AUTO_QUANTILE") = shortest(filters::kAutoQuantile);
    m.attr("AUTO_SHARE") = shortest(filters::kAutoShare);
    m.attr("AUTO_RATIO") = shortest(filters::kAutoRatio);
    m.attr("AUTO_NOISE_FACTOR") = shortest(filters::kAutoNoiseFactor);
    m.attr("MIN_SIGMA") = shortest(filters::kMinSigma);
    m.attr("MAX_SIGMA") = shortest(filters::kMaxSigma);

    // Bound without a call guard that releases the lock, since edges() itself reads Python objects
    // and makes its result; it releases the lock only around the filter.
    m.def("edges", &edges, py::arg("image"), py::arg("road"), py::kw_only(), py::arg("with_thresholds") = false,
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
    with any strides; or rows x columns x 3 or 4 of colour. Pixels are read
    as the nearest float32.
road : dict
    The road's options by the names of the package's keyword arguments
    (low, high, times, threads, sigma, thin, pad, units, colour, mask, ...;
    kalvexon._options describes each); a missing one is the road's own
    default, not the package's.
with_thresholds : bool
    Also return the thresholds the road used: ``(map, (low, high))``, the
    ones given as float32, or the ones it chose, from the same gradient.

Returns
-------
Tensor or EdgeMap
    For a Tensor, a Tensor of 0.0 and 255.0; otherwise an EdgeMap of bytes
    0 and 255. Either has twice the margin fewer rows and columns than
    ``image`` (``1 + 2 * times``, or ``1 + ceil(3 * sigma)``, per border),
    or the image's shape with ``pad``, edges up to the frame with a
    ``border`` other than "none".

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
    below 1. The messages are the library's own (filters/settings.h).
)doc");

    m.def("contours", &contours, py::arg("image"), py::arg("road"),
          R"doc(The edges of an image as ordered chains of subpixel points.

``image`` and ``road`` as for ``edges`` (the suppression is always along the
gradient); ``refine`` False in ``road`` leaves out the corrections beyond
the plain parabola.
Returns a list of Contour.
)doc");

    m.def("contour_body", &contour_body, py::arg("contours"), py::arg("form"),
          "The pieces of a contour file in 'svg', 'json' or 'geojson', one per Contour, joined, as bytes.");

    m.def("thresholds", &thresholds, py::arg("image"), py::arg("road"),
          R"doc(The thresholds that ``edges`` chooses for an image when none are given.

``high`` is the larger of ``share`` times the ``quantile`` of the gradient
magnitudes of the pixels the edge map covers, before suppression, and
``noise_factor`` times the standard deviation the image's estimated noise
gives a Sobel sum after the blur; ``low`` is ``ratio`` times ``high``; both
in ``units``; each is an option of ``road``, and None (or none) takes the
default of each (AUTO_QUANTILE, AUTO_SHARE, AUTO_RATIO, AUTO_NOISE_FACTOR:
a tenth of the strongest gradient, or five times the noise's). The image
and ``road`` are read as ``edges`` reads them.

Returns
-------
tuple of float
    ``(low, high)``.

Raises
------
TypeError, ValueError
    "thresholds: ..." as ``edges`` raises them, and for a ``quantile``,
    ``share`` or ``ratio`` outside 0 to 1 (or NaN) or a ``noise_factor``
    below 0.
)doc");

    m.def("noise", &noise, py::arg("image"), py::arg("road"),
          R"doc(The standard deviation of the white noise in an image, estimated.

The median of the absolute response to the mask [[1, -2, 1], [-2, 4, -2],
[1, -2, 1]] over the interior pixels (every k-th row beyond about a million
of them), over 6 * 0.6745: planes and lighting
that falls off along one axis give no response, and edges or texture on
fewer than half the pixels do not move the median. In the image's own
units; the same for every thread count. ``road`` holds ``threads`` and
``colour`` as for ``edges``: a colour image's noise is the one automatic
thresholds take in that mode (the luma's, the noisiest channel's, or the
root mean square of the channels').

Raises
------
TypeError, ValueError
    "noise: ..." for what ``edges`` refuses of the image and ``threads``,
    and an image of fewer than 3 rows or columns.
)doc");

    m.def("largest_finite_pixel", &largest_finite_pixel, py::arg("image"), py::arg("threads") = py::none(),
          R"doc(The largest finite pixel of an image of float pixels (read as ``edges`` reads it).

NaN when no pixel is finite; None for integer pixels, whose range is their
type's. One pass over the pixels, on at most ``threads`` threads (None:
every core).
)doc");

    m.def("has_finite_pixel", &has_finite_pixel, py::arg("image"),
          R"doc(Whether any pixel of an image (read as ``edges`` reads it) is finite.

Always for integer pixels. An image without one has no gradient to choose
thresholds from: the automatic ones are (``AUTO_RATIO`` * 255, 255) and
find no edge. Stops at the first finite pixel.
)doc");

    m.def("edges_file", &edges_file, py::arg("src"), py::arg("dst"), py::arg("road"), py::kw_only(),
          py::arg("overlay") = py::none(), py::arg("one_bit") = true,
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
road : dict
    The road's options by the names of the package's keyword arguments
    (low, high, times, threads, sigma, thin, pad, units, colour, mask, ...;
    kalvexon._options describes each), as for ``edges``. Its ``colour``
    None (or none) reads the file in grey; a mode of ``edges`` ("grey",
    "strongest", "tensor", or "" for the default) reads it in its own
    colours, and the overlay then shows it read again in grey.
overlay : str or bytes or None
    Also write the image in grey with the edges in red over it, aligned,
    to this path: 16-bit pixels are shown scaled from 0..65535 to 8 bits,
    float ones from their least to their largest finite value.
one_bit : bool
    A PNG ``dst`` at one bit a pixel (the default: the smallest and the
    quickest); False writes 8 bits a pixel, which every reader gives as
    bytes 0 and 255 (some give a one-bit file as booleans).

Returns
-------
tuple
    Rows and columns of the image read, the thresholds used (low, high):
    the ones given, as float32, or the automatic ones, and whether any
    pixel is finite (``has_finite_pixel``; True for given thresholds).

Raises
------
OSError
    As ``read_image`` raises it when ``src`` cannot be read:
    FileNotFoundError, IsADirectoryError, PermissionError (``errno`` and
    ``filename`` set), NotAnImageError, DamagedImageError,
    ImageTooLargeError; and as ``imwrite`` raises it, with ``errno`` and ``filename`` set and the
    message "imwrite: cannot write 'DST': REASON" as ``strerror``, when the
    system refuses to write ``dst`` or ``overlay``.
ValueError
    "edges_file: ..." for bad thresholds, blur or threads, or an image too
    small for the blur; "read_image: ..." for an empty ``src`` or one
    holding a NUL byte, "imwrite: ..." for such a ``dst`` or ``overlay`` or
    one that names no known format.
RuntimeError
    "imwrite: ..." when the edges cannot be encoded.
)doc");

    m.def("edges_image", &edges_image, py::arg("image"), py::arg("dst"), py::arg("road"), py::kw_only(),
          py::arg("overlay") = py::none(), py::arg("one_bit") = true, py::arg("grey") = py::none(),
          R"doc(``edges_file`` on pixels that ``read_image`` decoded.

The same road, the same files and the same errors as ``edges_file`` (named
"edges_image: ..."), without reading the file again: a caller that also
looks at the pixels reads the image once and writes what ``edges_file``
writes. ``image`` is an ImagePixels, or a ColourPixels read with
``colour``, whose mode the ``colour`` of ``road`` gives; ``grey`` is the ImagePixels an
overlay of a ColourPixels shows ("edges_image: an overlay of colour pixels
needs the image's grey pixels" without it). The lock is released
meanwhile; ``image`` keeps the pixels.
)doc");

    // write_overlay is overloaded in C++, so the cast picks the version for two Tensors. pybind11
    // tries the overloads of one name in the order they are defined, this one first. The guard may
    // cover the whole call because the arguments are converted before it and the body uses no
    // Python object.
    m.def("write_overlay",
          static_cast<void (*)(const Image&, const Image&, int, const std::string&)>(&imageio::write_overlay),
          py::call_guard<py::gil_scoped_release>(), py::arg("image"), py::arg("edges"), py::arg("offset"),
          py::arg("path"));
    // The lambda unwraps the pixels that ImagePixels holds. It receives references to the caller's
    // objects, which the call's arguments keep alive while the lock is released.
    m.def(
        "write_overlay",
        [](const ImagePixels& image, const Image& edges, int offset, const std::string& path) {
            imageio::write_overlay(image.pixels(), edges, offset, path);
        },
        py::call_guard<py::gil_scoped_release>(), py::arg("image"), py::arg("edges"), py::arg("offset"),
        py::arg("path"),
        R"doc(Write a photograph in grey with its edges drawn over it in red.

``image`` is a Tensor, shown as ``imwrite`` shows it, or ``read_image``'s
pixels, shown as the command line's ``--overlay`` shows them (16 bits
scaled to 8, floats from their least to their largest); ``edges`` (nonzero on an edge)
lies at (``offset``, ``offset``) of it and has ``2 * offset`` rows and
columns fewer. The file has the photograph's size; its extension picks the
format, and it is replaced as ``imwrite`` replaces its file.

Raises
------
ValueError
    "write_overlay: ..." for images that are not 2-D or do not line up.
ValueError, OSError, RuntimeError
    As ``imwrite`` raises them.
)doc");

    // The default of `names` is converted to a Python dict once, when this definition runs, which
    // needs the map conversion from pybind11/stl.h.
    m.def("check_settings", &check_settings, py::arg("road"), py::kw_only(), py::arg("rows") = py::none(),
          py::arg("cols") = py::none(), py::arg("routine") = "edges",
          py::arg("names") = std::map<std::string, std::string>{},
          R"doc(Check a road's settings as ``edges`` checks them, and the image's extents when given.

For a caller that must refuse bad settings before it reads anything, such
as the command line, and that reports the road's defaults and trim.
``names`` says what the messages call a setting (``{"times": "--blur"}``);
one not in it is called by its keyword.

Returns
-------
tuple
    The blur passes the road runs (None for a ``sigma``) and its margin:
    the pixels it trims from each border (0 with a ``border`` other than
    "none" and ``pad``).

Raises
------
ValueError
    "ROUTINE: ..." with the words ``edges`` uses for the same setting, or
    for ``rows`` and ``cols`` an image too small for the blur.
)doc");
}

}  // namespace kalvexon::native
