// The road's reading of pixels: rows of any pixel type and layout as
// floats, as grey levels of 8 bits when the thresholds are absolute, the
// luma or the channels of a colour source. Internal to the road; declared
// here for its parts and their tests.
#pragma once

#include <vector>

#include "filters/road.h"
#include "tensor/buffer.h"

namespace filters::road_detail {

/// Rows [first, first + count) of the source as floats, `cols` per row; as
/// grey levels of 8 bits when `levels` (see RoadOptions::absolute: 16-bit
/// pixels divided by 257, floats times 255). A colour source gives its luma
/// (Colour::grey).
void read_rows(const PixelSource& source, int first, int count, float* out, bool levels);

/// The channels a road over `source` blurs one by one: kColourChannels for
/// a colour source the road takes channel by channel, else 1 (grey or luma).
int blurred_channels(const PixelSource& source, Colour colour);

/// Plane k of the `channels` planes a road blurs of `source` (see
/// blurred_channels): its channel k, or the source itself when one.
inline PixelSource blurred_plane(const PixelSource& source, int channels, int k) {
    return channels > 1 ? channel_of(source, k) : source;
}

/// The row (or column) of an image of `count` that index i of the image
/// extended by `border` reads: i itself inside, else its reflection about
/// the edge pixels (again and again while it is outside, for an extension
/// beyond the image's own extent), the nearest edge pixel, or -1 for the
/// zeros of Border::constant.
int border_index(int i, int count, Border border);

/// A copy of an image extended by `pad` pixels each side by `border`, of
/// the source's pixel type and channels, interleaved and contiguous: what
/// the road of a border reads; its rows spread over the threads when
/// `parallel`.
struct Framed {
    tensor::Buffer<unsigned char> pixels;
    PixelSource source;  // reads `pixels`
};
Framed framed(const PixelSource& source, int pad, Border border, bool parallel);

/// The rows of a colour source of interleaved bytes, read for all three
/// channels at once: the first channel's read fills its own rows and keeps
/// the other two channels' of the same rows, which their reads then take.
class ColourRows {
public:
    /// Whether `source` is such a source.
    static bool fits(const PixelSource& source) {
        return source.channels > 1 && source.type == PixelType::u8 && source.channel_stride == 1 &&
               (source.col_stride == 3 || source.col_stride == 4);
    }

    explicit ColourRows(const PixelSource& source) : source_(source) {}

    /// Rows [first, first + count) of `channel`; channels 1 and 2 only of
    /// the rows channel 0 read last (std::logic_error otherwise).
    void read(int channel, int first, int count, float* out);

private:
    PixelSource source_;
    std::vector<float> store_[2];  // green and blue of the rows last read
    int first_ = -1, count_ = 0;
};

}  // namespace filters::road_detail
