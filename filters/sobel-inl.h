// Band kernels of the Sobel magnitude and of its direction codes; included
// once per instruction set from filters/kernels.cpp.
//
// Gx and Gy are the sums of nine products, in kernel row-major order from 0.
// The products with weight +-1 and +-2 are exact (x * 2 == x + x, also on
// overflow), so Gx is computed as ((((a02 - a00) - 2 a10) + 2 a12) - a20)
// + a22 and Gy as ((a20 - ((a00 + 2 a01) + a02)) + 2 a21) + a22, the same
// roundings in the same order. Round-to-nearest is symmetric, so negating a
// partial sum changes no bits beyond the sign of a zero. The three
// zero-weight products of each kernel add a signed zero, or a NaN when their
// pixel is infinite or NaN; a signed zero only changes the sign of a zero
// sum, which the squares remove. So only rows holding a non-finite pixel add
// those terms back, as z (0 or NaN) over the five pixels the zero weights
// of either kernel touch.

#if defined(KALVEXON_FILTERS_SOBEL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_SOBEL_INL_H_
#undef KALVEXON_FILTERS_SOBEL_INL_H_
#else
#define KALVEXON_FILTERS_SOBEL_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filters/kernels.h"
#include "filters/store-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Gx and Gy of the windows whose top-left pixels are at row0..row2, in the
// order of the single step; the magnitudes and the directions both use them.
template <class D>
HWY_INLINE void SobelGradients(const D d, const float* row0, const float* row1, const float* row2, hn::Vec<D>& gx,
                               hn::Vec<D>& gy) {
    const auto a00 = hn::LoadU(d, row0), a01 = hn::LoadU(d, row0 + 1), a02 = hn::LoadU(d, row0 + 2);
    const auto a10 = hn::LoadU(d, row1), a12 = hn::LoadU(d, row1 + 2);
    const auto a20 = hn::LoadU(d, row2), a21 = hn::LoadU(d, row2 + 1), a22 = hn::LoadU(d, row2 + 2);
    gx = hn::Sub(a02, a00);
    gx = hn::Sub(gx, hn::Add(a10, a10));
    gx = hn::Add(gx, hn::Add(a12, a12));
    gx = hn::Sub(gx, a20);
    gx = hn::Add(gx, a22);
    const auto top = hn::Add(hn::Add(a00, hn::Add(a01, a01)), a02);
    gy = hn::Sub(a20, top);
    gy = hn::Add(gy, hn::Add(a21, a21));
    gy = hn::Add(gy, a22);
}

// 0 where the five zero-weight pixels of the window are finite, else NaN.
template <class D>
HWY_INLINE hn::Vec<D> SobelZeroTerms(const D d, const float* row0, const float* row1, const float* row2) {
    const auto a01 = hn::LoadU(d, row0 + 1), a10 = hn::LoadU(d, row1), a11 = hn::LoadU(d, row1 + 1),
               a12 = hn::LoadU(d, row1 + 2), a21 = hn::LoadU(d, row2 + 1);
    const auto z = hn::Add(hn::Add(hn::Sub(a01, a01), hn::Sub(a21, a21)),
                           hn::Add(hn::Sub(a10, a10), hn::Sub(a12, a12)));
    return hn::Add(z, hn::Sub(a11, a11));
}

// Whether a row of cols >= lanes floats holds an infinity or a NaN: x - x is
// 0 for finite x and NaN otherwise.
template <class D>
HWY_INLINE bool RowNonFinite(const D d, const float* row, int cols) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    auto acc = hn::Zero(d);
    for (std::int64_t j = 0; j < cols; j += lanes) {
        const auto x = hn::LoadU(d, row + std::min<std::int64_t>(j, cols - lanes));
        acc = hn::Add(acc, hn::Sub(x, x));
    }
    return !hn::AllTrue(d, hn::Eq(acc, acc));
}

