// Exchange of tensors with NumPy and other array libraries: a view of a
// Tensor's own memory through the buffer protocol and DLPack, and a Tensor
// copied from any buffer of a supported element type. NumPy itself is never
// imported here.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "buffers.h"
#include "dlpack.h"
#include "native.h"
#include "tensor/refusal.h"

namespace kalvexon::native {

namespace {

namespace dl = kalvexon::dlpack;

// ---------------------------------------------------------------------------
// A view of a Tensor

/// A Python object that is a Tensor; the name shown in signatures does not
/// depend on whether _kalvexon is loaded yet.
class TensorObject : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(TensorObject, py::object, is_tensor)

    static bool is_tensor(PyObject* o) { return py::isinstance<Image>(o); }
};

}  // namespace
}  // namespace kalvexon::native

template <>
struct pybind11::detail::handle_type_name<kalvexon::native::TensorObject> {
    static constexpr auto name = const_name("_kalvexon.Tensor");
};

namespace kalvexon::native {
namespace {

/// What `view` returns: the Tensor object itself, so that its memory lives as
/// long as the view, every buffer taken from the view and every DLPack
/// capsule made of it.
struct TensorView {
    py::object owner;
    Image* tensor;  // the value inside `owner`
};

TensorView view(const TensorObject& obj) {
    Image& t = obj.cast<Image&>();
    if (t.rank < 0 || t.data == nullptr)
        throw tensor::BadArgument("view", "the tensor is null; it has no elements to view");
    return TensorView{obj, &t};
}

/// Row-major strides of `t` in elements.
std::vector<std::int64_t> element_strides(const Image& t) {
    std::vector<std::int64_t> strides(static_cast<std::size_t>(t.rank));
    std::int64_t step = 1;
    for (int k = t.rank - 1; k >= 0; --k) {
        strides[static_cast<std::size_t>(k)] = step;
        step *= t.dims[k];
    }
    return strides;
}

/// The tensor of a view; a view the cycle collector has cleared has none.
const Image& viewed(const TensorView& v) {
    if (v.tensor == nullptr) throw tensor::BadArgument("view", "the view was cleared and holds no tensor");
    return *v.tensor;
}

py::buffer_info buffer_of(const TensorView& v) {
    const Image& t = viewed(v);
    std::vector<py::ssize_t> shape(t.dims, t.dims + t.rank);
    std::vector<py::ssize_t> strides;
    for (const std::int64_t s : element_strides(t)) strides.push_back(static_cast<py::ssize_t>(s) * sizeof(float));
    return py::buffer_info(t.data, sizeof(float), py::format_descriptor<float>::format(), t.rank, std::move(shape),
                           std::move(strides), /*readonly=*/false);
}

// ---------------------------------------------------------------------------
// DLPack

template <class Managed>
struct CapsuleName;
template <>
struct CapsuleName<dl::DLManagedTensor> {
    static constexpr const char* fresh = "dltensor";
};
template <>
struct CapsuleName<dl::DLManagedTensorVersioned> {
    static constexpr const char* fresh = "dltensor_versioned";
};

/// Everything a DLPack tensor refers to. It lends either the Tensor's own
/// memory, kept alive by `owner`, or a private copy.
template <class Managed>
struct Export {
    Managed managed{};
    py::object owner;
    std::unique_ptr<Image> copy;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
};

/// The deleter a consumer calls when it is done with the tensor, from any
/// thread, with or without a thread state.
template <class Managed>
void delete_export(Managed* self) {
    auto* e = static_cast<Export<Managed>*>(self->manager_ctx);
    if (!e->owner) {
        delete e;  // a copy: no Python object involved
        return;
    }
    if (!Py_IsInitialized()) {
        // Too late to drop a reference: the interpreter is gone.
        (void)e->owner.release();
        delete e;
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    delete e;
    PyGILState_Release(state);
}

/// Destructor of the capsule. A consumer that takes the tensor over renames
/// the capsule ("used_dltensor...") and calls the deleter itself later; a
/// capsule still under its first name was never consumed, so its tensor is
/// released here.
template <class Managed>
void destroy_capsule(PyObject* capsule) {
    if (!PyCapsule_IsValid(capsule, CapsuleName<Managed>::fresh)) return;
    PyObject* pending = PyErr_GetRaisedException();
    auto* m = static_cast<Managed*>(PyCapsule_GetPointer(capsule, CapsuleName<Managed>::fresh));
    if (m != nullptr && m->deleter != nullptr) m->deleter(m);
    PyErr_SetRaisedException(pending);
}

template <class Managed>
py::capsule export_tensor(const TensorView& v, bool copy) {
    auto e = std::make_unique<Export<Managed>>();
    const Image* src = &viewed(v);
    if (copy) {
        py::gil_scoped_release unlocked;  // the view holds the source alive
        e->copy = std::make_unique<Image>(*v.tensor);
        src = e->copy.get();
    } else {
        e->owner = v.owner;
    }
    e->shape.assign(src->dims, src->dims + src->rank);
    e->strides = element_strides(*src);

    dl::DLTensor& d = e->managed.dl_tensor;
    d.data = src->data;
    d.device = dl::DLDevice{dl::kDLCPU, 0};
    d.ndim = src->rank;
    d.dtype = dl::DLDataType{dl::kDLFloat, 32, 1};
    d.shape = e->shape.data();
    d.strides = e->strides.data();
    d.byte_offset = 0;
    e->managed.manager_ctx = e.get();
    e->managed.deleter = &delete_export<Managed>;
    if constexpr (std::is_same_v<Managed, dl::DLManagedTensorVersioned>) {
        e->managed.version = dl::DLPackVersion{dl::kMajorVersion, dl::kMinorVersion};
        e->managed.flags = copy ? dl::kFlagIsCopied : 0;
    }

    PyObject* capsule = PyCapsule_New(&e->managed, CapsuleName<Managed>::fresh, &destroy_capsule<Managed>);
    if (capsule == nullptr) throw py::error_already_set();
    (void)e.release();  // owned by the capsule, then by its consumer
    return py::reinterpret_steal<py::capsule>(capsule);
}

/// The two ints of a (first, second) tuple, or nullopt when `obj` is not one.
/// Ints beyond long long saturate.
std::optional<std::pair<long long, long long>> int_pair(const py::object& obj) {
    if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2) return std::nullopt;
    long long out[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        PyObject* item = PyTuple_GET_ITEM(obj.ptr(), k);
        if (!PyLong_Check(item)) return std::nullopt;
        int overflow = 0;
        out[k] = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0) out[k] = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    }
    return std::make_pair(out[0], out[1]);
}

py::capsule dlpack(const TensorView& v, const py::object& stream, const py::object& max_version,
                   const py::object& dl_device, std::optional<bool> copy) {
    if (!stream.is_none()) throw py::buffer_error("__dlpack__: a tensor in CPU memory takes no stream; pass None");
    bool versioned = false;
    if (!max_version.is_none()) {
        const auto version = int_pair(max_version);
        if (!version) throw py::type_error("__dlpack__: max_version must be None or a (major, minor) tuple of ints");
        versioned = version->first >= 1;
    }
    if (!dl_device.is_none()) {
        const auto device = int_pair(dl_device);
        if (!device) throw py::type_error("__dlpack__: dl_device must be None or a (device_type, device_id) tuple");
        if (device->first != dl::kDLCPU || device->second != 0)
            throw py::buffer_error(
                "__dlpack__: the tensor is in CPU memory, device (1, 0); it cannot be exported to (" +
                std::to_string(device->first) + ", " + std::to_string(device->second) + ")");
    }
    // Lending the Tensor's own memory is always possible, so only copy=True copies.
    const bool copied = copy.value_or(false);
    return versioned ? export_tensor<dl::DLManagedTensorVersioned>(v, copied)
                     : export_tensor<dl::DLManagedTensor>(v, copied);
}

// ---------------------------------------------------------------------------
// A Tensor from a buffer

/// One axis of the source walk: its extent and its stride in bytes.
struct Axis {
    Py_ssize_t extent;
    Py_ssize_t stride;
};

/// The axes of a buffer in row-major order of its elements, with extents of
/// one dropped and neighbours that step as one axis merged, so that a
/// contiguous source is a single run. Never empty.
std::vector<Axis> walk_of(const Py_buffer& b) {
    std::vector<Axis> axes;
    Py_ssize_t contiguous = b.itemsize;
    for (int k = b.ndim - 1; k >= 0; --k) {
        const Py_ssize_t stride = b.strides != nullptr ? b.strides[k] : contiguous;
        contiguous *= b.shape[k];
        if (b.shape[k] == 1) continue;
        if (!axes.empty() && axes.front().stride * axes.front().extent == stride) {
            axes.front().extent *= b.shape[k];
            continue;
        }
        axes.insert(axes.begin(), Axis{b.shape[k], stride});
    }
    if (axes.empty()) axes.push_back(Axis{1, b.itemsize});
    return axes;
}

/// One element of `p` as float32; float32 keeps its bits, NaN payloads
/// included. Sources need not be aligned.
template <class T>
void load(float* dst, const char* p) {
    if constexpr (std::is_same_v<T, float>) {
        std::memcpy(dst, p, sizeof(float));
    } else {
        T v;
        std::memcpy(&v, p, sizeof v);
        *dst = static_cast<float>(v);
    }
}

/// `n` elements `step` bytes apart.
template <class T>
void convert_run(const char* src, Py_ssize_t n, Py_ssize_t step, float* dst) {
    constexpr auto size = static_cast<Py_ssize_t>(sizeof(T));
    if (step == size) {
        if constexpr (std::is_same_v<T, float>) {
            std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
        } else {
            // The walk with a constant step, which the compiler vectorises.
            for (Py_ssize_t i = 0; i < n; ++i) load<T>(dst + i, src + i * size);
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) load<T>(dst + i, src + i * step);
    }
}

/// A plane whose rows lie closer together in memory than the elements of a
/// row (Fortran order, a transpose): walked in tiles that stay in the cache,
/// instead of touching a new cache line for every element read.
template <class T>
void convert_plane(const char* src, Axis rows, Axis cols, float* dst) {
    constexpr Py_ssize_t tile = 32;
    for (Py_ssize_t i0 = 0; i0 < rows.extent; i0 += tile) {
        const Py_ssize_t i1 = std::min(i0 + tile, rows.extent);
        for (Py_ssize_t j0 = 0; j0 < cols.extent; j0 += tile) {
            const Py_ssize_t j1 = std::min(j0 + tile, cols.extent);
            for (Py_ssize_t j = j0; j < j1; ++j)
                for (Py_ssize_t i = i0; i < i1; ++i)
                    load<T>(dst + i * cols.extent + j, src + i * rows.stride + j * cols.stride);
        }
    }
}

/// Copies the elements of `src` in row-major order into `dst`, converted to
/// float32.
template <class T>
void convert(const char* src, const std::vector<Axis>& axes, float* dst) {
    const Axis inner = axes.back();
    const bool tiled = axes.size() >= 2 && std::abs(inner.stride) > std::abs(axes[axes.size() - 2].stride);
    const Axis rows = tiled ? axes[axes.size() - 2] : Axis{1, 0};
    const std::size_t outer = axes.size() - (tiled ? 2 : 1);
    const Py_ssize_t block = rows.extent * inner.extent;
    std::vector<Py_ssize_t> index(outer, 0);
    for (;;) {
        if (tiled) {
            convert_plane<T>(src, rows, inner, dst);
        } else {
            convert_run<T>(src, inner.extent, inner.stride, dst);
        }
        dst += block;
        std::size_t k = outer;
        for (; k > 0; --k) {
            const Axis& a = axes[k - 1];
            src += a.stride;
            if (++index[k - 1] < a.extent) break;
            src -= a.stride * a.extent;
            index[k - 1] = 0;
        }
        if (k == 0) return;
    }
}

Image from_array(const py::object& obj) {
    if (PyObject_CheckBuffer(obj.ptr()) == 0)
        refuse_type("from_array",
                    "expected an object with the buffer protocol (uint8, uint16, float32 or float64 elements), got " +
                        std::string(Py_TYPE(obj.ptr())->tp_name));
    const HeldBuffer held(obj.ptr());
    const Py_buffer& b = held.get();
    const std::optional<tensor::PixelType> element = pixel_type_of(b.format, b.itemsize);
    if (!element)
        refuse_type("from_array", "unsupported element format '" + std::string(b.format ? b.format : "B") +
                                      "'; expected uint8 ('B'), uint16 ('H'), float32 ('f') or float64 ('d') in "
                                      "native byte order");
    // Extents the Tensor cannot record fail as its constructors fail.
    std::vector<int> dims(static_cast<std::size_t>(b.ndim));
    for (int k = 0; k < b.ndim; ++k) {
        if (b.shape[k] > INT_MAX) throw std::bad_array_new_length();
        dims[static_cast<std::size_t>(k)] = static_cast<int>(b.shape[k]);
    }
    const std::vector<Axis> axes = walk_of(b);

    py::gil_scoped_release unlocked;
    Image t(b.ndim, dims.data());
    if (t.length() == 0) return t;
    const auto* src = static_cast<const char*>(b.buf);
    switch (*element) {
        case tensor::PixelType::u8: convert<std::uint8_t>(src, axes, t.data); break;
        case tensor::PixelType::u16: convert<std::uint16_t>(src, axes, t.data); break;
        case tensor::PixelType::f32: convert<float>(src, axes, t.data); break;
        case tensor::PixelType::f64: convert<double>(src, axes, t.data); break;
    }
    return t;
}

/// The TensorView inside a view object; null until it is made. Read from the
/// object itself (the class is final, so the value is the first and only
/// one): the collector calls the functions below with every other thread
/// stopped, and py::cast would look the type up under pybind11's registry
/// lock, which a stopped thread may hold.
TensorView* held_view(PyObject* self) {
    const py::detail::value_and_holder vh = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
    return vh.holder_constructed() ? vh.value_ptr<TensorView>() : nullptr;
}

}  // namespace

