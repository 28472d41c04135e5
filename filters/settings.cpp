// The checks of the road's settings and of the image they meet, with the
// words every caller reports, and the margin the road trims.
#include "filters/settings.h"

#include "filters/steps.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tensor/refusal.h"

namespace filters {

namespace {

// Checks what callers ask of the road and turns it into RoadOptions, refusing bad input with a
// tensor::BadArgument that names the routine. road_options checks every setting before it fills in
// the options, and a setting not given leaves the default of RoadOptions. check_options repeats
// the range checks on finished options. The check_extent overloads all lead to the one that takes
// times and sigma, which runs check_size before it compares the extents with the blur.
[[noreturn]] void refuse(const std::string& routine, const std::string& what) {
    throw tensor::BadArgument(routine, what);
}

/// A number as "%g" writes it.
std::string number(double v) {
    // Enough for "%g", whose six significant digits, sign and exponent take far fewer than 32
    // characters.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

/// "1 row", "2 rows"; `many` is the plural form.
std::string count_of(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

using Names = std::map<std::string, std::string>;

/// What the messages call `setting`.
std::string called(const Names& names, const char* setting) {
    // A caller may rename only some settings; the others are reported under their own names.
    const auto found = names.find(setting);
    return found == names.end() ? std::string(setting) : found->second;
}

// NaN fails both comparisons, so it is out of every range.
void check_sigma(const std::string& r, double sigma, const Names& names = {}) {
    if (!(sigma >= kMinSigma && sigma <= kMaxSigma))
        refuse(r, called(names, "sigma") + " must be from " + number(kMinSigma) + " to " + number(kMaxSigma) +
                      ", got " + number(sigma));
}

// There is no upper limit here, since how many passes fit depends on the image; check_extent
// decides that.
void check_times(const std::string& r, long long times, const Names& names = {}) {
    if (times < 1) refuse(r, called(names, "times") + " must be >= 1");
}

void check_share(const std::string& r, const char* name, double v) {
    // Written as a negated range so that NaN is refused as well.
    if (!(v >= 0.0 && v <= 1.0)) refuse(r, std::string(name) + " must be from 0 to 1, got " + number(v));
}

void check_noise_factor(const std::string& r, double v) {
    if (!(v >= 0.0 && v <= 1e6)) refuse(r, "noise_factor must be from 0 to 1e+06, got " + number(v));
}

}  // namespace

// One pixel for the Sobel step plus the reach of the blur: the radius for a sigma, or 2 pixels per
// pass. One pass gives 3, two give 5.
int road_margin(const RoadOptions& options) {
    return options.sigma > 0.0f ? 1 + steps::gaussian_radius(options.sigma) : 1 + 2 * options.times;
}

// With a border the image is extended before the road runs, so the map covers the whole image and
// nothing is trimmed.
int map_inset(const RoadOptions& options) { return options.border == Border::none ? road_margin(options) : 0; }

// Giving neither is accepted, and road_options then takes one pass. The names are those of the
// caller, so that the message speaks of settings the user knows.
void check_blur(const std::string& routine, std::optional<long long> times, std::optional<double> sigma,
                const Names& names) {
    if (times && sigma)
        refuse(routine, "give " + called(names, "times") + " or " + called(names, "sigma") + ", not both");
    if (sigma) check_sigma(routine, *sigma, names);
    if (times) check_times(routine, *times, names);
}

RoadOptions road_options(const std::string& routine, const RoadSettings& s) {
    const std::string low = called(s.names, "low"), high = called(s.names, "high");
    // Refuses exactly one of the two. From here on a given low implies a given high, which the
    // lines below rely on when they read both.
    if (s.low.has_value() != s.high.has_value())
        refuse(routine, "give both " + low + " and " + high + ", or neither for automatic thresholds");
    if (s.low) {
        // NaN has to be caught first, because it would pass both comparisons that follow.
        if (std::isnan(*s.low) || std::isnan(*s.high)) refuse(routine, "thresholds must not be NaN");
        if (*s.low < 0.0 || *s.high < 0.0) refuse(routine, "thresholds must be >= 0");
        if (*s.low > *s.high) refuse(routine, low + " must be <= " + high);
    }
    check_blur(routine, s.times, s.sigma, s.names);
    if (s.threads && *s.threads < 1) refuse(routine, "threads must be >= 1 or None, got " + std::to_string(*s.threads));
    if (s.quantile) check_share(routine, "quantile", *s.quantile);
    if (s.ratio) check_share(routine, "ratio", *s.ratio);
    if (s.share) check_share(routine, "share", *s.share);
    if (s.noise_factor) check_noise_factor(routine, *s.noise_factor);
    // An empty string counts as not given.
    if (!s.units.empty() && s.units != "relative" && s.units != "absolute")
        refuse(routine, "units must be 'relative' or 'absolute', got '" + s.units + "'");
    // "gray" is the same mode as "grey", as it is spelt.
    const bool grey = s.colour == "grey" || s.colour == "gray";
    // 'strongest' is accepted but sets nothing below, so it leaves the default colour of
    // RoadOptions, as does an empty string.
    if (!s.colour.empty() && !grey && s.colour != "strongest" && s.colour != "tensor")
        refuse(routine, "colour must be 'grey', 'strongest' or 'tensor', got '" + s.colour + "'");
    if (!s.border.empty() && s.border != "reflect" && s.border != "nearest" && s.border != "constant" &&
        s.border != "none")
        refuse(routine, "border must be 'reflect', 'nearest', 'constant' or 'none', got '" + s.border + "'");

    RoadOptions options;
    if (s.sigma) {
        // `times` keeps its default here; road_margin and check_options look at sigma first and
        // ignore it.
        options.sigma = static_cast<float>(*s.sigma);
    } else {
        // Passes beyond an int fit no image: check_extent refuses them.
        options.times = static_cast<int>(std::min<long long>(s.times.value_or(1), INT_MAX));
    }
    options.thin = s.thin;
    // low and high come together, so a missing low alone means automatic thresholds.
    options.automatic = !s.low.has_value();
    if (s.low) {
        options.low = static_cast<float>(*s.low);
        options.high = static_cast<float>(*s.high);
    }
    if (s.quantile) options.quantile = static_cast<float>(*s.quantile);
    if (s.ratio) options.ratio = static_cast<float>(*s.ratio);
    if (s.share) options.share = static_cast<float>(*s.share);
    if (s.noise_factor) options.noise_factor = static_cast<float>(*s.noise_factor);
    options.absolute = s.units == "absolute";
    if (grey) options.colour = Colour::grey;
    if (s.colour == "tensor") options.colour = Colour::tensor;
    // The border takes effect only with `pad`, although its spelling is checked either way;
    // without it, or for 'none', the default stays.
    if (s.pad && s.border == "reflect") options.border = Border::reflect;
    if (s.pad && s.border == "nearest") options.border = Border::nearest;
    if (s.pad && s.border == "constant") options.border = Border::constant;
    // The road never uses more threads than there are cores.
    options.threads = static_cast<int>(std::min<long long>(s.threads.value_or(0), INT_MAX));
    return options;
}

void check_options(const std::string& routine, const RoadOptions& options) {
    // Compared with 0 rather than tested for being positive, so that a negative or NaN sigma
    // reaches check_sigma and is refused instead of being taken for a blur in passes.
    if (options.sigma != 0.0f) {
        check_sigma(routine, options.sigma);
    } else {
        check_times(routine, options.times);
    }
    // The remaining settings only steer the automatic choice, so they are not checked for
    // thresholds the caller gave.
    if (!options.automatic) return;
    check_share(routine, "quantile", options.quantile);
    check_share(routine, "share", options.share);
    check_share(routine, "ratio", options.ratio);
    check_noise_factor(routine, options.noise_factor);
}

// After this both extents lie from 1 to INT_MAX.
void check_size(const std::string& routine, long long rows, long long cols) {
    const std::string extents = count_of(rows, "row", "rows") + ", " + count_of(cols, "column", "columns");
    if (rows < 1 || cols < 1) refuse(routine, "the image is empty (" + extents + ")");
    if (rows > INT_MAX || cols > INT_MAX)
        refuse(routine, "the image is too large (" + extents + "); at most " + std::to_string(INT_MAX) + " of each");
}

// Solves 4 * times + 3 <= the shorter side for times: a side of 11 allows 2 passes and one of 10
// allows 1. Sides below 7 give 0, which no valid number of passes fits.
long long largest_blur(long long rows, long long cols) { return std::max(0LL, (std::min(rows, cols) - 3) / 4); }

void check_extent(const std::string& routine, long long rows, long long cols, long long times, double sigma) {
    check_size(routine, rows, cols);
    // The least extent is 2 * margin + 1: 4 * times + 3 for the passes,
    // compared without overflow for any times >= 1.
    long long least = 0;
    bool fits = true;
    std::string blur;
    if (sigma > 0.0) {
        // A radius of 3, for example, gives a margin of 4 and so needs at least 9 rows and
        // columns, which leaves one map pixel.
        least = 2LL * (1 + steps::gaussian_radius(static_cast<float>(sigma))) + 1;
        fits = rows >= least && cols >= least;
        blur = "a blur of sigma " + number(sigma);
    } else {
        // The passes are compared with the largest that fits, because 4 * times could overflow for
        // a huge request. In that case `least` stays 0 and the message says "more" instead of a
        // number.
        fits = times <= largest_blur(rows, cols);
        if (times <= (LLONG_MAX - 3) / 4) least = 4 * times + 3;
        blur = count_of(times, "blur pass", "blur passes");
    }
    if (!fits)
        refuse(routine, "an image of " + count_of(rows, "row", "rows") + " and " + count_of(cols, "column", "columns") +
                            " is too small for " + blur + "; at least " + (least > 0 ? std::to_string(least) : "more") +
                            " rows and columns are needed");
}

void check_extent(const std::string& routine, long long rows, long long cols, const RoadSettings& settings) {
    // With a sigma the 1 is only a placeholder, as the passes are not looked at then; with neither
    // setting it checks the single default pass.
    check_extent(routine, rows, cols, settings.sigma ? 1 : settings.times.value_or(1), settings.sigma.value_or(0.0));
}

void check_extent(const std::string& routine, long long rows, long long cols, const RoadOptions& options) {
    check_extent(routine, rows, cols, options.times, options.sigma);
}

// The mask must match the extents it is given exactly; it is neither cropped nor scaled. For
// windows these are the window's own rows and columns, not the image's.
void check_region(const std::string& routine, const Region& region, int rows, int cols) {
    if (region.rows != rows || region.cols != cols)
        refuse(routine, "the mask is " + std::to_string(region.rows) + " x " + std::to_string(region.cols) +
                            " but the image is " + std::to_string(rows) + " x " + std::to_string(cols));
}

}  // namespace filters
