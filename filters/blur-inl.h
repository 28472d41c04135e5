// Band kernel of the 5 x 5 Gaussian pass; included once per instruction set
// from filters/kernels.cpp.
//
// Each output pixel adds its 25 products in kernel row-major order, starting
// from 0. The kernel walks down a strip of one or two vectors of output
// columns and streams the input rows through it: input row r is loaded once
// (five shifted loads) and feeds the five output rows r - 4 .. r, output row
// r - k taking its kernel-row-k terms. Those arrive in increasing k for
// every output row, so each sum still sees its terms in row-major order.
// Rows 3 and 4 of the kernel repeat rows 1 and 0, so one product serves two
// accumulators.

#if defined(KALVEXON_FILTERS_BLUR_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_BLUR_INL_H_
#undef KALVEXON_FILTERS_BLUR_INL_H_
#else
#define KALVEXON_FILTERS_BLUR_INL_H_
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

// Floats ahead, in the same row, that a strip prefetches (see BlurStrip).
// One pass at 4096 x 4096 (AVX-512, best of five): 64 floats ahead 11.7 ms,
// 32 ahead 12.1 ms, 128 ahead 11.7 ms, no prefetch 15.4 ms.
constexpr int kBlurPrefetchFloats = 64;
// Floats in a cache line: one prefetch per line.
constexpr int kPrefetchStride = 16;

template <class D>
struct BlurWeights {
    hn::Vec<D> w[15];  // kernel rows 0, 1, 2
};

// Input row r (rotation s = r mod 5) into the K vectors of a strip. The
// accumulator of output row o lives in slot o mod 5, so output row r - k is
// in slot (s - k) mod 5; slot s starts afresh from 0 with kernel row 0.
// Every sum is one chain of 25 dependent adds; K > 1 strips side by side
// give the core independent chains to overlap.
template <int K, int S, class D>
HWY_INLINE void BlurStep(const D d, const float* row, const BlurWeights<D>& w, hn::Vec<D> (&acc)[5][K]) {
    constexpr int k0 = S, k1 = (S + 4) % 5, k2 = (S + 3) % 5, k3 = (S + 2) % 5, k4 = (S + 1) % 5;
    const int lanes = static_cast<int>(hn::Lanes(d));
    for (int v = 0; v < K; ++v) acc[k0][v] = hn::Zero(d);
    for (int l = 0; l < 5; ++l) {
        for (int v = 0; v < K; ++v) {
            const auto t = hn::Mul(hn::LoadU(d, row + v * lanes + l), w.w[l]);
            acc[k0][v] = hn::Add(acc[k0][v], t);
            acc[k4][v] = hn::Add(acc[k4][v], t);
        }
    }
    for (int l = 0; l < 5; ++l) {
        for (int v = 0; v < K; ++v) {
            const auto t = hn::Mul(hn::LoadU(d, row + v * lanes + l), w.w[5 + l]);
            acc[k1][v] = hn::Add(acc[k1][v], t);
            acc[k3][v] = hn::Add(acc[k3][v], t);
        }
    }
    for (int l = 0; l < 5; ++l) {
        for (int v = 0; v < K; ++v)
            acc[k2][v] = hn::Add(acc[k2][v], hn::Mul(hn::LoadU(d, row + v * lanes + l), w.w[10 + l]));
    }
}

