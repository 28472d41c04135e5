// Row kernels of the filters on raw row-major buffers, compiled for several
// instruction sets and chosen at run time from what the CPU offers. Every
// variant gives the same bits as the plain single-precision loops: products
// and sums are rounded one by one in the order the filters define, with no
// fused multiply-add and no reassociation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace filters::simd {

/// One valid-region pass of a 5 x 5 kernel whose row 4 equals row 0 and row 3
/// equals row 1 (`w` holds all 25 weights row-major). `in` has `in_cols`
/// columns; the result is out_rows x out_cols, both at least 1.
void blur5(const float* in, int in_cols, float* out, int out_rows, int out_cols, const float* w);

/// Largest Sobel magnitude of a rows x cols image (both at least 3), by the
/// running-maximum rule: starts at -2147483648, NaN magnitudes never win.
/// Sets nonfinite[r] (one byte per input row) to 1 when row r holds an
/// infinity or a NaN, else 0, for sobel_scaled.
float sobel_max(const float* in, int rows, int cols, std::uint8_t* nonfinite);

/// Sobel magnitudes of a rows x cols image times `scale`, into the
/// (rows - 2) x (cols - 2) buffer `out`; `nonfinite` as sobel_max left it.
void sobel_scaled(const float* in, int rows, int cols, float scale, const std::uint8_t* nonfinite,
                  float* out);

/// Non-maximum suppression of the interior rows and columns of a rows x cols
/// image (both at least 3); writes every element of `out`.
void nms(const float* in, int rows, int cols, float* out);

/// 255 / 50 / 0 marks of `n` pixels.
void double_threshold(const float* in, std::int64_t n, float low, float high, float* out);

/// Classifies one row of `cols` pixels: `cls` gets 2 (strong), 1 (weak) or 0.
void classify_row(const float* in, int cols, float low, float high, std::uint8_t* cls);

/// One row of the edge image: 255 where `cls` is 2 or more, 0 elsewhere.
/// With `stream`, the row goes out with streaming stores; finish_streams()
/// must follow the last such row before the result is read.
void edge_row(const std::uint8_t* cls, int cols, float* out, bool stream);

/// Whether a final result of `count` floats is large enough to be written
/// with streaming stores, bypassing the caches (double_threshold decides
/// this for itself).
bool streams(std::size_t count);

/// Orders the streaming stores made so far before any later memory access.
void finish_streams();

// Instruction-set control, for the tests that hold every compiled variant
// against the plain loops.

/// The variants compiled into this build that the CPU can run, best first.
std::vector<std::int64_t> available_targets();
/// Makes later calls use `target` only (0 restores the normal choice).
void force_target(std::int64_t target);
/// Name of a variant.
std::string target_name(std::int64_t target);
/// Name of the variant that the next kernel call runs.
std::string dispatched_target();
/// Results of at least `bytes` bytes are written with streaming stores;
/// 1 streams every result, 0 restores the normal size.
void set_stream_bytes(std::size_t bytes);

}  // namespace filters::simd
