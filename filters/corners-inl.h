// Band kernel of the corner pass of one-pixel contours (tracking::drop_corners)
// on one row of the class map; included once per instruction set from
// filters/kernels.cpp.
//
// A pixel's decision reads the row above and its left neighbour as the pass
// leaves them, and its right neighbour and the row below as they were. A
// vector of pixels is decided twice at once: with each left neighbour as it
// was, and with each left neighbour taken out; a pixel whose left neighbour
// the pass takes out gets the second decision. Those runs are short and
// rare, so the choice goes bit by bit only where they are.

#if defined(KALVEXON_FILTERS_CORNERS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KALVEXON_FILTERS_CORNERS_INL_H_
#undef KALVEXON_FILTERS_CORNERS_INL_H_
#else
#define KALVEXON_FILTERS_CORNERS_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filters/store-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

// An edge as the pass leaves it (class 2 or 3), and as it was (2, 3, or 4:
// taken out by an earlier run of the row).
template <class D>
HWY_INLINE hn::Mask<D> EdgeAfter(const D d, hn::Vec<D> c) {
    return hn::Eq(hn::And(c, hn::Set(d, 6)), hn::Set(d, 2));
}
template <class D>
HWY_INLINE hn::Mask<D> EdgeBefore(const D d, hn::Vec<D> c) {
    return hn::Gt(c, hn::Set(d, 1));
}

// Whether each pixel, an edge, is the inner corner of a step whose
// neighbours stay 8-connected without it, from its neighbours E, NE, N, NW,
// W, SW, S, SE (all-ones lanes where an edge).
template <class D, class V = hn::Vec<D>>
HWY_INLINE V StepCorner(const D d, V e, V ne, V n, V nw, V w, V sw, V s, V se) {
    const V corner = hn::Or(hn::Or(hn::AndNot(ne, hn::And(e, n)), hn::AndNot(nw, hn::And(n, w))),
                            hn::Or(hn::AndNot(sw, hn::And(w, s)), hn::AndNot(se, hn::And(s, e))));
    const V one = hn::Set(d, 1);
    // Runs of edges around the pixel: each side that is off while the next
    // corner or side is on starts one.
    const V runs =
        hn::Add(hn::Add(hn::And(hn::AndNot(e, hn::Or(ne, n)), one), hn::And(hn::AndNot(n, hn::Or(nw, w)), one)),
                hn::Add(hn::And(hn::AndNot(w, hn::Or(sw, s)), one), hn::And(hn::AndNot(s, hn::Or(se, e)), one)));
    return hn::And(corner, hn::VecFromMask(d, hn::Eq(runs, one)));
}

template <class D>
HWY_INLINE std::uint64_t MaskBits(const D d, hn::Mask<D> m) {
    std::uint8_t bytes[8] = {};
    hn::StoreMaskBits(d, m, bytes);
    std::uint64_t bits;
    std::memcpy(&bits, bytes, sizeof bits);
    return bits;
}