// Output rows 0 .. out_rows - 1, columns j .. j + K * lanes - 1 of a band;
// carry_in and carry_out as for blur5_band. Without carry_in the slots of
// the rows before 0 collect sums that are never stored.
template <int K, class D>
HWY_INLINE void BlurStrip(const D d, const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride,
                          int out_rows, int out_cols, int j, const BlurWeights<D>& w, const float* carry_in,
                          float* carry_out) {
    using V = hn::Vec<D>;
    const int lanes = static_cast<int>(hn::Lanes(d));
    V acc[5][K];
    int r = 0;
    if (carry_in == nullptr) {
        for (int q = 0; q < 5; ++q)
            for (int v = 0; v < K; ++v) acc[q][v] = hn::Zero(d);
    } else {
        // Slot q holds output row q for q < 4; the slot of row 4 starts
        // afresh at input row 4.
        for (int q = 0; q < 5; ++q)
            for (int v = 0; v < K; ++v)
                acc[q][v] = q < 4 ? hn::LoadU(d, RowAt(carry_in, out_cols, q) + j + v * lanes) : hn::Zero(d);
        r = 4;
    }
    const int r_end = out_rows + 4;
    const int r_start = r;
    // The row finished by input row r sits in slot (r + 1) mod 5.
    auto step = [&](auto rotation) {
        constexpr int s = decltype(rotation)::value;
        const float* row = RowAt(in, in_stride, r) + j;
        // Each row of the band is its own stream, more than the hardware
        // prefetcher follows: fetch the part of this input row, and of the
        // output row, that a strip a few places to the right will use.
        for (int q = 0; q < K * lanes; q += kPrefetchStride) {
            __builtin_prefetch(row + kBlurPrefetchFloats + q);
            if (r >= 4) __builtin_prefetch(RowAt(out, out_stride, r - 4) + j + kBlurPrefetchFloats + q, 1);
        }
        BlurStep<K, s>(d, row, w, acc);
        if (r >= 4) {
            for (int v = 0; v < K; ++v)
                hn::StoreU(acc[(s + 1) % 5][v], d, RowAt(out, out_stride, r - 4) + j + v * lanes);
        }
        return ++r != r_end;
    };
    // Rotation s must equal r mod 5; start the unrolled cycle where r falls.
    switch (r_start % 5) {
        case 0: goto s0;
        case 1: goto s1;
        case 2: goto s2;
        case 3: goto s3;
        default: goto s4;
    }
    for (;;) {
    s0:
        if (!step(std::integral_constant<int, 0>())) break;
    s1:
        if (!step(std::integral_constant<int, 1>())) break;
    s2:
        if (!step(std::integral_constant<int, 2>())) break;
    s3:
        if (!step(std::integral_constant<int, 3>())) break;
    s4:
        if (!step(std::integral_constant<int, 4>())) break;
    }
    if (carry_out != nullptr) {
        // Output row out_rows + k (k < 4) sits in slot (out_rows + k) mod 5.
        for (int k = 0; k < 4; ++k) {
            const int q = (out_rows + k) % 5;
            for (int v = 0; v < K; ++v) hn::StoreU(acc[q][v], d, RowAt(carry_out, out_cols, k) + j + v * lanes);
        }
    }
}

template <class D>
void Blur5BandOf(const D d, const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride,
                 int out_rows, int out_cols, const float* weights, const float* carry_in, float* carry_out) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    BlurWeights<D> w;
    for (int q = 0; q < 15; ++q) w.w[q] = hn::Set(d, weights[q]);
    // Two vectors per strip; what is left, one vector at a time, the last
    // one shifted left to end at the last column (the columns it shares
    // with the one before get the same values again).
    // Column counts in 64 bits: a row may be nearly INT_MAX wide.
    std::int64_t j = 0;
    for (; j + 2 * lanes <= out_cols; j += 2 * lanes)
        BlurStrip<2>(d, in, in_stride, out, out_stride, out_rows, out_cols, static_cast<int>(j), w, carry_in,
                     carry_out);
    for (; j < out_cols; j += lanes)
        BlurStrip<1>(d, in, in_stride, out, out_stride, out_rows, out_cols,
                     static_cast<int>(std::min<std::int64_t>(j, out_cols - lanes)), w, carry_in, carry_out);
}

void Blur5Band(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride, int out_rows,
               int out_cols, const float* weights, const float* carry_in, float* carry_out) {
    if (out_cols >= static_cast<int>(hn::Lanes(Full()))) {
        Blur5BandOf(Full(), in, in_stride, out, out_stride, out_rows, out_cols, weights, carry_in, carry_out);
    } else {
        Blur5BandOf(OneLane(), in, in_stride, out, out_stride, out_rows, out_cols, weights, carry_in, carry_out);
    }
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_BLUR_INL_H_
