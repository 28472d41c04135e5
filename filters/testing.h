// Controls for the tests and benchmarks: the compiled variants of the kernels
// (targets.h), and the road run on a schedule of the caller's choosing. Not
// for production callers.
#pragma once

#include "filters/road.h"
#include "filters/targets.h"

namespace filters::testing {

/// How a road call gets the scaled magnitudes in its second sweep.
enum class Magnitudes {
    by_size,    // what production calls do: keep them below a size, else recompute
    keep,       // keep every magnitude of the first sweep
    recompute,  // compute them again from the pixels
};

/// Where a road call's time went, in seconds, stage by stage.
struct Timings {
    double noise = 0.0;        // the noise, when more blur passes run than fuse
    double gradient = 0.0;     // sweep 1: pixels, blur, Sobel, the noise, what it keeps
    double suppression = 0.0;  // sweep 2: scale, suppress, classify
    double tracking = 0.0;     // hysteresis, and the corner pass when thin
    double output = 0.0;       // the edge map into the sink
};

/// The choices a road call makes by itself, made by the caller instead.
struct Schedule {
    Magnitudes magnitudes = Magnitudes::by_size;
    /// Filled in when not null (one call's stages; a benchmark's timers).
    Timings* timings = nullptr;
};

/// filters::edges on `schedule`; the default schedule is what filters::edges
/// runs.
Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, const Schedule& schedule);

}  // namespace filters::testing
