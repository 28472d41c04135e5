// Band kernel of non-maximum suppression; included once per instruction set
// from filters/kernels.cpp.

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

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_NMS_INL_H_
