// Dense, owning, row-major n-dimensional array: the one data type of the
// library. Images are rank-2 tensors whose extents are rows then columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "tensor/buffer.h"

namespace tensor {

/// Tag of the constructors that leave the elements unwritten, for routines
/// that overwrite every one of them before the tensor is seen.
struct uninitialized_t {
    explicit uninitialized_t() = default;
};
inline constexpr uninitialized_t uninitialized{};

namespace detail {

/// Element count of a shape. Throws std::bad_array_new_length when the count
/// is negative or does not fit in a signed 32-bit integer, so no buffer is
/// ever smaller than the shape it is recorded with.
int checked_count(int rank, const int* dims);

/// Product of the extents with 32-bit wrap-around, as the shape rule defines it.
inline int wrapped_count(int rank, const int* dims) noexcept {
    if (rank <= 0) return 1;
    std::uint32_t n = 1;
    for (int k = 0; k < rank; ++k) n *= static_cast<std::uint32_t>(dims[k]);
    return static_cast<int>(n);
}

/// Appends one element as printf's "%f" does, honouring the numeric locale.
void append_fixed(std::string& out, double v);
/// The same text without consulting the locale: valid only while
/// plain_fixed_format() holds (a "." decimal point, round-to-nearest).
void append_fixed_plain(std::string& out, double v);
bool plain_fixed_format() noexcept;

}  // namespace detail

/// Owning n-dimensional array. `rank` 0 is a scalar with one element and no
/// extents; `rank` -1 marks the null state a tensor is left in after a move.
template <typename T>
class Tensor {
public:
    int rank;
    int* dims;
    T* data;

    /// The scalar: one element, zero.
    Tensor() : rank(0), dims(nullptr), data(allocate(1)) {}

    /// General constructor; copies `rank` extents from `dims_in`, which may be
    /// null when `rank` is 0.
    Tensor(int rank_in, const int* dims_in) : rank(0), dims(nullptr), data(nullptr) {
        if (rank_in < 0) throw std::runtime_error("Error: Null tensor, rank is invalid!");
        if (rank_in == 0) {
            data = allocate(1);
            return;
        }
        if (dims_in == nullptr) throw std::runtime_error("Error: Null tensor, dims is invalid!");
        init_shape(rank_in, dims_in);
    }

    /// Rank-2 constructor; extents are stored as given.
    Tensor(int rows, int cols) : rank(0), dims(nullptr), data(nullptr) {
        const int d[2] = {rows, cols};
        init_shape(2, d);
    }

    /// Rank-2 constructor whose elements the caller must all write.
    Tensor(int rows, int cols, uninitialized_t) : rank(0), dims(nullptr), data(nullptr) {
        const int d[2] = {rows, cols};
        init_shape(2, d, false);
    }

    Tensor(const Tensor& s) : rank(s.rank), dims(nullptr), data(nullptr) {
        if (s.rank < 0) return;  // a null tensor copies as null
        if (s.rank == 0) {
            data = allocate(1);
            data[0] = s.data[0];
            return;
        }
        init_shape(s.rank, s.dims, false);
        std::memcpy(data, s.data, static_cast<std::size_t>(length()) * sizeof(T));
    }

    Tensor(Tensor&& s) noexcept : rank(s.rank), dims(s.dims), data(s.data) {
        s.rank = -1;
        s.dims = nullptr;
        s.data = nullptr;
    }

    Tensor& operator=(Tensor&& s) noexcept {
        if (this == &s) return *this;
        free_arrays();
        rank = s.rank;
        dims = s.dims;
        data = s.data;
        s.rank = -1;
        s.dims = nullptr;
        s.data = nullptr;
        return *this;
    }

    Tensor& operator=(const Tensor&) = delete;

    ~Tensor() { free_arrays(); }

    /// Element count: 1 for a scalar, else the product of the extents.
    int length() const noexcept { return detail::wrapped_count(rank, dims); }

    /// Element access by exactly `rank` indices; the values are not range-checked.
    template <typename... I>
    T& operator()(I... idx) {
        return data[flat_of(idx...)];
    }
    template <typename... I>
    const T& operator()(I... idx) const {
        return data[flat_of(idx...)];
    }

    /// Row-major flat index of `rank` indices (the last axis varies fastest).
    int flat_index(const int* idx) const noexcept {
        if (rank <= 0) return 0;
        std::uint32_t flat = static_cast<std::uint32_t>(idx[rank - 1]);
        std::uint32_t stride = 1;
        for (int k = rank - 2; k >= 0; --k) {
            stride *= static_cast<std::uint32_t>(dims[k + 1]);
            flat += static_cast<std::uint32_t>(idx[k]) * stride;
        }
        return static_cast<int>(flat);
    }

    /// Text form: a header line, then the elements with a line break per
    /// innermost row and a blank line between 2-D slices.
    std::string repr() const {
        if (rank < 0 && dims == nullptr && data == nullptr) return "tensor(null)";
        std::string out = "tensor(" + std::to_string(rank) + "D)<" + typeid(T).name() + ">:\n";
        const int n = length();
        if (n <= 0) return out;
        const int row = rank >= 1 ? dims[rank - 1] : 0;
        const int slice = rank >= 2 ? static_cast<int>(static_cast<std::uint32_t>(row) *
                                                       static_cast<std::uint32_t>(dims[rank - 2]))
                                    : 0;
        out.reserve(out.size() + static_cast<std::size_t>(n) * 12);
        // printf is several times slower than a locale-free conversion that
        // produces the same digits; use it only when the locale demands.
        auto append = detail::plain_fixed_format() ? detail::append_fixed_plain : detail::append_fixed;
        for (int i = 0; i < n; ++i) {
            if (rank >= 1 && i != 0 && row != 0 && i % row == 0) out += '\n';
            if (rank >= 2 && i != 0 && slice != 0 && i % slice == 0) out += '\n';
            out += ' ';
            append(out, static_cast<double>(data[i]));
        }
        return out;
    }

private:
    static T* allocate(int count, bool zeroed = true) {
        return static_cast<T*>(allocate_bytes(static_cast<std::size_t>(count) * sizeof(T), zeroed));
    }

    void init_shape(int r, const int* d, bool zeroed = true) {
        const int n = detail::checked_count(r, d);
        int* dd = new int[r];
        for (int k = 0; k < r; ++k) dd[k] = d[k];
        try {
            data = allocate(n, zeroed);
        } catch (...) {
            delete[] dd;
            throw;
        }
        rank = r;
        dims = dd;
    }

    void free_arrays() noexcept {
        if (data != nullptr) {
            release_bytes(data, static_cast<std::size_t>(length()) * sizeof(T));
            data = nullptr;
        }
        rank = -1;
        delete[] dims;
        dims = nullptr;
    }

    template <typename... I>
    int flat_of(I... idx) const {
        constexpr int k = static_cast<int>(sizeof...(I));
        if (k != rank) throw std::runtime_error("Error: incorrect number of indexes");
        if constexpr (k == 0) {
            return 0;
        } else {
            const int ix[k] = {static_cast<int>(idx)...};
            return flat_index(ix);
        }
    }
};

/// A grayscale image: a rank-2 tensor, rows then columns, one float per pixel.
using Image = Tensor<float>;

}  // namespace tensor
