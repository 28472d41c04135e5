// Conversions between OpenCV matrices and image tensors, the checks of image
// files, reading and writing files (and writes that the system refuses),
// the display check, windows, and the stage panel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "imageio/fast_codecs.h"
#include "imageio/imageio.h"
#include "imageio/mat.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using imageio::Image;

namespace {

// Runs `stmt` once and compares the whole of what() with `msg`, so a longer or shorter text fails.
// Something thrown that is not a std::exception is not caught here and leaves the test body. The
// failures are non-fatal, and the do/while makes the macro one statement, so it can be the
// unbraced body of a loop. `msg` is evaluated only in the handler, where a c_str() of a temporary
// lives until the comparison is done.
#define EXPECT_THROW_MSG(stmt, msg)                      \
    do {                                                 \
        try {                                            \
            stmt;                                        \
            ADD_FAILURE() << "no exception from " #stmt; \
        } catch (const std::exception& e) {              \
            EXPECT_STREQ(e.what(), msg);                 \
        }                                                \
    } while (0)

// Fills the image in storage order, row by row. `values` must hold at least rows * cols elements,
// since the indexing is unchecked; a 2 x 3 image takes its element (1, 0) from values[3].
Image image_of(int rows, int cols, const std::vector<float>& values) {
    Image t(rows, cols);
    for (int k = 0; k < rows * cols; ++k) t.data[k] = values[static_cast<std::size_t>(k)];
    return t;
}

/// Mats from the same bytes compare equal in type, shape and every pixel.
void expect_same_mat(const cv::Mat& a, const cv::Mat& b) {
    // The type and shape come first because at<>() with an index outside the other matrix would
    // read foreign memory. An ASSERT in a helper leaves the helper alone: the calling test is
    // marked failed but runs on.
    ASSERT_EQ(a.type(), b.type());
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.cols, b.cols);
    for (int i = 0; i < a.rows; ++i)
        for (int j = 0; j < a.cols; ++j)
            ASSERT_EQ(a.at<unsigned char>(i, j), b.at<unsigned char>(i, j)) << "at " << i << ", " << j;
}

// `m` must be one channel of unsigned bytes, as at<unsigned char> does not convert. Exact
// comparison of floats is right here: the integers 0 to 255 all have exact float values.
void expect_tensor_equals_mat(const Image& t, const cv::Mat& m) {
    ASSERT_EQ(t.rank, 2);
    ASSERT_EQ(t.dims[0], m.rows);
    ASSERT_EQ(t.dims[1], m.cols);
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            ASSERT_EQ(t(i, j), static_cast<float>(m.at<unsigned char>(i, j))) << "at " << i << ", " << j;
}

/// A 16 x 16 matrix holding every byte value once, row by row.
cv::Mat all_bytes() {
    // Row k / 16, column k % 16: byte 37 stands at row 2, column 5. A matrix created like this is
    // continuous, so element k of the data is byte k as well.
    cv::Mat m(16, 16, CV_8UC1);
    for (int k = 0; k < 256; ++k) m.at<unsigned char>(k / 16, k % 16) = static_cast<unsigned char>(k);
    return m;
}

}  // namespace

// ---------------------------------------------------------------- byte mapping

struct ByteCase {
    float value;
    // Held as an int and compared as one, so that a failure prints a number and not a character.
    int byte;
};

class DisplayByte : public ::testing::TestWithParam<ByteCase> {};

TEST_P(DisplayByte, TruncatesTowardZeroAndKeepsTheLowByte) {
    EXPECT_EQ(static_cast<int>(imageio::display_byte(GetParam().value)), GetParam().byte)
        << "value " << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Values, DisplayByte,
                         ::testing::Values(ByteCase{0.0f, 0}, ByteCase{1.0f, 1}, ByteCase{127.5f, 127},
                                           ByteCase{255.0f, 255}, ByteCase{255.9f, 255}, ByteCase{256.0f, 0},
                                           ByteCase{300.7f, 44}, ByteCase{511.0f, 255}, ByteCase{-0.5f, 0},
                                           ByteCase{-0.0f, 0}, ByteCase{-1.0f, 255}, ByteCase{-1.5f, 255},
                                           ByteCase{-2.0f, 254}, ByteCase{-256.0f, 0}, ByteCase{-257.0f, 255},
                                           // The largest float below 2^31, 0x7FFFFF80, and -2^31.
                                           ByteCase{2147483520.0f, 0x80}, ByteCase{-2147483648.0f, 0},
                                           ByteCase{-2147483520.0f, 0x80},
                                           // Integer part outside the 32-bit range, and NaN.
                                           ByteCase{2147483648.0f, 0}, ByteCase{-2147483904.0f, 0}, ByteCase{1e10f, 0},
                                           ByteCase{-1e10f, 0}, ByteCase{std::numeric_limits<float>::infinity(), 0},
                                           ByteCase{-std::numeric_limits<float>::infinity(), 0},
                                           ByteCase{std::numeric_limits<float>::quiet_NaN(), 0}));

// ---------------------------------------------------------------- mat2tensor

TEST(Mat2Tensor, CopiesEveryByteAsItsFloatValue) {
    const cv::Mat m = all_bytes();
    const Image t = imageio::mat2tensor(m);
    expect_tensor_equals_mat(t, m);
    // The last byte shows that the bytes are taken as unsigned: read as a signed char, 255 would
    // arrive as -1.
    EXPECT_EQ(t.data[255], 255.0f);
}

TEST(Mat2Tensor, KeepsRowsAndColumnsOfANonSquareMatrix) {
    cv::Mat m(3, 4, CV_8UC1);
    // The values run from 1 to 221, so none wraps, and the 12 are all different: a transposed or
    // shifted copy cannot pass.
    for (int k = 0; k < 12; ++k) m.data[k] = static_cast<unsigned char>(20 * k + 1);
    const Image t = imageio::mat2tensor(m);
    ASSERT_EQ(t.dims[0], 3);
    ASSERT_EQ(t.dims[1], 4);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(t.data[k], static_cast<float>(20 * k + 1));
}

TEST(Mat2Tensor, FollowsTheRowStepOfAPaddedMatrix) {
    // A region of a wider matrix: its rows are 11 bytes apart but 4 wide.
    cv::Mat wide(5, 11, CV_8UC1);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 11; ++j) wide.at<unsigned char>(i, j) = static_cast<unsigned char>(i * 11 + j);
    // The rectangle is x 3, y 1, 4 wide and 3 high, so the region's (0, 0) is wide(1, 3) = 14 and
    // its (2, 3) is wide(3, 6) = 39. A copy that took the rows as adjacent would find 18 at (1,
    // 0), where the region has wide(2, 3) = 25.
    const cv::Mat region = wide(cv::Rect(3, 1, 4, 3));
    // The two assertions guard the premise: with a continuous region the test would pass without a
    // row step ever being followed.
    ASSERT_FALSE(region.isContinuous());
    ASSERT_EQ(region.step[0], 11u);
    const Image t = imageio::mat2tensor(region);
    expect_tensor_equals_mat(t, region);
    EXPECT_EQ(t(0, 0), static_cast<float>(1 * 11 + 3));
    EXPECT_EQ(t(2, 3), static_cast<float>(3 * 11 + 6));
}

// A matrix counts as empty with no storage at all and also with columns but no rows. Both must be
// told apart from a wrong type, which has a message of its own.
TEST(Mat2Tensor, RefusesAnEmptyMatrix) {
    EXPECT_THROW_MSG(imageio::mat2tensor(cv::Mat()), "mat2tensor: empty Mat");
    EXPECT_THROW_MSG(imageio::mat2tensor(cv::Mat(0, 5, CV_8UC1)), "mat2tensor: empty Mat");
}

class Mat2TensorType : public ::testing::TestWithParam<int> {};

// The 2 x 3 matrix has pixels, so the refusal comes from the type and not from the check for
// emptiness. The list holds the right depth with too many channels, and signed bytes, which have
// the right size but another meaning above 127.
TEST_P(Mat2TensorType, RefusesEveryTypeButOneChannelOfBytes) {
    const cv::Mat m(2, 3, GetParam(), cv::Scalar::all(7));
    EXPECT_THROW_MSG(imageio::mat2tensor(m), "mat2tensor: unsupported image format");
}

INSTANTIATE_TEST_SUITE_P(Types, Mat2TensorType,
                         ::testing::Values(CV_8UC3, CV_8UC4, CV_8UC2, CV_8SC1, CV_16UC1, CV_32FC1, CV_64FC1));

TEST(Mat2Tensor, RefusesAMatrixOfThreeAxes) {
    const int sizes[3] = {2, 3, 4};
    // The type is the accepted CV_8UC1, so a check of the type alone would let this through.
    // OpenCV sets rows and cols to -1 for a matrix of more than two axes, which makes them useless
    // as loop bounds.
    const cv::Mat m(3, sizes, CV_8UC1, cv::Scalar(1));
    EXPECT_THROW_MSG(imageio::mat2tensor(m), "mat2tensor: unsupported image format");
}

// ---------------------------------------------------------------- tensor2mat

TEST(Tensor2Mat, MapsEveryElementToItsDisplayByte) {
    const std::vector<float> values = {255.0f, 255.9f, 256.0f,        300.7f, -0.5f, -1.0f,
                                       0.0f,   17.25f, std::nanf(""), 1e10f,  -2.0f, 128.0f};
    const Image t = image_of(3, 4, values);
    const cv::Mat m = imageio::tensor2mat(t);
    ASSERT_EQ(m.type(), CV_8UC1);
    ASSERT_EQ(m.rows, 3);
    ASSERT_EQ(m.cols, 4);
    // Without this the loop below could not index m.data by k across the row ends.
    EXPECT_TRUE(m.isContinuous());
    // In the order of `values`: 300.7 at element 3 gives 44, -1 at element 5 gives 255, NaN at
    // element 8 gives 0 and -2 at element 10 gives 254.
    const std::vector<int> expected = {255, 255, 0, 44, 0, 255, 0, 17, 0, 0, 254, 128};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(static_cast<int>(m.data[k]), expected[static_cast<std::size_t>(k)]) << "element " << k;
}

// Holds for all 256 bytes because each is an exact float and display_byte gives integers from 0 to
// 255 back unchanged.
TEST(Tensor2Mat, RoundTripKeepsEveryByte) {
    const cv::Mat m = all_bytes();
    expect_same_mat(imageio::tensor2mat(imageio::mat2tensor(m)), m);
}

TEST(Tensor2Mat, LeavesTheTensorUnchanged) {
    // The first two values lie outside 0 to 255, so a conversion done in place would show: 300.7
    // would have become 44 and -1 would have become 255.
    const Image t = image_of(1, 3, {300.7f, -1.0f, 5.0f});
    (void)imageio::tensor2mat(t);
    EXPECT_EQ(t.data[0], 300.7f);
    EXPECT_EQ(t.data[1], -1.0f);
    EXPECT_EQ(t.data[2], 5.0f);
}

// The default image and the ranks one and three are refused with the same words. Rank one has
// elements, so the refusal cannot be a check for emptiness in disguise.
TEST(Tensor2Mat, RefusesEveryRankButTwo) {
    const int d3[3] = {2, 2, 2};
    const int d1[1] = {4};
    EXPECT_THROW_MSG(imageio::tensor2mat(Image()), "tensor2mat: unsupported image format");
    EXPECT_THROW_MSG(imageio::tensor2mat(Image(1, d1)), "tensor2mat: unsupported image format");
    EXPECT_THROW_MSG(imageio::tensor2mat(Image(3, d3)), "tensor2mat: unsupported image format");
}

// ---------------------------------------------------------------- files

using Files = TempDir;

