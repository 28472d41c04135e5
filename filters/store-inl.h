// Row addressing and the row writer shared by the kernels; included once per
// instruction set from filters/kernels.cpp.

#if defined(KALVEXON_FILTERS_STORE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_STORE_INL_H_
#undef KALVEXON_FILTERS_STORE_INL_H_
#else
#define KALVEXON_FILTERS_STORE_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

/// Full vectors of floats; rows narrower than one of them run the same
/// kernels through a one-lane descriptor.
using Full = hn::ScalableTag<float>;
using OneLane = hn::CappedTag<float, 1>;

template <class T>
HWY_INLINE T* RowAt(T* first, std::ptrdiff_t stride, int row) {
    return first + stride * row;
}

// Streamed results are written in whole cache lines.
constexpr std::int64_t kLineBytes = 64;
constexpr std::int64_t kLineFloats = kLineBytes / sizeof(float);

// Writes the cols >= lanes floats at `out`, make(j) giving the vector of
// columns j .. j + lanes - 1 (make never reads past column cols - 1).
// Cached: vectors from the left, the last one shifted left to end at the
// last column. Streamed: every cache line that lies wholly inside the row is
// written with streaming stores and nothing else; the partial lines at both
// ends get ordinary stores, masked where a vector would reach into a
// streamed line. A line that mixed the two kinds of store would be read
// from memory after all, and would flush the pending streamed part early.
template <class D, class F>
HWY_INLINE void WriteRow(const D d, float* HWY_RESTRICT out, std::int64_t cols, bool stream, const F& make) {
    const std::int64_t lanes = static_cast<std::int64_t>(hn::Lanes(d));
    const auto addr = reinterpret_cast<std::uintptr_t>(out);
    // Columns before the first whole line.
    const std::int64_t head = addr % sizeof(float) != 0
                                  ? cols
                                  : static_cast<std::int64_t>(((kLineBytes - addr % kLineBytes) % kLineBytes) /
                                                              sizeof(float));
    // Streaming stores write whole 16-byte blocks; a narrower vector never streams.
    if (!stream || lanes * sizeof(float) < 16 || head + kLineFloats > cols) {
        for (std::int64_t j = 0; j < cols; j += lanes) {
            const std::int64_t at = std::min(j, cols - lanes);
            hn::StoreU(make(at), d, out + at);
        }
        return;
    }
    // End of the last whole line.
    const std::int64_t lines_end = head + (cols - head) / kLineFloats * kLineFloats;
    std::int64_t j = 0;
    for (; j + lanes <= head; j += lanes) hn::StoreU(make(j), d, out + j);
    if (j < head) {
        if (head >= lanes) {
            hn::StoreU(make(head - lanes), d, out + head - lanes);
        } else {
            hn::BlendedStore(make(0), hn::FirstN(d, static_cast<std::size_t>(head)), d, out);
        }
    }
    for (j = head; j < lines_end; j += lanes) hn::Stream(make(j), d, out + j);
    for (; j + lanes <= cols; j += lanes) hn::StoreU(make(j), d, out + j);
    if (j < cols) {
        if (cols - lanes >= lines_end) {
            hn::StoreU(make(cols - lanes), d, out + cols - lanes);
        } else {
            // Only the lanes from column j on.
            const auto written = hn::FirstN(d, static_cast<std::size_t>(j - (cols - lanes)));
            hn::BlendedStore(make(cols - lanes), hn::Not(written), d, out + cols - lanes);
        }
    }
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_STORE_INL_H_
