// Python entry points of the road over an image split into chunks: each
// chunk's window (the chunk with its halo) gives its stats and its class map,
// the stats of all add up to the image's scale and thresholds, and each
// part's candidate regions are labelled on their own. The package's Dask
// module joins them; the rules are the filters', and here they are only
// converted.
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "buffers.h"
#include "filters/noise.h"
#include "filters/road.h"
#include "filters/settings.h"
#include "filters/tracking.h"
#include "native.h"
#include "road_settings.h"

namespace kalvexon::native {

namespace {

// Turns the loose Python arguments into the options the filters take. settings_of has no colour
// parameter, so the mode is set on its result before road_options reads it; `routine` goes along
// as the name of the Python function being called.
filters::RoadOptions options_of(const char* routine, MaybeFloat low, MaybeFloat high, MaybeInt times, MaybeInt threads,
                                MaybeFloat sigma, bool thin, const std::string& units, const std::string& colour) {
    filters::RoadSettings settings = settings_of(low, high, times, threads, sigma, thin, units);
    settings.colour = colour;
    return filters::road_options(routine, settings);
}

// Both a 2-D window and a 3-D colour one are accepted (the `true`). The result holds the Python
// buffer that `source` points into, so callers keep it alive for as long as they read pixels.
Pixels window_pixels(const char* routine, const py::object& window) {
    Pixels in = pixels_of(routine, window, true);
    // The extents arrive as long long and PixelSource stores ints, so the size check has to come
    // before the two narrowing casts below.
    filters::check_size(routine, in.rows, in.cols);
    in.source.rows = static_cast<int>(in.rows);
    in.source.cols = static_cast<int>(in.cols);
    return in;
}

// The noise counts travel as their occupied bins: a window's responses fill
// a few thousand of the 2^15 of each channel's histogram (0 channels: none).
py::tuple stats_state(const filters::WindowStats& s) {
    // Two parallel lists in ascending bin order: counts[k] belongs to bins[k]. Counts of 0, 7, 0,
    // 2 become bins 1, 3 with counts 7, 2.
    std::vector<std::uint32_t> bins;
    std::vector<std::uint64_t> counts;
    for (std::size_t b = 0; b < s.noise_bins.size(); ++b)
        if (s.noise_bins[b] != 0) {
            bins.push_back(static_cast<std::uint32_t>(b));
            counts.push_back(s.noise_bins[b]);
        }
    // The histograms of all channels lie in one vector, so its length gives their number: 98304
    // entries at 2^15 a channel are 3 channels, and an empty vector is 0.
    const auto channels = static_cast<int>(s.noise_bins.size() / filters::noise::kHistogramBins);
    // The order of these five items is the format that stats_of_state reads back by index. The two
    // lists travel as raw items of 4 and 8 bytes in the machine's own byte order.
    return py::make_tuple(s.largest, s.finite_bin, channels,
                          py::bytes(reinterpret_cast<const char*>(bins.data()), bins.size() * sizeof(std::uint32_t)),
                          py::bytes(reinterpret_cast<const char*>(counts.data()),
                                    counts.size() * sizeof(std::uint64_t)));
}

// The inverse of stats_state, used when a pickled WindowStats is loaded. The state is checked as
// it is read, and a mismatch raises invalid_argument, which pybind11 turns into ValueError.
filters::WindowStats stats_of_state(const py::tuple& t) {
    if (t.size() != 5) throw std::invalid_argument("WindowStats: a state of 5 items is needed");
    filters::WindowStats s;
    s.largest = t[0].cast<float>();
    s.finite_bin = t[1].cast<long long>();
    const int channels = t[2].cast<int>();
    // Checked before the multiplication below: a negative count would wrap to a huge size_t, and
    // the upper bound limits the vector to 4 x 2^15 entries.
    if (channels < 0 || channels > 4) throw std::invalid_argument("WindowStats: 0 to 4 channels of noise counts");
    const std::size_t width = static_cast<std::size_t>(channels) * filters::noise::kHistogramBins;
    // With 0 channels noise_bins stays empty, as it was when saved, and the last two items are not
    // looked at.
    if (channels > 0) {
        s.noise_bins.assign(width, 0);
        const std::string bins = t[3].cast<std::string>(), counts = t[4].cast<std::string>();
        const std::size_t n = bins.size() / sizeof(std::uint32_t);
        // Both strings must describe the same number of entries: 12 bytes of bins are 3 entries,
        // which need exactly 24 bytes of counts.
        if (counts.size() != n * sizeof(std::uint64_t))
            throw std::invalid_argument("WindowStats: the bins and their counts differ in number");
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t b;
            std::uint64_t c;
            // Copied out byte by byte, since the characters of a string need not be aligned for 4-
            // or 8-byte integers.
            std::memcpy(&b, bins.data() + k * sizeof b, sizeof b);
            std::memcpy(&c, counts.data() + k * sizeof c, sizeof c);
            // `b` indexes the vector of all channels together, so its limit is the full width and
            // not the bins of one channel.
            if (b >= width) throw std::invalid_argument("WindowStats: a bin out of range");
            // Adding rather than assigning means that a bin listed twice gets the sum of its
            // counts.
            s.noise_bins[b] += c;
        }
    }
    return s;
}

// The Window of `where`: 8 ints, or 9 with the pad of a border's split
// image.
filters::Window window_of(const char* routine, const std::vector<int>& where) {
    // The length is checked first because the lines below index the vector without bounds checks.
    if (where.size() != 8 && where.size() != 9)
        throw std::invalid_argument(std::string(routine) + ": where is 8 or 9 ints");
    // The ints fill Window's members in declaration order, so the order of `where` in Python and
    // that of the struct must change together.
    filters::Window w{where[0], where[1], where[2], where[3], where[4], where[5], where[6], where[7]};
    // With 8 ints the pad keeps the value that Window itself gives it.
    if (where.size() == 9) w.pad = where[8];
    return w;
}

// Everything that touches Python objects (options, pixels, mask) is converted first, so that the
// sweep over the pixels can run without the interpreter lock and other threads can work on other
// windows meanwhile.
filters::WindowStats window_stats(const py::object& window, const std::vector<int>& where, MaybeFloat low,
                                  MaybeFloat high, MaybeInt times, MaybeInt threads, MaybeFloat sigma, bool thin,
                                  const std::string& units, const std::string& colour, const py::object& mask) {
    const filters::RoadOptions options = options_of("window_stats", low, high, times, threads, sigma, thin, units,
                                                    colour);
    const filters::Window w = window_of("window_stats", where);
    Pixels in = window_pixels("window_stats", window);
    const RegionArgument region = region_of("window_stats", mask);
    // Declared last on purpose: locals are destroyed in reverse order, so the lock is taken back
    // before `region` and `in` release their Python buffers, which needs it.
    py::gil_scoped_release unlocked;
    return filters::window_stats(in.source, options, w, region.get());
}

// Takes the stats after the caller has added up all windows. Thinning and the thread count are no
// arguments here, so fixed values stand in for them. The tuple's order is that of the scale, low
// and high arguments of window_classes.
py::tuple combine_stats(const filters::WindowStats& all, MaybeFloat low, MaybeFloat high, MaybeInt times,
                        MaybeFloat sigma, const std::string& units, const std::string& colour) {
    const filters::RoadOptions options = options_of("combine_stats", low, high, times, std::nullopt, sigma, false,
                                                    units, colour);
    const filters::ImageScale image = filters::combine_stats(all, options);
    // `used` holds the thresholds as settled for the whole image; handing the same pair to every
    // window makes the chunks' class maps agree with each other.
    return py::make_tuple(image.scale, image.used.low, image.used.high);
}

py::bytes window_classes(const py::object& window, float scale, float low, float high, MaybeInt times, MaybeInt threads,
                         MaybeFloat sigma, bool thin, const std::string& units, const std::string& colour,
                         const py::object& mask, const std::optional<std::vector<int>>& where) {
    // No thresholds go into the options: the ones to apply are the `low` and `high` arguments,
    // passed with the scale in the call below.
    const filters::RoadOptions options = options_of("window_classes", std::nullopt, std::nullopt, times, threads, sigma,
                                                    thin, units, colour);
    Pixels in = window_pixels("window_classes", window);
    const RegionArgument region = region_of("window_classes", mask);
    // Runs before the margins are subtracted, since the differences below become the size of the
    // output.
    filters::check_extent("window_classes", in.rows, in.cols, options);
    const int m = filters::road_margin(options);
    // The margin is lost on both sides of each axis: with a margin of 4, a window of 100 x 80
    // gives a map of 92 x 72, which is 6624 bytes.
    const int rows = in.source.rows - 2 * m, cols = in.source.cols - 2 * m;
    std::string out(static_cast<std::size_t>(rows) * cols, '\0');
    // Kept in a local so that the pointer passed below stays valid during the call; without
    // `where` that pointer is null.
    const std::optional<filters::Window> w = where ? std::optional<filters::Window>(window_of("window_classes", *where))
                                                   : std::nullopt;
    {
        // The inner scope ends the unlocked stretch before the bytes object is made, which needs
        // the interpreter lock again.
        py::gil_scoped_release unlocked;
        filters::window_classes(in.source, options, {scale, {low, high}}, reinterpret_cast<std::uint8_t*>(out.data()),
                                cols, region.get(), w ? &*w : nullptr);
    }
    return py::bytes(out);
}

// A C-contiguous buffer of `count` items of `item` bytes each (any count
// when `count` is npos), held for the call.
class Contiguous {
public:
    static constexpr std::size_t any = static_cast<std::size_t>(-1);