// Pixels [j, j + lanes) of the row; the ones before are done. Returns
// whether one changed.
template <class D>
HWY_INLINE bool CornerBlock(const D d, std::uint8_t* row, std::ptrdiff_t stride, std::int64_t j) {
    using V = hn::Vec<D>;
    std::uint8_t* const p = row + j;
    const V c = hn::LoadU(d, p);
    const auto edge = EdgeBefore(d, c);
    if (hn::AllFalse(d, edge)) return false;
    auto before = [&](const std::uint8_t* q) { return hn::VecFromMask(d, EdgeBefore(d, hn::LoadU(d, q))); };
    auto after = [&](const std::uint8_t* q) { return hn::VecFromMask(d, EdgeAfter(d, hn::LoadU(d, q))); };
    const std::uint8_t* const up = p - stride;
    const std::uint8_t* const down = p + stride;
    const V e = before(p + 1), ne = after(up + 1), n = after(up), nw = after(up - 1);
    const V sw = before(down - 1), s = before(down), se = before(down + 1);
    // The left neighbour of the first pixel is done; of the others, as it was.
    const V w_loaded = hn::LoadU(d, p - 1);
    const auto first = hn::FirstN(d, 1);
    const V w = hn::VecFromMask(d, hn::Or(hn::And(first, EdgeAfter(d, w_loaded)),
                                          hn::AndNot(first, EdgeBefore(d, w_loaded))));
    const V edge_v = hn::VecFromMask(d, edge);
    const V kept_w = hn::And(edge_v, StepCorner(d, e, ne, n, nw, w, sw, s, se));
    const auto was_out = hn::Eq(c, hn::Set(d, 4));
    if (hn::AllFalse(d, hn::MaskFromVec(kept_w))) {
        // Nothing taken out, the usual case: only pixels an earlier run took
        // out come back.
        if (hn::AllFalse(d, was_out)) return false;
        hn::StoreU(hn::IfThenElse(was_out, hn::Set(d, 2), c), d, p);
        return true;
    }
    const V out_w = hn::And(edge_v, StepCorner(d, e, ne, n, nw, hn::Zero(d), sw, s, se));
    const std::uint64_t a = MaskBits(d, hn::MaskFromVec(kept_w)), b = MaskBits(d, hn::MaskFromVec(out_w));
    // Pixel k takes b's decision where pixel k - 1 is taken out (the first
    // pixel's left neighbour is done already).
    std::uint64_t taken = a;
    if (((a << 1) & (a ^ b)) != 0) {
        for (;;) {
            const std::uint64_t next = a ^ ((taken << 1) & (a ^ b));
            if (next == taken) break;
            taken = next;
        }
    }
    auto drop = hn::MaskFromVec(kept_w);
    if (taken != a) {
        std::uint8_t bytes[8];
        std::memcpy(bytes, &taken, sizeof bytes);
        drop = hn::LoadMaskBits(d, bytes);
    }
    const V now = hn::IfThenElse(drop, hn::Set(d, 4), hn::IfThenElse(was_out, hn::Set(d, 2), c));
    hn::StoreU(now, d, p);
    return !hn::AllTrue(d, hn::Eq(now, c));
}

bool CornerRow(std::uint8_t* row, std::ptrdiff_t stride, int cols) {
    const hn::ScalableTag<std::uint8_t> d;
    const hn::CappedTag<std::uint8_t, 1> d1;
    const std::int64_t lanes = static_cast<std::int64_t>(hn::Lanes(d));
    bool changed = false;
    std::int64_t j = 0;
    for (; j + lanes <= cols; j += lanes) changed = CornerBlock(d, row, stride, j) || changed;
    for (; j < cols; ++j) changed = CornerBlock(d1, row, stride, j) || changed;
    return changed;
}

// Bits of the strong pixels (class 2) of a row with a weak neighbour (class
// 1); see kernels::strong_beside_weak.
template <class D>
HWY_INLINE hn::Mask<D> StrongBesideWeak(const D d, const std::uint8_t* p, std::ptrdiff_t stride) {
    const auto weak = hn::Set(d, 1);
    auto is_weak = [&](const std::uint8_t* q) { return hn::Eq(hn::LoadU(d, q), weak); };
    const std::uint8_t* const up = p - stride;
    const std::uint8_t* const down = p + stride;
    const auto any = hn::Or(hn::Or(hn::Or(is_weak(up - 1), is_weak(up)), hn::Or(is_weak(up + 1), is_weak(p - 1))),
                            hn::Or(hn::Or(is_weak(p + 1), is_weak(down - 1)),
                                   hn::Or(is_weak(down), is_weak(down + 1))));
    return hn::And(any, hn::Eq(hn::LoadU(d, p), hn::Set(d, 2)));
}

void StrongBesideWeakRow(const std::uint8_t* row, std::ptrdiff_t stride, int cols, std::uint8_t* bits) {
    const hn::ScalableTag<std::uint8_t> d;
    const hn::CappedTag<std::uint8_t, 1> d1;
    const std::int64_t lanes = static_cast<std::int64_t>(hn::Lanes(d));
    std::memset(bits, 0, (static_cast<std::size_t>(cols) + 7) / 8);
    std::int64_t j = 0;
    // Whole vectors write whole bytes of bits: their lanes are a multiple of 8.
    if (lanes % 8 == 0)
        for (; j + lanes <= cols; j += lanes) hn::StoreMaskBits(d, StrongBesideWeak(d, row + j, stride), bits + j / 8);
    for (; j < cols; ++j)
        if (!hn::AllFalse(d1, StrongBesideWeak(d1, row + j, stride)))
            bits[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
}

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // KALVEXON_FILTERS_CORNERS_INL_H_
