// Decoding: image files to grayscale or colour pixels at their stored depth,
// and to 8-bit image tensors.
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imageio/codec_messages.h"
#include "imageio/fast_codecs.h"
#include "imageio/file_checks.h"
#include "imageio/imageio.h"
#include "imageio/mat.h"
#include "imageio/tiff_colour.h"

namespace imageio {

struct GrayPixels::Impl {
    cv::Mat mat;
};

struct ColourPixels::Impl {
    cv::Mat mat;
};

GrayPixels::GrayPixels(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
GrayPixels::GrayPixels(GrayPixels&&) noexcept = default;
GrayPixels& GrayPixels::operator=(GrayPixels&&) noexcept = default;
GrayPixels::~GrayPixels() = default;

const void* GrayPixels::data() const noexcept { return impl_->mat.data; }
void* GrayPixels::data() noexcept { return impl_->mat.data; }
int GrayPixels::rows() const noexcept { return impl_->mat.rows; }
int GrayPixels::cols() const noexcept { return impl_->mat.cols; }
std::ptrdiff_t GrayPixels::row_stride() const noexcept { return static_cast<std::ptrdiff_t>(impl_->mat.step[0]); }
int GrayPixels::bits() const noexcept { return static_cast<int>(impl_->mat.elemSize1()) * 8; }

namespace {

tensor::PixelType sample_of(const cv::Mat& m) {
    switch (m.depth()) {
        case CV_16U: return tensor::PixelType::u16;
        case CV_32F: return tensor::PixelType::f32;
        case CV_64F: return tensor::PixelType::f64;
        default: return tensor::PixelType::u8;
    }
}

}  // namespace

tensor::PixelType GrayPixels::sample() const noexcept { return sample_of(impl_->mat); }

ColourPixels::ColourPixels(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ColourPixels::ColourPixels(ColourPixels&&) noexcept = default;
ColourPixels& ColourPixels::operator=(ColourPixels&&) noexcept = default;
ColourPixels::~ColourPixels() = default;

const void* ColourPixels::data() const noexcept { return impl_->mat.data; }
int ColourPixels::rows() const noexcept { return impl_->mat.rows; }
int ColourPixels::cols() const noexcept { return impl_->mat.cols; }
int ColourPixels::channels() const noexcept { return impl_->mat.channels(); }
std::ptrdiff_t ColourPixels::row_stride() const noexcept { return static_cast<std::ptrdiff_t>(impl_->mat.step[0]); }
int ColourPixels::bits() const noexcept { return static_cast<int>(impl_->mat.elemSize1()) * 8; }
tensor::PixelType ColourPixels::sample() const noexcept { return sample_of(impl_->mat); }

namespace {

bool kept_depth(const cv::Mat& m) {
    const int depth = m.depth();
    return m.channels() == 1 && (depth == CV_8U || depth == CV_16U || depth == CV_32F || depth == CV_64F);
}

/// Gray of float colour pixels at their own depth (float64 colour becomes
/// float32, the depth OpenCV's conversion takes); empty for a layout it
/// does not know.
cv::Mat float_gray(const cv::Mat& m) {
    cv::Mat f = m;
    if (m.depth() == CV_64F) m.convertTo(f, CV_32F);
    cv::Mat gray;
    switch (f.channels()) {
        case 2:  // gray and alpha
            cv::extractChannel(f, gray, 0);
            break;
        case 3: cv::cvtColor(f, gray, cv::COLOR_BGR2GRAY); break;
        case 4: cv::cvtColor(f, gray, cv::COLOR_BGRA2GRAY); break;
        default: break;
    }
    return gray;
}

}  // namespace

namespace {

/// Where encoded pixels come from: a file by its path, or a file's whole
/// contents in memory. Every decode below reads through it, so that the
/// data in memory gets the file's very decode, checks and errors.
class Encoded {
public:
    explicit Encoded(const std::string& path) : path_(&path) {}
    Encoded(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    /// OpenCV's decode with `flags`; empty when it finds no image data.
    cv::Mat read(int flags) const {
        if (path_ != nullptr) return cv::imread(*path_, flags);
        // imdecode only reads the buffer it is given.
        const cv::Mat buffer(1, static_cast<int>(size_), CV_8UC1, const_cast<unsigned char*>(data_));
        return cv::imdecode(buffer, flags);
    }

    /// A TIFF as stored: OpenCV's unchanged read, or for a file of colour
    /// in 64-bit floats, which OpenCV refuses, libtiff's. (libtiff reads
    /// files only: such data in memory is OpenCV's to refuse.)
    cv::Mat tiff_as_stored() const {
        if (path_ != nullptr) {
            bool taken = false;
            cv::Mat m = read_double_colour_tiff(*path_, taken);
            if (taken) return m;
        }
        return read(cv::IMREAD_UNCHANGED);
    }

    /// The path of a file, empty for data: what a ReadError names.
    std::string path() const { return path_ != nullptr ? *path_ : std::string(); }

    /// What the messages call the source: "file" or "data".
    const char* noun() const { return path_ != nullptr ? "file" : "data"; }

    /// read_gray_pixels's decode of a PNG by libdeflate, or empty.
    cv::Mat png_inflate() const {
        return path_ != nullptr ? decode_png_inflate(*path_) : decode_png_inflate(data_, size_);
    }

    /// check_image_file's (or check_image_data's) format of the data.
    std::string check() const { return path_ != nullptr ? check_image_file(*path_) : check_image_data(data_, size_); }

    /// The ReadError of data that passed check() but did not decode.
    ReadError failure(const std::string& opencv_error) const {
        return path_ != nullptr ? decode_failure(*path_, opencv_error) : decode_failure(data_, size_, opencv_error);
    }

    /// Whether a PNG stores gray (colour types 0 and 4, gray with or
    /// without alpha): OpenCV reads gray and alpha as colour.
    bool png_is_gray() const {
        unsigned char head[26] = {};
        if (path_ != nullptr) {
            std::ifstream file(*path_, std::ios::binary);
            if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return false;
        } else {
            if (size_ < sizeof head) return false;
            std::memcpy(head, data_, sizeof head);
        }
        return (head[25] & 2) == 0;
    }

private:
    const std::string* path_ = nullptr;
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

cv::Mat decode_with_opencv(const Encoded& source, const std::string& format) {
    // OpenCV's TIFF reader turns float colour into gray only by failing
    // (with a warning): a TIFF is decoded as stored, and float colour made
    // gray here. Any other layout of a TIFF goes on as every other format.
    if (format == "TIFF") {
        cv::Mat m = source.tiff_as_stored();
        if (m.empty() || kept_depth(m)) return m;
        if (m.depth() == CV_32F || m.depth() == CV_64F) {
            cv::Mat gray = float_gray(m);
            if (!gray.empty()) return gray;
        }
    }
    cv::Mat m = source.read(cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
    if (m.empty() || kept_depth(m)) return m;
    // Radiance HDR keeps its colour whatever the flags say.
    if (m.depth() == CV_32F || m.depth() == CV_64F) {
        cv::Mat gray = float_gray(m);
        if (!gray.empty()) return gray;
    }
    // Signed or 32-bit integer pixels have no agreed range; those get
    // OpenCV's own 8-bit decode, the one imread gives.
    return source.read(cv::IMREAD_GRAYSCALE);
}

/// Refuses what the codecs decoded with the rest of the picture missing,
/// and says why the data gave no image when its codec said it.
void check_codec_notes(const Encoded& source, const cv::Mat& m) {
    const CodecNotes notes = codec_notes();
    if (notes.cut_short)
        throw ReadError(ReadError::Kind::damaged, source.path(),
                        std::string("damaged image data: the JPEG ") + source.noun() + " is cut short");
    if (m.empty() && !notes.error.empty())
        throw ReadError(ReadError::Kind::damaged, source.path(),
                        std::string("damaged image data: the PNG ") + source.noun() + " does not decode (" +
                            notes.error + ")");
}

/// read_gray_pixels's decode of data check() found in `format`.
cv::Mat decode_gray(const Encoded& source, const std::string& format) {
    cv::Mat m;
    try {
        // PNG's inflating takes most of its decode: with libdeflate's, a PNG
        // decodes 1.4 (colour) to 2 (gray) times as fast as by OpenCV
        // (bench/codecs.py), to OpenCV's pixels, or is left to OpenCV.
        // libspng (on zlib) and TurboJPEG (on the libjpeg under OpenCV) were
        // measured too, and are within a tenth of OpenCV's readers.
        if (format == "PNG") m = source.png_inflate();
        if (m.empty()) {
            start_codec_notes();
            m = decode_with_opencv(source, format);
            check_codec_notes(source, m);
        }
    } catch (const cv::Exception& e) {
        throw source.failure(e.err);
    }
    if (m.empty()) throw source.failure("");
    return m;
}

/// The colour pixels OpenCV decodes the data to, in RGB order without
/// alpha, at 8 or 16 bits or float32; empty when it holds gray (one
/// channel, or gray and alpha) and is left to decode_gray.
cv::Mat decode_colour(const Encoded& source, const std::string& format) {
    if (format == "PNG" && source.png_is_gray()) return {};
    // A TIFF as stored, as decode_with_opencv reads it; any other format in
    // its own channels (one for gray, three for colour, alpha dropped) and
    // turned by its EXIF orientation, as the gray decode turns it.
    start_codec_notes();
    cv::Mat m = format == "TIFF" ? source.tiff_as_stored() : source.read(cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH);
    check_codec_notes(source, m);
    if (m.empty()) throw source.failure("");
    if (m.channels() < 3) return {};
    const int depth = m.depth();
    if (depth == CV_64F) {
        m.convertTo(m, CV_32F);
    } else if (depth != CV_8U && depth != CV_16U && depth != CV_32F) {
        // Signed or 32-bit integer pixels have no agreed range: OpenCV's own
        // 8-bit decode, as the gray decode gives them.
        m = source.read(cv::IMREAD_COLOR);
        if (m.empty()) throw source.failure("");
    }
    cv::Mat rgb;
    switch (m.channels()) {
        case 3: cv::cvtColor(m, rgb, cv::COLOR_BGR2RGB); break;
        case 4: cv::cvtColor(m, rgb, cv::COLOR_BGRA2RGB); break;
        default: throw source.failure("");
    }
    return rgb;
}

GrayPixels::Impl gray_of(const Encoded& source) {
    const std::string format = source.check();
    return GrayPixels::Impl{decode_gray(source, format)};
}

ColourPixels::Impl colour_of(const Encoded& source) {
    const std::string format = source.check();
    ColourPixels::Impl impl;
    try {
        impl.mat = decode_colour(source, format);
    } catch (const cv::Exception& e) {
        throw source.failure(e.err);
    }
    if (impl.mat.empty()) impl.mat = decode_gray(source, format);
    return impl;
}

/// imdecode takes an int's count of bytes.
void check_data_size(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX))
        throw ReadError(ReadError::Kind::too_large, "",
                        "image data of " + std::to_string(size) + " bytes is more than OpenCV decodes from memory (" +
                            std::to_string(INT_MAX) + " bytes)");
}

}  // namespace

cv::Mat decode_with_opencv(const std::string& path, const std::string& format) {
    return decode_with_opencv(Encoded(path), format);
}

GrayPixels read_gray_pixels(const std::string& path) {
    check_path(path, "read_image");
    return GrayPixels(std::make_unique<GrayPixels::Impl>(gray_of(Encoded(path))));
}

GrayPixels decode_gray_pixels(const unsigned char* data, std::size_t size) {
    check_data_size(size);
    return GrayPixels(std::make_unique<GrayPixels::Impl>(gray_of(Encoded(data, size))));
}

ColourPixels read_colour_pixels(const std::string& path) {
    check_path(path, "read_image");
    return ColourPixels(std::make_unique<ColourPixels::Impl>(colour_of(Encoded(path))));
}

ColourPixels decode_colour_pixels(const unsigned char* data, std::size_t size) {
    check_data_size(size);
    return ColourPixels(std::make_unique<ColourPixels::Impl>(colour_of(Encoded(data, size))));
}

cv::Mat read_gray(const std::string& path) {
    // imread decodes what libjpeg decodes, as it always has; the notes
    // only keep the codecs quiet.
    start_codec_notes();
    cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (m.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return m;
}

Image mat2tensor(const cv::Mat& m) {
    if (m.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    // A matrix of more than two axes reports -1 rows and columns.
    if (m.type() != CV_8UC1 || m.dims != 2) throw std::runtime_error("mat2tensor: unsupported image format");
    const int rows = m.rows;
    const int cols = m.cols;
    Image t(rows, cols, tensor::uninitialized);  // every element is written below
    // Rows of the matrix may be padded: address each one by the row step.
    const std::size_t step = m.step[0];
    for (int i = 0; i < rows; ++i) {
        const unsigned char* src = m.data + static_cast<std::size_t>(i) * step;
        float* dst = t.data + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols);
        for (int j = 0; j < cols; ++j) dst[j] = static_cast<float>(src[j]);
    }
    return t;
}

Image imread(const std::string& path) {
    // OpenCV takes a C string: a NUL inside the path would silently cut it
    // short and open another file, so it is refused as Python's open() does.
    check_path(path, "imread");
    return mat2tensor(read_gray(path));
}

}  // namespace imageio
