// The translations of a file that cannot be read or written into OSError and
// its subclasses, and of a routine's refusal into the package's
// RoutineError of its kind; and the reading of an image file for a native
// function. Shared by the kalvexon package's native modules.
#include <Python.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "imageio/imageio.h"
#include "native.h"
#include "tensor/refusal.h"

namespace kalvexon::native {

py::object fs_text(const std::string& s) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

namespace {

py::object errors_module() { return py::module_::import("kalvexon._errors"); }

void raise_object(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

/// The package's RoutineError of `kind` ("RoutineValueError", ...), set
/// as the pending Python error.
void set_refusal(const char* kind, const std::string& routine, const std::string& reason) {
    raise_object(errors_module().attr(kind)(fs_text(routine), fs_text(reason)));
}

/// A refusal made as one text, "routine: reason", by a layer that keeps no
/// parts: the name is a lowercase identifier. Empty when the text has none.
std::string routine_of_text(const std::string& text) {
    const std::size_t colon = text.find(": ");
    if (colon == 0 || colon == std::string::npos) return {};
    for (std::size_t k = 0; k < colon; ++k) {
        const char c = text[k];
        if (!((c >= 'a' && c <= 'z') || c == '_' || (k > 0 && c >= '0' && c <= '9'))) return {};
    }
    return text.substr(0, colon);
}

/// OSError(errno, message, filename), as Python's own file functions raise
/// it, of the subclass of the errno (FileNotFoundError, PermissionError,
/// ...): callers tell a full disk from a bad file name by the type or by
/// errno. It is the package's RoutineOSError, with the writer's routine and
/// reason.
void set_os_error(const imageio::WriteError& e) {
    raise_object(errors_module().attr("routine_os_error")(fs_text(e.routine()), fs_text(e.reason()), e.error(),
                                                          fs_text(e.path())));
}

/// What pybind11 would raise for the refusal's standard type, as the
/// package's kind of it.
void set_refusal(const tensor::Refusal& e) {
    const char* kind = dynamic_cast<const std::invalid_argument*>(&e) != nullptr ? "RoutineValueError"
                       : dynamic_cast<const imageio::PathError*>(&e) != nullptr
                           ? "RoutineValueError"  // a bad path is a bad argument here; _kalvexon keeps RuntimeError
                           : "RoutineRuntimeError";
    set_refusal(kind, e.routine(), e.reason());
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
    // Data read from memory has no file name.
    const py::object error = type(fs_text(e.reason()), e.path().empty() ? py::none() : fs_text(e.path()));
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

[[noreturn]] void refuse_type(const std::string& routine, const std::string& reason) {
    set_refusal("RoutineTypeError", routine, reason);
    throw py::error_already_set();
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
        } catch (const tensor::Refusal& e) {
            try {
                set_refusal(e);
            } catch (py::error_already_set& failed) {
                failed.restore();
            }
        } catch (const std::invalid_argument& e) {
            // A refusal made as one text (the inner parts' checks, which a
            // call from Python does not reach): ValueError as pybind11 makes
            // it, with the parts when the text has them.
            const std::string text = e.what();
            const std::string routine = routine_of_text(text);
            try {
                if (routine.empty()) {
                    PyErr_SetObject(PyExc_ValueError, fs_text(text).ptr());
                } else {
                    set_refusal("RoutineValueError", routine, text.substr(routine.size() + 2));
                }
            } catch (py::error_already_set& failed) {
                failed.restore();
            }
        }
    });
}

}  // namespace kalvexon::native
