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

/// The choices a road call makes by itself, made by the caller instead.
struct Schedule {
    Magnitudes magnitudes = Magnitudes::by_size;
};

/// filters::edges on `schedule`; the default schedule is what filters::edges
/// runs.
Thresholds edges(const PixelSource& source, const RoadOptions& options, const EdgeSink& sink, const Schedule& schedule);

}  // namespace filters::testing
