// Vector kernels of the filters, compiled once per instruction set by
// Highway's foreach_target and dispatched at run time.
//
// Exactness: each kernel computes per pixel the same rounded operations, in
// the same order, as the plain loops; vectors only run several pixels side
// by side. Where a kernel leaves an operation out, the comment at that spot
// shows why the bits cannot change.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filters/simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/cache_control.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "filters/simd.h"

// Final results of at least this many bytes (the threshold marks and the
// hysteresis edges) are written with streaming stores. A fresh result far
// larger than the caches costs ordinary stores a read of every output line
// before it is overwritten, and pushes the input out of the cache. The steps
// whose result the next step of the road reads (blur, Sobel, NMS) keep
// ordinary stores: measured here, the next step reading it from the cache
// gains more than the streaming saves.
// (This file is compiled once per instruction set; define these once.)
#ifndef KALVEXON_FILTERS_STREAM_BYTES
#define KALVEXON_FILTERS_STREAM_BYTES
namespace filters::simd::detail {
constexpr std::size_t kDefaultStreamBytes = std::size_t{8} << 20;
inline std::atomic<std::size_t> stream_bytes{kDefaultStreamBytes};
}  // namespace filters::simd::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace filters {
namespace simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<float>;
using V = decltype(hn::Zero(D()));

constexpr float kMinStart = -2147483648.0f;

inline const float* row_ptr(const float* base, int row, int cols) {
    return base + static_cast<std::ptrdiff_t>(row) * cols;
}
inline float* row_ptr(float* base, int row, int cols) {
    return base + static_cast<std::ptrdiff_t>(row) * cols;
}

std::int64_t TargetOf() { return HWY_TARGET; }

bool Streams(std::size_t count) {
    return count * sizeof(float) >= detail::stream_bytes.load(std::memory_order_relaxed);
}

// Streamed results are written in whole cache lines.
constexpr std::int64_t kLineFloats = 64 / sizeof(float);

// Writes the cols >= lanes floats at o, f(j) giving the vector of columns
// j .. j + lanes - 1 (f never reads past column cols - 1).
// Cached: vectors from the left, the last one shifted left to end at the
// last column. Streamed: every cache line that lies wholly inside the row is
// written with streaming stores and nothing else; the partial lines at both
// ends get ordinary stores, masked where a vector would reach into a
// streamed line. A line that mixed the two kinds of store would be read
// from memory after all, and would flush the pending streamed part early.
template <class F>
HWY_INLINE void WriteRow(const D d, float* HWY_RESTRICT o, std::int64_t cols, bool stream, const F& f) {
    const std::int64_t n = static_cast<std::int64_t>(hn::Lanes(d));
    const auto addr = reinterpret_cast<std::uintptr_t>(o);
    // Columns before the first whole line.
    const std::int64_t a =
        addr % sizeof(float) != 0 ? cols : static_cast<std::int64_t>(((64 - addr % 64) % 64) / sizeof(float));
    if (!stream || a + kLineFloats > cols) {
        for (std::int64_t j = 0; j < cols; j += n) {
            const std::int64_t jj = std::min(j, cols - n);
            hn::StoreU(f(jj), d, o + jj);
        }
        return;
    }
    // End of the last whole line.
    const std::int64_t b = a + (cols - a) / kLineFloats * kLineFloats;
    std::int64_t j = 0;
    for (; j + n <= a; j += n) hn::StoreU(f(j), d, o + j);
    if (j < a) {
        if (a >= n) {
            hn::StoreU(f(a - n), d, o + a - n);
        } else {
            hn::BlendedStore(f(0), hn::FirstN(d, static_cast<std::size_t>(a)), d, o);
        }
    }
    for (j = a; j < b; j += n) hn::Stream(f(j), d, o + j);
    for (; j + n <= cols; j += n) hn::StoreU(f(j), d, o + j);
    if (j < cols) {
        if (cols - n >= b) {
            hn::StoreU(f(cols - n), d, o + cols - n);
        } else {
            // Only the lanes from column j on.
            const auto skip = hn::FirstN(d, static_cast<std::size_t>(j - (cols - n)));
            hn::BlendedStore(f(cols - n), hn::Not(skip), d, o + cols - n);
        }
    }
}

