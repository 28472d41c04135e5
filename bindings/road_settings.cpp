// The one reader of the road's Python options: one line per option.
#include "road_settings.h"

#include <stdexcept>

#include <pybind11/stl.h>

namespace kalvexon::native {

namespace py = pybind11;

// Gathers the road's options into a RoadSettings by two routes. settings_of copies typed arguments
// that a binding has already converted, while road_arguments walks a dict, matches each key by
// name and converts its value through `as`. Options with no field used in the settings here, such
// as refine and mask, go into the surrounding RoadArguments.
filters::RoadSettings settings_of(MaybeFloat low, MaybeFloat high, MaybeInt times, MaybeInt threads, MaybeFloat sigma,
                                  bool thin, const std::string& units) {
    filters::RoadSettings settings;
    settings.units = units;
    settings.low = low;
    settings.high = high;
    settings.times = times;
    settings.sigma = sigma;
    settings.threads = threads;
    settings.thin = thin;
    return settings;
}

namespace {

/// `value` as a T; a TypeError, as pybind11 gives one for an argument, when
/// it does not convert (the package then names the argument to blame).
template <class T>
T as(const std::string& name, const py::handle& value) {
    // Left alone, a cast_error would reach Python as a RuntimeError.
    try {
        return py::cast<T>(value);
    } catch (const py::cast_error&) {
        throw py::type_error("road options: " + name + " is of a type it does not take");
    }
}

}  // namespace

RoadArguments road_arguments(const py::dict& road) {
    RoadArguments out;
    // An alias into `out`, so what the branches store is returned with it.
    filters::RoadSettings& s = out.settings;
    for (const auto& [key, value] : road) {
        const std::string name = py::cast<std::string>(key);
        if (name == "low") {
            s.low = as<MaybeFloat>(name, value);
        } else if (name == "high") {
            s.high = as<MaybeFloat>(name, value);
        } else if (name == "times") {
            s.times = as<MaybeInt>(name, value);
        } else if (name == "sigma") {
            s.sigma = as<MaybeFloat>(name, value);
        } else if (name == "threads") {
            s.threads = as<MaybeInt>(name, value);
        } else if (name == "thin") {
            // pybind11 converts implicitly here, so None reads as False and 1 as True.
            s.thin = as<bool>(name, value);
        } else if (name == "units") {
            s.units = as<std::string>(name, value);
        } else if (name == "colour") {
            out.colour = as<std::optional<std::string>>(name, value);
            // The settings hold a plain string, so None and "" both become "" there; only
            // out.colour still tells them apart.
            s.colour = out.colour.value_or("");
        } else if (name == "quantile") {
            s.quantile = as<MaybeFloat>(name, value);
        } else if (name == "share") {
            s.share = as<MaybeFloat>(name, value);
        } else if (name == "ratio") {
            s.ratio = as<MaybeFloat>(name, value);
        } else if (name == "noise_factor") {
            s.noise_factor = as<MaybeFloat>(name, value);
        } else if (name == "border") {
            s.border = as<std::string>(name, value);
        } else if (name == "pad") {
            s.pad = as<bool>(name, value);
        } else if (name == "refine") {
            out.refine = as<bool>(name, value);
        } else if (name == "mask") {
            // Borrowing adds a reference, so the mask stays alive even if the dict goes first.
            out.mask = py::reinterpret_borrow<py::object>(value);
        } else {
            // The first unknown key ends the call, and the options read before it are dropped with
            // `out`.
            throw std::invalid_argument("road options: no option '" + name + "'");
        }
    }
    return out;
}

}  // namespace kalvexon::native