// The direction code (see kernels::sobel_magnitudes) of gx and gy, in 32-bit
// lanes.
template <class D>
HWY_INLINE hn::Vec<hn::Rebind<std::int32_t, D>> DirectionCode(const D d, hn::Vec<D> gx, hn::Vec<D> gy) {
    const hn::Rebind<std::int32_t, D> di;
    const auto t = hn::Set(d, kTan22_5);
    const auto ax = hn::Abs(gx), ay = hn::Abs(gy);
    // Both nonzero wherever this choice stands: same sign bit.
    const auto signs_differ = hn::Lt(hn::Xor(hn::BitCast(di, gx), hn::BitCast(di, gy)), hn::Zero(di));
    auto code = hn::IfThenElse(signs_differ, hn::Set(di, 3), hn::Set(di, 2));
    code = hn::IfThenElse(hn::RebindMask(di, hn::Le(ax, hn::Mul(t, ay))), hn::Set(di, 1), code);
    return hn::IfThenElse(hn::RebindMask(di, hn::Le(ay, hn::Mul(t, ax))), hn::Set(di, 0), code);
}

// The largest lane of a running maximum (NaN never wins), from kSobelMaxStart.
template <class D>
HWY_INLINE float LargestLane(const D d, hn::Vec<D> largest) {
    HWY_ALIGN float lane_values[hn::MaxLanes(D())];
    hn::Store(largest, d, lane_values);
    float result = kSobelMaxStart;
    for (int q = 0; q < static_cast<int>(hn::Lanes(d)); ++q)
        if (lane_values[q] > result) result = lane_values[q];
    return result;
}

// Magnitudes, unscaled, of out_rows rows, with the largest of them by the
// running-maximum rule (NaN never wins). Scaling them afterwards is the
// single step's last multiply. With `codes`, the direction codes of the same
// gx and gy go there, `code_stride` bytes a row.
template <class D>
float SobelMagnitudesOf(const D d, const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                        std::ptrdiff_t out_stride, std::uint8_t* codes, std::ptrdiff_t code_stride) {
    using V = hn::Vec<D>;
    const hn::Rebind<std::uint8_t, D> du8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int out_cols = cols - 2;
    bool nonfinite[3] = {RowNonFinite(d, in, cols), RowNonFinite(d, RowAt(in, in_stride, 1), cols), false};
    V largest = hn::Set(d, kSobelMaxStart);
    for (int i = 0; i < out_rows; ++i) {
        const float* row0 = RowAt(in, in_stride, i);
        const float* row1 = RowAt(in, in_stride, i + 1);
        const float* row2 = RowAt(in, in_stride, i + 2);
        float* o = RowAt(out, out_stride, i);
        std::uint8_t* c = codes != nullptr ? codes + code_stride * i : nullptr;
        bool slow = nonfinite[0] || nonfinite[1];
        // Row i + 2 is checked in the same loop, from the loads of its
        // columns 0 .. out_cols - 1 and 2 .. cols - 1 (all of them once
        // out_cols >= 2), rather than in a pass of its own before. The row's
        // largest is kept apart until the check passes; if it fails, the row
        // is done again with the zero-weight terms. The largest of a set of
        // non-NaN values does not depend on the order they are compared in.
        // The Sobel step at 4096 x 4096 (AVX-512, best of seven, two runs):
        // 16.9 and 17.5 ms, against 19.5 and 18.1 ms with a checking pass of
        // its own per row.
        bool redo = false;
        if (!slow && out_cols >= 2) {
            V row_largest = hn::Set(d, kSobelMaxStart);
            V zero_or_nan = hn::Zero(d);
            for (std::int64_t j = 0; j < out_cols; j += lanes) {
                const std::int64_t at = std::min<std::int64_t>(j, out_cols - lanes);
                const V a20 = hn::LoadU(d, row2 + at), a22 = hn::LoadU(d, row2 + at + 2);
                zero_or_nan = hn::Add(zero_or_nan, hn::Add(hn::Sub(a20, a20), hn::Sub(a22, a22)));
                V gx, gy;
                SobelGradients(d, row0 + at, row1 + at, row2 + at, gx, gy);
                const V magnitude = hn::Sqrt(hn::Add(hn::Mul(gx, gx), hn::Mul(gy, gy)));
                if (c != nullptr) hn::StoreU(hn::DemoteTo(du8, DirectionCode(d, gx, gy)), du8, c + at);
                row_largest = hn::IfThenElse(hn::Gt(magnitude, row_largest), magnitude, row_largest);
                hn::StoreU(magnitude, d, o + at);
            }
            nonfinite[2] = !hn::AllTrue(d, hn::Eq(zero_or_nan, zero_or_nan));
            if (!nonfinite[2]) largest = hn::IfThenElse(hn::Gt(row_largest, largest), row_largest, largest);
            redo = nonfinite[2];
        } else {
            nonfinite[2] = RowNonFinite(d, row2, cols);
            redo = true;
        }
        if (redo) {
            slow = slow || nonfinite[2];
            for (std::int64_t j = 0; j < out_cols; j += lanes) {
                const std::int64_t at = std::min<std::int64_t>(j, out_cols - lanes);
                V gx, gy;
                SobelGradients(d, row0 + at, row1 + at, row2 + at, gx, gy);
                V magnitude = hn::Sqrt(hn::Add(hn::Mul(gx, gx), hn::Mul(gy, gy)));
                if (c != nullptr) hn::StoreU(hn::DemoteTo(du8, DirectionCode(d, gx, gy)), du8, c + at);
                if (slow) magnitude = hn::Add(magnitude, SobelZeroTerms(d, row0 + at, row1 + at, row2 + at));
                largest = hn::IfThenElse(hn::Gt(magnitude, largest), magnitude, largest);
                hn::StoreU(magnitude, d, o + at);
            }
        }
        nonfinite[0] = nonfinite[1];
        nonfinite[1] = nonfinite[2];
    }
    return LargestLane(d, largest);
}

