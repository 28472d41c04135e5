// Row kernels of the filters, compiled once per instruction set and chosen at
// run time from what the CPU offers. Every variant gives the same bits as the
// plain single-precision loops: products and sums are rounded one by one in
// the order the filters define, with no fused multiply-add and no
// reassociation.
//
// The kernels work on rows given as a pointer to the first row plus a row
// stride in floats, and assume nothing about the image around them, so a
// caller can run them on bands of rows held in cache, one stage after
// another. The whole-image steps built on them are in steps.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filters::kernels {

/// Output rows of one valid-region pass of a 5 x 5 kernel whose row 4 equals
/// row 0 and row 3 equals row 1 (`weights` holds all 25 row-major). Output
/// row i (0 <= i < out_rows) reads input rows i .. i + 4 from `in`, columns
/// 0 .. out_cols + 3. Band by band down an image: `carry_in` holds, in four
/// rows of out_cols floats, the partial sums of the first four output rows
/// that the band before left in its `carry_out` (null for the first band,
/// whose sums start from input row 0; input rows 0 .. 3 are then not read
/// again). `carry_out`, unless null, receives the same for the four rows
/// after this band; it must not alias carry_in. The sums pass through memory
/// unchanged, so a band-by-band run gives the bits of one unbroken pass.
void blur5_band(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride, int out_rows,
                int out_cols, const float* weights, const float* carry_in, float* carry_out);

/// The starting value of the Sobel step's running maximum.
inline constexpr float kSobelMaxStart = -2147483648.0f;

/// tan(22.5 degrees), the bound between a gradient direction's lines.
inline constexpr float kTan22_5 = 0.41421356f;

/// out_rows rows of unscaled Sobel magnitudes, each (cols - 2) wide, from
/// out_rows + 2 input rows of `cols` (>= 3) floats; returns the largest by
/// the running-maximum rule: starts at kSobelMaxStart, NaN never wins.
/// With `codes`, the direction code of each window's gradient (gx, gy: the
/// x axis to the right, the y axis down the rows) goes there too,
/// `code_stride` bytes a row, from the same gx and gy:
///   0 (horizontal gradient: the line through the left and right neighbours)
///     when |gy| <= kTan22_5 * |gx|;
///   1 (vertical: above and below) otherwise when |gx| <= kTan22_5 * |gy|;
///   2 (above left and below right) otherwise when gx and gy have the same
///     sign; 3 (above right and below left) otherwise.
/// gx and gy are the Sobel step's sums with the same bits (bar the sign of
/// a zero, which no test here sees).
float sobel_magnitudes(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                       std::ptrdiff_t out_stride, std::uint8_t* codes = nullptr, std::ptrdiff_t code_stride = 0);

/// Channels of a colour gradient (red, green, blue).
inline constexpr int kColourChannels = 3;
/// 1/3 in float: the mean of the three channels' squares.
inline constexpr float kOneThird = 1.0f / 3.0f;

/// sobel_magnitudes of a colour image: out_rows rows of (cols - 2)
/// magnitudes from out_rows + 2 rows of each channel's floats, in[0..2],
/// `in_stride` floats a row; returns the largest by the same rule. Each
/// channel k has gx_k and gy_k with the bits of the grey step's.
/// - Strongest (`tensor` false): m_k = sqrt(gx_k^2 + gy_k^2); the first
///   channel of the largest m_k gives the magnitude and, by the grey rule,
///   the code.
/// - Tensor: xx = (gx_0^2 + gx_1^2) + gx_2^2, yy and xy = ... + gx_k gy_k
///   alike; d = xx - yy, e = xy + xy; the largest eigenvalue is l = ((xx +
///   yy) + sqrt(d^2 + e^2)) * 0.5 and the magnitude sqrt(l * kOneThird).
///   The code: 0 when |e| <= d, else 1 when |e| <= -d, else 2 when e >= 0,
///   else 3: the eigenvector's line, as the grey rule names it, with the
///   bounds at 22.5 degrees exactly.
/// Either magnitude is NaN wherever a channel's gx, gy or the zero-weight
/// terms of its window (see sobel-inl.h) are NaN.
float colour_magnitudes(const float* const* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                        std::ptrdiff_t out_stride, std::uint8_t* codes, std::ptrdiff_t code_stride, bool tensor);

/// `cols` magnitudes times `scale`, the multiply that ends the Sobel step;
/// `out` may equal `in`.
void scale_row(const float* in, int cols, float scale, float* out);

/// Non-maximum suppression of out_rows interior rows: output row i is the
/// middle of input rows i .. i + 2 (`cols` >= 3 each), with 0 in its first
/// and last column.
void nms_band(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out, std::ptrdiff_t out_stride);