// ---------------------------------------------------------------------------
// 5 x 5 blur
//
// Each output pixel adds its 25 products in kernel row-major order, starting
// from 0. The kernel walks down a strip of one vector of output columns and
// streams the input rows through it: input row r is loaded once (five
// shifted loads) and feeds the five outputs rows r - 4 .. r, output row r - k
// taking its kernel-row-k terms. Those arrive in increasing k for every
// output row, so each sum still sees its terms in row-major order. Rows 3
// and 4 of the kernel repeat rows 1 and 0, so one product serves two
// accumulators.

struct Weights15 {
    V w[15];  // kernel rows 0, 1, 2
};

// Bands of output rows keep the input rows of one band in L2 while the
// strips move across. At the foot of a band, the sums of the next band's
// first four output rows hold the terms of the band's last four input rows;
// each strip leaves them in a carry buffer and the strip below takes them up
// from there, so every input row goes through the kernel once. (Recomputing
// them instead cost a quarter more work with bands of 16 rows.) The sums
// go through memory unchanged, so the bits are those of one unbroken strip.
constexpr int kBlurBand = 8;
constexpr int kBlurPrefetch = 64;  // floats ahead in the same row

// Input row r (rotation s = r mod 5) into the K vectors of a strip. The
// accumulator of output row o lives in slot o mod 5, so output row r - k is
// in slot (s - k) mod 5; slot s starts afresh from 0 with kernel row 0.
// Every sum is one chain of 25 dependent adds; K > 1 strips side by side
// give the core independent chains to overlap.
template <int K, int S>
HWY_INLINE void BlurStep(const D d, const float* p, const Weights15& w, V (&acc)[5][K]) {
    constexpr int k0 = S, k1 = (S + 4) % 5, k2 = (S + 3) % 5, k3 = (S + 2) % 5, k4 = (S + 1) % 5;
    const int n = static_cast<int>(hn::Lanes(d));
    for (int v = 0; v < K; ++v) acc[k0][v] = hn::Zero(d);
    for (int l = 0; l < 5; ++l) {
        for (int v = 0; v < K; ++v) {
            const V t = hn::Mul(hn::LoadU(d, p + v * n + l), w.w[l]);
            acc[k0][v] = hn::Add(acc[k0][v], t);
            acc[k4][v] = hn::Add(acc[k4][v], t);
        }
    }
    for (int l = 0; l < 5; ++l) {
        for (int v = 0; v < K; ++v) {
            const V t = hn::Mul(hn::LoadU(d, p + v * n + l), w.w[5 + l]);
            acc[k1][v] = hn::Add(acc[k1][v], t);
            acc[k3][v] = hn::Add(acc[k3][v], t);
        }
    }
    for (int l = 0; l < 5; ++l) {
        for (int v = 0; v < K; ++v) acc[k2][v] = hn::Add(acc[k2][v], hn::Mul(hn::LoadU(d, p + v * n + l), w.w[10 + l]));
    }
}

