// Encoding: image tensors and bytes to image files, put in place whole, and
// the stage panel and the edge overlay drawn for them.
#include "imageio/encode.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imageio/fast_codecs.h"
#include "imageio/file_checks.h"
#include "imageio/mat.h"
#include "imageio/replace.h"

namespace imageio {

unsigned char display_byte(float v) {
    // Only values whose integer part fits in 32 bits truncate to their low
    // byte; NaN fails both comparisons. -2^31 is a float, 2^31 - 1 is not.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return 0;
    return static_cast<unsigned char>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) & 0xFFu);
}

cv::Mat tensor2mat(const Image& t) {
    if (t.rank != 2) throw std::runtime_error("tensor2mat: unsupported image format");
    const int rows = t.dims[0];
    const int cols = t.dims[1];
    cv::Mat m(rows, cols, CV_8UC1);
    const std::size_t step = m.step[0];
    for (int i = 0; i < rows; ++i) {
        const float* src = t.data + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
        unsigned char* dst = m.data + static_cast<std::size_t>(i) * step;
        for (int j = 0; j < cols; ++j) dst[j] = display_byte(src[j]);
    }
    return m;
}

namespace {

constexpr int label_font = cv::FONT_HERSHEY_SIMPLEX;
constexpr double label_scale = 0.6;
constexpr int label_thickness = 1;

/// Width and height of a label as drawn; an empty label takes no room.
cv::Size label_size(const std::string& label) {
    if (label.empty()) return {0, 0};
    int baseline = 0;
    return cv::getTextSize(label, label_font, label_scale, label_thickness, &baseline);
}

}  // namespace

void check_output(const std::string& path) {
    check_path(path, "imwrite");
    if (!cv::haveImageWriter(path)) throw PathError("imwrite", "no image format for the file name '" + path + "'");
}

namespace {

/// Whether a file name ends in ".png", in any case: the names the one-bit
/// PNG is written for.
bool png_name(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".png";
}

/// The file's bytes of a gray matrix of 8 or 16 bits, or a BGR one, in the
/// format `name` picks (a path, or ".png"); `what` names it in the
/// messages ("cannot write 'PATH'", "cannot encode the image as PNG").
/// With `two_level` (bytes of 0 and 255 alone), a PNG is the one-bit file.
std::vector<unsigned char> encode_mat(const cv::Mat& m, const std::string& name, const std::string& what,
                                      bool two_level) {
    std::vector<unsigned char> encoded;
    if (two_level && m.channels() == 1 && png_name(name)) {
        const cv::Mat rows = m.isContinuous() ? m : m.clone();
        try {
            encoded = encode_two_level_png(rows.data, rows.rows, rows.cols);
        } catch (const std::runtime_error& e) {
            throw tensor::Failure("imwrite", what + ": " + e.what());
        }
        return encoded;
    }
    // imencode picks the encoder from the whole path as imwrite does, so
    // the format (and "x.png-1" being a PNG) stays what it was.
    bool done = false;
    try {
        done = cv::imencode(name, m, encoded);
    } catch (const cv::Exception& e) {
        throw tensor::Failure("imwrite", what + ": " + e.err);
    }
    if (!done) throw tensor::Failure("imwrite", what);
    return encoded;
}

/// imwrite's writing of a matrix encode_mat takes, after check_path: the
/// format checks, the encoding in memory and the safe replacement.
void write_mat(const cv::Mat& m, const std::string& path, bool two_level = false) {
    if (m.empty()) throw tensor::Failure("imwrite", "the image has no pixels");
    if (!cv::haveImageWriter(path)) throw PathError("imwrite", "no image format for the file name '" + path + "'");
    replace_file(path, encode_mat(m, path, "cannot write '" + path + "'", two_level));
}

/// Channel c of pixel (i, j) of `image`, of type T.
template <typename T>
T pixel_at(const tensor::PixelSource& image, int i, int j, int c) {
    T v;
    std::memcpy(&v,
                static_cast<const unsigned char*>(image.data) + static_cast<std::ptrdiff_t>(i) * image.row_stride +
                    static_cast<std::ptrdiff_t>(j) * image.col_stride +
                    static_cast<std::ptrdiff_t>(c) * image.channel_stride,
                sizeof v);
    return v;
}

/// One pixel's byte as the gray writing shows it: u8 as it is, u16 scaled,
/// floats as a Tensor's element.
template <typename T>
std::uint8_t shown_byte(T v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return display_byte16(v);
    } else {
        return display_byte(static_cast<float>(v));
    }
}

