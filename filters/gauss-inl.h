// Row kernels of the separable Gaussian blur; included once per instruction
// set from filters/kernels.cpp.
//
// The blur's sums, horizontal and vertical alike, are
//     w[0] * x[0] + w[1] * (x[-1] + x[1]) + ... + w[R] * (x[-R] + x[R])
// rounded after every operation, left to right: the pair is added first,
// then multiplied by its weight, then added to the sum. Mul and Add only,
// never MulAdd, so every instruction set gives the same bits.

#if defined(KALVEXON_FILTERS_GAUSS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_GAUSS_INL_H_
#undef KALVEXON_FILTERS_GAUSS_INL_H_
#else
#define KALVEXON_FILTERS_GAUSS_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "filters/store-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Four vectors per step where the row allows: each sum is a chain of
// dependent adds, and four chains side by side keep the core busy.
constexpr int kGaussRowVectors = 4;
constexpr int kGaussPrefetchFloats = 512;
// Radii up to this are compiled with the radius fixed (sigma up to 2), so
// the sums unroll and keep their inputs in registers; larger ones loop.
constexpr int kFixedGaussRadius = 6;

// Calls f with std::integral_constant<int, radius> for the fixed radii, with
// std::integral_constant<int, 0> (the radius known only at run time) else.
template <int R = 2, class F>
HWY_INLINE void WithRadius(int radius, const F& f) {
    if constexpr (R > kFixedGaussRadius) {
        f(std::integral_constant<int, 0>());
    } else {
        if (radius == R) {
            f(std::integral_constant<int, R>());
        } else {
            WithRadius<R + 1>(radius, f);
        }
    }
}

// RC: the radius when fixed at compile time, else 0 and `radius` holds it.
template <int K, int RC, class D>
HWY_INLINE void GaussRowStep(const D d, const float* c, const float* weights, int radius_at_run_time, float* out) {
    const int radius = RC > 0 ? RC : radius_at_run_time;
    const int lanes = static_cast<int>(hn::Lanes(d));
    hn::Vec<D> acc[K];
    const auto w0 = hn::Set(d, weights[0]);
    for (int v = 0; v < K; ++v) acc[v] = hn::Mul(w0, hn::LoadU(d, c + v * lanes));
    for (int k = 1; k <= radius; ++k) {
        const auto w = hn::Set(d, weights[k]);
        for (int v = 0; v < K; ++v)
            acc[v] = hn::Add(acc[v],
                             hn::Mul(w, hn::Add(hn::LoadU(d, c + v * lanes - k), hn::LoadU(d, c + v * lanes + k))));
    }
    for (int v = 0; v < K; ++v) hn::StoreU(acc[v], d, out + v * lanes);
}

template <int RC, class D>
void GaussRowOf(const D d, const float* in, int out_cols, const float* weights, int radius, float* out) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    const float* centre = in + radius;
    std::int64_t j = 0;
    for (; j + kGaussRowVectors * lanes <= out_cols; j += kGaussRowVectors * lanes) {
        for (int q = 0; q < kGaussRowVectors * lanes; q += 16)
            __builtin_prefetch(centre + j + kGaussPrefetchFloats + q);
        GaussRowStep<kGaussRowVectors, RC>(d, centre + j, weights, radius, out + j);
    }
    for (; j < out_cols; j += lanes) {
        const std::int64_t at = std::min<std::int64_t>(j, out_cols - lanes);
        GaussRowStep<1, RC>(d, centre + at, weights, radius, out + at);
    }
}

void GaussRow(const float* in, int out_cols, const float* weights, int radius, float* out) {
    WithRadius(radius, [&](auto rc) {
        constexpr int RC = decltype(rc)::value;
        if (out_cols >= static_cast<int>(hn::Lanes(Full()))) {
            GaussRowOf<RC>(Full(), in, out_cols, weights, radius, out);
        } else {
            GaussRowOf<RC>(OneLane(), in, out_cols, weights, radius, out);
        }
    });
}

// Largest radius of the Gaussian (sigma 10).
constexpr int kMaxGaussRadius = 30;
// Output rows a column vector serves at once: each input vector is loaded
// from L2 once for G outputs and kept on the stack (L1) for the sums.
constexpr int kGaussGroup = 4;

// Outputs o0 .. o0 + G - 1 of one column vector at `at`.
template <int G, int RC, class D>
HWY_INLINE void GaussColumnGroup(const D d, const float* const* rows, int o0, std::int64_t at, const float* weights,
                                 int radius_at_run_time, float* out, std::ptrdiff_t out_stride) {
    using V = hn::Vec<D>;
    const int radius = RC > 0 ? RC : radius_at_run_time;
    V x[G + 2 * (RC > 0 ? RC : kMaxGaussRadius)];
    for (int t = 0; t < G + 2 * radius; ++t) x[t] = hn::LoadU(d, rows[o0 + t] + at);
    V acc[G];
    const auto w0 = hn::Set(d, weights[0]);
    for (int g = 0; g < G; ++g) acc[g] = hn::Mul(w0, x[g + radius]);
    for (int k = 1; k <= radius; ++k) {
        const auto w = hn::Set(d, weights[k]);
        for (int g = 0; g < G; ++g) acc[g] = hn::Add(acc[g], hn::Mul(w, hn::Add(x[g + radius - k], x[g + radius + k])));
    }
    for (int g = 0; g < G; ++g) hn::StoreU(acc[g], d, RowAt(out, out_stride, o0 + g) + at);
}

// rows[0 .. out_rows + 2 * radius - 1] are the input rows from the top;
// output row o is centred on rows[o + radius].
template <int RC, class D>
void GaussColumnsOf(const D d, const float* const* rows, int out_rows, int cols, const float* weights, int radius,
                    float* out, std::ptrdiff_t out_stride) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    int o0 = 0;
    for (; o0 + kGaussGroup <= out_rows; o0 += kGaussGroup) {
        for (std::int64_t j = 0; j < cols; j += lanes) {
            // The output lines a few vectors on, fetched for writing before
            // the stores reach them.
            if (j % 16 == 0)
                for (int g = 0; g < kGaussGroup; ++g)
                    __builtin_prefetch(RowAt(out, out_stride, o0 + g) + j + kGaussPrefetchFloats / 8, 1);
            GaussColumnGroup<kGaussGroup, RC>(d, rows, o0, std::min<std::int64_t>(j, cols - lanes), weights, radius,
                                              out, out_stride);
        }
    }
    for (; o0 < out_rows; ++o0) {
        for (std::int64_t j = 0; j < cols; j += lanes)
            GaussColumnGroup<1, RC>(d, rows, o0, std::min<std::int64_t>(j, cols - lanes), weights, radius, out,
                                    out_stride);
    }
}

void GaussColumns(const float* const* rows, int out_rows, int cols, const float* weights, int radius, float* out,
                  std::ptrdiff_t out_stride) {
    WithRadius(radius, [&](auto rc) {
        constexpr int RC = decltype(rc)::value;
        if (cols >= static_cast<int>(hn::Lanes(Full()))) {
            GaussColumnsOf<RC>(Full(), rows, out_rows, cols, weights, radius, out, out_stride);
        } else {
            GaussColumnsOf<RC>(OneLane(), rows, out_rows, cols, weights, radius, out, out_stride);
        }
    });
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_GAUSS_INL_H_
