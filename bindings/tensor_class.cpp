// The Python class Tensor. Unlike the native accessor, every index that comes
// from Python is checked for type, sign and range before it is used.
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.h"

namespace kalvexon {

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

/// Exact Python ints (bool included); floats and __index__ objects are refused.
bool is_int(py::handle h) { return PyLong_Check(h.ptr()) != 0; }

std::vector<int> checked_indices(const Image& t, const py::args& args, std::size_t count) {
    if (count != static_cast<std::size_t>(t.rank))
        fail("Expected exactly " + std::to_string(t.rank) + " indices, got " + std::to_string(count));
    std::vector<int> idx(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (!is_int(args[k])) fail("All indices must be int");
        const int v = py::cast<int>(args[k]);
        if (v < 0) fail("Index must be >= 0");
        if (v >= t.dims[k])
            fail("Index out of bounds at axis " + std::to_string(k) + ": idx=" + std::to_string(v) +
                 ", dim=" + std::to_string(t.dims[k]));
        idx[k] = v;
    }
    return idx;
}

Image from_rank_and_dims(int rank, const std::vector<int>& dims) {
    if (rank < 0) fail("Tensor(rank, dims): rank must be >= 0");
    if (rank == 0) fail("Incorrect type: only ints in explicit Tensor(int ... dims)");
    if (static_cast<std::size_t>(rank) != dims.size()) fail("Tensor(rank, dims): len(dims) must equal rank");
    for (int d : dims)
        if (d <= 0) fail("Tensor(rank, dims): dims must be > 0");
    return Image(rank, dims.data());
}

Image from_extents(const py::args& args) {
    if (args.empty()) fail("Tensor(*dims): provide at least one int");
    std::vector<int> dims;
    dims.reserve(args.size());
    for (py::handle a : args) {
        if (!is_int(a)) fail("Tensor(*dims): all dims must be int");
        const int d = py::cast<int>(a);
        if (d <= 0) fail("Tensor(*dims): dims must be > 0");
        dims.push_back(d);
    }
    return Image(static_cast<int>(dims.size()), dims.data());
}

float get(const Image& t, const py::args& args) {
    if (t.rank == 0) {
        if (!args.empty()) fail("Scalar tensor: use get() with no indices");
        return t.data[0];
    }
    const std::vector<int> idx = checked_indices(t, args, args.size());
    return t.data[t.flat_index(idx.data())];
}

void set(Image& t, const py::args& args) {
    if (t.rank == 0) {
        if (args.size() != 1) fail("Scalar tensor: use set(value)");
        t.data[0] = py::cast<float>(args[0]);
        return;
    }
    const std::size_t n = args.size();
    if (n != static_cast<std::size_t>(t.rank) + 1)
        fail("Expected " + std::to_string(t.rank) + " indices + value, got " + std::to_string(n));
    // Indices are checked before the value is converted, and nothing is
    // written unless both pass.
    const std::vector<int> idx = checked_indices(t, args, n - 1);
    const float v = py::cast<float>(args[n - 1]);
    t.data[t.flat_index(idx.data())] = v;
}

/// Storage for an instance whose __init__ never ran (Tensor.__new__(Tensor)):
/// pybind11 allocates it on first use and hands it to the members as it is.
/// It is given the null state, which every member and function refuses or
/// renders, instead of whatever the allocator left there.
void* null_tensor_storage(std::size_t bytes) {
    void* p = ::operator new(bytes);
    Image scalar;
    auto* t = new (p) Image(std::move(scalar));
    Image drop(std::move(*t));  // leaves *t null and releases the element
    return p;
}

}  // namespace

void define_tensor_class(py::module_& m) {
    // Overloads are tried in this order, first without implicit conversions:
    // Tensor(2, [2, 3]) is (rank, dims) while Tensor(2, 3) is (*dims).
    py::class_<Image>(m, "Tensor")
        .def(py::init<>())
        .def(py::init(&from_rank_and_dims), py::arg("rank"), py::arg("dims"))
        .def(py::init([](const py::args& args) { return from_extents(args); }))
        .def_property_readonly("rank", [](const Image& t) { return t.rank; })
        .def_property_readonly("length", [](const Image& t) { return t.length(); })
        .def_property_readonly("dims",
                               [](const Image& t) {
                                   return std::vector<int>(t.dims, t.dims + (t.rank > 0 ? t.rank : 0));
                               })
        .def("get", &get)
        .def("set", &set)
        // A lambda, not the member pointer: pybind11 passes None as a null
        // `this` to a bound member function.
        .def("__repr__", [](const Image& t) { return t.repr(); });
    py::detail::get_type_info(typeid(Image))->operator_new = &null_tensor_storage;
}

}  // namespace kalvexon