/// Row i of `image` into `out`, `channels` values a pixel in the order the
/// file's matrix keeps them (OpenCV's blue, green, red for colour), as
/// bytes or, with Wide, as the 16 bits themselves.
template <typename T, bool Wide>
void put_row(const tensor::PixelSource& image, int i, int channels, void* out) {
    for (int j = 0; j < image.cols; ++j)
        for (int c = 0; c < channels; ++c) {
            const int from = channels == 3 ? 2 - c : 0;
            const T v = pixel_at<T>(image, i, j, from);
            const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(channels) +
                                   static_cast<std::size_t>(c);
            if constexpr (Wide) {
                static_cast<std::uint16_t*>(out)[at] = v;
            } else {
                static_cast<std::uint8_t*>(out)[at] = shown_byte(v);
            }
        }
}

/// The matrix write_pixels encodes of `image` (at least one pixel): gray,
/// or BGR for three channels; 16 bits when `wide` and the pixels have
/// them, bytes otherwise.
cv::Mat pixel_mat(const tensor::PixelSource& image, bool wide) {
    using tensor::PixelType;
    const bool sixteen = wide && image.type == PixelType::u16;
    const int channels = image.channels == 3 ? 3 : 1;
    cv::Mat m(image.rows, image.cols, CV_MAKETYPE(sixteen ? CV_16U : CV_8U, channels));
    for (int i = 0; i < image.rows; ++i) {
        void* out = m.ptr(i);
        if (sixteen) {
            put_row<std::uint16_t, true>(image, i, channels, out);
            continue;
        }
        switch (image.type) {
            case PixelType::u8: put_row<std::uint8_t, false>(image, i, channels, out); break;
            case PixelType::u16: put_row<std::uint16_t, false>(image, i, channels, out); break;
            case PixelType::f32: put_row<float, false>(image, i, channels, out); break;
            case PixelType::f64: put_row<double, false>(image, i, channels, out); break;
        }
    }
    return m;
}

/// The extension that picks `format` ("png", ".PNG"), as a name imencode
/// takes; "imwrite: no image format '...'" when no encoder takes it.
std::string format_name_of(const std::string& format) {
    std::string ext = format.empty() || format[0] != '.' ? "." + format : format;
    const bool plain = ext.size() > 1 &&
                       std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    if (!plain || !cv::haveImageWriter("image" + ext))
        throw tensor::BadArgument("imwrite", "no image format '" + format + "'");
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

}  // namespace

bool keeps_16_bits(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext;
    for (std::size_t k = dot + 1; k < path.size() && std::isalnum(static_cast<unsigned char>(path[k])); ++k)
        ext += static_cast<char>(std::tolower(static_cast<unsigned char>(path[k])));
    return ext == "png" || ext == "tif" || ext == "tiff" || ext == "pgm" || ext == "pnm";
}

void imwrite(const Image& t, const std::string& path) {
    check_path(path, "imwrite");
    write_mat(tensor2mat(t), path);
}

void write_pixels(const tensor::PixelSource& image, const std::string& path, bool two_level) {
    check_path(path, "imwrite");
    if (image.rows < 1 || image.cols < 1) {
        write_mat(cv::Mat(), path);  // refused, in its words
        return;
    }
    write_mat(pixel_mat(image, keeps_16_bits(path)), path, two_level && image.type == tensor::PixelType::u8);
}

std::vector<unsigned char> encode_pixels(const tensor::PixelSource& image, const std::string& format, bool two_level) {
    const std::string ext = format_name_of(format);
    if (image.rows < 1 || image.cols < 1) throw tensor::Failure("imwrite", "the image has no pixels");
    std::string shown = ext.substr(1);
    std::transform(shown.begin(), shown.end(), shown.begin(), [](unsigned char c) { return std::toupper(c); });
    return encode_mat(pixel_mat(image, keeps_16_bits(ext)), ext, "cannot encode the image as " + shown,
                      two_level && image.type == tensor::PixelType::u8);
}

