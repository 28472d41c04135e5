// Controls for the tests and benchmarks: the compiled variants of the kernels
// (targets.h), and the road run on a schedule of the caller's choosing. Not
// for production callers.
#pragma once

#include <cstddef>

#include "filters/road.h"
#include "filters/targets.h"

namespace filters::testing {

/// Production calls on maps of at least this many edge pixels (128 MiB of magnitudes) run
/// sweep 2 from the pixels again instead of keeping every magnitude of sweep
/// 1. Measured here: at 4096 x 4096 in a warm loop, one thread, keeping took
/// 54-56 ms a call and computing again 63-67 ms; the command line on an
/// 8000 x 8000 PNG, keeping: 1.27 s and 512 MiB at its peak, computing
/// again: 1.22 s and 267 MiB (a fresh buffer of 256 MiB costs its page
/// faults, and the second sweep's reading of it, more than a second blur).
inline constexpr std::size_t kRecomputePixels = std::size_t{32} << 20;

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