// Output rows i0 .. i1 - 1, columns j .. j + K * lanes - 1. carry_in (row k
// holding the partial sums of output row i0 + k, k < 4) is null for the
// first band, which starts from input row 0; the slots of rows before 0
// collect sums that are never stored. carry_out, unless null, receives the
// partial sums of rows i1 .. i1 + 3 the same way.
template <int K>
HWY_INLINE void BlurStrip(const D d, const float* in, int in_cols, float* out, int out_cols, int i0, int i1,
                          int j, const Weights15& w, const float* carry_in, float* carry_out) {
    const int n = static_cast<int>(hn::Lanes(d));
    V acc[5][K];
    int r = i0;
    if (carry_in == nullptr) {
        for (int q = 0; q < 5; ++q)
            for (int v = 0; v < K; ++v) acc[q][v] = hn::Zero(d);
    } else {
        // Slot q holds output row i0 + k with k = (q - i0) mod 5; the slot of
        // row i0 + 4 starts afresh at input row i0 + 4.
        for (int q = 0; q < 5; ++q) {
            const int k = (q - i0 % 5 + 5) % 5;
            for (int v = 0; v < K; ++v)
                acc[q][v] = k < 4 ? hn::LoadU(d, row_ptr(carry_in, k, out_cols) + j + v * n) : hn::Zero(d);
        }
        r = i0 + 4;
    }
    const int r_end = i1 + 4;
    const int r_start = r;
    // The row finished by input row r sits in slot (r + 1) mod 5.
    auto step = [&](auto rotation) {
        constexpr int s = decltype(rotation)::value;
        const float* p = row_ptr(in, r, in_cols) + j;
        // Each row of the band is its own stream, more than the hardware
        // prefetcher follows: fetch the part of this input row, and of the
        // output row, that a strip a few places to the right will use.
        for (int q = 0; q < K * n; q += 16) {
            __builtin_prefetch(p + kBlurPrefetch + q);
            if (r >= i0 + 4) __builtin_prefetch(row_ptr(out, r - 4, out_cols) + j + kBlurPrefetch + q, 1);
        }
        BlurStep<K, s>(d, p, w, acc);
        if (r - 4 >= i0) {
            for (int v = 0; v < K; ++v) hn::StoreU(acc[(s + 1) % 5][v], d, row_ptr(out, r - 4, out_cols) + j + v * n);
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
        for (int q = 0; q < 5; ++q) {
            const int k = (q - i1 % 5 + 5) % 5;
            if (k < 4) {
                for (int v = 0; v < K; ++v) hn::StoreU(acc[q][v], d, row_ptr(carry_out, k, out_cols) + j + v * n);
            }
        }
    }
}

void Blur5(const float* in, int in_cols, float* out, int out_rows, int out_cols, const float* w) {
    const D d;
    const int n = static_cast<int>(hn::Lanes(d));
    if (out_cols < n) {
        for (int i = 0; i < out_rows; ++i) {
            for (int j = 0; j < out_cols; ++j) {
                float s = 0.0f;
                for (int k = 0; k < 5; ++k)
                    for (int l = 0; l < 5; ++l) s = s + row_ptr(in, i + k, in_cols)[j + l] * w[k * 5 + l];
                row_ptr(out, i, out_cols)[j] = s;
            }
        }
        return;
    }
    Weights15 wv;
    for (int q = 0; q < 15; ++q) wv.w[q] = hn::Set(d, w[q]);
    // Two carry buffers, read from one and written to the other: a strip
    // that overlaps the one before must still read the old sums.
    std::unique_ptr<float[]> carry;
    if (out_rows > kBlurBand) carry.reset(new float[static_cast<std::size_t>(8) * static_cast<std::size_t>(out_cols)]);
    float* carry_in = nullptr;
    float* carry_out = carry.get();
    for (int i0 = 0; i0 < out_rows; i0 += kBlurBand) {
        const int i1 = std::min(i0 + kBlurBand, out_rows);
        if (i1 == out_rows) carry_out = nullptr;
        // Two vectors per strip; what is left, one vector at a time, the last
        // one shifted left to end at the last column (the columns it shares
        // with the one before get the same values again).
        int j = 0;
        for (; j + 2 * n <= out_cols; j += 2 * n)
            BlurStrip<2>(d, in, in_cols, out, out_cols, i0, i1, j, wv, carry_in, carry_out);
        for (; j < out_cols; j += n)
            BlurStrip<1>(d, in, in_cols, out, out_cols, i0, i1, std::min(j, out_cols - n), wv, carry_in, carry_out);
        if (carry_out != nullptr) {
            carry_in = carry_out;
            carry_out = carry_out == carry.get() ? carry.get() + 4 * static_cast<std::ptrdiff_t>(out_cols) : carry.get();
        }
    }
}

// ---------------------------------------------------------------------------
// Sobel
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
// The maximum of sqrt(S) is sqrt of the maximum of S, sqrt being correctly
// rounded and so monotonic; the first pass therefore takes no square roots.

HWY_INLINE V SobelSq(const D d, const float* p0, const float* p1, const float* p2) {
    const V a00 = hn::LoadU(d, p0), a01 = hn::LoadU(d, p0 + 1), a02 = hn::LoadU(d, p0 + 2);
    const V a10 = hn::LoadU(d, p1), a12 = hn::LoadU(d, p1 + 2);
    const V a20 = hn::LoadU(d, p2), a21 = hn::LoadU(d, p2 + 1), a22 = hn::LoadU(d, p2 + 2);
    V gx = hn::Sub(a02, a00);
    gx = hn::Sub(gx, hn::Add(a10, a10));
    gx = hn::Add(gx, hn::Add(a12, a12));
    gx = hn::Sub(gx, a20);
    gx = hn::Add(gx, a22);
    const V top = hn::Add(hn::Add(a00, hn::Add(a01, a01)), a02);
    V gy = hn::Sub(a20, top);
    gy = hn::Add(gy, hn::Add(a21, a21));
    gy = hn::Add(gy, a22);
    return hn::Add(hn::Mul(gx, gx), hn::Mul(gy, gy));
}

// 0 where the five zero-weight pixels of the window are finite, else NaN.
HWY_INLINE V SobelZ(const D d, const float* p0, const float* p1, const float* p2) {
    const V a01 = hn::LoadU(d, p0 + 1), a10 = hn::LoadU(d, p1), a11 = hn::LoadU(d, p1 + 1),
            a12 = hn::LoadU(d, p1 + 2), a21 = hn::LoadU(d, p2 + 1);
    const V z = hn::Add(hn::Add(hn::Sub(a01, a01), hn::Sub(a21, a21)),
                        hn::Add(hn::Sub(a10, a10), hn::Sub(a12, a12)));
    return hn::Add(z, hn::Sub(a11, a11));
}

// Scalar versions of the two for columns no full vector covers.
inline float SobelSqScalar(const float* p0, const float* p1, const float* p2) {
    float gx = p0[2] - p0[0];
    gx = gx - (p1[0] + p1[0]);
    gx = gx + (p1[2] + p1[2]);
    gx = gx - p2[0];
    gx = gx + p2[2];
    const float top = (p0[0] + (p0[1] + p0[1])) + p0[2];
    float gy = p2[0] - top;
    gy = gy + (p2[1] + p2[1]);
    gy = gy + p2[2];
    return gx * gx + gy * gy;
}
inline float SobelZScalar(const float* p0, const float* p1, const float* p2) {
    const float z = ((p0[1] - p0[1]) + (p2[1] - p2[1])) + ((p1[0] - p1[0]) + (p1[2] - p1[2]));
    return z + (p1[1] - p1[1]);
}

bool RowNonFinite(const D d, const float* p, int cols) {
    const int n = static_cast<int>(hn::Lanes(d));
    if (cols < n) {
        float acc = 0.0f;
        for (int j = 0; j < cols; ++j) acc = acc + (p[j] - p[j]);
        return acc != acc;
    }
    V acc = hn::Zero(d);
    for (int j = 0; j < cols; j += n) {
        const V x = hn::LoadU(d, p + std::min(j, cols - n));
        acc = hn::Add(acc, hn::Sub(x, x));
    }
    return !hn::AllTrue(d, hn::Eq(acc, acc));
}

float SobelMax(const float* in, int rows, int cols, std::uint8_t* nonfinite) {
    const D d;
    const int n = static_cast<int>(hn::Lanes(d));
    const int out_rows = rows - 2, out_cols = cols - 2;
    nonfinite[0] = RowNonFinite(d, in, cols);
    nonfinite[1] = RowNonFinite(d, row_ptr(in, 1, cols), cols);
    V m = hn::Set(d, kMinStart);
    float ms = kMinStart;
    for (int i = 0; i < out_rows; ++i) {
        const float* p0 = row_ptr(in, i, cols);
        const float* p1 = p0 + cols;
        const float* p2 = p1 + cols;
        if (out_cols < n) {
            nonfinite[i + 2] = RowNonFinite(d, p2, cols);
            const bool slow = nonfinite[i] | nonfinite[i + 1] | nonfinite[i + 2];
            for (int j = 0; j < out_cols; ++j) {
                float s = SobelSqScalar(p0 + j, p1 + j, p2 + j);
                if (slow) s = s + SobelZScalar(p0 + j, p1 + j, p2 + j);
                if (s > ms) ms = s;
            }
            continue;
        }
        bool slow = nonfinite[i] | nonfinite[i + 1];
        // Row i + 2 is checked in the same loop, from the loads of its
        // columns 0 .. out_cols - 1 and 2 .. cols - 1 (all of them once
        // out_cols >= 2), rather than in a pass of its own before. The row's
        // maximum is kept apart until the check passes; if it fails, the row
        // is done again the slow way. The largest of a set of non-NaN values
        // does not depend on the order they are compared in.
        const bool fused = !slow && out_cols >= 2;
        if (!fused) {
            nonfinite[i + 2] = RowNonFinite(d, p2, cols);
            slow = slow || nonfinite[i + 2];
        }
        if (fused) {
            V mr = hn::Set(d, kMinStart);
            V z = hn::Zero(d);
            for (int j = 0; j < out_cols; j += n) {
                const int jj = std::min(j, out_cols - n);
                const V a20 = hn::LoadU(d, p2 + jj), a22 = hn::LoadU(d, p2 + jj + 2);
                z = hn::Add(z, hn::Add(hn::Sub(a20, a20), hn::Sub(a22, a22)));
                const V s = SobelSq(d, p0 + jj, p1 + jj, p2 + jj);
                mr = hn::IfThenElse(hn::Gt(s, mr), s, mr);
            }
            if (hn::AllTrue(d, hn::Eq(z, z))) {
                nonfinite[i + 2] = 0;
                m = hn::IfThenElse(hn::Gt(mr, m), mr, m);
                continue;
            }
            nonfinite[i + 2] = 1;
            slow = true;
        }
        for (int j = 0; j < out_cols; j += n) {
            const int jj = std::min(j, out_cols - n);
            V s = SobelSq(d, p0 + jj, p1 + jj, p2 + jj);
            if (slow) s = hn::Add(s, SobelZ(d, p0 + jj, p1 + jj, p2 + jj));
            m = hn::IfThenElse(hn::Gt(s, m), s, m);
        }
    }
    HWY_ALIGN float lanes[hn::MaxLanes(D())];
    hn::Store(m, d, lanes);
    for (int q = 0; q < n; ++q)
        if (lanes[q] > ms) ms = lanes[q];
    // Every magnitude is >= 0, so one that is not NaN always replaces the
    // starting value.
    return ms == kMinStart ? ms : std::sqrt(ms);
}

void SobelScaled(const float* in, int rows, int cols, float scale, const std::uint8_t* nonfinite,
                 float* out) {
    const D d;
    const int n = static_cast<int>(hn::Lanes(d));
    const int out_rows = rows - 2, out_cols = cols - 2;
    const V sv = hn::Set(d, scale);
    for (int i = 0; i < out_rows; ++i) {
        const float* p0 = row_ptr(in, i, cols);
        const float* p1 = p0 + cols;
        const float* p2 = p1 + cols;
        float* o = row_ptr(out, i, out_cols);
        const bool slow = nonfinite[i] | nonfinite[i + 1] | nonfinite[i + 2];
        if (out_cols < n) {
            for (int j = 0; j < out_cols; ++j) {
                float mag = std::sqrt(SobelSqScalar(p0 + j, p1 + j, p2 + j));
                if (slow) mag = mag + SobelZScalar(p0 + j, p1 + j, p2 + j);
                o[j] = mag * scale;
            }
            continue;
        }
        for (int j = 0; j < out_cols; j += n) {
            const int jj = std::min(j, out_cols - n);
            // sqrt(S) >= +0, and +0 plus either zero is +0: adding z only
            // turns the magnitude into NaN where a zero-weight term would.
            V mag = hn::Sqrt(SobelSq(d, p0 + jj, p1 + jj, p2 + jj));
            if (slow) mag = hn::Add(mag, SobelZ(d, p0 + jj, p1 + jj, p2 + jj));
            hn::StoreU(hn::Mul(mag, sv), d, o + jj);
        }
    }
}

// ---------------------------------------------------------------------------
// Non-maximum suppression

void Nms(const float* in, int rows, int cols, float* out) {
    const D d;
    const int n = static_cast<int>(hn::Lanes(d));
    std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(cols));
    std::memset(row_ptr(out, rows - 1, cols), 0, sizeof(float) * static_cast<std::size_t>(cols));
    const int inner = cols - 2;
    for (int i = 1; i < rows - 1; ++i) {
        const float* u = row_ptr(in, i - 1, cols);
        const float* c = u + cols;
        const float* b = c + cols;
        float* o = row_ptr(out, i, cols);
        o[0] = 0.0f;
        o[cols - 1] = 0.0f;
        if (inner < n) {
            for (int j = 1; j < cols - 1; ++j) {
                const float x = c[j];
                const bool keep = (x >= c[j - 1] && x >= c[j + 1]) || (x >= u[j] && x >= b[j]) ||
                                  (x >= u[j - 1] && x >= b[j + 1]) || (x >= u[j + 1] && x >= b[j - 1]);
                o[j] = keep ? x : 0.0f;
            }
            continue;
        }
        for (int j = 1; j < cols - 1; j += n) {
            const int jj = std::min(j, cols - 1 - n);
            const V x = hn::LoadU(d, c + jj);
            const auto horiz = hn::And(hn::Ge(x, hn::LoadU(d, c + jj - 1)), hn::Ge(x, hn::LoadU(d, c + jj + 1)));
            const auto vert = hn::And(hn::Ge(x, hn::LoadU(d, u + jj)), hn::Ge(x, hn::LoadU(d, b + jj)));
            const auto diag = hn::And(hn::Ge(x, hn::LoadU(d, u + jj - 1)), hn::Ge(x, hn::LoadU(d, b + jj + 1)));
            const auto anti = hn::And(hn::Ge(x, hn::LoadU(d, u + jj + 1)), hn::Ge(x, hn::LoadU(d, b + jj - 1)));
            const auto keep = hn::Or(hn::Or(horiz, vert), hn::Or(diag, anti));
            hn::StoreU(hn::IfThenElseZero(keep, x), d, o + jj);
        }
    }
}

