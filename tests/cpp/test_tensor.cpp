// Tensor container and text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/buffer.h"
#include "tensor/tensor.h"

using tensor::Tensor;
using T = Tensor<float>;

namespace {

T filled(std::initializer_list<int> dims, float first = 0.0f) {
    const std::vector<int> d(dims);
    T t(static_cast<int>(d.size()), d.data());
    for (int i = 0; i < t.length(); ++i) t.data[i] = first + static_cast<float>(i);
    return t;
}

template <typename F>
std::string runtime_message(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no runtime_error>";
}

}  // namespace

TEST(TensorConstruct, ScalarFormsHaveOneZeroElementAndNoDims) {
    const int p[1] = {7};
    for (const T& t : {T(), T(0, nullptr), T(0, p)}) {
        EXPECT_EQ(t.rank, 0);
        EXPECT_EQ(t.dims, nullptr);
        ASSERT_NE(t.data, nullptr);
        EXPECT_EQ(t.length(), 1);
        EXPECT_EQ(t.data[0], 0.0f);
    }
}

TEST(TensorConstruct, GeneralConstructorCopiesExtentsAndZeroFills) {
    int d[3] = {2, 3, 4};
    T t(3, d);
    d[0] = 99;  // the tensor keeps its own copy
    EXPECT_EQ(t.rank, 3);
    EXPECT_EQ(t.dims[0], 2);
    EXPECT_EQ(t.length(), 24);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(t.data[i], 0.0f);
}

TEST(TensorConstruct, ErrorsInTheirOrder) {
    EXPECT_EQ(runtime_message([] { T(-1, nullptr); }), "Error: Null tensor, rank is invalid!");
    EXPECT_EQ(runtime_message([] { T(2, static_cast<const int*>(nullptr)); }), "Error: Null tensor, dims is invalid!");
}

TEST(TensorConstruct, ZeroExtentGivesEmptyLiveBuffer) {
    const int d[2] = {3, 0};
    T t(2, d);
    EXPECT_EQ(t.length(), 0);
    EXPECT_NE(t.data, nullptr);
    EXPECT_EQ(t.repr(), "tensor(2D)<f>:\n");
}

TEST(TensorConstruct, NegativeCountIsAnAllocationFailure) {
    const int d[2] = {-2, 3};
    EXPECT_THROW(T(2, d), std::bad_array_new_length);
    EXPECT_THROW(T(-2, 3), std::bad_array_new_length);
}

TEST(TensorConstruct, TwoNegativeExtentsAreStoredAsGiven) {
    T t(-2, -3);
    EXPECT_EQ(t.dims[0], -2);
    EXPECT_EQ(t.dims[1], -3);
    EXPECT_EQ(t.length(), 6);
}

// A count that wraps in 32 bits must never produce a buffer smaller than the
// shape it records.
TEST(TensorConstruct, RegressionOverflowingCountIsRefused) {
    EXPECT_THROW(T(65536, 65536), std::bad_alloc);
    const int wraps_to_small[3] = {65536, 65536, 3};
    EXPECT_THROW(T(3, wraps_to_small), std::bad_alloc);
    const int huge[4] = {1 << 30, 1 << 30, 1 << 30, 1 << 30};
    EXPECT_THROW(T(4, huge), std::bad_alloc);
    const int fits[2] = {46340, 46340};  // just below 2^31
    EXPECT_NO_THROW(T(2, fits));
}

// Large buffers come from a different allocator than small ones.
TEST(TensorConstruct, LargeBuffersAreZeroedAlignedAndCopyable) {
    for (int rows : {511, 512, 2048}) {
        T t(rows, 1031);
#if !defined(__SANITIZE_ADDRESS__)  // sanitizer builds use malloc for every size
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data) % 64, 0u);
#endif
        for (int i = 0; i < t.length(); i += 4093) ASSERT_EQ(t.data[i], 0.0f);
        t.data[t.length() - 1] = 5.0f;
        T c(t);
        EXPECT_EQ(c.data[c.length() - 1], 5.0f);
        EXPECT_EQ(std::memcmp(c.data, t.data, sizeof(float) * static_cast<std::size_t>(t.length())), 0);
    }
}

