// The translations of a file that cannot be read or written into OSError and
// its subclasses, and the reading of an image file for a native function;
// shared by the kalvexon package's native modules.
#include <Python.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "imageio/imageio.h"
#include "native.h"

namespace kalvexon::native {

py::object fs_text(const std::string& s) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

namespace {

/// OSError(errno, message, filename), as Python's own file functions raise
/// it: the constructor picks the subclass of the errno (FileNotFoundError,
/// PermissionError, ...), and callers tell a full disk from a bad file name
/// by the type or by errno.
void set_os_error(const imageio::WriteError& e) {
    const py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.error(), fs_text(e.what()),
                                                                               fs_text(e.path()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

/// FileNotFoundError, IsADirectoryError, PermissionError... for a file that
/// cannot be opened, as open() raises them; the package's ImageReadError
/// subclasses for a file that is not an image, is damaged or too large.
void set_read_error(const imageio::ReadError& e) {
    if (e.kind() == imageio::ReadError::Kind::system) {
        const py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.error(), fs_text(e.reason()),
                                                                                   fs_text(e.path()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        return;
    }
    const char* name = e.kind() == imageio::ReadError::Kind::not_an_image ? "NotAnImageError"
                       : e.kind() == imageio::ReadError::Kind::damaged    ? "DamagedImageError"
                                                                          : "ImageTooLargeError";
    const py::object type = py::module_::import("kalvexon._errors").attr(name);
    const py::object error = type(fs_text(e.reason()), fs_text(e.path()));
    PyErr_SetObject(type.ptr(), error.ptr());
}

}  // namespace

std::unique_ptr<imageio::GrayPixels> read_pixels(const std::string& src) {
    std::unique_ptr<imageio::GrayPixels> pixels;
    std::string unreadable;
    {
        py::gil_scoped_release unlocked;
        try {
            pixels = std::make_unique<imageio::GrayPixels>(imageio::read_gray_pixels(src));
        } catch (const imageio::ReadError&) {
            throw;  // translated where it reaches Python
        } catch (const imageio::PathError&) {
            throw;
        } catch (const std::runtime_error& e) {
            unreadable = e.what();
        }
    }
    if (pixels == nullptr) {
        py::set_error(PyExc_OSError, unreadable.c_str());
        throw py::error_already_set();
    }
    return pixels;
}

void register_file_errors() {
    // Local to the module being defined: _kalvexon keeps its own translations.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const imageio::WriteError& e) {
            try {
                set_os_error(e);
            } catch (py::error_already_set& failed) {
                failed.restore();  // the error of making the OSError, a MemoryError say
            }
        } catch (const imageio::ReadError& e) {
            try {
                set_read_error(e);
            } catch (py::error_already_set& failed) {
                failed.restore();
            }
        } catch (const imageio::PathError& e) {
            // A bad path is a bad argument here; _kalvexon keeps RuntimeError.
            try {
                PyErr_SetObject(PyExc_ValueError, fs_text(e.what()).ptr());
            } catch (py::error_already_set& failed) {
                failed.restore();
            }
        }
    });
}

}  // namespace kalvexon::native