/// One row of the separable Gaussian's horizontal pass: out_cols outputs
/// from out_cols + 2 * radius inputs. Output j is, rounded after every
/// operation, w[0] * in[j + R] + w[1] * (in[j + R - 1] + in[j + R + 1]) +
/// ... + w[R] * (in[j] + in[j + 2R]), added left to right (`weights` holds
/// w[0 .. R]).
void gauss_row(const float* in, int out_cols, const float* weights, int radius, float* out);

/// out_rows rows of the vertical pass: the same sum down the columns, output
/// row o (at out + o * out_stride) centred on rows[o + R]; `rows` holds
/// out_rows + 2R row pointers, `cols` floats each. radius <= 30.
void gauss_columns(const float* const* rows, int out_rows, int cols, const float* weights, int radius, float* out,
                   std::ptrdiff_t out_stride);

/// The fused road's suppression of one interior row of `cols` (>= 3)
/// unscaled magnitudes, each times `scale` (scale_row's multiply) before any
/// comparison, into the tracking's classes of the result (classify_row's
/// tests against low and high). With `codes` (one byte a pixel, see
/// sobel_magnitudes), along the gradient: a pixel keeps its value when it is
/// greater than its neighbour on the row above (or, along a row, on the
/// left) of the line its code names and at least its neighbour on the other
/// side, else becomes 0; a plateau across the line thus keeps its first
/// pixel only. Without, nms_band's rule: a pixel keeps its value when it is
/// at least both neighbours along any of the four lines. NaN compares false.
/// Columns 0 and cols - 1 are 0.
void suppress_row(const float* above, const float* row, const float* below, const std::uint8_t* codes, int cols,
                  float scale, float low, float high, std::uint8_t* cls);

/// The corner pass of tracking::drop_corners over the `cols` pixels of one
/// row of the class map at `row` (its frame around it, `stride` bytes a
/// row): each pixel decided on the row above and its left neighbour as the
/// pass leaves them, its right neighbour and the row below as they were
/// (class 4 is a pixel an earlier run took out, an edge before the pass).
/// Returns whether a pixel of the row changed.
bool corner_row(std::uint8_t* row, std::ptrdiff_t stride, int cols);

/// Bit j of `bits` ((cols + 7) / 8 bytes, bit j % 8 of byte j / 8) set where
/// pixel j of the class map's row at `row` is strong (2) with a weak (1)
/// pixel among its eight neighbours, which the rows above and below hold
/// (`stride` bytes a row, the frame around): where tracking starts.
void strong_beside_weak(const std::uint8_t* row, std::ptrdiff_t stride, int cols, std::uint8_t* bits);

/// `cols` (>= 1) contiguous 8-bit pixels as floats.
void bytes_to_floats(const std::uint8_t* in, int cols, float* out);

/// `cols` (>= 1) pixels of `step` (3 or 4) interleaved bytes, the first
/// three of each as floats into `red`, `green` and `blue`.
void colour_bytes_to_floats(const std::uint8_t* in, int step, int cols, float* red, float* green, float* blue);
/// `cols` (>= 1) contiguous 16-bit pixels as floats; `in` need not be aligned
/// to two bytes.
void words_to_floats(const std::uint16_t* in, int cols, float* out);

/// 255 / 50 / 0 marks of `count` pixels in a row. With `stream`, the row
/// goes out with streaming stores; finish_streams() must follow the last
/// such row before the result is read.
void threshold_row(const float* in, std::int64_t count, float low, float high, float* out, bool stream);

/// Classes of one row of `cols` pixels for edge tracking: 2 (strong), 1 (weak)
/// or 0, by the same tests as threshold_row.
void classify_row(const float* in, int cols, float low, float high, std::uint8_t* cls);

/// The class classify_row gives one value: 2 (strong) at or above high, 1
/// (weak) at or above low, else 0; NaN is 0.
inline std::uint8_t class_of(float v, float low, float high) {
    return static_cast<std::uint8_t>(v >= high ? 2 : (v >= low ? 1 : 0));
}

/// One row of the edge image: 255 where `cls` is 2 or 3 (an edge of the
/// tracking, see tracking.h), 0 elsewhere; `stream` as for threshold_row.
void edge_row(const std::uint8_t* cls, int cols, float* out, bool stream);

/// edge_row into bytes: 255 where `cls` is 2 or 3, 0 elsewhere.
void edge_bytes_row(const std::uint8_t* cls, int cols, std::uint8_t* out);

/// Orders the streaming stores made so far before any later memory access.
void finish_streams();

}  // namespace filters::kernels
