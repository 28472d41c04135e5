// Entry of the _kalvexon extension. PYBIND11_MODULE provides the version
// check against 3.14, multi-phase initialisation with the per-interpreter
// module cache, and refuses sub-interpreters. The module does not declare
// free-threading support, so importing it turns the interpreter lock on.
#include <cstdint>

#include "bindings.h"

PYBIND11_MODULE(_kalvexon, m) {
    using namespace kalvexon;
    m.doc() = "Tensor-library Python bindings";

    // Registration order is part of the interface: the builders come before
    // the class, the image and filter functions after it.
    m.def(
        "add_ints",
        [](int a, int b) {
            // Two's-complement wrap-around, without signed-overflow UB.
            return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
        },
        "A test function");
    define_builders(m);
    define_tensor_class(m);
    define_image_functions(m);
    define_filter_functions(m);
}
