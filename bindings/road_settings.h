// The road's settings as Python passes them, for every binding that runs the
// road: gathered here unchecked, and checked by the filters.
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "filters/settings.h"

namespace kalvexon::native {

using MaybeFloat = std::optional<double>;
using MaybeInt = std::optional<long long>;

/// The settings of the road's Python arguments, unchecked.
filters::RoadSettings settings_of(MaybeFloat low, MaybeFloat high, MaybeInt times, MaybeInt threads, MaybeFloat sigma,
                                  bool thin = false, const std::string& units = {});

/// The road's options of one Python call: a dict whose keys are the keyword
/// arguments of the package's road functions (kalvexon._options describes
/// each). Missing keys keep the values below; none is checked here.
struct RoadArguments {
    filters::RoadSettings settings;  // its `pad`: the map of the image's shape rather than the trimmed one
    /// The contour points' corrections beyond the plain parabola.
    bool refine = true;
    /// As given: None (not given) stays apart from "" (the default mode),
    /// for a file road that reads a file in grey without one.
    std::optional<std::string> colour;
    /// None, or the mask's buffer; region_of reads it.
    pybind11::object mask = pybind11::none();
};

/// The RoadArguments of `road`; ValueError "road options: no option
/// 'NAME'" for a key the road does not have, TypeError for a value that
/// does not convert.
RoadArguments road_arguments(const pybind11::dict& road);

}  // namespace kalvexon::native
