// Band kernel of non-maximum suppression, and the row kernel of the
// suppression along the gradient direction; included once per instruction
// set from filters/kernels.cpp.

#if defined(KALVEXON_FILTERS_NMS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_NMS_INL_H_
#undef KALVEXON_FILTERS_NMS_INL_H_
#else
#define KALVEXON_FILTERS_NMS_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filters/store-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// A pixel stays when it is >= both neighbours along at least one of the
// horizontal, vertical, diagonal and anti-diagonal lines; NaN compares false.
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
            const auto horizontal = hn::And(hn::Ge(x, hn::LoadU(d, row + at - 1)),
                                            hn::Ge(x, hn::LoadU(d, row + at + 1)));
            const auto vertical = hn::And(hn::Ge(x, hn::LoadU(d, above + at)), hn::Ge(x, hn::LoadU(d, below + at)));
            const auto diagonal = hn::And(hn::Ge(x, hn::LoadU(d, above + at - 1)),
                                          hn::Ge(x, hn::LoadU(d, below + at + 1)));
            const auto anti = hn::And(hn::Ge(x, hn::LoadU(d, above + at + 1)), hn::Ge(x, hn::LoadU(d, below + at - 1)));
            const auto keep = hn::Or(hn::Or(horizontal, vertical), hn::Or(diagonal, anti));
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

// Suppression along the gradient direction of one row: see
// kernels::thin_row for the rule. The codes are bytes, one per pixel,
// widened to the float lanes.
template <class D>
void ThinRowOf(const D d, const float* above, const float* row, const float* below, const std::uint8_t* codes, int cols,
               float* out) {
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint8_t, D> du8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int last = cols - 1;
    const auto horizontal = hn::Set(di, 0), vertical = hn::Set(di, 1), diagonal = hn::Set(di, 2), anti = hn::Set(di, 3);
    out[0] = 0.0f;
    out[last] = 0.0f;
    for (std::int64_t j = 1; j < last; j += lanes) {
        const std::int64_t at = std::min<std::int64_t>(j, last - lanes);
        const auto x = hn::LoadU(d, row + at);
        const auto code = hn::PromoteTo(di, hn::LoadU(du8, codes + at));
        // The neighbour before (above, or to the left) must be strictly
        // smaller, the one after no larger.
        const auto keep_h = hn::And(hn::Gt(x, hn::LoadU(d, row + at - 1)), hn::Ge(x, hn::LoadU(d, row + at + 1)));
        const auto keep_v = hn::And(hn::Gt(x, hn::LoadU(d, above + at)), hn::Ge(x, hn::LoadU(d, below + at)));
        const auto keep_d = hn::And(hn::Gt(x, hn::LoadU(d, above + at - 1)), hn::Ge(x, hn::LoadU(d, below + at + 1)));
        const auto keep_a = hn::And(hn::Gt(x, hn::LoadU(d, above + at + 1)), hn::Ge(x, hn::LoadU(d, below + at - 1)));
        const auto keep = hn::Or(hn::Or(hn::And(hn::RebindMask(d, hn::Eq(code, horizontal)), keep_h),
                                        hn::And(hn::RebindMask(d, hn::Eq(code, vertical)), keep_v)),
                                 hn::Or(hn::And(hn::RebindMask(d, hn::Eq(code, diagonal)), keep_d),
                                        hn::And(hn::RebindMask(d, hn::Eq(code, anti)), keep_a)));
        hn::StoreU(hn::IfThenElseZero(keep, x), d, out + at);
    }
}

void ThinRow(const float* above, const float* row, const float* below, const std::uint8_t* codes, int cols,
             float* out) {
    if (cols - 2 >= static_cast<int>(hn::Lanes(Full()))) {
        ThinRowOf(Full(), above, row, below, codes, cols, out);
    } else {
        ThinRowOf(OneLane(), above, row, below, codes, cols, out);
    }
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_NMS_INL_H_
