// Row kernels that read 8- and 16-bit pixels as floats, for the fused road's
// input; included once per instruction set from filters/kernels.cpp. Every
// such value is a whole number below 2^24, so the float is exact.

#if defined(KALVEXON_FILTERS_PIXELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_PIXELS_INL_H_
#undef KALVEXON_FILTERS_PIXELS_INL_H_
#else
#define KALVEXON_FILTERS_PIXELS_INL_H_
#endif

#include <algorithm>
#include <cstdint>

#include "filters/store-inl.h"
#include "hwy/highway.h"

// Widens each unsigned pixel to a 32-bit integer and converts that to a float, a vector at a time.
// The entry points choose the width by row length: full vectors when the row fills at least one,
// otherwise the one-lane tag. The loops rely on that choice, and no state outlives a call.
HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

template <class T, class D>
void PixelsToFloatsOf(const D d, const T* in, int cols, float* out) {
    // Rebind keeps the lane count of d, so a load takes just `lanes` pixels and stays inside the
    // row.
    const hn::Rebind<T, D> dt;
    const hn::Rebind<std::int32_t, D> di;
    const int lanes = static_cast<int>(hn::Lanes(d));
    for (std::int64_t j = 0; j < cols; j += lanes) {
        // The last vector is pulled back to end on the last pixel: 19 columns with 8 lanes start
        // at 0, 8 and 11, and columns 11 to 15 are written twice with equal values. Fewer columns
        // than lanes would make this negative.
        const std::int64_t at = std::min<std::int64_t>(j, cols - lanes);
        hn::StoreU(hn::ConvertTo(d, hn::PromoteTo(di, hn::LoadU(dt, in + at))), d, out + at);
    }
}

template <class T>
void PixelsToFloats(const T* in, int cols, float* out) {
    if (cols >= static_cast<int>(hn::Lanes(Full()))) {
        PixelsToFloatsOf(Full(), in, cols, out);
    } else {
        PixelsToFloatsOf(OneLane(), in, cols, out);
    }
}

void BytesToFloats(const std::uint8_t* in, int cols, float* out) { PixelsToFloats(in, cols, out); }

// Interleaved pixels of 3 or 4 bytes, the first three read as floats into
// three rows.
template <class D>
void ColourBytesToFloatsOf(const D d, const std::uint8_t* in, int step, int cols, float* red, float* green,
                           float* blue) {
    const hn::Rebind<std::uint8_t, D> d8;
    const hn::Rebind<std::int32_t, D> di;
    const int lanes = static_cast<int>(hn::Lanes(d));
    auto store = [&](hn::Vec<decltype(d8)> v, float* out) {
        hn::StoreU(hn::ConvertTo(d, hn::PromoteTo(di, v)), d, out);
    };
    for (std::int64_t j = 0; j < cols; j += lanes) {
        const std::int64_t at = std::min<std::int64_t>(j, cols - lanes);
        hn::Vec<decltype(d8)> r, g, b, a;
        // Any step but 3 is read as 4; ColourRows::fits in filters/road.cpp admits only these two.
        // The fourth byte is loaded into a and dropped.
        if (step == 3) {
            hn::LoadInterleaved3(d8, in + 3 * at, r, g, b);
        } else {
            hn::LoadInterleaved4(d8, in + 4 * at, r, g, b, a);
        }
        store(r, red + at);
        store(g, green + at);
        store(b, blue + at);
    }
}

void ColourBytesToFloats(const std::uint8_t* in, int step, int cols, float* red, float* green, float* blue) {
    if (cols >= static_cast<int>(hn::Lanes(Full()))) {
        ColourBytesToFloatsOf(Full(), in, step, cols, red, green, blue);
    } else {
        ColourBytesToFloatsOf(OneLane(), in, step, cols, red, green, blue);
    }
}
void WordsToFloats(const std::uint16_t* in, int cols, float* out) { PixelsToFloats(in, cols, out); }

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_PIXELS_INL_H_