float SobelMagnitudes(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                      std::ptrdiff_t out_stride, std::uint8_t* codes, std::ptrdiff_t code_stride) {
    if (cols - 2 >= static_cast<int>(hn::Lanes(Full())))
        return SobelMagnitudesOf(Full(), in, in_stride, out_rows, cols, out, out_stride, codes, code_stride);
    return SobelMagnitudesOf(OneLane(), in, in_stride, out_rows, cols, out, out_stride, codes, code_stride);
}

// The colour gradient of three channels' blurred rows (see
// kernels::colour_magnitudes): each channel's gx and gy as the grey step
// computes them, then the strongest channel's or the structure tensor's
// magnitude and direction, NaN wherever a channel's gradient is NaN.
template <class D>
float ColourMagnitudesOf(const D d, const float* const* in, std::ptrdiff_t in_stride, int out_rows, int cols,
                         float* out, std::ptrdiff_t out_stride, std::uint8_t* codes, std::ptrdiff_t code_stride,
                         bool tensor) {
    using V = hn::Vec<D>;
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint8_t, D> du8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int out_cols = cols - 2;
    const V nan = hn::Set(d, __builtin_nanf(""));
    V largest = hn::Set(d, kSobelMaxStart);
    for (int i = 0; i < out_rows; ++i) {
        float* o = RowAt(out, out_stride, i);
        std::uint8_t* c = codes != nullptr ? codes + code_stride * i : nullptr;
        for (std::int64_t j = 0; j < out_cols; j += lanes) {
            const std::int64_t at = std::min<std::int64_t>(j, out_cols - lanes);
            V gx[kColourChannels], gy[kColourChannels];
            auto bad = hn::IsNaN(hn::Zero(d));
            for (int k = 0; k < kColourChannels; ++k) {
                const float* row0 = RowAt(in[k], in_stride, i) + at;
                const float* row1 = RowAt(in[k], in_stride, i + 1) + at;
                const float* row2 = RowAt(in[k], in_stride, i + 2) + at;
                SobelGradients(d, row0, row1, row2, gx[k], gy[k]);
                const V z = SobelZeroTerms(d, row0, row1, row2);
                bad = hn::Or(bad, hn::Or(hn::IsNaN(z), hn::Or(hn::IsNaN(gx[k]), hn::IsNaN(gy[k]))));
            }
            V magnitude, code_x, code_y;
            hn::Vec<decltype(di)> code;
            if (tensor) {
                V xx = hn::Mul(gx[0], gx[0]), yy = hn::Mul(gy[0], gy[0]), xy = hn::Mul(gx[0], gy[0]);
                for (int k = 1; k < kColourChannels; ++k) {
                    xx = hn::Add(xx, hn::Mul(gx[k], gx[k]));
                    yy = hn::Add(yy, hn::Mul(gy[k], gy[k]));
                    xy = hn::Add(xy, hn::Mul(gx[k], gy[k]));
                }
                const V diff = hn::Sub(xx, yy), twice = hn::Add(xy, xy);
                const V root = hn::Sqrt(hn::Add(hn::Mul(diff, diff), hn::Mul(twice, twice)));
                const V top = hn::Mul(hn::Add(hn::Add(xx, yy), root), hn::Set(d, 0.5f));
                magnitude = hn::Sqrt(hn::Mul(top, hn::Set(d, kOneThird)));
                if (c != nullptr) {
                    const V across = hn::Abs(twice);
                    code = hn::IfThenElse(hn::RebindMask(di, hn::Lt(twice, hn::Zero(d))), hn::Set(di, 3),
                                          hn::Set(di, 2));
                    code = hn::IfThenElse(hn::RebindMask(di, hn::Le(across, hn::Neg(diff))), hn::Set(di, 1), code);
                    code = hn::IfThenElse(hn::RebindMask(di, hn::Le(across, diff)), hn::Set(di, 0), code);
                }
            } else {
                magnitude = hn::Sqrt(hn::Add(hn::Mul(gx[0], gx[0]), hn::Mul(gy[0], gy[0])));
                code_x = gx[0];
                code_y = gy[0];
                for (int k = 1; k < kColourChannels; ++k) {
                    const V m = hn::Sqrt(hn::Add(hn::Mul(gx[k], gx[k]), hn::Mul(gy[k], gy[k])));
                    const auto take = hn::Gt(m, magnitude);
                    magnitude = hn::IfThenElse(take, m, magnitude);
                    code_x = hn::IfThenElse(take, gx[k], code_x);
                    code_y = hn::IfThenElse(take, gy[k], code_y);
                }
                if (c != nullptr) code = DirectionCode(d, code_x, code_y);
            }
            magnitude = hn::IfThenElse(bad, nan, magnitude);
            if (c != nullptr) hn::StoreU(hn::DemoteTo(du8, code), du8, c + at);
            largest = hn::IfThenElse(hn::Gt(magnitude, largest), magnitude, largest);
            hn::StoreU(magnitude, d, o + at);
        }
    }
    return LargestLane(d, largest);
}