TEST(TensorCopyMove, CopyIsDeepAndBitExact) {
    T s = filled({2, 3});
    s.data[1] = -0.0f;
    s.data[2] = std::numeric_limits<float>::quiet_NaN();
    T c(s);
    EXPECT_NE(c.data, s.data);
    EXPECT_NE(c.dims, s.dims);
    EXPECT_EQ(std::memcmp(c.data, s.data, 6 * sizeof(float)), 0);
    c.data[0] = 42.0f;
    EXPECT_EQ(s.data[0], 0.0f);

    T sc;
    sc.data[0] = 3.5f;
    T cc(sc);
    EXPECT_EQ(cc.dims, nullptr);
    EXPECT_EQ(cc.data[0], 3.5f);
}

TEST(TensorCopyMove, MoveLeavesSourceNull) {
    T s = filled({2, 3});
    float* data = s.data;
    T m(std::move(s));
    EXPECT_EQ(m.data, data);
    EXPECT_EQ(s.rank, -1);
    EXPECT_EQ(s.dims, nullptr);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.repr(), "tensor(null)");

    T target = filled({4});
    target = std::move(m);
    EXPECT_EQ(target.data, data);
    EXPECT_EQ(target.rank, 2);
    EXPECT_EQ(m.rank, -1);
}

TEST(TensorAccess, RowMajorFlatIndex) {
    T t = filled({2, 3, 4});
    EXPECT_EQ(t(1, 2, 3), 23.0f);
    T m = filled({2, 3});
    EXPECT_EQ(&m(1, 2), &m.data[5]);
    EXPECT_EQ(&m(0, 2), &m.data[2]);
    T v = filled({5});
    EXPECT_EQ(&v(4), &v.data[4]);
    T s;
    EXPECT_EQ(&s(), &s.data[0]);
}

TEST(TensorAccess, WrongIndexCountThrows) {
    T m = filled({2, 3});
    T v = filled({3});
    const std::string msg = "Error: incorrect number of indexes";
    EXPECT_EQ(runtime_message([&] { m(1); }), msg);
    EXPECT_EQ(runtime_message([&] { v(0, 1); }), msg);
    EXPECT_EQ(runtime_message([&] { m(0, 0, 0); }), msg);
}

struct ReprCase {
    std::vector<int> dims;
    std::vector<float> values;
    std::string text;
};