void define_exchange(py::module_& m) {
    // The view holds its tensor, and a tensor of a subclass can hold the view
    // back (an attribute): the view takes part in the cycle collector, so
    // such a pair is freed like any other cycle.
    auto collectable = py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (const TensorView* v = held_view(self)) Py_VISIT(v->owner.ptr());
            return 0;
        };
        type->tp_clear = [](PyObject* self) {
            if (TensorView* v = held_view(self)) {
                v->owner = py::none();
                v->tensor = nullptr;
            }
            return 0;
        };
    });
    py::class_<TensorView>(m, "TensorView", py::buffer_protocol(), py::is_final(), collectable,
                           R"doc(A Tensor's memory, lent to other array libraries.

Made by :func:`view`. It exposes the buffer protocol (format ``'f'``, the
tensor's shape, row-major strides, writable) and DLPack (``__dlpack__``,
``__dlpack_device__``), so ``numpy.asarray(view)`` and
``numpy.from_dlpack(view)`` share the tensor's memory without a copy. It
keeps the tensor alive, as does every array made from it.
)doc")
        .def_buffer(&buffer_of)
        .def_property_readonly(
            "tensor", [](const TensorView& v) { return v.owner; }, "The Tensor whose memory this view lends.")
        .def("__dlpack__", &dlpack, py::kw_only(), py::arg("stream") = py::none(), py::arg("max_version") = py::none(),
             py::arg("dl_device") = py::none(), py::arg("copy").noconvert() = py::none(),
             R"doc(Export the tensor as a DLPack capsule.

Parameters
----------
stream : None
    Only None: the memory is the CPU's.
max_version : tuple of int, optional
    The highest DLPack version the consumer reads. From ``(1, 0)`` on the
    capsule is a "dltensor_versioned" of version 1.0, else a "dltensor".
dl_device : tuple of int, optional
    Only ``(1, 0)``, the CPU (as ``__dlpack_device__`` returns).
copy : bool, optional
    True exports a copy of the elements; False and None lend the tensor's
    own memory, which is always possible.

Raises
------
BufferError
    For a stream other than None or a device other than the CPU.
TypeError
    For a max_version or dl_device that is not a pair of ints, or a copy
    that is not a bool or None.
)doc")
        .def(
            "__dlpack_device__", [](const TensorView&) { return py::make_tuple(static_cast<int>(dl::kDLCPU), 0); },
            "The device of the memory: ``(1, 0)``, DLPack's CPU.");

    m.def("view", &view, py::arg("tensor"), R"doc(Lend a tensor's memory to other array libraries, without a copy.

Parameters
----------
tensor : Tensor
    Any tensor of rank 0 or more.

Returns
-------
TensorView
    An object with the buffer protocol and DLPack: ``numpy.asarray`` and
    ``numpy.from_dlpack`` of it give a float32 array of the tensor's shape
    that shares its memory, writes included. The view, and every array made
    from it, keeps the tensor alive.

Raises
------
ValueError
    "view: the tensor is null..." for a tensor without elements (made by
    ``Tensor.__new__`` alone).
)doc");

    m.def("from_array", &from_array, py::arg("obj"), R"doc(Copy an array into a new tensor of float32 elements.

Parameters
----------
obj : object with the buffer protocol
    A NumPy array, memoryview, bytes, array.array... of uint8, uint16,
    float32 or float64 elements in native byte order, of any rank and any
    strides (negative, Fortran order, sliced, read-only).

Returns
-------
Tensor
    The elements in row-major order, converted to float32: integers
    exactly, float64 rounded to nearest as ``from_list`` does, float32 bit
    for bit.

Raises
------
TypeError
    "from_array: ..." for an object without the buffer protocol or an
    element type other than the four above.
MemoryError
    For extents whose element count does not fit in a signed 32-bit
    integer, as for the Tensor constructors.
)doc");
}

}  // namespace kalvexon::native