float ColourMagnitudes(const float* const* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                       std::ptrdiff_t out_stride, std::uint8_t* codes, std::ptrdiff_t code_stride, bool tensor) {
    if (cols - 2 >= static_cast<int>(hn::Lanes(Full())))
        return ColourMagnitudesOf(Full(), in, in_stride, out_rows, cols, out, out_stride, codes, code_stride, tensor);
    return ColourMagnitudesOf(OneLane(), in, in_stride, out_rows, cols, out, out_stride, codes, code_stride, tensor);
}

// Magnitudes times the scale, as the single step's last multiply; `out` may
// be `in`. The last vector, shifted left to end at the last column, is
// loaded before anything is written, so the columns it shares with the one
// before are not scaled twice.
template <class D>
void ScaleRowOf(const D d, const float* in, int cols, float scale, float* out) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto factor = hn::Set(d, scale);
    const auto last = hn::LoadU(d, in + cols - lanes);
    std::int64_t j = 0;
    for (; j + lanes <= cols; j += lanes) hn::StoreU(hn::Mul(hn::LoadU(d, in + j), factor), d, out + j);
    if (j < cols) hn::StoreU(hn::Mul(last, factor), d, out + cols - lanes);
}

void ScaleRow(const float* in, int cols, float scale, float* out) {
    if (cols >= static_cast<int>(hn::Lanes(Full()))) {
        ScaleRowOf(Full(), in, cols, scale, out);
    } else {
        ScaleRowOf(OneLane(), in, cols, scale, out);
    }
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_SOBEL_INL_H_
