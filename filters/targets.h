// Highway's choice of kernel variant, exposed to the tests that hold every
// compiled variant against the plain loops. Not for production callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace filters::testing