// ---------------------------------------------------------------------------
// Thresholds: ordered >= tests, high first; NaN fails both.

void DoubleThreshold(const float* in, std::int64_t count, float low, float high, float* out) {
    const D d;
    const std::int64_t n = static_cast<std::int64_t>(hn::Lanes(d));
    if (count < n) {
        for (std::int64_t e = 0; e < count; ++e) {
            const float v = in[e];
            out[e] = v >= high ? 255.0f : (v >= low ? 50.0f : 0.0f);
        }
        return;
    }
    const V lo = hn::Set(d, low), hi = hn::Set(d, high);
    const V strong = hn::Set(d, 255.0f), weak = hn::Set(d, 50.0f);
    const bool stream = Streams(static_cast<std::size_t>(count));
    WriteRow(d, out, count, stream, [&](std::int64_t e) {
        const V v = hn::LoadU(d, in + e);
        return hn::IfThenElse(hn::Ge(v, hi), strong, hn::IfThenElseZero(hn::Ge(v, lo), weak));
    });
    if (stream) hwy::FlushStream();
}

void ClassifyRow(const float* in, int cols, float low, float high, std::uint8_t* cls) {
    const D d;
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint8_t, D> du8;
    const int n = static_cast<int>(hn::Lanes(d));
    if (cols < n) {
        for (int j = 0; j < cols; ++j) {
            const float v = in[j];
            cls[j] = v >= high ? 2 : (v >= low ? 1 : 0);
        }
        return;
    }
    const V lo = hn::Set(d, low), hi = hn::Set(d, high);
    const auto one = hn::Set(di, 1), two = hn::Set(di, 2);
    for (int j = 0; j < cols; j += n) {
        const int jj = std::min(j, cols - n);
        const V v = hn::LoadU(d, in + jj);
        const auto strong = hn::Ge(v, hi);
        const auto weak = hn::Ge(v, lo);
        const auto c = hn::IfThenElse(hn::RebindMask(di, strong), two,
                                      hn::IfThenElseZero(hn::RebindMask(di, weak), one));
        hn::StoreU(hn::DemoteTo(du8, c), du8, cls + jj);
    }
}

