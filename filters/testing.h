// Controls for the tests and benchmarks: the compiled variants of the kernels,
// and the road run on a schedule of the caller's choosing. Not for
// production callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filters/road.h"

namespace filters::testing {

/// The variants compiled into this build that the CPU can run, best first.
std::vector<std::int64_t> available_targets();
/// Makes later kernel calls use `target` only (0 restores the normal
/// choice). Process-wide, as Highway's choice of variant is: a test that
/// forces a target must restore it, and no other thread may run kernels
/// meanwhile.
void force_target(std::int64_t target);
/// Name of a variant.
std::string target_name(std::int64_t target);
/// Name of the variant that the next kernel call runs.
std::string dispatched_target();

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
