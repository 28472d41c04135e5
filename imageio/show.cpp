// imshow's side in the core: the display check, then the windows library,
// loaded once and kept to the end of the process.
#include "imageio/show.h"

#include <dlfcn.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "imageio/display.h"

namespace imageio {

namespace {

/// The path of the windows library: the directory this library was loaded
/// from, where the package installs both, or the bare name (the loader's
/// search) when the address cannot be placed.
std::string windows_library_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&windows_library_path), &info) == 0 || info.dli_fname == nullptr)
        return windows_library;
    const std::string self(info.dli_fname);
    const std::size_t slash = self.rfind('/');
    if (slash == std::string::npos) return windows_library;
    return self.substr(0, slash + 1) + windows_library;
}

/// The windows library's imshow, or null when the library cannot be loaded
/// (it is not there, or Qt or the X libraries under it are missing). The
/// library is never unloaded: Qt and libX11 cannot be safely, and a window
/// may still be on the screen.
WindowsImshow load_windows_imshow() {
    // RTLD_NOW: a symbol missing from the libraries found fails here, not
    // in the middle of a window.
    void* lib = ::dlopen(windows_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    return reinterpret_cast<WindowsImshow>(::dlsym(lib, windows_imshow_entry));
}

/// load_windows_imshow, on the first call only, whichever thread makes it:
/// a library that cannot be loaded is not tried again.
WindowsImshow windows_imshow() {
    static const WindowsImshow show = load_windows_imshow();
    return show;
}

}  // namespace

void imshow(const Image& t, const std::string& title, int delay_ms, const WaitCheck& check) {
    // The library is loaded only once a display answers: without one, a
    // process never maps the window system.
    const WindowsImshow show = display_available() ? windows_imshow() : nullptr;
    if (show == nullptr) throw std::runtime_error("imshow: no display available");
    show(t, title, delay_ms, check);
}

}  // namespace imageio