// Names a case by its expected text. Without it gtest prints the raw bytes of
// the struct, the unused storage of its strings included.
void PrintTo(const ReprCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class TensorRepr : public ::testing::TestWithParam<ReprCase> {};

TEST_P(TensorRepr, RendersExactly) {
    const ReprCase& c = GetParam();
    T t = c.dims.empty() ? T() : T(static_cast<int>(c.dims.size()), c.dims.data());
    for (std::size_t i = 0; i < c.values.size(); ++i) t.data[i] = c.values[i];
    EXPECT_EQ(t.repr(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, TensorRepr,
    ::testing::Values(
        ReprCase{{}, {3.5f}, "tensor(0D)<f>:\n 3.500000"},
        ReprCase{{3}, {1, -2.5f, 0}, "tensor(1D)<f>:\n 1.000000 -2.500000 0.000000"},
        ReprCase{{2, 3},
                 {1, 2, 3, 4, 5, 6},
                 "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"},
        ReprCase{{2, 2, 2},
                 {0, 1, 2, 3, 4, 5, 6, 7},
                 "tensor(3D)<f>:\n 0.000000 1.000000\n 2.000000 3.000000\n\n 4.000000 5.000000\n 6.000000 7.000000"},
        ReprCase{{2, 1, 3},
                 {1, 2, 3, 4, 5, 6},
                 "tensor(3D)<f>:\n 1.000000 2.000000 3.000000\n\n 4.000000 5.000000 6.000000"},
        ReprCase{{3, 1}, {1, 2, 3}, "tensor(2D)<f>:\n 1.000000\n 2.000000\n 3.000000"},
        ReprCase{{0, 4}, {}, "tensor(2D)<f>:\n"},
        ReprCase{{4},
                 {-0.0f, 0.1f, 1e-7f, std::numeric_limits<float>::infinity()},
                 "tensor(1D)<f>:\n -0.000000 0.100000 0.000000 inf"},
        ReprCase{{1}, {-FLT_MAX}, "tensor(1D)<f>:\n -340282346638528859811704183484516925440.000000"}));

// The fast conversion must print exactly what printf prints.
TEST(TensorRepr, FastFormatMatchesPrintfOnEveryKindOfFloat) {
    ASSERT_TRUE(tensor::detail::plain_fixed_format());
    std::uint32_t state = 12345;
    auto check = [](float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        std::string fast, slow;
        tensor::detail::append_fixed_plain(fast, static_cast<double>(f));
        tensor::detail::append_fixed(slow, static_cast<double>(f));
        ASSERT_EQ(fast, slow) << "bits " << std::hex << bits;
    };
    for (int i = 0; i < 200000; ++i) {
        state = state * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &state, sizeof f);
        check(f);
    }
    // Halfway cases of the sixth decimal and exact small values.
    for (int k = -1000; k <= 1000; ++k) check(static_cast<float>(k) / 128.0f);
    for (float f : {0.0078125f, 0.0000005f, 1.5e-6f, 2.5e-6f, 9.9999995e-7f, -0.0f, 0.0f, FLT_MAX, FLT_MIN,
                    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                    -std::numeric_limits<float>::quiet_NaN()})
        check(f);
}

// Released large buffers are reused; one handed to a zero-filling
// constructor must not show what its previous owner wrote.
TEST(TensorConstruct, ReusedLargeBufferReadsZero) {
    for (int round = 0; round < 6; ++round) {
        {
            T dirty(1024, 1024);
            for (int i = 0; i < dirty.length(); ++i) dirty.data[i] = 7.0f;
            T dirty2(1000, 1030, tensor::uninitialized);
            for (int i = 0; i < dirty2.length(); ++i) dirty2.data[i] = -1.0f;
        }
        T clean(1024, 1024);
        for (int i = 0; i < clean.length(); ++i) ASSERT_EQ(clean.data[i], 0.0f) << "at " << i;
        T copy(clean);
        for (int i = 0; i < copy.length(); i += 997) ASSERT_EQ(copy.data[i], 0.0f);
    }
}

// Released large buffers are kept for reuse (on huge pages marked lazily
// free, so the kernel may or may not have dropped their pages) and matched
// by their rounded-up size. Whatever a buffer held before, one handed out
// with zeroed == true reads zero over every byte asked for, whichever kept
// buffer it came from.
TEST(BufferReuse, ZeroedBufferHidesWhatItsPreviousOwnerWrote) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    struct Sizes {
        std::size_t dirty, clean;
    };
    // Several at once, so that every slot of the keep is exercised; the second
    // size of each pair rounds up to the same mapping as the first.
    const Sizes table[] = {
        {2 * MiB, 2 * MiB},      // the smallest size that is mapped
        {8 * MiB, 8 * MiB - 1},  // one byte short of the mapping
        {6 * MiB + 1, 8 * MiB},  // a mapping larger than its first owner asked for
        {16 * MiB - 3, 14 * MiB + 5},
    };
    // Rounds alternate the pages, so that a mapping kept from one kind is
    // offered to the other kind too.
    for (int round = 0; round < 4; ++round) {
        const tensor::Pages pages = round % 2 == 0 ? tensor::Pages::huge : tensor::Pages::small;
        {
            std::vector<tensor::Buffer<unsigned char>> dirty;
            for (const Sizes& s : table) {
                dirty.emplace_back(s.dirty, false, pages);
                std::memset(dirty.back().data(), 0xA5, s.dirty);
            }
        }
        std::vector<tensor::Buffer<unsigned char>> clean;
        for (const Sizes& s : table) clean.emplace_back(s.clean, true, round < 2 ? pages : tensor::Pages::huge);
        for (std::size_t k = 0; k < clean.size(); ++k) {
            const unsigned char* p = clean[k].data();
            const std::size_t n = table[k].clean;
            ASSERT_EQ(clean[k].size(), n);
            const std::size_t first_nonzero = static_cast<std::size_t>(
                std::find_if(p, p + n, [](unsigned char c) { return c != 0; }) - p);
            ASSERT_EQ(first_nonzero, n) << "buffer " << k << " of " << n << " bytes, round " << round;
            std::memset(clean[k].data(), 0x5A, table[k].clean);  // dirty for the next round
        }
    }
}
