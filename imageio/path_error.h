// The error of a path that cannot name an image file to read or write:
// empty, holding a NUL byte, or with an extension no encoder takes.
#pragma once

#include <string>

#include "tensor/refusal.h"

namespace imageio {

/// A bad path argument, told apart from a file that cannot be read or
/// written. It is a runtime_error, as the fixed module's functions raise
/// it; the package's module turns it into ValueError.
class PathError : public tensor::Failure {
public:
    using tensor::Failure::Failure;
};

}  // namespace imageio
