// Controls for the tests that hold every compiled variant of the kernels
// against the plain loops. Not for production callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace filters::testing {

/// The variants compiled into this build that the CPU can run, best first.
std::vector<std::int64_t> available_targets();
/// Makes later calls use `target` only (0 restores the normal choice).
void force_target(std::int64_t target);
/// Name of a variant.
std::string target_name(std::int64_t target);
/// Name of the variant that the next kernel call runs.
std::string dispatched_target();
/// Results of at least `bytes` bytes are written with streaming stores;
/// 1 streams every result, 0 restores the normal size.
void set_stream_bytes(std::size_t bytes);

/// How the fused road gets the scaled magnitudes in its second sweep: 1
/// keeps every magnitude of the first sweep, 2 computes them again from the
/// pixels, 0 restores the choice by image size.
void set_road_mode(int mode);

}  // namespace filters::testing
