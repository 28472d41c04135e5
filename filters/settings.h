// The road's settings as a caller gives them, and the one place that checks
// them: every range, every "both or neither", the least image a blur needs
// (and so the most passes an image takes) and the margin the road trims.
// Each check throws std::invalid_argument whose message starts with the
// calling routine's name ("edges: ...").
#pragma once

#include <map>
#include <optional>
#include <string>

#include "filters/road.h"

namespace filters {

/// A road's settings before they are checked; an empty one is the default.
struct RoadSettings {
    /// Hysteresis thresholds: both, or neither for automatic ones.
    std::optional<double> low, high;
    /// Passes of the 5 x 5 blur (at least 1), or one Gaussian of `sigma`
    /// (kMinSigma to kMaxSigma); at most one of them; neither is one pass.
    std::optional<long long> times;
    std::optional<double> sigma;
    /// Most threads, at least 1; none: every core.
    std::optional<long long> threads;
    /// Of automatic thresholds, each from 0 to 1; none: the road's defaults.
    std::optional<double> quantile, share, ratio;
    /// Of automatic thresholds, at least 0; none: the road's default.
    std::optional<double> noise_factor;
    bool thin = false;
    /// "relative" (or empty) or "absolute": see RoadOptions::absolute.
    std::string units;
    /// "grey" (or "gray"), "strongest" or "tensor" (or empty, the default:
    /// "strongest"): see RoadOptions::colour.
    std::string colour;
    /// "reflect", "nearest", "constant" or "none" (or empty, the default:
    /// "none"): see RoadOptions::border.
    std::string border;
    /// The map of the image's shape (true, the default) or the single steps'
    /// trimmed one, which reads no pixel beyond the frame: without `pad`
    /// the border is none, whatever `border` says.
    bool pad = true;
    /// What the messages call a setting ("times": "--blur" for the command
    /// line, whose flags are not the keywords); one not here is called by
    /// its own name.
    std::map<std::string, std::string> names;
};

/// The options of checked `settings`; throws "ROUTINE: ..." for the first
/// setting out of its range.
RoadOptions road_options(const std::string& routine, const RoadSettings& settings);

/// The checks of the blur alone (as road_options makes them): a times and
/// a sigma that are not both given, and each in its range; `names` as
/// RoadSettings::names.
void check_blur(const std::string& routine, std::optional<long long> times, std::optional<double> sigma,
                const std::map<std::string, std::string>& names = {});

/// The checks a RoadOptions must pass on its own (the road makes them):
/// the blur and, for automatic thresholds, the quantile and the ratio.
void check_options(const std::string& routine, const RoadOptions& options);

/// Throws "ROUTINE: ..." when an image of rows x cols is empty or has more
/// than INT_MAX of either.
void check_size(const std::string& routine, long long rows, long long cols);

/// Throws "ROUTINE: ..." when an image of rows x cols is empty, has more
/// than INT_MAX of either, or is below the least the blur takes: 2 * margin
/// + 1 rows and columns. `times` may be beyond an int (settings as given).
void check_extent(const std::string& routine, long long rows, long long cols, long long times, double sigma);
void check_extent(const std::string& routine, long long rows, long long cols, const RoadSettings& settings);
void check_extent(const std::string& routine, long long rows, long long cols, const RoadOptions& options);

/// The most blur passes an image of rows x cols takes, the largest `times`
/// check_extent lets through: each pass needs 4 more rows and columns, on
/// top of 3. 0 for an image below 7 rows or columns, which takes none.
long long largest_blur(long long rows, long long cols);

/// Throws "ROUTINE: the mask is R x C but the image is R x C" when `region`
/// does not have the image's rows and columns.
void check_region(const std::string& routine, const Region& region, int rows, int cols);

}  // namespace filters
