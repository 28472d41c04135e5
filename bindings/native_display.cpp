// Python entry point of the display check.
#include "imageio/imageio.h"
#include "native.h"

namespace kalvexon::native {

void define_display(py::module_& m) {
    m.def("display_available", &imageio::display_available,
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
