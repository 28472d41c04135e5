// Entry of the kalvexon._native extension: the native functions of the
// kalvexon package. _kalvexon keeps its own fixed function table, so every
// function beyond it lives in this module. This module runs without the
// interpreter lock; _kalvexon does not, so it is only imported when a Tensor
// is made here (require_tensor_type), never with this module.
#include <typeinfo>

#include "imageio/display.h"
#include "native.h"

namespace kalvexon::native {

void require_tensor_type() {
    if (py::detail::get_type_info(typeid(Image)) != nullptr) return;
    // importlib holds a lock per module while it loads one: threads that get
    // here together wait (detached, so the stop-the-world that turns the
    // interpreter lock on does not wait for them) until the first has loaded
    // _kalvexon, then find it in sys.modules. pybind11 guards its type
    // registry with its own mutex, so the lookups above and below never race
    // with the registration. The warning that the lock is now on is silenced
    // as the package silences it; catch_warnings is per thread on the
    // free-threaded build.
    const py::module_ warnings = py::module_::import("warnings");
    const py::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    try {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = "The global interpreter lock",
                                        py::arg("category") = py::handle(PyExc_RuntimeWarning));
        py::module_::import("_kalvexon");
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    if (py::detail::get_type_info(typeid(Image)) == nullptr)
        throw py::import_error("kalvexon._native: _kalvexon did not register its Tensor class");
}

}  // namespace kalvexon::native

PYBIND11_MODULE(_native, m, pybind11::mod_gil_not_used()) {
    using namespace kalvexon::native;
    m.doc() =
        "Native functions of the kalvexon package: image reading and writing, the stage panel, the display check and "
        "the "
        "exchange of tensors with other array libraries.";

    define_image_files(m);
    // The probe needs no window system, so it lives here rather than in
    // kalvexon._windows: asking whether a window could open loads no Qt.
    // It connects to the display server's socket: no lock while it waits.
    m.def("display_available", &imageio::display_available, py::call_guard<py::gil_scoped_release>(),
          R"doc(Tell whether ``imshow`` can open a window.

Returns
-------
bool
    True when Qt's platform (``QT_QPA_PLATFORM``, else xcb) needs no display
    or its display server answers (a display on another host: a TCP
    connection within about a second). When False, ``imshow`` raises
    RuntimeError instead of opening a window; it raises the same when the
    window system's libraries (Qt 5) cannot be loaded.
)doc");
    define_road(m);
    define_chunks(m);
    define_exchange(m);
}
