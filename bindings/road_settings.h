// The road's settings as Python passes them, for every binding that runs the
// road: the settings are gathered here unchecked, and the filters check them.
#pragma once

#include <optional>
#include <string>

#include "filters/settings.h"

namespace kalvexon::native {

using MaybeFloat = std::optional<double>;
using MaybeInt = std::optional<long long>;

/// The settings of the road's Python arguments, unchecked.
filters::RoadSettings settings_of(MaybeFloat low, MaybeFloat high, MaybeInt times, MaybeInt threads, MaybeFloat sigma,
                                  bool thin = false, const std::string& units = {});

}  // namespace kalvexon::native
