// Entry of the kalvexon._windows extension: the package's functions that
// open windows. They are kept out of kalvexon._native so that only a command
// that shows a window loads OpenCV's window system and Qt with it: this
// module links libkalvexon_windows.so, and its import fails on a machine
// without Qt. Like _native, the module runs without the interpreter lock.
#include "native.h"

PYBIND11_MODULE(_windows, m, pybind11::mod_gil_not_used()) {
    using namespace kalvexon::native;
    m.doc() = "Windows of the kalvexon package: the edge tuner.";

    register_file_errors();
    define_windows(m);
}
