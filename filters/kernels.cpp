// The filter kernels, compiled once per instruction set by Highway's
// foreach_target, and the entries that dispatch to the best variant the CPU
// runs: dispatch only. Each step's vector code lives in its own -inl.h; the
// whole-image steps built on the kernels are in steps.cpp.
//
// Exactness: each kernel computes per pixel the same rounded operations, in
// the same order, as the plain loops; vectors only run several pixels side
// by side. Where a kernel leaves an operation out, the comment at that spot
// shows why the bits cannot change.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filters/kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "filters/kernels.h"

#include "filters/blur-inl.h"
#include "filters/corners-inl.h"
#include "filters/gauss-inl.h"
#include "filters/nms-inl.h"
#include "filters/pixels-inl.h"
#include "filters/sobel-inl.h"
#include "filters/store-inl.h"
#include "filters/threshold-inl.h"

HWY_BEFORE_NAMESPACE();
namespace filters::kernels::HWY_NAMESPACE {

std::int64_t TargetOf() { return HWY_TARGET; }

}  // namespace filters::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <string>

#include "filters/targets.h"
#include "hwy/cache_control.h"
#include "hwy/targets.h"

namespace filters::kernels {

HWY_EXPORT(TargetOf);
HWY_EXPORT(Blur5Band);
HWY_EXPORT(SobelMagnitudes);
HWY_EXPORT(ColourMagnitudes);
HWY_EXPORT(ScaleRow);
HWY_EXPORT(EdgeBytesRow);
HWY_EXPORT(NmsBand);
HWY_EXPORT(ThresholdRow);
HWY_EXPORT(BytesToFloats);
HWY_EXPORT(ColourBytesToFloats);
HWY_EXPORT(WordsToFloats);
HWY_EXPORT(ClassifyRow);
HWY_EXPORT(EdgeRow);
HWY_EXPORT(GaussRow);
HWY_EXPORT(GaussColumns);
HWY_EXPORT(SuppressRow);
HWY_EXPORT(CornerRow);
HWY_EXPORT(StrongBesideWeakRow);

void blur5_band(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride, int out_rows,
                int out_cols, const float* weights, const float* carry_in, float* carry_out) {
    HWY_DYNAMIC_DISPATCH(Blur5Band)(in, in_stride, out, out_stride, out_rows, out_cols, weights, carry_in, carry_out);
}

float sobel_magnitudes(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                       std::ptrdiff_t out_stride, std::uint8_t* codes, std::ptrdiff_t code_stride) {
    return HWY_DYNAMIC_DISPATCH(SobelMagnitudes)(in, in_stride, out_rows, cols, out, out_stride, codes, code_stride);
}

float colour_magnitudes(const float* const* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
                        std::ptrdiff_t out_stride, std::uint8_t* codes, std::ptrdiff_t code_stride, bool tensor) {
    return HWY_DYNAMIC_DISPATCH(ColourMagnitudes)(in, in_stride, out_rows, cols, out, out_stride, codes, code_stride,
                                                  tensor);
}

void scale_row(const float* in, int cols, float scale, float* out) {
    HWY_DYNAMIC_DISPATCH(ScaleRow)(in, cols, scale, out);
}

void edge_bytes_row(const std::uint8_t* cls, int cols, std::uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(EdgeBytesRow)(cls, cols, out);
}

void nms_band(const float* in, std::ptrdiff_t in_stride, int out_rows, int cols, float* out,
              std::ptrdiff_t out_stride) {
    HWY_DYNAMIC_DISPATCH(NmsBand)(in, in_stride, out_rows, cols, out, out_stride);
}

void bytes_to_floats(const std::uint8_t* in, int cols, float* out) {
    HWY_DYNAMIC_DISPATCH(BytesToFloats)(in, cols, out);
}

void colour_bytes_to_floats(const std::uint8_t* in, int step, int cols, float* red, float* green, float* blue) {
    HWY_DYNAMIC_DISPATCH(ColourBytesToFloats)(in, step, cols, red, green, blue);
}

void words_to_floats(const std::uint16_t* in, int cols, float* out) {
    HWY_DYNAMIC_DISPATCH(WordsToFloats)(in, cols, out);
}

void threshold_row(const float* in, std::int64_t count, float low, float high, float* out, bool stream) {
    HWY_DYNAMIC_DISPATCH(ThresholdRow)(in, count, low, high, out, stream);
}

void classify_row(const float* in, int cols, float low, float high, std::uint8_t* cls) {
    HWY_DYNAMIC_DISPATCH(ClassifyRow)(in, cols, low, high, cls);
}

void edge_row(const std::uint8_t* cls, int cols, float* out, bool stream) {
    HWY_DYNAMIC_DISPATCH(EdgeRow)(cls, cols, out, stream);
}

void gauss_row(const float* in, int out_cols, const float* weights, int radius, float* out) {
    HWY_DYNAMIC_DISPATCH(GaussRow)(in, out_cols, weights, radius, out);
}

void gauss_columns(const float* const* rows, int out_rows, int cols, const float* weights, int radius, float* out,
                   std::ptrdiff_t out_stride) {
    HWY_DYNAMIC_DISPATCH(GaussColumns)(rows, out_rows, cols, weights, radius, out, out_stride);
}

void suppress_row(const float* above, const float* row, const float* below, const std::uint8_t* codes, int cols,
                  float scale, float low, float high, std::uint8_t* cls) {
    HWY_DYNAMIC_DISPATCH(SuppressRow)(above, row, below, codes, cols, scale, low, high, cls);
}

bool corner_row(std::uint8_t* row, std::ptrdiff_t stride, int cols) {
    return HWY_DYNAMIC_DISPATCH(CornerRow)(row, stride, cols);
}

void strong_beside_weak(const std::uint8_t* row, std::ptrdiff_t stride, int cols, std::uint8_t* bits) {
    HWY_DYNAMIC_DISPATCH(StrongBesideWeakRow)(row, stride, cols, bits);
}

void finish_streams() { hwy::FlushStream(); }

}  // namespace filters::kernels

namespace filters::testing {

std::string dispatched_target() { return hwy::TargetName(HWY_DYNAMIC_DISPATCH(kernels::TargetOf)()); }

}  // namespace filters::testing

#endif  // HWY_ONCE
