// Band kernel of non-maximum suppression, and the row kernel of the fused
// road's suppression (along any line or along the gradient direction) with
// its classes; included once per instruction set from filters/kernels.cpp.

#if defined(KALVEXON_FILTERS_NMS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_NMS_INL_H_
#undef KALVEXON_FILTERS_NMS_INL_H_
#else
#define KALVEXON_FILTERS_NMS_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filters/kernels.h"
#include "filters/store-inl.h"
#include "filters/threshold-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Whether pixels x stay in the suppression along any line: x >= both
// neighbours along at least one of the horizontal, vertical, diagonal and
// anti-diagonal lines; NaN compares false. at(dr, dc) loads the neighbours
// dr rows down and dc columns right.
template <class D, class Load>
HWY_INLINE hn::Mask<D> AnyLineKeeps(const D d, hn::Vec<D> x, const Load& at) {
    (void)d;
    const auto horizontal = hn::And(hn::Ge(x, at(0, -1)), hn::Ge(x, at(0, 1)));
    const auto vertical = hn::And(hn::Ge(x, at(-1, 0)), hn::Ge(x, at(1, 0)));
    const auto diagonal = hn::And(hn::Ge(x, at(-1, -1)), hn::Ge(x, at(1, 1)));
    const auto anti = hn::And(hn::Ge(x, at(-1, 1)), hn::Ge(x, at(1, -1)));
    return hn::Or(hn::Or(horizontal, vertical), hn::Or(diagonal, anti));
}

// Whether pixels x stay in the suppression along the gradient (see
// kernels::suppress_row for the rule): `code` the direction codes widened to
// 32-bit lanes, at(dr, dc) as for AnyLineKeeps, and scaled(v) the value the
// comparisons see of a loaded neighbour v. The two neighbours on each
// pixel's line are chosen first, so only they are scaled and compared.
template <class D, class Load, class Scale>
HWY_INLINE hn::Mask<D> AlongGradientKeeps(const D d, hn::Vec<D> x, hn::Vec<hn::Rebind<std::int32_t, D>> code,
                                          const Load& at, const Scale& scaled) {
    const hn::Rebind<std::int32_t, D> di;
    const auto vertical = hn::RebindMask(d, hn::Eq(code, hn::Set(di, 1)));
    const auto diagonal = hn::RebindMask(d, hn::Eq(code, hn::Set(di, 2)));
    const auto anti = hn::RebindMask(d, hn::Eq(code, hn::Set(di, 3)));
    // Horizontal unless another line is named.
    auto before = at(0, -1), after = at(0, 1);
    before = hn::IfThenElse(vertical, at(-1, 0), before);
    after = hn::IfThenElse(vertical, at(1, 0), after);
    before = hn::IfThenElse(diagonal, at(-1, -1), before);
    after = hn::IfThenElse(diagonal, at(1, 1), after);
    before = hn::IfThenElse(anti, at(-1, 1), before);
    after = hn::IfThenElse(anti, at(1, -1), after);
    // The neighbour before (above, or to the left) must be strictly
    // smaller, the one after no larger.
    return hn::And(hn::Gt(x, scaled(before)), hn::Ge(x, scaled(after)));
}

// Suppression along any line (AnyLineKeeps) of out_rows rows.
template <class D>
void NmsBandOf(const D d, const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
               std::ptrdiff_t out_stride) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int last = cols - 1;
    for (int i = 0; i < out_rows; ++i) {
        const float* above = RowAt(in, in_stride, i);
        const float* row = RowAt(in, in_stride, i + 1);
        const float* below = RowAt(in, in_stride, i + 2);
        float* o = RowAt(out, out_stride, i);
        o[0] = 0.0f;
        o[last] = 0.0f;
        for (std::int64_t j = 1; j < last; j += lanes) {
            const std::int64_t at = std::min<std::int64_t>(j, last - lanes);
            const auto x = hn::LoadU(d, row + at);
            const auto keep = AnyLineKeeps(d, x, [&](int dr, int dc) {
                return hn::LoadU(d, (dr < 0 ? above : dr > 0 ? below : row) + at + dc);
            });
            hn::StoreU(hn::IfThenElseZero(keep, x), d, o + at);
        }
    }
}

void NmsBand(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out, std::ptrdiff_t out_stride) {
    if (cols - 2 >= static_cast<int>(hn::Lanes(Full()))) {
        NmsBandOf(Full(), in, in_stride, out_rows, cols, out, out_stride);
    } else {
        NmsBandOf(OneLane(), in, in_stride, out_rows, cols, out, out_stride);
    }
}

// Suppression and classes of one row: see kernels::suppress_row. The
// magnitudes are scaled as they are loaded, with the multiply of
// kernels::scale_row, so every comparison sees the scaled values.
template <class D>
void SuppressRowOf(const D d, const float* above, const float* row, const float* below, const std::uint8_t* codes,
                   int cols, float scale, float low, float high, std::uint8_t* cls) {
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint8_t, D> du8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int last = cols - 1;
    const auto factor = hn::Set(d, scale), lo = hn::Set(d, low), hi = hn::Set(d, high);
    const std::uint8_t border = class_of(0.0f, low, high);  // suppressed, as on the border
    cls[0] = border;
    cls[last] = border;
    auto scaled = [&](hn::Vec<D> v) { return hn::Mul(v, factor); };
    for (std::int64_t j = 1; j < last; j += lanes) {
        const std::int64_t at = std::min<std::int64_t>(j, last - lanes);
        auto load = [&](int dr, int dc) { return hn::LoadU(d, (dr < 0 ? above : dr > 0 ? below : row) + at + dc); };
        const auto x = scaled(hn::LoadU(d, row + at));
        const auto keep = codes != nullptr
                              ? AlongGradientKeeps(d, x, hn::PromoteTo(di, hn::LoadU(du8, codes + at)), load, scaled)
                              : AnyLineKeeps(d, x, [&](int dr, int dc) { return scaled(load(dr, dc)); });
        hn::StoreU(hn::DemoteTo(du8, ClassOf(d, hn::IfThenElseZero(keep, x), lo, hi)), du8, cls + at);
    }
}

void SuppressRow(const float* above, const float* row, const float* below, const std::uint8_t* codes, int cols,
                 float scale, float low, float high, std::uint8_t* cls) {
    if (cols - 2 >= static_cast<int>(hn::Lanes(Full()))) {
        SuppressRowOf(Full(), above, row, below, codes, cols, scale, low, high, cls);
    } else {
        SuppressRowOf(OneLane(), above, row, below, codes, cols, scale, low, high, cls);
    }
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_NMS_INL_H_
