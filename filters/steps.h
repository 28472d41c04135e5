// The whole-image steps on contiguous row-major images, built on the row
// kernels: they own what a whole image needs (scratch buffers, the Sobel
// scale, the Gaussian's weights and the choice of streaming stores).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace filters::steps {

/// Final results of at least this many bytes (the threshold marks and the
/// hysteresis edges) are written with streaming stores. A fresh result far
/// larger than the caches costs ordinary stores a read of every output line
/// before it is overwritten, and pushes the input out of the cache. The
/// steps whose result the next step reads (blur, Sobel, NMS) keep ordinary
/// stores: measured here, the next step reading it from the cache gains more
/// than the streaming saves.
inline constexpr std::size_t kStreamBytes = std::size_t{8} << 20;

/// One valid-region pass of the mirrored 5 x 5 kernel over an image of
/// `in_cols` columns into out_rows x out_cols (both at least 1).
void blur5(const float* in, int in_cols, float* out, int out_rows, int out_cols, const float* weights);

/// Half the width of the Gaussian kernel of `sigma`: ceil(3 * sigma).
int gaussian_radius(float sigma);

/// The Gaussian weights w[0 .. gaussian_radius(sigma)] of `sigma`:
/// exp(-k^2 / (2 sigma^2)) normalised in double (over all 2R + 1) and
/// rounded to float for k >= 1; w[0] = 1 - rest in float, where rest =
/// (w[R] + w[R]) + ... + (w[1] + w[1]) added in float from the outside in.
/// The weights then sum to exactly 1 in that order (rest + w[0] == 1).
std::vector<float> gaussian_weights(float sigma);

/// The factor that scales the largest Sobel magnitude of an image (what
/// kernels::sobel_magnitudes returns, over all its rows) to 255.
float sobel_scale(float largest);

/// Sobel magnitudes of a rows x cols image (both at least 3), scaled so the
/// largest becomes 255, into the (rows - 2) x (cols - 2) buffer `out`.
void sobel(const float* in, int rows, int cols, float* out);

/// Non-maximum suppression of a rows x cols image (both at least 3); writes
/// every element of `out`, the zero border included.
void nms(const float* in, int rows, int cols, float* out);

/// Threshold marks of `count` pixels; streamed when the result has at least
/// `stream_bytes` bytes.
void double_threshold(const float* in, std::int64_t count, float low, float high, float* out,
                      std::size_t stream_bytes = kStreamBytes);

/// 255 on the strong pixels of a rows x cols image (both at least 1) and on
/// the weak ones 8-connected to them through weak pixels, 0 elsewhere;
/// streamed as double_threshold.
void hysteresis(const float* in, int rows, int cols, float low, float high, float* out,
                std::size_t stream_bytes = kStreamBytes);

}  // namespace filters::steps