void EdgeRow(const std::uint8_t* cls, int cols, float* out, bool stream) {
    const D d;
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint8_t, D> du8;
    const int n = static_cast<int>(hn::Lanes(d));
    if (cols < n) {
        for (int j = 0; j < cols; ++j) out[j] = cls[j] >= 2 ? 255.0f : 0.0f;
        return;
    }
    const V mark = hn::Set(d, 255.0f);
    const auto one = hn::Set(di, 1);
    WriteRow(d, out, cols, stream, [&](std::int64_t jj) {
        const auto c = hn::PromoteTo(di, hn::LoadU(du8, cls + jj));
        return hn::IfThenElseZero(hn::RebindMask(d, hn::Gt(c, one)), mark);
    });
}

void FinishStreams() { hwy::FlushStream(); }

}  // namespace HWY_NAMESPACE
}  // namespace simd
}  // namespace filters
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace filters {
namespace simd {

HWY_EXPORT(TargetOf);
HWY_EXPORT(Blur5);
HWY_EXPORT(SobelMax);
HWY_EXPORT(SobelScaled);
HWY_EXPORT(Nms);
HWY_EXPORT(DoubleThreshold);
HWY_EXPORT(ClassifyRow);
HWY_EXPORT(EdgeRow);
HWY_EXPORT(FinishStreams);
HWY_EXPORT(Streams);

void blur5(const float* in, int in_cols, float* out, int out_rows, int out_cols, const float* w) {
    HWY_DYNAMIC_DISPATCH(Blur5)(in, in_cols, out, out_rows, out_cols, w);
}

float sobel_max(const float* in, int rows, int cols, std::uint8_t* nonfinite) {
    return HWY_DYNAMIC_DISPATCH(SobelMax)(in, rows, cols, nonfinite);
}

void sobel_scaled(const float* in, int rows, int cols, float scale, const std::uint8_t* nonfinite,
                  float* out) {
    HWY_DYNAMIC_DISPATCH(SobelScaled)(in, rows, cols, scale, nonfinite, out);
}

void nms(const float* in, int rows, int cols, float* out) { HWY_DYNAMIC_DISPATCH(Nms)(in, rows, cols, out); }

void double_threshold(const float* in, std::int64_t n, float low, float high, float* out) {
    HWY_DYNAMIC_DISPATCH(DoubleThreshold)(in, n, low, high, out);
}

void classify_row(const float* in, int cols, float low, float high, std::uint8_t* cls) {
    HWY_DYNAMIC_DISPATCH(ClassifyRow)(in, cols, low, high, cls);
}

void edge_row(const std::uint8_t* cls, int cols, float* out, bool stream) {
    HWY_DYNAMIC_DISPATCH(EdgeRow)(cls, cols, out, stream);
}

void finish_streams() { HWY_DYNAMIC_DISPATCH(FinishStreams)(); }

bool streams(std::size_t count) { return HWY_DYNAMIC_DISPATCH(Streams)(count); }

void set_stream_bytes(std::size_t bytes) {
    detail::stream_bytes.store(bytes == 0 ? detail::kDefaultStreamBytes : bytes, std::memory_order_relaxed);
}

std::vector<std::int64_t> available_targets() { return hwy::SupportedAndGeneratedTargets(); }

void force_target(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }

std::string target_name(std::int64_t target) { return hwy::TargetName(target); }

std::string dispatched_target() { return hwy::TargetName(HWY_DYNAMIC_DISPATCH(TargetOf)()); }

}  // namespace simd
}  // namespace filters
#endif  // HWY_ONCE