TEST_F(Files, ReadGrayEqualsOpenCVsGrayscaleDecode) {
    cv::Mat colour(9, 13, CV_8UC3);
    // The upper bound of randu is exclusive, so 256 lets the value 255 occur.
    cv::randu(colour, cv::Scalar::all(0), cv::Scalar::all(256));
    for (const char* name : {"c.png", "c.bmp", "c.jpg"}) {
        ASSERT_TRUE(cv::imwrite(path(name), colour)) << name;
        const cv::Mat got = imageio::read_gray(path(name));
        // The reference is OpenCV's gray decode of the same file and not the matrix `colour`: JPEG
        // loses detail, and the conversion to gray depends on the decoder, so only a second decode
        // can be compared byte for byte.
        expect_same_mat(got, cv::imread(path(name), cv::IMREAD_GRAYSCALE));
        expect_tensor_equals_mat(imageio::imread(path(name)), got);
    }
}

TEST_F(Files, GrayPngReadsAsItsBytes) {
    const cv::Mat m = all_bytes();
    ASSERT_TRUE(cv::imwrite(path("g.png"), m));
    expect_tensor_equals_mat(imageio::imread(path("g.png")), m);
}

TEST_F(Files, ReadGrayFailsWithoutImageData) {
    std::ofstream(path("empty.png")).close();
    std::ofstream(path("text.png")) << "not an image\n";
    // Four different causes, a directory among them, share one message in read_gray.
    // read_gray_pixels tells them apart; its test further down lists the reason of each.
    for (const std::string& p : {path("missing.png"), path("empty.png"), path("text.png"), dir.string()})
        EXPECT_THROW_MSG(imageio::read_gray(p), "read_gray: No image data");
}

TEST_F(Files, ImreadRefusesAnEmptyPath) { EXPECT_THROW_MSG(imageio::imread(""), "imread: path is empty"); }

TEST_F(Files, ImreadRefusesANulBytePathInsteadOfOpeningItsPrefix) {
    // "secret" is a readable image: a cut-short path would open it.
    ASSERT_TRUE(cv::imwrite(path("secret.png"), all_bytes()));
    // The NUL is added as a std::string of length one. Appended as a literal, "\0.txt" would count
    // as an empty C string and the path would be plain secret.png, which exists and would be read.
    const std::string p = path("secret.png") + std::string(1, '\0') + ".txt";
    EXPECT_THROW_MSG(imageio::imread(p), "imread: path contains a NUL byte");
    EXPECT_THROW_MSG(imageio::imread(std::string(1, '\0')), "imread: path contains a NUL byte");
}

TEST_F(Files, ImwriteWritesTheDisplayBytes) {
    const Image t = image_of(2, 3, {0.0f, 255.9f, 256.0f, 300.7f, -1.0f, 99.5f});
    imageio::imwrite(t, path("out.png"));
    const cv::Mat back = cv::imread(path("out.png"), cv::IMREAD_UNCHANGED);
    expect_same_mat(back, imageio::tensor2mat(t));
    // Element (1, 0) is the fourth value, 300.7, so the file itself must hold 44. The line above
    // compares with tensor2mat alone and would not notice an error that both share.
    EXPECT_EQ(static_cast<int>(back.at<unsigned char>(1, 0)), 44);
}

TEST_F(Files, ImwriteThenImreadRoundTripsLosslessFormats) {
    // The image holds all the byte values as whole floats, so the way out through display bytes
    // loses nothing and the floats read back can be compared exactly.
    const Image t = imageio::mat2tensor(all_bytes());
    for (const char* name : {"r.png", "r.bmp", "r.pgm", "r.tif"}) {
        imageio::imwrite(t, path(name));
        const Image back = imageio::imread(path(name));
        ASSERT_EQ(back.length(), t.length()) << name;
        for (int k = 0; k < t.length(); ++k) ASSERT_EQ(back.data[k], t.data[k]) << name << " element " << k;
    }
}

// Each call breaks one rule and keeps the others, so each message can come from one check alone.
// Two of the images are bad in different ways: one has rank one, the other has rank two but no
// rows.
TEST_F(Files, ImwriteFailuresNameTheProblem) {
    const Image t = image_of(1, 1, {1.0f});
    const int d1[1] = {3};
    EXPECT_THROW_MSG(imageio::imwrite(t, ""), "imwrite: path is empty");
    EXPECT_THROW_MSG(imageio::imwrite(t, path("a.png") + std::string(1, '\0')), "imwrite: path contains a NUL byte");
    EXPECT_THROW_MSG(imageio::imwrite(Image(1, d1), path("a.png")), "tensor2mat: unsupported image format");
    EXPECT_THROW_MSG(imageio::imwrite(Image(0, 4), path("a.png")), "imwrite: the image has no pixels");
    const std::string unknown = path("a.unknownext");
    EXPECT_THROW_MSG(imageio::imwrite(t, unknown),
                     ("imwrite: no image format for the file name '" + unknown + "'").c_str());
    const std::string nodir = path("no/such/dir/a.png");
    EXPECT_THROW_MSG(imageio::imwrite(t, nodir),
                     ("imwrite: cannot write '" + nodir + "': No such file or directory").c_str());
    // Three of the refused calls named a.png or a name that starts with it, so a file there would
    // mean that something was created before the arguments were checked.
    EXPECT_FALSE(fs::exists(path("a.png")));
}

// ---------------------------------------------------------------- pixels at their depth

namespace {

// `T` must be the element type of `m`, which the switch in expect_pixels_equal_mat sees to. Rows
// are found through row_stride in bytes, not through cols, so padded rows are followed too.
template <typename T>
void expect_values_equal(const imageio::GrayPixels& g, const cv::Mat& m) {
    const auto* base = static_cast<const unsigned char*>(g.data());
    for (int i = 0; i < m.rows; ++i) {
        const unsigned char* row = base + i * g.row_stride();
        for (int j = 0; j < m.cols; ++j) {
            T v;
            // memcpy reads the sample without asking for an address aligned for T or for an object
            // of that type behind the untyped pointer.
            std::memcpy(&v, row + sizeof(T) * static_cast<std::size_t>(j), sizeof(T));
            ASSERT_EQ(v, m.at<T>(i, j)) << "at " << i << ", " << j;
        }
    }
}

/// Every pixel of `g` as the one-channel matrix's own type: 8 or 16 bits
/// unsigned, float or double; the sample type follows the depth.
void expect_pixels_equal_mat(const imageio::GrayPixels& g, const cv::Mat& m) {
    ASSERT_EQ(m.channels(), 1);
    ASSERT_EQ(g.bits(), static_cast<int>(m.elemSize1()) * 8);
    ASSERT_EQ(g.rows(), m.rows);
    ASSERT_EQ(g.cols(), m.cols);
    // A row must hold at least its own pixels: 17 columns of 16 bits need a stride of 34 bytes or
    // more. The cast also makes the comparison one of signed numbers, so a negative stride fails
    // here.
    ASSERT_GE(g.row_stride(), static_cast<std::ptrdiff_t>(g.cols()) * g.bits() / 8);
    switch (m.depth()) {
        case CV_8U:
            ASSERT_EQ(g.sample(), tensor::PixelType::u8);
            expect_values_equal<unsigned char>(g, m);
            break;
        case CV_16U:
            ASSERT_EQ(g.sample(), tensor::PixelType::u16);
            expect_values_equal<std::uint16_t>(g, m);
            break;
        case CV_32F:
            ASSERT_EQ(g.sample(), tensor::PixelType::f32);
            expect_values_equal<float>(g, m);
            break;
        case CV_64F:
            ASSERT_EQ(g.sample(), tensor::PixelType::f64);
            expect_values_equal<double>(g, m);
            break;
        // FAIL returns from the helper, so a matrix of signed bytes, for example, cannot pass
        // without a comparison.
        default: FAIL() << "no such sample type";
    }
}

/// A rows x cols 16-bit matrix whose values use both bytes, 0 and 65535 among them.
cv::Mat words(int rows, int cols) {
    cv::Mat m(rows, cols, CV_16UC1);
    // Row 0 steps by 257 = 0x0101, which reads the same with its bytes swapped; the row step 7919
    // = 0x1EEF does not, so a wrong byte order shows from row 1 on. The remainder keeps large
    // products in range.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m.at<std::uint16_t>(i, j) = static_cast<std::uint16_t>((i * 7919 + j * 257) % 65536);
    // Element (0, 0) is already 0, so this adds the other end of the range. The matrix needs at
    // least two columns for it.
    m.at<std::uint16_t>(0, 1) = 65535;
    return m;
}

}  // namespace

TEST_F(Files, ReadGrayPixelsKeepsSixteenBits) {
    const cv::Mat m = words(11, 17);
    for (const char* name : {"w.png", "w.tif", "w.pgm"}) {
        ASSERT_TRUE(cv::imwrite(path(name), m)) << name;
        SCOPED_TRACE(name);
        expect_pixels_equal_mat(imageio::read_gray_pixels(path(name)), m);
    }
}

TEST_F(Files, ReadGrayPixelsTurnsSixteenBitColourIntoSixteenBitGray) {
    // Equal channels have their own value as gray.
    const cv::Mat gray = words(5, 6);
    cv::Mat colour;
    // With three equal channels neither the weights of the gray conversion nor the order of the
    // channels matters, so `gray` can be the reference to the last bit.
    cv::merge(std::vector<cv::Mat>{gray, gray, gray}, colour);
    ASSERT_TRUE(cv::imwrite(path("c16.png"), colour));
    expect_pixels_equal_mat(imageio::read_gray_pixels(path("c16.png")), gray);
}

TEST_F(Files, ReadGrayPixelsOfEightBitFilesAreReadGrays) {
    cv::Mat colour(9, 13, CV_8UC3);
    cv::randu(colour, cv::Scalar::all(0), cv::Scalar::all(256));
    for (const char* name : {"c.png", "c.bmp", "c.jpg"}) {
        ASSERT_TRUE(cv::imwrite(path(name), colour)) << name;
        SCOPED_TRACE(name);
        // For files of eight bits the two readers must agree, so the older one serves as
        // reference; `colour` cannot, because JPEG changes it and gray has one channel.
        expect_pixels_equal_mat(imageio::read_gray_pixels(path(name)), imageio::read_gray(path(name)));
    }
}

