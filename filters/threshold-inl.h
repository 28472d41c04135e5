// Row kernels of the double threshold and of the edge tracking's classes and
// result; included once per instruction set from filters/kernels.cpp.
// Ordered >= tests, high first; NaN fails both.

#if defined(KALVEXON_FILTERS_THRESHOLD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_THRESHOLD_INL_H_
#undef KALVEXON_FILTERS_THRESHOLD_INL_H_
#else
#define KALVEXON_FILTERS_THRESHOLD_INL_H_
#endif

#include <algorithm>
#include <cstdint>

#include "filters/store-inl.h"
#include "hwy/highway.h"

// Turns rows of float values into threshold output or tracking classes, and tracked classes into
// edge rows. ThresholdRow goes straight to 255, 50 or 0. The tracking path has two stages:
// ClassifyRow writes byte classes, and once tracking has changed them in the map, EdgeRow or
// EdgeBytesRow reduces them to 255 or 0, as floats or bytes. Each entry point takes full vectors
// when the row fills at least one, else a single lane.
HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

template <class D>
void ThresholdRowOf(const D d, const float* in, std::int64_t count, float low, float high, float* out, bool stream) {
    const auto lo = hn::Set(d, low), hi = hn::Set(d, high);
    const auto strong = hn::Set(d, 255.0f), weak = hn::Set(d, 50.0f);
    WriteRow(d, out, count, stream, [&](std::int64_t at) {
        const auto v = hn::LoadU(d, in + at);
        // The high test decides first, so if low is above high, a value between them is still
        // strong: with low 80 and high 40, 60 gives 255.
        return hn::IfThenElse(hn::Ge(v, hi), strong, hn::IfThenElseZero(hn::Ge(v, lo), weak));
    });
}

void ThresholdRow(const float* in, std::int64_t count, float low, float high, float* out, bool stream) {
    if (count >= static_cast<std::int64_t>(hn::Lanes(Full()))) {
        ThresholdRowOf(Full(), in, count, low, high, out, stream);
    } else {
        ThresholdRowOf(OneLane(), in, count, low, high, out, stream);
    }
}

// The tracking's classes of values v: 2 (strong) where v >= hi, else 1
// (weak) where v >= lo, else 0; in 32-bit lanes.
template <class D>
HWY_INLINE hn::Vec<hn::Rebind<std::int32_t, D>> ClassOf(const D d, hn::Vec<D> v, hn::Vec<D> lo, hn::Vec<D> hi) {
    (void)d;
    const hn::Rebind<std::int32_t, D> di;
    // Masks are rebound, not converted, which works because the float and integer lanes have the
    // same width.
    return hn::IfThenElse(hn::RebindMask(di, hn::Ge(v, hi)), hn::Set(di, 2),
                          hn::IfThenElseZero(hn::RebindMask(di, hn::Ge(v, lo)), hn::Set(di, 1)));
}

template <class D>
void ClassifyRowOf(const D d, const float* in, int cols, float low, float high, std::uint8_t* cls) {
    const hn::Rebind<std::uint8_t, D> du8;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto lo = hn::Set(d, low), hi = hn::Set(d, high);
    for (std::int64_t j = 0; j < cols; j += lanes) {
        // The last vector is pulled back to end at the row's end: 10 pixels in 8 lanes run at 0
        // and then 2, and pixels 2 to 7 are written twice with equal results. Needs cols >= lanes,
        // or the offset would be negative.
        const std::int64_t at = std::min<std::int64_t>(j, cols - lanes);
        hn::StoreU(hn::DemoteTo(du8, ClassOf(d, hn::LoadU(d, in + at), lo, hi)), du8, cls + at);
    }
}

void ClassifyRow(const float* in, int cols, float low, float high, std::uint8_t* cls) {
    if (cols >= static_cast<int>(hn::Lanes(Full()))) {
        ClassifyRowOf(Full(), in, cols, low, high, cls);
    } else {
        ClassifyRowOf(OneLane(), in, cols, low, high, cls);
    }
}

template <class D>
void EdgeRowOf(const D d, const std::uint8_t* cls, int cols, float* out, bool stream) {
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint8_t, D> du8;
    const auto mark = hn::Set(d, 255.0f);
    const auto six = hn::Set(di, 6), two = hn::Set(di, 2);
    WriteRow(d, out, cols, stream, [&](std::int64_t at) {
        const auto c = hn::PromoteTo(di, hn::LoadU(du8, cls + at));
        // Masking with 6 ignores bit 0, so 2 and 3 both give 2 and count as edges, while 0 and 1
        // give 0 and a dropped 4 gives 4.
        return hn::IfThenElseZero(hn::RebindMask(d, hn::Eq(hn::And(c, six), two)), mark);
    });
}

void EdgeRow(const std::uint8_t* cls, int cols, float* out, bool stream) {
    if (cols >= static_cast<int>(hn::Lanes(Full()))) {
        EdgeRowOf(Full(), cls, cols, out, stream);
    } else {
        EdgeRowOf(OneLane(), cls, cols, out, stream);
    }
}

template <class D>
void EdgeBytesRowOf(const D d, const std::uint8_t* cls, int cols, std::uint8_t* out) {
    const int lanes = static_cast<int>(hn::Lanes(d));
    const auto six = hn::Set(d, 6), two = hn::Set(d, 2), mark = hn::Set(d, 255);
    for (std::int64_t j = 0; j < cols; j += lanes) {
        const std::int64_t at = std::min<std::int64_t>(j, cols - lanes);
        // `out` must not be `cls`: the overlapping last vector would read back a written 255, and
        // 255 & 6 is 6, which clears the edge.
        hn::StoreU(hn::IfThenElseZero(hn::Eq(hn::And(hn::LoadU(d, cls + at), six), two), mark), d, out + at);
    }
}

void EdgeBytesRow(const std::uint8_t* cls, int cols, std::uint8_t* out) {
    const hn::ScalableTag<std::uint8_t> d;
    if (cols >= static_cast<int>(hn::Lanes(d))) {
        EdgeBytesRowOf(d, cls, cols, out);
    } else {
        EdgeBytesRowOf(hn::CappedTag<std::uint8_t, 1>(), cls, cols, out);
    }
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_THRESHOLD_INL_H_
