// Python entry point of the display check.
#include "imageio/imageio.h"
#include "native.h"

namespace kalvexon::native {

void define_display(py::module_& m) {
    // The probe connects to the display server's socket: no lock while it waits.
    m.def("display_available", &imageio::display_available, py::call_guard<py::gil_scoped_release>(),
          R"doc(Tell whether ``imshow`` can open a window.

Returns
-------
bool
    True when Qt's platform (``QT_QPA_PLATFORM``, else xcb) needs no display
    or its display server answers. When False, ``imshow`` raises
    RuntimeError instead of opening a window.
)doc");
}

}  // namespace kalvexon::native