void write_gray_bytes(const std::uint8_t* bytes, int rows, int cols, const std::string& path, bool two_level) {
    check_path(path, "imwrite");
    // A header over the caller's bytes: nothing is copied before encoding.
    const cv::Mat m = rows < 1 || cols < 1 ? cv::Mat() : cv::Mat(rows, cols, CV_8UC1, const_cast<std::uint8_t*>(bytes));
    write_mat(m, path, two_level);
}

Image stage_panel(const std::vector<const Image*>& images, const std::vector<std::string>& labels) {
    if (images.empty()) throw tensor::BadArgument("stage_panel", "no images");
    if (images.size() != labels.size()) throw tensor::BadArgument("stage_panel", "one label per image is needed");
    constexpr int band = panel_band;
    constexpr int gap = panel_gap;

    std::vector<int> widths;
    int height = 0;
    for (std::size_t k = 0; k < images.size(); ++k) {
        const Image& im = *images[k];
        if (im.rank != 2 || im.dims[0] < 0 || im.dims[1] < 0)
            throw tensor::BadArgument("stage_panel", "every image must have rank 2");
        widths.push_back(std::max(im.dims[1], label_size(labels[k]).width + 2 * gap));
        height = std::max(height, im.dims[0]);
    }
    // In 64 bits: images of a billion columns each, or of no rows, pass
    // INT_MAX together without holding a pixel, and the panel must fit a
    // tensor before its canvas is allocated.
    long long width = gap;
    for (const int w : widths) width += static_cast<long long>(w) + gap;
    const long long full_height = static_cast<long long>(height) + band + gap;
    if (width > INT_MAX || full_height > INT_MAX || width * full_height > INT_MAX)
        throw tensor::BadArgument("stage_panel", "a panel of " + std::to_string(width) + " x " +
                                                     std::to_string(full_height) + " pixels is more than the " +
                                                     std::to_string(INT_MAX) + " elements of a tensor");
    height = static_cast<int>(full_height);

    cv::Mat canvas(height, static_cast<int>(width), CV_8UC1, cv::Scalar(panel_background));
    int x = gap;
    for (std::size_t k = 0; k < images.size(); ++k) {
        const Image& im = *images[k];
        const cv::Size text = label_size(labels[k]);
        const cv::Point origin(x + (widths[k] - text.width) / 2, (band + text.height) / 2);
        if (!labels[k].empty())
            cv::putText(canvas, labels[k], origin, label_font, label_scale, cv::Scalar(255), label_thickness,
                        cv::LINE_AA);
        // Each step trims its borders evenly, so centring the smaller
        // results keeps a scene point at the same place in every cell.
        const cv::Mat m = tensor2mat(im);
        const int top = band + (height - band - gap - im.dims[0]) / 2;
        const int left = x + (widths[k] - im.dims[1]) / 2;
        if (!m.empty()) m.copyTo(canvas(cv::Rect(left, top, m.cols, m.rows)));
        x += widths[k] + gap;
    }
    return mat2tensor(canvas);
}

void write_overlay(const ByteGrid& gray, const ByteGrid& edges, int offset, const std::string& path) {
    check_path(path, "imwrite");
    if (gray.rows < 1 || gray.cols < 1) throw tensor::Failure("imwrite", "the image has no pixels");
    if (offset < 0 || edges.rows < 0 || edges.cols < 0 || edges.rows > gray.rows - 2LL * offset ||
        edges.cols > gray.cols - 2LL * offset)
        throw tensor::Failure("imwrite", "the edge map does not fit the image");
    // Red is never grey, so every edge pixel stands out whatever lies under it.
    const cv::Vec3b red(0, 0, 255);
    cv::Mat canvas(gray.rows, gray.cols, CV_8UC3);
    for (int i = 0; i < gray.rows; ++i) {
        const std::uint8_t* g = gray.data + static_cast<std::ptrdiff_t>(i) * gray.row_stride;
        auto* out = canvas.ptr<cv::Vec3b>(i);
        for (int j = 0; j < gray.cols; ++j) out[j] = cv::Vec3b(g[j], g[j], g[j]);
    }
    for (int i = 0; i < edges.rows; ++i) {
        const std::uint8_t* e = edges.data + static_cast<std::ptrdiff_t>(i) * edges.row_stride;
        auto* out = canvas.ptr<cv::Vec3b>(offset + i) + offset;
        for (int j = 0; j < edges.cols; ++j)
            if (e[j] != 0) out[j] = red;
    }
    write_mat(canvas, path);
}

}  // namespace imageio
