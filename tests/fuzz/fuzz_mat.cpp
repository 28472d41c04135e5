// Bytes -> 8-bit matrix (sometimes with padded rows, sometimes of another
// type) -> tensor -> matrix. Every byte must come back as itself, and the
// float-to-byte mapping must agree with its definition for any float bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "check.h"
#include "imageio/mat.h"

namespace {

/// The display byte of a float, written out the long way: truncate toward
/// zero into a signed 32-bit integer and keep the low 8 bits; NaN and values
/// whose integer part does not fit give 0.
unsigned char reference_byte(float v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(static_cast<double>(v));
    if (t < static_cast<double>(INT_MIN) || t > static_cast<double>(INT_MAX)) return 0;
    const long long i = static_cast<long long>(t);
    return static_cast<unsigned char>(static_cast<unsigned long long>(i) & 0xffu);
}

void round_trip(FuzzedDataProvider& in) {
    const int rows = in.ConsumeIntegralInRange<int>(0, 12);
    const int cols = in.ConsumeIntegralInRange<int>(0, 48);
    const int pad = in.ConsumeIntegralInRange<int>(0, 3);
    const int types[] = {CV_8UC1, CV_8UC1, CV_8UC1, CV_8UC3, CV_16UC1, CV_32FC1, CV_8SC1};
    const int type = types[in.ConsumeIntegralInRange<int>(0, 6)];

    // A view into a wider matrix, so rows may be padded (row step > cols).
    cv::Mat wide(rows, cols + pad, type, cv::Scalar::all(0));
    cv::Mat m = wide(cv::Rect(0, 0, cols, rows));
    for (int i = 0; i < (m.empty() ? 0 : rows); ++i) {
        std::uint8_t* row = m.ptr<std::uint8_t>(i);
        const std::size_t bytes = static_cast<std::size_t>(cols) * m.elemSize();
        for (std::size_t b = 0; b < bytes; ++b) row[b] = in.ConsumeIntegral<std::uint8_t>();
    }

    imageio::Image t;
    try {
        t = imageio::mat2tensor(m);
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        if (m.empty()) {
            CHECK(msg == "mat2tensor: empty Mat");
        } else {
            CHECK(type != CV_8UC1);
            CHECK(msg == "mat2tensor: unsupported image format");
        }
        return;
    }
    CHECK(type == CV_8UC1 && !m.empty());
    CHECK(t.rank == 2 && t.dims[0] == rows && t.dims[1] == cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) CHECK(t.data[i * cols + j] == static_cast<float>(m.at<std::uint8_t>(i, j)));

    const cv::Mat back = imageio::tensor2mat(t);
    CHECK(back.type() == CV_8UC1 && back.rows == rows && back.cols == cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) CHECK(back.at<std::uint8_t>(i, j) == m.at<std::uint8_t>(i, j));
}

void float_bytes(FuzzedDataProvider& in) {
    const int rows = in.ConsumeIntegralInRange<int>(1, 16);
    const int cols = in.ConsumeIntegralInRange<int>(1, 16);
    imageio::Image t(rows, cols);
    for (int i = 0; i < t.length(); ++i) {
        const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
        std::memcpy(&t.data[i], &bits, sizeof(float));
    }
    const cv::Mat m = imageio::tensor2mat(t);
    CHECK(m.type() == CV_8UC1 && m.rows == rows && m.cols == cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const float v = t.data[i * cols + j];
            CHECK(m.at<std::uint8_t>(i, j) == reference_byte(v));
            CHECK(imageio::display_byte(v) == reference_byte(v));
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        round_trip(in);
    } else {
        float_bytes(in);
    }
    return 0;
}