    // Asks for neither a format nor a writable buffer, so read-only objects such as bytes are
    // accepted and the item type is not examined: only the length in bytes is compared. With items
    // of 8 bytes, 20 bytes are refused because 4 are left over; with a count of 3, only 24 bytes
    // pass.
    Contiguous(const py::object& from, std::size_t item, std::size_t count, const char* what) {
        if (PyObject_GetBuffer(from.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
        held_ = true;
        const auto bytes = static_cast<std::size_t>(view_.len);
        if (bytes % item != 0 || (count != any && bytes != count * item))
            throw std::invalid_argument(std::string(what) + " has " + std::to_string(bytes) + " bytes, not " +
                                        (count == any ? "a whole number of " + std::to_string(item) + "-byte items"
                                                      : std::to_string(count * item)));
    }
    // A copy would release the same view a second time, so copying is ruled out.
    Contiguous(const Contiguous&) = delete;
    Contiguous& operator=(const Contiguous&) = delete;
    ~Contiguous() {
        if (held_) PyBuffer_Release(&view_);
    }
    template <typename T>
    const T* data() const {
        // T is the caller's choice and has to go with the item size given to the constructor;
        // nothing here compares the two.
        return static_cast<const T*>(view_.buf);
    }
    std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A new bytes object of n bytes to fill (before Python sees it).
py::bytes new_bytes(std::size_t n, std::uint8_t*& data) {
    // A null source leaves the contents uninitialised, so the caller must write every byte before
    // returning the object. Filling it in place saves a copy of the result.
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (made == nullptr) throw py::error_already_set();
    data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(made));
    // The call above returned a new reference; stealing it hands that reference over without
    // counting it twice. `data` points into this object and is valid only while it lives.
    return py::reinterpret_steal<py::bytes>(made);
}

// Bytes of a map with `frame` extra pixels on each side: 3 x 4 with a frame of 1 is 5 x 6 = 30.
// Negative extents are refused before the casts, which would turn them into huge sizes.
std::size_t area(int rows, int cols, int frame, const char* routine) {
    if (rows < 0 || cols < 0) throw std::invalid_argument(std::string(routine) + ": rows and cols are counts");
    return (static_cast<std::size_t>(rows) + 2 * frame) * (static_cast<std::size_t>(cols) + 2 * frame);
}

py::bytes join_regions(const py::object& strong, const py::object& a, const py::object& b) {
    const Contiguous flags(strong, 1, Contiguous::any, "join_regions: strong");
    const Contiguous x(a, sizeof(std::int64_t), Contiguous::any, "join_regions: a");
    // The length of `b` is tied to that of `a`, because one pair count is passed for both arrays.
    const Contiguous y(b, sizeof(std::int64_t), x.bytes() / sizeof(std::int64_t), "join_regions: b");
    std::uint8_t* out = nullptr;
    py::bytes joined = new_bytes(flags.bytes(), out);
    {
        py::gil_scoped_release unlocked;
        // The join updates the flags in place, so it works on the output, seeded with the input;
        // the caller's buffer, which may be an immutable bytes object, is left as it was.
        std::memcpy(out, flags.data<std::uint8_t>(), flags.bytes());
        filters::tracking::join_regions(out, flags.bytes(), x.data<std::int64_t>(), y.data<std::int64_t>(),
                                        x.bytes() / sizeof(std::int64_t));
    }
    return joined;
}

py::tuple side_regions(const py::object& classes, int rows, int cols, const std::vector<int>& box) {
    const Contiguous in(classes, 1, area(rows, cols, 0, "side_regions"), "side_regions: classes");
    if (box.size() != 4) throw std::invalid_argument("side_regions: the box is 4 ints");
    const filters::tracking::Box b{box[0], box[1], box[2], box[3]};
    // One id for each pixel of the four sides, with corner pixels counted on both sides they
    // belong to: a box of 3 rows and 5 columns has 2 x (5 + 3) = 16 ids. The differences are taken
    // in long long so that they cannot overflow int.
    const long long sides_count = 2LL * ((static_cast<long long>(b.right) - b.left) +
                                         (static_cast<long long>(b.bottom) - b.top));
    std::uint8_t* sides = nullptr;
    std::uint8_t* tracked = nullptr;
    // A box with its ends reversed gives a negative count; clamping it to 0 keeps the cast from
    // turning it into an enormous allocation.
    py::bytes sides_out = new_bytes(static_cast<std::size_t>(std::max(0LL, sides_count)) * sizeof(std::int32_t), sides);
    py::bytes tracked_out = new_bytes(in.bytes(), tracked);
    // The number of regions is known only after labelling, so these flags come back as a vector
    // and are copied into bytes afterwards, unlike the two outputs allocated up front.
    std::vector<std::uint8_t> strong;
    {
        py::gil_scoped_release unlocked;
        strong = filters::tracking::side_regions(in.data<std::uint8_t>(), rows, cols, b,
                                                 reinterpret_cast<std::int32_t*>(sides), tracked);
    }
    return py::make_tuple(sides_out, py::bytes(reinterpret_cast<const char*>(strong.data()), strong.size()),
                          tracked_out);
}

// Finishes a part once the joins across parts are known: `tracked` is the third result of
// side_regions, and the seeds are flat indices into it.
py::bytes track_part(const py::object& tracked, int rows, int cols, const py::object& seeds) {
    const Contiguous in(tracked, 1, area(rows, cols, 0, "track_part"), "track_part: tracked");
    const Contiguous at(seeds, sizeof(std::int64_t), Contiguous::any, "track_part: seeds");
    std::uint8_t* map = nullptr;
    // The input has no frame and the output has one: a part of 2 x 3 reads 6 bytes and writes 4 x
    // 5 = 20. The framed form is what corner_band expects.
    py::bytes out = new_bytes(area(rows, cols, 1, "track_part"), map);
    {
        py::gil_scoped_release unlocked;
        filters::tracking::track_part(in.data<std::uint8_t>(), rows, cols, at.data<std::int64_t>(),
                                      at.bytes() / sizeof(std::int64_t), map);
    }
    return out;
}

// The corner pass over a band of whole rows of a tracked map, whose frame
// holds above it the row as tracking left it: the band's codes, framed, for
// settle_band once the row above is known as the pass leaves it.
py::bytes corner_band(const py::object& framed, int rows, int cols) {
    const Contiguous in(framed, 1, area(rows, cols, 1, "corner_band"), "corner_band: the framed map");
    std::uint8_t* map = nullptr;
    py::bytes out = new_bytes(in.bytes(), map);
    {
        py::gil_scoped_release unlocked;
        // drop_corners edits the map in place, so it gets a copy, frame included.
        std::memcpy(map, in.data<std::uint8_t>(), in.bytes());
        filters::tracking::drop_corners(map, rows, cols);
    }
    return out;
}

// A band that corner_band ran over, settled under the row above as the pass
// left it (None: the top of the map): the band's edges (0 or 255) and its
// last row's codes.
py::tuple settle_band(const py::object& framed, int rows, int cols, const py::object& above) {
    const Contiguous in(framed, 1, area(rows, cols, 1, "settle_band"), "settle_band: the framed map");
    // Bytes from one row to the next in the framed map: the columns and one frame pixel at each
    // end.
    const std::size_t stride = static_cast<std::size_t>(cols) + 2;
    // Contiguous cannot be copied, so it is built inside the optional; left empty, it marks the
    // top of the map.
    std::optional<Contiguous> top;
    if (!above.is_none()) top.emplace(above, 1, static_cast<std::size_t>(cols), "settle_band: the row above");
    std::uint8_t* out = nullptr;
    std::uint8_t* last = nullptr;
    py::bytes edges = new_bytes(area(rows, cols, 0, "settle_band"), out);
    py::bytes last_row = new_bytes(static_cast<std::size_t>(cols), last);
    {
        py::gil_scoped_release unlocked;
        const std::uint8_t* m = in.data<std::uint8_t>();
        // Declared outside the branch because `m` may point into it until the end of the block.
        std::vector<std::uint8_t> settled;
        // corner_band worked from the row above as tracking left it. If the pass did not change
        // that row, the band's codes already hold and the input is read directly, without a copy.
        // The + 1 skips the frame's left pixel.
        if (top && std::memcmp(m + 1, top->data<std::uint8_t>(), top->bytes()) != 0) {
            // Only the rows whose row above changed run again, on a copy.
            settled.assign(m, m + in.bytes());
            std::memcpy(settled.data() + 1, top->data<std::uint8_t>(), top->bytes());
            filters::tracking::settle_corners(settled.data(), rows, cols);
            // From here both the edges and the last row are read from the settled copy.
            m = settled.data();
        }
        for (int i = 0; i < rows; ++i) {
            // Skips the frame's top row and left pixel: with 4 columns the stride is 6 and row 0
            // starts at offset 7.
            const std::uint8_t* row = m + (static_cast<std::size_t>(i) + 1) * stride + 1;
            std::uint8_t* to = out + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
            for (int j = 0; j < cols; ++j) to[j] = filters::tracking::is_edge(row[j]) ? 255 : 0;
        }
        // The codes themselves are kept, not 0 or 255, because the next band down compares them
        // with its own frame. In the framed map the last row has index `rows`; for a band of 0
        // rows that is the frame's top row.
        std::memcpy(last, m + static_cast<std::size_t>(rows) * stride + 1, static_cast<std::size_t>(cols));
    }
    // The second item is the `above` argument for the band below, so the bands of a map are
    // settled from top to bottom.
    return py::make_tuple(edges, last_row);
}

}  // namespace

// The calls build on each other: window_stats for each window, `add` to sum them, combine_stats
// for the scale and thresholds, window_classes for the class maps, side_regions for each part,
// join_regions across the parts, track_part with the resulting seeds, then corner_band and
// settle_band when contours are to be one pixel wide.
void define_chunks(py::module_& m) {
    m.def("corner_band", &corner_band, py::arg("framed"), py::arg("rows"), py::arg("cols"),
          R"doc(The corner pass of one-pixel contours over a band of whole rows of a
tracked map with its one-pixel frame ((rows + 2) x (cols + 2) bytes),
from the row above as tracking left it: the band's codes, framed.)doc");
    m.def("settle_band", &settle_band, py::arg("framed"), py::arg("rows"), py::arg("cols"), py::arg("above"),
          R"doc(A band from corner_band settled under the row above as the pass left it
(None at the top of the map): (the band's edges, rows x cols bytes of 0 or
255; its last row's codes).)doc");
    m.def("side_regions", &side_regions, py::arg("classes"), py::arg("rows"), py::arg("cols"), py::arg("box"),
          R"doc(The regions along the sides of ``box`` (top, left, bottom, right) of a
class map (any C-contiguous buffer of rows x cols bytes): (an int32 id a
pixel of the top row, bottom row, left column and right column, -1 off the
candidates, as bytes; one byte an id saying whether its region holds a
strong pixel: id 0, for all that do; the map tracked from its strong
pixels, for track_part).)doc");
    m.def("track_part", &track_part, py::arg("tracked"), py::arg("rows"), py::arg("cols"), py::arg("seeds"),
          R"doc(The tracked map, framed, of a part of a class map as side_regions tracked
it, whose candidates at the flat indices ``seeds`` (int64) are joined to
strong pixels elsewhere.)doc");
    m.def("join_regions", &join_regions, py::arg("strong"), py::arg("a"), py::arg("b"),
          R"doc(Whether each region joined to others by the pairs (a[k], b[k]) of int64
labels holds a strong pixel: one flag byte a label in, the joined flags out.)doc");
    // Registered ahead of window_stats and combine_stats: pybind11 writes a function's signature
    // when it is defined, and shows the Python name only for classes it already knows.
    py::class_<filters::WindowStats>(m, "WindowStats",
                                     R"doc(What a window of an image adds to its scale and automatic thresholds.

``window_stats`` makes one; ``add`` adds another's in place (in any order
and grouping the windows of a split add up to the same); it pickles, to
travel between processes.
)doc")
        .def("add",
             [](filters::WindowStats& self, const filters::WindowStats& more) { filters::add_stats(self, more); })
        .def_property_readonly("largest", [](const filters::WindowStats& s) { return s.largest; })
        .def(py::pickle([](const filters::WindowStats& s) { return stats_state(s); },
                        [](const py::tuple& t) { return stats_of_state(t); }));

    m.def("window_stats", &window_stats, py::arg("window"), py::arg("where"), py::arg("low"), py::arg("high"),
          py::arg("times"), py::arg("threads"), py::kw_only(), py::arg("sigma") = py::none(), py::arg("thin") = false,
          py::arg("units") = "relative", py::arg("colour") = "", py::arg("mask") = py::none(),
          R"doc(The stats of a window of an image: ``where`` is (image rows, image
columns, the window's first row and column in the image, and the first
row, first column, end row and end column of the chunk it answers for),
and for an image that a border extends, the pixels it adds each side (the
road's margin and one). A colour window (rows x columns x 3 or 4) is read
in the ``colour`` mode ("" the default); ``mask``, of the window's rows and
columns, is the part of a region the window holds, whose bounding box is
then the image.
)doc");
    m.def("combine_stats", &combine_stats, py::arg("stats"), py::arg("low"), py::arg("high"), py::arg("times"),
          py::kw_only(), py::arg("sigma") = py::none(), py::arg("units") = "relative", py::arg("colour") = "",
          R"doc(The image's (scale, low, high) from the added stats of all its windows.)doc");
    // Scale, low and high have no defaults: they are the image-wide values from combine_stats,
    // since one window cannot work them out alone.
    m.def("window_classes", &window_classes, py::arg("window"), py::arg("scale"), py::arg("low"), py::arg("high"),
          py::arg("times"), py::arg("threads"), py::kw_only(), py::arg("sigma") = py::none(), py::arg("thin") = false,
          py::arg("units") = "relative", py::arg("colour") = "", py::arg("mask") = py::none(),
          py::arg("where") = py::none(),
          R"doc(The class map (0, 1 weak, 2 strong) of a window's map, as bytes of its
rows x columns less twice the road's margin each; ``colour`` and ``mask``
as for ``window_stats``; given ``where`` (as for ``window_stats``) with a
pad, the pixels beyond the extended image's frame are 0.)doc");
}

}  // namespace kalvexon::native
