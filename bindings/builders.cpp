// Tensors built from Python values: a number, a flat sequence, or a sequence
// of equal-length rows. Sequences are read through the generic protocol
// (length, then item by index), never by iteration, so tuples, ranges, bytes
// and custom sequence types all work the same way.
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bindings.h"

namespace kalvexon {

namespace {

py::object item_at(py::handle seq, Py_ssize_t i) {
    PyObject* item = PySequence_GetItem(seq.ptr(), i);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

/// Length as a signed 32-bit count; a longer sequence cannot become a tensor
/// and is refused rather than truncated.
int length_of(py::handle seq) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > INT_MAX) throw std::runtime_error("from_list: sequence longer than 2147483647 items");
    return static_cast<int>(n);
}

bool is_sequence(py::handle obj) { return PySequence_Check(obj.ptr()) == 1; }

Image from_list_1d(py::handle seq) {
    const int n = length_of(seq);
    Image t(1, &n);
    for (int i = 0; i < n; ++i) t(i) = py::cast<float>(item_at(seq, i));
    return t;
}

Image from_list_2d(py::handle seq) {
    const int rows = length_of(seq);
    if (rows == 0) throw std::runtime_error("from_list: empty 2D list");
    int cols = 0;
    {
        const py::object first = item_at(seq, 0);
        if (!is_sequence(first)) throw std::runtime_error("from_list: expected list of lists");
        cols = length_of(first);
    }
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");

    // Shape first: a ragged list is reported before any element is converted.
    for (int i = 0; i < rows; ++i) {
        py::object row = item_at(seq, i);
        if (!is_sequence(row)) throw std::runtime_error("from_list: expected list of lists");
        if (length_of(row) != cols) throw std::runtime_error("from_list: all rows must have same length");
    }

    Image t(rows, cols);
    // Rows are fetched again: element conversions run Python code that may
    // have changed the outer sequence, so every fetch is checked anew.
    for (int i = 0; i < rows; ++i) {
        py::sequence row(item_at(seq, i));
        for (int j = 0; j < cols; ++j) t(i, j) = py::cast<float>(item_at(row, j));
    }
    return t;
}

Image from_list(const py::object& data) {
    if (!is_sequence(data)) throw std::runtime_error("from_list: expected a sequence");
    if (length_of(data) == 0) throw std::runtime_error("from_list: empty list");
    // Item 0 alone decides between a flat list and a list of rows.
    if (is_sequence(item_at(data, 0))) return from_list_2d(data);
    return from_list_1d(data);
}

}  // namespace

void define_builders(py::module_& m) {
    m.def("make_tensor", []() {
        Image t(2, 3);
        // Straight to file descriptor 1, bypassing sys.stdout.
        const std::string text = t.repr() + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return t.rank;
    });
    m.def(
        "scalar",
        [](float value) {
            Image t;
            t.data[0] = value;
            return t;
        },
        py::arg("value"));
    m.def("from_list", &from_list, py::arg("data"));
}

}  // namespace kalvexon
