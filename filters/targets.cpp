// Highway's choice of kernel variant, for the tests; dispatched_target is in
// kernels.cpp, beside the dispatch table it reads.
#include "filters/targets.h"

#include "hwy/targets.h"

namespace filters::testing {

std::vector<std::int64_t> available_targets() { return hwy::SupportedAndGeneratedTargets(); }

void force_target(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }

std::string target_name(std::int64_t target) { return hwy::TargetName(target); }

}  // namespace filters::testing