TEST_F(Files, ReadGrayPixelsKeepsFloats) {
    // OpenCV's own 8-bit read of a float TIFF finds no image data: only the
    // read at the file's depth has its values.
    cv::Mat f32(6, 7, CV_32FC1), f64(6, 7, CV_64FC1);
    cv::randu(f32, cv::Scalar(-1000.0), cv::Scalar(1000.0));
    cv::randu(f64, cv::Scalar(-1.0), cv::Scalar(1.0));
    // Far beyond what an integer sample could hold: it survives only if the value is never
    // converted on the way. The doubles likewise would lose digits if they passed through float.
    f32.at<float>(0, 0) = 1e30f;
    ASSERT_TRUE(cv::imwrite(path("f.tif"), f32));
    ASSERT_TRUE(cv::imwrite(path("d.tif"), f64));
    EXPECT_THROW_MSG(imageio::read_gray(path("f.tif")), "read_gray: No image data");
    expect_pixels_equal_mat(imageio::read_gray_pixels(path("f.tif")), f32);
    expect_pixels_equal_mat(imageio::read_gray_pixels(path("d.tif")), f64);
    // Radiance HDR decodes to float colour whatever the flags; it becomes
    // gray at that depth.
    cv::Mat hdr(6, 7, CV_32FC3);
    cv::randu(hdr, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    ASSERT_TRUE(cv::imwrite(path("f.hdr"), hdr));
    const cv::Mat stored = cv::imread(path("f.hdr"), cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
    // States what the expected value rests on: despite IMREAD_GRAYSCALE this decode has three
    // float channels, so the conversion below is still needed.
    ASSERT_EQ(stored.type(), CV_32FC3);
    cv::Mat gray;
    // The reference starts from the decoded file, not from `hdr`: the format stores a shared
    // exponent per pixel, so the written floats come back rounded.
    cv::cvtColor(stored, gray, cv::COLOR_BGR2GRAY);
    expect_pixels_equal_mat(imageio::read_gray_pixels(path("f.hdr")), gray);
}

TEST_F(Files, ReadGrayPixelsTurnsFloatColourTiffIntoFloatGray) {
    // OpenCV's grayscale read refuses float colour TIFF (with a warning);
    // the colour read and its conversion give the gray.
    cv::Mat colour(5, 9, CV_32FC3);
    cv::randu(colour, cv::Scalar::all(0.0), cv::Scalar::all(4096.0));
    ASSERT_TRUE(cv::imwrite(path("c.tif"), colour));
    const cv::Mat stored = cv::imread(path("c.tif"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(stored.type(), CV_32FC3);
    cv::Mat gray;
    // BGR, because that is the channel order in which OpenCV's imread returns colour; with the
    // weights of red and blue exchanged the gray would differ.
    cv::cvtColor(stored, gray, cv::COLOR_BGR2GRAY);
    expect_pixels_equal_mat(imageio::read_gray_pixels(path("c.tif")), gray);
}

namespace {

/// The kind, reason and errno of the ReadError `read` throws.
std::tuple<imageio::ReadError::Kind, std::string, int> read_failure(const std::function<void()>& read) {
    try {
        read();
    } catch (const imageio::ReadError& e) {
        // Data in memory has no path, and its text is the reason alone.
        EXPECT_EQ(std::string(e.what()), e.path().empty() ? e.reason() : e.path() + ": " + e.reason());
        return {e.kind(), e.reason(), e.error()};
    }
    // Reached when `read` returned without throwing. The failure is recorded here, and the empty
    // tuple returned next lets the caller go on comparing.
    ADD_FAILURE() << "no ReadError";
    return {};
}

}  // namespace

TEST_F(Files, ReadGrayPixelsFailuresNameTheProblem) {
    using Kind = imageio::ReadError::Kind;
    std::ofstream(path("empty.png")).close();
    std::ofstream(path("text.png")) << "not an image\n";
    // The length is given because the data contains NUL bytes: built from the literal alone, the
    // string would end at the first of them. The AVIF head below needs its count of 16 for the
    // same reason, and its literal is split so that the hex escape before "ftyp" does not take the
    // letter f as another digit.
    std::ofstream(path("anim.gif"), std::ios::binary) << std::string("GIF89a\x02\0\x02\0\0\0\0", 13);
    std::ofstream(path("cat.avif"), std::ios::binary) << std::string(
        "\0\0\0\x1c"
        "ftypavif\0\0\0\0",
        16);
    ASSERT_TRUE(cv::imwrite(path("whole.png"), all_bytes()));
    {
        std::ifstream in(path("whole.png"), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Half of the file keeps the signature and the start of the chunks but not the end chunk,
        // so the file is recognised as PNG and then found short.
        std::ofstream(path("cut.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        std::string flipped = bytes;
        // Offset 29 is 8 bytes of signature, 4 of length, 4 of chunk type and 13 of header data.
        // The exclusive or with 0xFF changes all eight bits, so the stored checksum is certain to
        // be wrong.
        flipped[29] = static_cast<char>(flipped[29] ^ 0xFF);  // the header's checksum
        std::ofstream(path("bad-crc.png"), std::ios::binary) << flipped;
    }
    // `error` is an errno value for the kind `system` and 0 for the rest, where the system call
    // succeeded and the contents are at fault.
    const struct {
        std::string path;
        Kind kind;
        std::string reason;
        int error;
    } cases[] = {
        {path("missing.png"), Kind::system, "No such file or directory", ENOENT},
        {dir.string(), Kind::system, "Is a directory", EISDIR},
        {path("empty.png"), Kind::not_an_image, "not an image: the file is empty", 0},
        {path("text.png"), Kind::not_an_image, "not an image: no image format that OpenCV reads matches its contents",
         0},
        {"/dev/null", Kind::not_an_image, "not an image: not a regular file", 0},
        {path("cut.png"), Kind::damaged, "damaged image data: the PNG file is cut short", 0},
        // libpng's reason, which it no longer prints itself.
        {path("bad-crc.png"), Kind::damaged, "damaged image data: the PNG file does not decode (IHDR: CRC error)", 0},
        {path("anim.gif"), Kind::not_an_image, "a GIF image, which this build cannot read", 0},
        {path("cat.avif"), Kind::not_an_image, "an AVIF image, which this build cannot read", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(read_failure([&] { imageio::read_gray_pixels(c.path); }), std::make_tuple(c.kind, c.reason, c.error));
        // Of these cases only the bad checksum has "decode" in its reason. It takes a decoder to
        // find it, so check_image_file is not held to report it; the other failures must come out
        // the same from both functions.
        if (c.reason.find("decode") == std::string::npos) {  // the checks alone find the others
            EXPECT_EQ(read_failure([&] { imageio::check_image_file(c.path); }),
                      std::make_tuple(c.kind, c.reason, c.error));
        }
    }
    imageio::check_image_file(path("whole.png"));  // no throw
    EXPECT_THROW_MSG(imageio::read_gray_pixels(""), "read_image: path is empty");
    // The same call again, now for the type: a bad path is a PathError, so a caller can tell it
    // from a ReadError about the file.
    EXPECT_THROW(imageio::read_gray_pixels(""), imageio::PathError);
    ASSERT_TRUE(cv::imwrite(path("secret.png"), all_bytes()));
    EXPECT_THROW_MSG(imageio::read_gray_pixels(path("secret.png") + std::string(1, '\0') + ".txt"),
                     "read_image: path contains a NUL byte");
}

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file. A read on the next line therefore sees all the bytes.
void write_bytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The most significant byte first, the order of the numbers in PNG: be32(13) is the bytes 0, 0, 0,
// 13. The shifted values are cut to one byte by the cast.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The least significant byte first, the order of the numbers in a BMP header: le32(40) is the
// bytes 40, 0, 0, 0.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// The checksum PNG puts after each chunk, one bit at a time and without a table. The register
// starts as all ones and is inverted at the end; the well-known check holds, "123456789" gives
// 0xCBF43926.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        // The cast to unsigned char matters for bytes from 0x80 up: a negative char would be
        // sign-extended and would disturb the upper 24 bits of the register.
        c ^= static_cast<unsigned char>(ch);
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied exactly when a one is shifted out, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

/// A PNG signature and header chunk claiming width x height (no data).
std::string png_header(std::uint32_t width, std::uint32_t height) {
    // The length 13 counts the two 4-byte sizes and the 5 bytes after them. The checksum field is
    // filled with zero, not computed, so this serves tests that read the claimed size and not
    // those that decode. The whole is 33 bytes long, and the height starts at byte 20.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) +
           std::string("\x08\x00\x00\x00\x00", 5) + be32(0);
}

std::pair<long long, long long> claimed(const std::string& path) {
    long long width = -1, height = -1;
    // A failure becomes a fixed pair whatever header_size left in its two outputs, so the table of
    // cases can name it as {-1, -1}.
    if (!imageio::header_size(path, width, height)) return {-1, -1};
    return {width, height};
}

/// Sets an environment variable for one test, and puts it back.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, because the pointer from getenv may
    // not stay valid after setenv. A null `value` means that the variable is to be unset. The name
    // is kept as a pointer and must outlive the object, as a literal does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that did not exist is removed again and not set to the empty string, which
        // getenv would report as present.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was not set, which differs from a variable set to an empty text.
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(Files, APngFollowedByOtherBytesIsNotCutShort) {
    // The chunk walk finds the end chunk before the trailing bytes.
    ASSERT_TRUE(cv::imwrite(path("whole.png"), all_bytes()));
    std::ifstream in(path("whole.png"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A check that looked for the end chunk in the last bytes of the file would call this one cut
    // short. The pixels are compared too, so the added bytes must not disturb the decoder either.
    write_bytes(path("trailing.png"), bytes + std::string(100, 'x'));
    expect_pixels_equal_mat(imageio::read_gray_pixels(path("trailing.png")), all_bytes());
}

namespace {

/// The read calls this process has made so far (/proc/self/io's syscr), or
/// -1 where the kernel does not count them.
long long read_calls() {
    // The file is a list of names and numbers, so reading them in pairs finds the counter wherever
    // it stands. Opening and reading it costs a few calls of its own, so the difference of two
    // results is a little more than the work between them.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

}  // namespace

TEST_F(Files, APngOfVeryManyChunksIsWalkedAFewReadsAtATime) {
    // A million empty chunks, then one whose length runs past the end of
    // the file: the walk reaches it through one descriptor and a read a
    // block, where a read (and an open) a chunk took seconds.
    constexpr int chunks = 1 << 20;
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // Twelve bytes: a length of zero, the type and a checksum field of zeros. Given with its size,
    // since a literal that starts with NUL would otherwise make an empty string.
    const std::string empty_chunk("\0\0\0\0teXt\0\0\0\0", 12);
    png.reserve(png.size() + static_cast<std::size_t>(chunks + 1) * empty_chunk.size());
    for (int k = 0; k < chunks; ++k) png += empty_chunk;
    // Claims 0x1000 = 4096 bytes of data, and the file ends right after the type. That is what
    // makes the file short, and the walk has to pass the 1048576 chunks before it to find out.
    png += std::string("\0\0\x10\0IDAT", 8);
    write_bytes(path("chunks.png"), png);

    const long long before = read_calls();
    try {
        imageio::check_image_file(path("chunks.png"));
        ADD_FAILURE() << "a PNG cut short passed the checks";
    } catch (const imageio::ReadError& e) {
        EXPECT_EQ(e.kind(), imageio::ReadError::Kind::damaged);
        EXPECT_EQ(e.reason(), "damaged image data: the PNG file is cut short");
    }
    // The bound applies only where the kernel counts. It allows 1048576 / 100 = 10485 calls for
    // about 12 MiB, so a call must bring some 1200 bytes on average, about 100 chunks; a read for
    // each chunk would exceed it a hundredfold.
    if (before >= 0) {
        EXPECT_LT(read_calls() - before, chunks / 100);
    }
}

TEST_F(Files, HeaderSizeIsTheSizeTheFileClaims) {
    const cv::Mat m(23, 41, CV_8UC1, cv::Scalar(7));
    for (const char* name : {"m.png", "m.jpg", "m.bmp", "m.tif", "m.pgm"}) ASSERT_TRUE(cv::imwrite(path(name), m));
    // Big-endian TIFF, width a SHORT and height a LONG.
    const std::string tiff = std::string("MM\0*", 4) + be32(8) + std::string("\0\2", 2) +
                             std::string("\x01\x00\x00\x03\x00\x00\x00\x01\x01\x2c\x00\x00", 12) +
                             std::string("\x01\x01\x00\x04\x00\x00\x00\x01", 8) + be32(70000) + be32(0);
    write_bytes(path("be.tif"), tiff);
    // A BMP stored top-down has a negative height.
    write_bytes(path("down.bmp"),
                "BM" + std::string(12, '\0') + le32(40) + le32(5) + le32(static_cast<std::uint32_t>(-7)));
    write_bytes(path("huge.png"), png_header(50000, 60000));
    // The first 20 bytes end right after the width, at 8 + 4 + 4 + 4. The height is missing, so no
    // size may be reported, not even half of one.
    write_bytes(path("cut.png"), png_header(50000, 60000).substr(0, 20));
    write_bytes(path("text.png"), "not an image at all\n");
    // The pairs are width then height, while cv::Mat takes rows then columns: m(23, 41) is
    // therefore {41, 23}. The top-down BMP stores -7 and must be reported as 7.
    const std::pair<std::string, std::pair<long long, long long>> cases[] = {
        {"m.png", {41, 23}},          {"m.jpg", {41, 23}},      {"m.bmp", {41, 23}},
        {"m.tif", {41, 23}},          {"be.tif", {300, 70000}}, {"down.bmp", {5, 7}},
        {"huge.png", {50000, 60000}}, {"m.pgm", {-1, -1}},  // a format it does not read
        {"cut.png", {-1, -1}},        {"text.png", {-1, -1}},   {"missing.png", {-1, -1}},
    };
    for (const auto& [name, size] : cases) EXPECT_EQ(claimed(path(name)), size) << name;
}

// No image is decoded here. decode_failure gets a file and a text such as OpenCV's exception
// carries, and has to combine the size the file claims, the limit in force and the name of the
// variable. That lets one process cover limits that OpenCV itself reads only once.
TEST_F(Files, DecodeFailureNamesOpenCVsLimitAndHowToRaiseIt) {
    using Kind = imageio::ReadError::Kind;
    write_bytes(path("huge.png"), png_header(50000, 60000));
    write_bytes(path("wide.png"), png_header(3000000, 2));
    // A PNM head under an unknown extension. Its size is not one header_size reports, so the
    // messages for it must do without numbers of the image.
    write_bytes(path("odd.xyz"), "P5\n2 2\n255\n");
    const std::string pixels =
        "(-215:Assertion failed) pixels <= CV_IO_MAX_IMAGE_PIXELS in function 'validateInputImageSize'";
    const std::string width = "(-215:Assertion failed) static_cast<size_t>(size.width) <= CV_IO_MAX_IMAGE_WIDTH";
    const std::string height = "(-215:Assertion failed) static_cast<size_t>(size.height) <= CV_IO_MAX_IMAGE_HEIGHT";
    struct Case {
        std::string file, message;
        // The value of OPENCV_IO_MAX_IMAGE_PIXELS during the case; null leaves it unset, and the
        // reason then names the default of 2^30.
        const char* pixel_limit;
        Kind kind;
        std::string reason;
    };
    // 50000 x 60000 is 3000000000 pixels, above 2^30 = 1073741824, and that product is the value
    // advised. 3000000 x 2 is only 6000000 pixels, so there the width alone is too large, against
    // 2^20 = 1048576. A text that names no limit, or an empty one, must fall back to damaged data.
    const Case cases[] = {
        {"huge.png", pixels, nullptr, Kind::too_large,
         "50000 x 60000 pixels is beyond OpenCV's limit of 1073741824 pixels; set the environment variable "
         "OPENCV_IO_MAX_IMAGE_PIXELS to 3000000000 or more before the program starts to read it"},
        {"huge.png", pixels, "1000", Kind::too_large,
         "50000 x 60000 pixels is beyond OpenCV's limit of 1000 pixels; set the environment variable "
         "OPENCV_IO_MAX_IMAGE_PIXELS to 3000000000 or more before the program starts to read it"},
        {"wide.png", width, nullptr, Kind::too_large,
         "3000000 columns are beyond OpenCV's limit of 1048576 columns; set the environment variable "
         "OPENCV_IO_MAX_IMAGE_WIDTH to 3000000 or more before the program starts to read it"},
        {"odd.xyz", height, nullptr, Kind::too_large,
         "the image's height is beyond OpenCV's limit of 1048576 rows; set the environment variable "
         "OPENCV_IO_MAX_IMAGE_HEIGHT higher before the program starts to read it"},
        {"odd.xyz", pixels, nullptr, Kind::too_large,
         "the image is beyond OpenCV's limit of 1073741824 pixels; set the environment variable "
         "OPENCV_IO_MAX_IMAGE_PIXELS higher before the program starts to read it"},
        {"huge.png", "", nullptr, Kind::damaged,
         "damaged image data: OpenCV recognises a PNG file but cannot decode it"},
        {"odd.xyz", "(-2:Unspecified error) anything else", nullptr, Kind::damaged,
         "damaged image data: OpenCV recognises a PNM file but cannot decode it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " / " + c.message);
        // The three guards live for one turn of the loop, so a limit set for one case does not
        // reach the next. Width and height are unset throughout, or a value from the surrounding
        // environment would change the numbers in the texts.
        const ScopedEnv limit("OPENCV_IO_MAX_IMAGE_PIXELS", c.pixel_limit);
        const ScopedEnv wide("OPENCV_IO_MAX_IMAGE_WIDTH", nullptr);
        const ScopedEnv tall("OPENCV_IO_MAX_IMAGE_HEIGHT", nullptr);
        const imageio::ReadError e = imageio::decode_failure(path(c.file), c.message);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.reason(), c.reason);
        EXPECT_EQ(e.path(), path(c.file));
        // No system call failed, so there is no errno to pass on.
        EXPECT_EQ(e.error(), 0);
    }
}

TEST_F(Files, ReadGrayPixelsOfAnImageBeyondTheLimitSaysSo) {
    // OpenCV's own limit in this process: 2^30 pixels unless the
    // environment set another when it was loaded.
    if (std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS") != nullptr) GTEST_SKIP() << "a pixel limit is set";
    cv::Mat m(3, 3, CV_8UC1, cv::Scalar(1));
    ASSERT_TRUE(cv::imwrite(path("m.png"), m));
    std::ifstream in(path("m.png"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header data starts at 16, after 8 bytes of signature, 4 of length and 4 of type, and its
    // first 8 bytes are width and height. 40000 x 40000 is 1600000000, above 2^30 = 1073741824,
    // although the file stays tiny.
    bytes.replace(16, 8, be32(40000) + be32(40000));  // the header claims 1.6e9 pixels
    // A chunk's checksum covers its type and data, here the 17 bytes from offset 12, and is stored
    // at 29. It must be made after the size was changed, or the file would count as damaged before
    // its size is judged.
    bytes.replace(29, 4, be32(crc32(bytes.substr(12, 17))));
    write_bytes(path("big.png"), bytes);
    const auto [kind, reason, error] = read_failure([&] { imageio::read_gray_pixels(path("big.png")); });
    EXPECT_EQ(kind, imageio::ReadError::Kind::too_large);
    // rfind with position 0 can match only at the start, so this asks whether the reason begins
    // with the text. The advice that follows is checked word for word in the test of
    // decode_failure.
    EXPECT_EQ(reason.rfind("40000 x 40000 pixels is beyond OpenCV's limit of 1073741824 pixels;", 0), 0u) << reason;
}

TEST_F(Files, GrayPixelsMoveKeepsTheDecodedImage) {
    ASSERT_TRUE(cv::imwrite(path("g.png"), all_bytes()));
    imageio::GrayPixels a = imageio::read_gray_pixels(path("g.png"));
    // Taken before the move, since `a` may not be asked for its data afterwards. Equal pointers
    // show that the pixels were handed over and not copied, so a pointer into them outlives the
    // move.
    const void* data = a.data();
    imageio::GrayPixels b(std::move(a));
    EXPECT_EQ(b.data(), data);
    expect_pixels_equal_mat(b, all_bytes());
}

TEST_F(Files, TwoLevelEdgeMapsReadBackAsTheirBytes) {
    cv::Mat edges(37, 53, CV_8UC1);
    for (int i = 0; i < edges.rows; ++i)
        for (int j = 0; j < edges.cols; ++j) edges.at<std::uint8_t>(i, j) = (i * 7 + j * 3) % 5 == 0 ? 255 : 0;
    for (const char* name : {"e.png", "e.PNG", "e.bmp", "e.pgm"}) {
        SCOPED_TRACE(name);
        // The last argument declares that the bytes are just 0 and 255, which allows a packed
        // encoding. The extension in capitals must be recognised too, and the formats must give
        // the same bytes back whether or not they pack.
        imageio::write_gray_bytes(edges.data, edges.rows, edges.cols, path(name), true);
        expect_same_mat(cv::imread(path(name), cv::IMREAD_GRAYSCALE), edges);
    }
    // One bit per pixel: far smaller than the same map in eight.
    imageio::write_gray_bytes(edges.data, edges.rows, edges.cols, path("e8.png"));
    EXPECT_LT(std::filesystem::file_size(path("e.png")), std::filesystem::file_size(path("e8.png")));
}

TEST_F(Files, WriteGrayBytesRoundTripsLosslessFormats) {
    const cv::Mat m = all_bytes();
    // A non-square image, so that rows and columns cannot be swapped unseen.
    const cv::Mat wide = m.reshape(1, 8);
    for (const char* name : {"r.png", "r.bmp", "r.pgm", "r.tif"}) {
        imageio::write_gray_bytes(wide.data, wide.rows, wide.cols, path(name));
        SCOPED_TRACE(name);
        expect_same_mat(cv::imread(path(name), cv::IMREAD_UNCHANGED), wide);
    }
}

TEST_F(Files, WriteGrayBytesFailsAsImwriteDoes) {
    // One byte is enough for all these calls: the sizes are 1 x 1, or have a zero that must be
    // refused before a pixel is read.
    const std::uint8_t byte = 7;
    EXPECT_THROW_MSG(imageio::write_gray_bytes(&byte, 1, 1, ""), "imwrite: path is empty");
    EXPECT_THROW_MSG(imageio::write_gray_bytes(&byte, 1, 1, path("a.png") + std::string(1, '\0')),
                     "imwrite: path contains a NUL byte");
    // Rows and columns are set to zero in turn, so that a check of one of them alone would fail
    // one of the two lines.
    EXPECT_THROW_MSG(imageio::write_gray_bytes(&byte, 0, 1, path("a.png")), "imwrite: the image has no pixels");
    EXPECT_THROW_MSG(imageio::write_gray_bytes(&byte, 1, 0, path("a.png")), "imwrite: the image has no pixels");
    const std::string unknown = path("a.unknownext");
    EXPECT_THROW_MSG(imageio::write_gray_bytes(&byte, 1, 1, unknown),
                     ("imwrite: no image format for the file name '" + unknown + "'").c_str());
    const std::string nodir = path("no/such/dir/a.png");
    EXPECT_THROW_MSG(imageio::write_gray_bytes(&byte, 1, 1, nodir),
                     ("imwrite: cannot write '" + nodir + "': No such file or directory").c_str());
    EXPECT_FALSE(fs::exists(path("a.png")));
}

namespace {

/// A view of a matrix's pixels, walked backwards along both axes when
/// `reversed`: the layouts a caller's buffer may have.
tensor::PixelSource source_of(const cv::Mat& m, tensor::PixelType type, bool reversed) {
    // The source borrows the matrix's memory, so the matrix must outlive it. Strides are in bytes:
    // pixel (i, j) is at data + i * row_stride + j * col_stride.
    tensor::PixelSource s;
    s.type = type;
    s.rows = m.rows;
    s.cols = m.cols;
    s.row_stride = static_cast<std::ptrdiff_t>(m.step[0]);
    s.col_stride = static_cast<std::ptrdiff_t>(m.elemSize());
    s.data = m.data;
    // Starts at the last pixel and steps backwards, which shows the matrix turned by 180 degrees.
    // For 3 x 5 pixels of 16 bits the start is 2 * 10 + 4 * 2 = 28 bytes in and the strides are
    // -10 and -2.
    if (reversed) {
        s.data = m.ptr(m.rows - 1) + (m.cols - 1) * m.elemSize();
        s.row_stride = -s.row_stride;
        s.col_stride = -s.col_stride;
    }
    return s;
}

/// The whole contents of a file; empty when it cannot be read.
std::string file_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(Files, WriteGrayWritesEachPixelTypeByItsRule) {
    using tensor::PixelType;
    cv::Mat wide(3, 5, CV_16UC1);
    // The largest value is 14 * 4681 = 65534, so nothing wraps, and the steps spread over the
    // whole 16-bit range.
    for (int k = 0; k < 15; ++k) wide.at<std::uint16_t>(k / 5, k % 5) = static_cast<std::uint16_t>(k * 4681);
    cv::Mat flipped;
    // Code -1 flips both axes, which is what the reversed view of the same matrix shows.
    cv::flip(wide, flipped, -1);
    // 16 bits kept where the format has them, in any layout...
    for (const char* name : {"w.png", "w.tif", "w.pgm"}) {
        SCOPED_TRACE(name);
        imageio::write_pixels(source_of(wide, PixelType::u16, true), path(name));
        expect_same_mat(cv::imread(path(name), cv::IMREAD_UNCHANGED), flipped);
    }
    // ...and shown as the overlay shows them elsewhere.
    imageio::write_pixels(source_of(wide, PixelType::u16, false), path("w.bmp"));
    cv::Mat shown(wide.size(), CV_8UC1);
    // The expected picture is made pixel by pixel with display_byte16; the lines after the
    // comparison pin that function down with fixed numbers, so that both cannot be wrong together.
    for (int k = 0; k < 15; ++k)
        shown.at<std::uint8_t>(k / 5, k % 5) = imageio::display_byte16(wide.at<std::uint16_t>(k / 5, k % 5));
    expect_same_mat(cv::imread(path("w.bmp"), cv::IMREAD_UNCHANGED), shown);
    EXPECT_EQ(imageio::display_byte16(65535), 255);
    // 128 gives 0 and 129 gives 1, so the step lies near half of 257. Dropping the low byte would
    // give 0 for both.
    EXPECT_EQ(imageio::display_byte16(128), 0);
    EXPECT_EQ(imageio::display_byte16(129), 1);

    // Floats: the very file imwrite makes of a Tensor of the same values.
    const std::vector<float> values = {300.7f, -1.0f, NAN, 1e10f, 255.0f, 0.5f};
    Image t(2, 3);
    std::copy(values.begin(), values.end(), t.data);
    imageio::imwrite(t, path("t.png"));
    // The header wraps the vector's memory without copying, so `values` must stay alive and
    // unchanged. The const_cast is there because the constructor takes a non-const pointer; the
    // matrix is only read.
    const cv::Mat f32(2, 3, CV_32FC1, const_cast<float*>(values.data()));
    cv::Mat f64;
    // Each float is exact as a double, so the two pixel types must lead to the same bytes, the NaN
    // and the value beyond 32 bits included.
    f32.convertTo(f64, CV_64F);
    imageio::write_pixels(source_of(f32, PixelType::f32, false), path("f.png"));
    imageio::write_pixels(source_of(f64, PixelType::f64, false), path("d.png"));
    expect_same_mat(cv::imread(path("f.png"), cv::IMREAD_UNCHANGED), cv::imread(path("t.png"), cv::IMREAD_UNCHANGED));
    expect_same_mat(cv::imread(path("d.png"), cv::IMREAD_UNCHANGED), cv::imread(path("t.png"), cv::IMREAD_UNCHANGED));
}

TEST_F(Files, WriteGrayWritesAnEdgeMapAsItsTensorAndFailsAsImwriteDoes) {
    cv::Mat edges = cv::Mat::zeros(9, 11, CV_8UC1);
    // The cross is off centre across: turned by 180 degrees, row 4 of 9 stays in place but column
    // 2 of 11 moves to column 8, so a writer that ignored the negative strides would be noticed.
    edges.row(4).setTo(255);
    edges.col(2).setTo(255);
    imageio::write_pixels(source_of(edges, tensor::PixelType::u8, false), path("e.png"));
    imageio::imwrite(imageio::mat2tensor(edges), path("t.png"));
    // Compares the files and not the decoded pixels: for a map of bytes the direct way must make
    // the same encoding as the way through a tensor.
    EXPECT_EQ(file_bytes(path("e.png")), file_bytes(path("t.png")));
    cv::Mat flipped;
    cv::flip(edges, flipped, -1);
    imageio::write_pixels(source_of(edges, tensor::PixelType::u8, true), path("r.png"));
    expect_same_mat(cv::imread(path("r.png"), cv::IMREAD_UNCHANGED), flipped);

    tensor::PixelSource none = source_of(edges, tensor::PixelType::u8, false);
    EXPECT_THROW_MSG(imageio::write_pixels(none, ""), "imwrite: path is empty");
    // The data pointer stays valid, so the refusal must come from the extent of zero.
    none.rows = 0;
    EXPECT_THROW_MSG(imageio::write_pixels(none, path("n.png")), "imwrite: the image has no pixels");
    const std::string unknown = path("a.unknownext");
    EXPECT_THROW_MSG(imageio::write_pixels(source_of(edges, tensor::PixelType::u8, false), unknown),
                     ("imwrite: no image format for the file name '" + unknown + "'").c_str());
    EXPECT_FALSE(fs::exists(path("n.png")));
}

TEST_F(Files, AFilesContentsInMemoryDecodeToItsPixelsAndFailAsItDoes) {
    const cv::Mat wide = words(7, 9);
    cv::Mat colour(5, 6, CV_8UC3);
    // The products pass 255 and wrap, but 37 is odd, so the 90 values are all different and an
    // exchange of channels cannot go unnoticed.
    for (int k = 0; k < 5 * 6 * 3; ++k) colour.data[k] = static_cast<unsigned char>(k * 37);
    cv::imwrite(path("w.png"), wide);
    cv::imwrite(path("c.png"), colour);
    for (const char* name : {"w.png", "c.png"}) {
        SCOPED_TRACE(name);
        const std::string data = file_bytes(path(name));
        // Points into `data`, which must live as long as the decoding calls that follow.
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        const imageio::GrayPixels from_file = imageio::read_gray_pixels(path(name));
        const imageio::GrayPixels in_memory = imageio::decode_gray_pixels(bytes, data.size());
        ASSERT_EQ(in_memory.sample(), from_file.sample());
        // Wraps the pixels read from the file, with their own stride, so that the helper for
        // matrices can be used. The depth is 16 or 8 bits here, as the two files were written that
        // way.
        const cv::Mat a(from_file.rows(), from_file.cols(), from_file.bits() == 16 ? CV_16UC1 : CV_8UC1,
                        const_cast<void*>(from_file.data()), static_cast<std::size_t>(from_file.row_stride()));
        expect_pixels_equal_mat(in_memory, a);
        const imageio::ColourPixels c_file = imageio::read_colour_pixels(path(name));
        const imageio::ColourPixels c_memory = imageio::decode_colour_pixels(bytes, data.size());
        ASSERT_EQ(c_memory.channels(), c_file.channels());
        // Row by row, because the two results may pad their rows differently; only the bytes that
        // belong to pixels are compared, cols * channels * bits / 8 of them.
        for (int i = 0; i < c_file.rows(); ++i)
            EXPECT_EQ(std::memcmp(static_cast<const char*>(c_file.data()) + i * c_file.row_stride(),
                                  static_cast<const char*>(c_memory.data()) + i * c_memory.row_stride(),
                                  static_cast<std::size_t>(c_file.cols() * c_file.channels() * c_file.bits() / 8)),
                      0);
    }
    // The errors of the file, of no path.
    const std::string cut = file_bytes(path("w.png")).substr(0, 60);
    // With no path the text of the error must be the reason alone, which read_failure checks on
    // each call. The reasons say "data" where those of a file say "file".
    const auto failure = [](const std::string& data) {
        return read_failure(
            [&] { imageio::decode_gray_pixels(reinterpret_cast<const unsigned char*>(data.data()), data.size()); });
    };
    EXPECT_EQ(failure(""), std::make_tuple(imageio::ReadError::Kind::not_an_image,
                                           std::string("not an image: the data is empty"), 0));
    EXPECT_EQ(std::get<0>(failure("hello")), imageio::ReadError::Kind::not_an_image);
    EXPECT_EQ(failure(cut), std::make_tuple(imageio::ReadError::Kind::damaged,
                                            std::string("damaged image data: the PNG data is cut short"), 0));
}

TEST_F(Files, AnImageSignatureInMemoryIsOneOpenCVFindsAReaderFor) {
    // OpenCV says which files it has a reader for; data in memory is held to it.
    const std::string padding(300, '\x01');
    // Holds whole signatures next to near misses, such as a wrong letter, a missing separator or a
    // missing last byte. No expected answer is written beside them: OpenCV gives it, so the list
    // stays right for builds with other readers. Heads with NUL bytes need the explicit length.
    const std::vector<std::string> heads = {
        "P5\n",
        "P7\n",
        "Pf\n",
        "PF ",
        "P8\n",
        "P5x",
        "#?RADIANCE\n",
        "#?RGBE\n",
        "\x59\xa6\x6a\x95",
        "\xff\x4f\xff\x51",
        "II*",
        "MM",
        "BM",
        "\xff\xd8\xff",
        "GIF89a",
        "hello",
        "\x89PNG\r\n\x1a\n",
        std::string("II*\0", 4),
        std::string("MM\0*", 4),
        std::string("II+\0", 4),
        std::string("MM\0+", 4),
        std::string("\0\0\0\x0cjP  \r\n\x87\n", 12),
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        const std::string data = head + padding;
        // OpenCV's function takes a path, so the same bytes go into a file first. The temporary
        // stream closes it before the next line asks.
        std::ofstream(path("head"), std::ios::binary) << data;
        EXPECT_EQ(imageio::has_image_signature(reinterpret_cast<const unsigned char*>(data.data()), data.size()),
                  cv::haveImageReader(path("head")));
    }
}

TEST_F(Files, ColourIsWrittenInItsOwnColoursAndInMemoryAsInTheFile) {
    // Red, green and blue in that order, as the road takes them.
    cv::Mat rgb(4, 5, CV_16UC3);
    // The largest value is 59 * 1013 = 59767, so nothing wraps and the 60 samples are all
    // different. One index runs over the whole matrix because a new one is continuous.
    for (int k = 0; k < 4 * 5 * 3; ++k) rgb.ptr<std::uint16_t>()[k] = static_cast<std::uint16_t>(k * 1013);
    tensor::PixelSource source;
    source.data = rgb.data;
    source.type = tensor::PixelType::u16;
    source.rows = 4;
    source.cols = 5;
    source.row_stride = static_cast<std::ptrdiff_t>(rgb.step[0]);
    // A pixel is three samples of two bytes, so pixels are 6 bytes apart and the channels within
    // one are 2 apart.
    source.col_stride = 6;
    source.channels = 3;
    source.channel_stride = 2;
    imageio::write_pixels(source, path("c.png"));
    cv::Mat bgr;
    // OpenCV reads colour as blue, green, red. The expectation is converted to that order, so the
    // comparison holds only if red in the source is red in the file.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    expect_same_mat(cv::imread(path("c.png"), cv::IMREAD_UNCHANGED), bgr);
    // The format is given as a bare name in capitals here and with a dot further down; both must
    // be understood. A text with a path in it is refused as a format, not cut down to its
    // extension.
    const std::vector<unsigned char> encoded = imageio::encode_pixels(source, "PNG");
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), file_bytes(path("c.png")));
    EXPECT_THROW_MSG(imageio::encode_pixels(source, "nope"), "imwrite: no image format 'nope'");
    EXPECT_THROW_MSG(imageio::encode_pixels(source, "../x.png"), "imwrite: no image format '../x.png'");
    source.rows = 0;
    EXPECT_THROW_MSG(imageio::encode_pixels(source, ".png"), "imwrite: the image has no pixels");
}

// ---------------------------------------------------------------- safe writes

namespace {

/// The names in a directory, sorted: a hidden file left behind shows here.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so without sorting the comparisons with fixed
    // lists would depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

/// Uniform noise: every format stores rows x cols of it in about as many
/// bytes, so 512 x 512 takes more than 64 KiB whatever the format.
Image noise(int rows, int cols, unsigned seed) {
    // The same seed gives the same image again, which the tests use to build the expected encoding
    // with a second call. The values are whole numbers from 0 to 255, so display bytes keep them.
    std::mt19937 gen(seed);
    Image t(rows, cols);
    for (int k = 0; k < rows * cols; ++k) t.data[k] = static_cast<float>(gen() % 256);
    return t;
}

/// An edge map of random 0 and 255 bytes; one bit a pixel still takes
/// rows * cols / 8 bytes.
cv::Mat random_edges(int rows, int cols, unsigned seed) {
    // Random bits do not compress: 1024 x 1024 pixels need about 128 KiB even at one bit each,
    // more than the limits in the tests of refused writes.
    std::mt19937 gen(seed);
    cv::Mat m(rows, cols, CV_8UC1);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m.at<std::uint8_t>(i, j) = (gen() & 1) != 0 ? 255 : 0;
    return m;
}

/// The encoding the file of `name` must hold: what OpenCV makes of the
/// matrix in memory, or libspng's one bit a pixel for two-level PNG.
std::string encoded(const std::string& name, const cv::Mat& m, bool two_level) {
    // The length is checked before the subtraction, which would wrap for a shorter name. `name`
    // may be a whole path, a file name or just ".png"; only its ending counts.
    if (two_level && name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
        const std::vector<unsigned char> png = imageio::encode_two_level_png(m.data, m.rows, m.cols);
        return std::string(png.begin(), png.end());
    }
    std::vector<unsigned char> buf;
    EXPECT_TRUE(cv::imencode(name, m, buf)) << name;
    return std::string(buf.begin(), buf.end());
}

/// Runs `prepare` then `body` in a forked child, so that a file size limit
/// or another user stays there. Returns what `body` threw, or "" when it
/// returned.
std::string in_child(const std::function<void()>& prepare, const std::function<void()>& body) {
    // The pipe carries the text back, since memory the child changes is not seen by the parent. A
    // test failure recorded in the child would be lost as well, so `body` has to report by
    // throwing.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    // The child keeps only the writing end. An exception from `prepare` is sent in the same way as
    // one from `body`, so a preparation that failed shows as an unexpected text. It leaves through
    // _exit, so the rest of the test program and its exit handlers do not run a second time.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string said;
        try {
            prepare();
            body();
        } catch (const std::exception& e) {
            said = e.what();
        }
        std::size_t at = 0;
        // write may take fewer bytes than offered, so the loop goes on from `at`. An error ends
        // it, and the parent then sees a shortened text.
        while (at < said.size()) {
            const ssize_t n = ::write(pipe_fds[1], said.data() + at, said.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its writing end by now; otherwise its read would never report the end
    // of the data. It reads to that end before it waits, as a child with more text than the pipe
    // holds would block until someone reads.
    std::string heard;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) heard.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Separates a child that ended by a signal from one that merely sent nothing: both leave
    // `heard` empty, and empty means that `body` returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died, status " << status;
    return heard;
}

/// The ways a write is refused, and the reason the message must give.
enum class Trap { file_size, full_disk, no_permission, read_only };

struct TrapCase {
    Trap trap;
    // Becomes part of the test's name, where googletest accepts letters, digits and underscores.
    const char* name;
    // The system's own text for the errno, which must stand at the end of the message.
    const char* reason;
};

// googletest finds this by argument lookup and prints the short name in place of the bytes of the
// struct.
void PrintTo(const TrapCase& c, std::ostream* os) { *os << c.name; }

const TrapCase kTraps[] = {
    {Trap::file_size, "FileSizeLimit", "File too large"},
    {Trap::full_disk, "FullDisk", "No space left on device"},
    {Trap::no_permission, "NoPermission", "Permission denied"},
    {Trap::read_only, "ReadOnlyFileSystem", "Read-only file system"},
};

const char* const kFormats[] = {"png", "jpg", "bmp", "pgm", "tif"};

/// The user a root child becomes to meet permissions: nobody.
constexpr uid_t kNobody = 65534;

/// A temporary directory, or a tiny tmpfs mounted in it (root alone can
/// mount; the tests that need one skip otherwise).
class SafeWrites : public TempDir {
protected:
    void TearDown() override {
        // The mount goes first, since a mounted directory cannot be removed. MNT_DETACH takes it
        // out of the tree even if something still has it open. The mode is put back next, as a
        // test may have left the directory without write permission, and only then does the base
        // class take its turn.
        if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
        ::chmod(dir.c_str(), 0700);
        TempDir::TearDown();
    }
    /// Mounts a tmpfs of `size` at dir/mnt and returns its path; empty when
    /// that cannot be done here.
    std::string mount_tmpfs(const char* size) {
        if (::geteuid() != 0) return {};
        const fs::path mnt = dir / "mnt";
        fs::create_directory(mnt);
        // Needs root, and can still be denied to root, in a container for example. Callers take
        // the empty result as a reason to skip and not as a failure.
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0755").c_str()) != 0)
            return {};
        // Set only after the mount succeeded, so TearDown never tries to unmount a plain
        // directory.
        mounted = mnt.string();
        return mounted;
    }
    std::string mounted;
};

class RefusedWrite : public SafeWrites, public ::testing::WithParamInterface<std::tuple<TrapCase, const char*>> {};

}  // namespace

// The order matters: a small file is written while that still works, then the trap is set, then
// two large writes are tried. Afterwards the old file must be byte for byte the same and the
// directory must hold that one name.
TEST_P(RefusedWrite, LeavesTheOldFileAndNoHiddenFile) {
    const TrapCase trap = std::get<0>(GetParam());
    const std::string ext = std::get<1>(GetParam());
    const bool root = ::geteuid() == 0;
    fs::path where = dir;
    if (trap.trap == Trap::full_disk || trap.trap == Trap::read_only) {
        // The small first image fits into 64 KiB beside its directory, while the noise and the
        // edge map need more. The read-only case uses the same mount and changes it later.
        const std::string mnt = mount_tmpfs("64k");
        if (mnt.empty()) GTEST_SKIP() << "mounting a tmpfs needs root and a kernel that lets this process mount";
        where = mnt;
    }
    const std::string target = (where / ("out." + ext)).string();
    imageio::imwrite(imageio::mat2tensor(all_bytes()), target);
    const std::string old = file_bytes(target);
    // file_bytes returns an empty text for a file it cannot read, so two failed reads would
    // otherwise compare as equal.
    ASSERT_FALSE(old.empty());

    std::function<void()> prepare = [] {};
    switch (trap.trap) {
        case Trap::file_size:
            // As every user of RLIMIT_FSIZE does: the write fails with EFBIG
            // instead of the signal ending the process.
            prepare = [] {
                // Ignoring the signal turns the refusal into an error return. The limit of 16 KiB
                // lies well below both large writes, and it is set in the child, so the test
                // program itself can go on writing.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{16 * 1024, 16 * 1024};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            };
            break;
        case Trap::full_disk: break;
        case Trap::no_permission:
            if (root) {
                // Root passes every permission check: the child becomes
                // nobody, who may enter the directory but not write in it.
                ::chmod(dir.c_str(), 0755);
                // The group changes first: once the user is nobody, the process no longer has the
                // right to change its group. If either call fails the text "setuid failed" reaches
                // the parent and the comparison fails.
                prepare = [] {
                    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) throw std::runtime_error("setuid failed");
                };
            } else {
                ::chmod(dir.c_str(), 0555);
            }
            break;
        case Trap::read_only:
            // Remounted only now, because the old file had to be written first. The flag applies
            // to the mount as a whole, so it is not undone in a child but goes with the unmount in
            // TearDown.
            ASSERT_EQ(::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
            break;
    }
    const std::string expected = "imwrite: cannot write '" + target + "': " + trap.reason;
    const Image big = noise(512, 512, 1);
    EXPECT_EQ(in_child(prepare, [&] { imageio::imwrite(big, target); }), expected);
    EXPECT_EQ(file_bytes(target), old);
    // At one bit a pixel this is still 128 KiB, so the packed PNG also runs into the limits of 64
    // KiB and 16 KiB.
    const cv::Mat edges = random_edges(1024, 1024, 2);
    EXPECT_EQ(in_child(prepare, [&] { imageio::write_gray_bytes(edges.data, edges.rows, edges.cols, target, true); }),
              expected);
    EXPECT_EQ(file_bytes(target), old);
    ::chmod(dir.c_str(), 0700);
    // A temporary file left by either of the two refused writes would appear as a second name.
    EXPECT_EQ(names_in(where), std::vector<std::string>{"out." + ext});
}

INSTANTIATE_TEST_SUITE_P(Formats, RefusedWrite,
                         ::testing::Combine(::testing::ValuesIn(kTraps), ::testing::ValuesIn(kFormats)),
                         [](const ::testing::TestParamInfo<RefusedWrite::ParamType>& info) {
                             // Gives names such as FullDisk_png, so that one pair of trap and
                             // format can be run by itself.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

TEST_F(SafeWrites, RefusalsNameThePathAndTheSystemsReason) {
    // A directory whose name looks like an image file: the extension is accepted, and the refusal
    // has to come from what already exists at the path.
    fs::create_directory(dir / "sub.png");
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {path("no/such/dir/a.png"), "No such file or directory"},
        {path("sub.png"), "Is a directory"},  // an existing directory is never replaced
        {path("x.png/"), "Is a directory"},
        {path("sub.png/"), "Is a directory"},
    };
    const Image t = image_of(1, 1, {1.0f});
    const std::uint8_t byte = 255;
    for (const auto& c : cases) {
        const std::string expected = "imwrite: cannot write '" + c.path + "': " + c.reason;
        try {
            imageio::imwrite(t, c.path);
            ADD_FAILURE() << "no exception for " << c.path;
        } catch (const imageio::WriteError& e) {
            EXPECT_STREQ(e.what(), expected.c_str());
            EXPECT_EQ(e.path(), c.path);
            EXPECT_NE(e.error(), 0);
        }
        EXPECT_THROW_MSG(imageio::write_gray_bytes(&byte, 1, 1, c.path, true), expected.c_str());
        // Found before any work, in the same words.
        EXPECT_THROW_MSG(imageio::check_writable(c.path), expected.c_str());
    }
    // A path the writer takes passes, and the check leaves nothing behind.
    imageio::check_writable(path("new.png"));
    // The directory made above is the sole entry: check_writable has not left new.png behind, nor
    // a trial file under another name.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"sub.png"});
    EXPECT_TRUE(fs::is_empty(dir / "sub.png"));
}

TEST_F(SafeWrites, CheckOutputChecksThePathAloneAndCreatesNothing) {
    EXPECT_THROW_MSG(imageio::check_output(""), "imwrite: path is empty");
    EXPECT_THROW_MSG(imageio::check_output(path("a.png") + std::string(1, '\0')), "imwrite: path contains a NUL byte");
    // Only the last extension counts, so a.png.bak has no format although .png is in its name.
    for (const char* name : {"a.unknownext", "noext", "a.png.bak"})
        EXPECT_THROW_MSG(imageio::check_output(path(name)),
                         ("imwrite: no image format for the file name '" + path(name) + "'").c_str());
    // Only writing tells whether a directory exists: the check passes.
    for (const char* name : {"a.png", "b.JPG", "c.tif", "no/such/dir/d.bmp"})
        EXPECT_NO_THROW(imageio::check_output(path(name)));
    EXPECT_TRUE(fs::is_empty(dir));
}

class ReplacedFile : public SafeWrites, public ::testing::WithParamInterface<const char*> {};

// Writes the target three times: a small image, noise, then a two-level map. After each
// replacement the file must be exactly one encoding, with nothing left of the one before.
TEST_P(ReplacedFile, HoldsTheWholeNewEncodingAndOpenReadersKeepTheOld) {
    const std::string name = std::string("out.") + GetParam();
    const std::string target = path(name);
    imageio::imwrite(imageio::mat2tensor(all_bytes()), target);
    const std::string old = file_bytes(target);
    // A reader that opened the old file before the write: a file written in
    // place would change under it.
    std::ifstream reader(target, std::ios::binary);

    const Image big = noise(300, 200, 3);
    imageio::imwrite(big, target);
    EXPECT_EQ(file_bytes(target), encoded(name, imageio::tensor2mat(big), false));
    // Read through the stream opened before the replacement: it still yields the old bytes, so the
    // new image was put under the name as another file and not written into the old one.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), old);

    const cv::Mat edges = random_edges(70, 90, 4);
    imageio::write_gray_bytes(edges.data, edges.rows, edges.cols, target, true);
    EXPECT_EQ(file_bytes(target), encoded(name, edges, true));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(Formats, ReplacedFile, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

namespace {

/// Sets the umask for one scope.
class Umask {
public:
    // umask sets the new mask and returns the previous one in a single call; there is no way to
    // ask without setting. The mask belongs to the whole process, so files that other threads
    // create meanwhile are affected too.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

mode_t mode_of(const std::string& p) {
    struct stat st {};
    // lstat looks at the name itself and does not follow a symbolic link. The mask below keeps the
    // permission bits and drops the bits for the kind of file.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(SafeWrites, ANewFileGetsTheModeTheUmaskLeaves) {
    const Image t = image_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        const std::string target = path("m" + std::to_string(mask) + ".png");
        {
            // The guard ends with the block, so the mode is looked at under the usual mask again.
            // Expected are 0644 for 022, 0600 for 077, 0664 for 002 and 0666 for 0; a temporary
            // file's private mode must not be left on the result.
            const Umask umask(mask);
            imageio::imwrite(t, target);
        }
        EXPECT_EQ(mode_of(target), 0666 & ~mask);
    }
}

TEST_F(SafeWrites, AReplacedFileKeepsItsPermissions) {
    const Image t = image_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
    const Umask umask(022);
    // 0666 has bits that the mask 022 would take away, so the mode must be set explicitly after
    // creation. 0444 forbids writing to the file, yet it is replaced: putting another file under a
    // name needs permission on the directory, not on the old file.
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}, mode_t{0666}}) {
        SCOPED_TRACE(mode);
        const std::string target = path("p" + std::to_string(mode) + ".bmp");
        imageio::imwrite(t, target);
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        imageio::imwrite(noise(5, 5, 5), target);
        EXPECT_EQ(mode_of(target), mode);
        EXPECT_EQ(file_bytes(target), encoded(target, imageio::tensor2mat(noise(5, 5, 5)), false));
    }
}

TEST_F(SafeWrites, ASymbolicLinkIsReplacedAndItsTargetLeftAlone) {
    const Image t = image_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
    imageio::imwrite(t, path("real.png"));
    const std::string real = file_bytes(path("real.png"));
    fs::create_symlink("real.png", dir / "link.png");
    // Points at a name that does not exist. A writer that followed it would create missing.png,
    // which the list of names at the end would show.
    fs::create_symlink("missing.png", dir / "dangling.png");
    const Image big = noise(20, 30, 6);
    for (const char* link : {"link.png", "dangling.png"}) {
        SCOPED_TRACE(link);
        imageio::imwrite(big, path(link));
        EXPECT_FALSE(fs::is_symlink(dir / link));
        // Only the extension is passed, since encoded() looks at nothing else of the name.
        EXPECT_EQ(file_bytes(path(link)), encoded(".png", imageio::tensor2mat(big), false));
    }
    EXPECT_EQ(file_bytes(path("real.png")), real);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dangling.png", "link.png", "real.png"}));
}

TEST_F(SafeWrites, ANameOfTheLongestLengthStillGetsItsHiddenFile) {
    const std::string name = std::string(251, 'n') + ".png";  // 255 bytes, the most a name may have
    const Image t = image_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
    imageio::imwrite(t, path(name));
    // The first write creates the file and the second replaces it, so both ways need a hidden name
    // that still fits into 255 bytes: one made by adding characters to this name would be refused
    // by the system.
    imageio::imwrite(noise(4, 4, 7), path(name));
    EXPECT_EQ(file_bytes(path(name)), encoded(".png", imageio::tensor2mat(noise(4, 4, 7)), false));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
}

TEST_F(SafeWrites, ConcurrentWritersOfOnePathLeaveOneWholeFile) {
    constexpr int kWriters = 8;
    const std::string target = path("shared.png");
    std::vector<Image> images;
    std::vector<std::string> encodings;
    for (int k = 0; k < kWriters; ++k) {
        // Each image has another number of rows, from 64 to 71, so no two encodings are equal and
        // a mixture of two cannot pass for a third.
        images.push_back(noise(64 + k, 96, 10 + static_cast<unsigned>(k)));
        encodings.push_back(encoded(".png", imageio::tensor2mat(images.back()), false));
    }
    // Holds the threads until all eight have started, so that their writes overlap instead of
    // running one after another.
    std::atomic<int> ready{0};
    // One slot for each thread, sized beforehand, so no two threads touch the same string and no
    // lock is needed. The exceptions must be caught in the thread, as one that left it would end
    // the program.
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int k = 0; k < kWriters; ++k) {
        writers.emplace_back([&, k] {
            ready.fetch_add(1);
            while (ready.load() < kWriters) std::this_thread::yield();
            try {
                for (int round = 0; round < 5; ++round) imageio::imwrite(images[static_cast<std::size_t>(k)], target);
            } catch (const std::exception& e) {
                failures[static_cast<std::size_t>(k)] = e.what();
            }
        });
    }
    for (std::thread& w : writers) w.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
    // Which writer came last is left open; the file must be one of the eight encodings from the
    // first byte to the last.
    EXPECT_NE(std::find(encodings.begin(), encodings.end(), file_bytes(target)), encodings.end())
        << "the file is none of the images written";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"shared.png"});
}

// ---------------------------------------------------------------- display check

namespace {

/// Sets environment variables for one test and restores them afterwards.
class Environment : public ::testing::Test {
protected:
    // Removes the variables after saving them, so each test starts as if no display were
    // configured, whatever session runs it. Entry k of `saved` belongs to entry k of `names`, and
    // TearDown relies on that.
    void SetUp() override {
        for (const char* name : names) {
            const char* v = std::getenv(name);
            saved.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (std::size_t k = 0; k < names.size(); ++k) {
            // A variable that was unset before is unset again; for a display an empty value need
            // not mean the same as none.
            if (saved[k]) setenv(names[k], saved[k]->c_str(), 1);
            else unsetenv(names[k]);
        }
    }
    static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

    const std::vector<const char*> names = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"};
    std::vector<std::optional<std::string>> saved;
};

/// A listening Unix socket, in the abstract namespace when the name starts
/// with '@', that stands in for a display server.
class FakeServer {
public:
    // `name` must not be empty and must fit into sun_path, neither of which is checked. The
    // constructor does not throw; ok() tells whether the server is listening.
    explicit FakeServer(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        // In the abstract namespace every byte within the length is part of the name, so the
        // length must stop at the last character. A path in the file system counts its final NUL
        // too, hence the one added below; that byte is already zero.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        else len += 1;
        // Stops at the first step that fails, and the destructor still closes the descriptor if
        // there is one. No connection is accepted: the kernel completes it for a listening socket,
        // which is enough to be found.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0;
    }
    ~FakeServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Derived from the process id, so that test processes running side by side rarely meet: process
// 12345 gets 52345. Nothing checks that the number is free.
std::string unused_display_number() { return std::to_string(50000 + getpid() % 10000); }

}  // namespace

using DisplayCheck = Environment;

TEST_F(DisplayCheck, NothingSetMeansNoDisplay) { EXPECT_FALSE(imageio::display_available()); }

// Two well-formed names without a server behind them, with and without the protocol and the
// screen, and one text that is not a display name. Having DISPLAY set is not enough for any of
// them.
TEST_F(DisplayCheck, ADisplayWhoseServerIsGoneIsNotAvailable) {
    set("DISPLAY", ":" + unused_display_number());
    EXPECT_FALSE(imageio::display_available());
    set("DISPLAY", "unix:" + unused_display_number() + ".0");
    EXPECT_FALSE(imageio::display_available());
    set("DISPLAY", "garbage");
    EXPECT_FALSE(imageio::display_available());
}

TEST_F(DisplayCheck, ALocalDisplayIsAvailableWhenItsSocketAnswers) {
    const std::string n = unused_display_number();
    // The name libxcb tries for a local display, here in the abstract namespace, so no file is
    // created under /tmp.
    FakeServer server("@/tmp/.X11-unix/X" + n);
    ASSERT_TRUE(server.ok());
    set("DISPLAY", ":" + n + ".0");
    EXPECT_TRUE(imageio::display_available());
    set("QT_QPA_PLATFORM", "wayland");  // Qt would not look at DISPLAY
    // The server is still listening, so the answer must come from the platform. With a list of
    // platforms one that works is enough, which the next check shows.
    EXPECT_FALSE(imageio::display_available());
    set("QT_QPA_PLATFORM", "wayland;xcb");
    EXPECT_TRUE(imageio::display_available());
}

namespace {

/// A TCP port on 127.0.0.1 for display N (port 6000 + N) that stands in for
/// a remote X server; with `answer` false its accept queue is full, so that
/// a connection request goes unanswered, as with a host that drops packets.
class FakeTcpServer {
public:
    explicit FakeTcpServer(bool answer) {
        // Tries the ports from 6100 to 6999 and keeps the first that can be bound and listened on.
        // A socket that fails is closed before the next is tried; if none works number() stays -1
        // and the tests stop there.
        for (int n = 100; n < 1000 && number_ < 0; ++n) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                ::listen(fd, answer ? 16 : 0) == 0) {
                fd_ = fd;
                number_ = n;
                break;
            }
            if (fd >= 0) ::close(fd);
        }
        if (answer || number_ < 0) return;
        // A backlog of 0 takes one connection; later requests wait for an
        // accept that never comes.
        for (int k = 0; k < 2; ++k) {
            // Non-blocking, because a connection to a full queue would hold up the constructor
            // itself. The results are ignored: the attempts only have to take up the queue, and
            // they do so as long as the sockets in `clients_` stay open.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(6000 + number_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            clients_.push_back(c);
        }
    }
    ~FakeTcpServer() {
        for (const int c : clients_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    /// The display number, -1 when no port was free.
    int number() const { return number_; }
    void stop() {
        ::close(fd_);
        // Marks the descriptor as closed, so that the destructor does not close a number that may
        // by then belong to another file.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int number_ = -1;
    std::vector<int> clients_;
};

}  // namespace

TEST_F(DisplayCheck, ATcpDisplayIsAvailableWhenItAcceptsAConnection) {
    FakeTcpServer server(true);
    ASSERT_GE(server.number(), 0);
    const std::string n = std::to_string(server.number());
    // As DISPLAY names it: a name to look up (SSH forwards localhost:N),
    // an address, and the protocols libxcb knows for TCP.
    for (const std::string& display :
         {"localhost:" + n + ".0", "127.0.0.1:" + n, "tcp/localhost:" + n, "inet/127.0.0.1:" + n + ".1"}) {
        set("DISPLAY", display);
        EXPECT_TRUE(imageio::display_available()) << display;
    }
    // The same names are tried again with the port closed, so the answers above came from the
    // connection and not from the form of the name.
    server.stop();
    for (const std::string& display : {"localhost:" + n + ".0", "127.0.0.1:" + n}) {
        set("DISPLAY", display);
        EXPECT_FALSE(imageio::display_available()) << display << " after the server stopped";
    }
}

TEST_F(DisplayCheck, ATcpDisplayThatNeverAnswersIsGivenUpAfterAboutASecond) {
    FakeTcpServer server(false);
    ASSERT_GE(server.number(), 0);
    set("DISPLAY", "localhost:" + std::to_string(server.number()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(imageio::display_available());
    // Not the minutes of the system's own retries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(DisplayCheck, DisplaysThatLibxcbCannotReachAreNotAvailable) {
    // A server that answers is listening on the port that four of the names contain, so those must
    // be refused for what they say and not for want of a listener.
    FakeTcpServer server(true);
    ASSERT_GE(server.number(), 0);
    const std::string n = std::to_string(server.number());
    for (const std::string& display : std::vector<std::string>{
             "kx-no-such-host.invalid:0",  // no such name
             "localhost::" + n,            // DECnet
             "decnet/localhost:" + n,      // a protocol libxcb does not know
             "inet6/127.0.0.1:" + n,       // an IPv4 address asked for as IPv6
             "localhost:" + n + "x",       // not a number
             "localhost:99999999",         // no such port
         }) {
        set("DISPLAY", display);
        EXPECT_FALSE(imageio::display_available()) << display;
    }
}

TEST_F(DisplayCheck, WaylandNeedsItsSocketAndTheWaylandPlatform) {
    // An array and not a pointer to a literal, since mkdtemp writes the chosen letters over the
    // X's.
    char pattern[] = "/tmp/test_imageio.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    {
        FakeServer server(dir + "/wayland-7");
        ASSERT_TRUE(server.ok());
        set("WAYLAND_DISPLAY", "wayland-7");
        set("XDG_RUNTIME_DIR", dir);
        EXPECT_FALSE(imageio::display_available()) << "xcb is Qt's platform when none is named";
        set("QT_QPA_PLATFORM", "wayland");
        EXPECT_TRUE(imageio::display_available());
        set("QT_QPA_PLATFORM", "wayland-egl:option=1");
        EXPECT_TRUE(imageio::display_available());
        set("WAYLAND_DISPLAY", dir + "/wayland-7");
        EXPECT_TRUE(imageio::display_available());
        set("WAYLAND_DISPLAY", "wayland-8");
        EXPECT_FALSE(imageio::display_available());
    }
    fs::remove_all(dir);
}

TEST_F(DisplayCheck, PlatformsWithoutADisplayAreAlwaysAvailable) {
    // The last entry shows that a list is searched: xcb has no display here, yet offscreen makes
    // the whole available. A suffix after a colon holds options and does not belong to the name.
    for (const char* p : {"offscreen", "minimal", "vnc", "offscreen:size=10x10", "xcb;offscreen"}) {
        set("QT_QPA_PLATFORM", p);
        EXPECT_TRUE(imageio::display_available()) << p;
    }
    for (const char* p : {"xcb", "eglfs", "linuxfb", "nonsense", ";"}) {
        set("QT_QPA_PLATFORM", p);
        EXPECT_FALSE(imageio::display_available()) << p;
    }
}

TEST_F(DisplayCheck, ImshowWithoutADisplayFailsBeforeTouchingTheWindowSystem) {
    // Reaching Qt here would abort the test program, not throw.
    EXPECT_THROW_MSG(imageio::imshow(image_of(1, 1, {1.0f}), "t", 1), "imshow: no display available");
    const int d1[1] = {2};
    // The image is of a refused rank, yet the message is still that of the display: the display is
    // checked before the image.
    EXPECT_THROW_MSG(imageio::imshow(Image(1, d1), "t", 1), "imshow: no display available");
}

// Qt's offscreen platform draws without a display server: the waits of the
// windows run in this process.

namespace {

/// A check that throws on its `limit`-th call and counts the calls.
struct CountingCheck {
    // The number of the call that throws. With -1 the count, which starts at 1 on the first call,
    // never meets it, so the check only counts.
    int limit;
    // Shared, so that the function made by check() and copies of it count in the same place the
    // test reads afterwards.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    imageio::WaitCheck check() const {
        return [calls = calls, limit = limit] {
            if (++*calls == limit) throw std::runtime_error("stop");
        };
    }
};

}  // namespace

TEST_F(DisplayCheck, TheCheckEndsAWaitForAKeyBetweenSlices) {
    set("QT_QPA_PLATFORM", "offscreen");
    // A delay of 0 waits for a key without a time limit, and no key comes here, so only the
    // exception can end the wait. The exact count of 3 shows that the check is not called again
    // after it threw.
    const CountingCheck counting{3};
    EXPECT_THROW_MSG(imageio::imshow(image_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f}), "kx-check", 0, counting.check()),
                     "stop");
    EXPECT_EQ(*counting.calls, 3);
}

TEST_F(DisplayCheck, ADelayLastsAsLongAsAskedWithTheCheckCalledMeanwhile) {
    set("QT_QPA_PLATFORM", "offscreen");
    const CountingCheck counting{-1};
    const auto start = std::chrono::steady_clock::now();
    imageio::imshow(image_of(2, 2, {1.0f, 2.0f, 3.0f, 4.0f}), "kx-check", 300, counting.check());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // Slices of at most 50 ms: at least 5 ends of a slice before the last.
    EXPECT_GE(*counting.calls, 5);
}

TEST_F(DisplayCheck, AToolWindowKeepsItsTrackbarsAndTellsOfMoves) {
    set("QT_QPA_PLATFORM", "offscreen");
    imageio::Window window("kx-tool");
    window.add_trackbar("low", 0, 255, 20);
    window.add_trackbar("blur", 1, 8, 1);
    EXPECT_FALSE(window.take_moved()) << "setting up is no move";
    EXPECT_EQ(window.trackbar("low"), 20);
    EXPECT_EQ(window.trackbar("blur"), 1);
    window.set_trackbar("low", 40);
    EXPECT_EQ(window.trackbar("low"), 40);
    // take_moved reports a move and forgets it, so the second call must be false. This also clears
    // the way for the timed wait below, which a move still pending would end before its 100 ms.
    EXPECT_TRUE(window.take_moved());
    EXPECT_FALSE(window.take_moved());
    const std::vector<std::uint8_t> bytes(12 * 16, 255);
    window.show(bytes.data(), 12, 16, 16);
    window.set_status("low 40");
    EXPECT_TRUE(window.is_open());
    const CountingCheck counting{-1};
    const auto start = std::chrono::steady_clock::now();
    // No key is pressed, so the wait runs its full time and gives -1. The check is called between
    // slices as in imshow.
    EXPECT_EQ(window.wait_key(100, counting.check()), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_GE(*counting.calls, 5) << "slices of at most 10 ms";
    const CountingCheck stop{2};
    EXPECT_THROW_MSG(window.wait_key(10000, stop.check()), "stop");
    // The move is made before the wait starts, so the wait must notice one that is already
    // pending. It also gives -1, as for a time run out; take_moved is what tells the two apart.
    window.set_trackbar("blur", 3);
    const auto moved = std::chrono::steady_clock::now();
    EXPECT_EQ(window.wait_key(60000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - moved, std::chrono::seconds(10)) << "a move ends the wait";
}

// ---------------------------------------------------------------- stage panel

TEST(StagePanel, CentresEachImageInItsCellUnderItsLabel) {
    const Image big = image_of(6, 8, std::vector<float>(48, 200.0f));
    const Image small = image_of(2, 4, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 300.7f});
    const Image p = imageio::stage_panel({&big, &small}, {"", ""});
    const int gap = imageio::panel_gap;
    const int band = imageio::panel_band;
    // Empty labels leave every cell as wide as its image (a label adds a margin).
    const int w_big = std::max(8, 2 * gap);
    const int w_small = std::max(4, 2 * gap);
    ASSERT_EQ(p.rank, 2);
    EXPECT_EQ(p.dims[0], band + 6 + gap);
    EXPECT_EQ(p.dims[1], gap + w_big + gap + w_small + gap);
    const int left_big = gap + (w_big - 8) / 2;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 8; ++j) EXPECT_EQ(p(band + i, left_big + j), 200.0f);
    // The row of cells is as high as its highest image, and smaller ones are centred in it: with
    // those numbers the small image starts at row 28 + 2 = 30 and column 8 + 16 + 8 + 6 = 38.
    const int top_small = band + (6 - 2) / 2;
    const int left_small = gap + w_big + gap + (w_small - 4) / 2;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(p(top_small + i, left_small + j), static_cast<float>(imageio::display_byte(small(i, j))));
    EXPECT_EQ(p(0, 0), static_cast<float>(imageio::panel_background));
    EXPECT_EQ(p(band, left_big - 1), static_cast<float>(imageio::panel_background));
}

TEST(StagePanel, DrawsTheLabelsInTheBand) {
    const Image im = image_of(4, 4, std::vector<float>(16, 0.0f));
    const Image blank = imageio::stage_panel({&im}, {""});
    const Image labelled = imageio::stage_panel({&im}, {"sobel_operator"});
    EXPECT_GT(labelled.dims[1], blank.dims[1]) << "the cell widens to hold its label";
    // Counts the pixels brighter than 200 in the band. The loop over the blank panel below shows
    // that the band holds nothing but background without a label, so the bright ones belong to the
    // text.
    int bright = 0;
    for (int i = 0; i < imageio::panel_band; ++i)
        for (int j = 0; j < labelled.dims[1]; ++j) bright += labelled(i, j) > 200.0f;
    EXPECT_GT(bright, 20);
    for (int i = 0; i < imageio::panel_band; ++i)
        for (int j = 0; j < blank.dims[1]; ++j) ASSERT_EQ(blank(i, j), static_cast<float>(imageio::panel_background));
}

TEST(StagePanel, RefusesBadArguments) {
    const Image im = image_of(1, 1, {0.0f});
    const int d1[1] = {3};
    const Image line(1, d1);
    EXPECT_THROW_MSG(imageio::stage_panel({}, {}), "stage_panel: no images");
    EXPECT_THROW_MSG(imageio::stage_panel({&im}, {"a", "b"}), "stage_panel: one label per image is needed");
    // The first image is good and the second has rank one, so a check of the first alone would
    // miss it.
    EXPECT_THROW_MSG(imageio::stage_panel({&im, &line}, {"a", "b"}), "stage_panel: every image must have rank 2");
}

TEST(StagePanel, RefusesAPanelBeyondATensorBeforeAllocatingIt) {
    // Images of no rows or no columns hold no pixel, yet their extents sum
    // past INT_MAX (or their product does): the sums are made in 64 bits.
    const Image wide(0, 1 << 30);
    // Here the height overflows: INT_MAX plus a band of 28 and a gap of 8 is 2147483683.
    const Image tall(INT_MAX, 0);
    // Both extents fit an int, 100000016 and 36, but their product is 3600000576. Checking the
    // sums alone would not be enough.
    const Image long_row(0, 100000000);
    const std::string beyond = " pixels is more than the 2147483647 elements of a tensor";
    EXPECT_THROW_MSG(imageio::stage_panel({&wide, &wide, &wide}, {"", "", ""}),
                     ("stage_panel: a panel of 3221225504 x 36" + beyond).c_str());
    EXPECT_THROW_MSG(imageio::stage_panel({&tall}, {""}), ("stage_panel: a panel of 32 x 2147483683" + beyond).c_str());
    EXPECT_THROW_MSG(imageio::stage_panel({&long_row}, {""}),
                     ("stage_panel: a panel of 100000016 x 36" + beyond).c_str());
}
