// Bytes -> extents and element bits -> tensor -> text form and every filter.
// Beyond "no crash, no sanitizer report", each result is checked against the
// rules the filters promise: shapes, the marks they may write, and bit-exact
// agreement of conv with a plain scalar loop.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.h"
#include "filters/filters.h"
#include "tensor/tensor.h"

using tensor::Image;

namespace {

constexpr int kMaxElements = 640;

float any_float(FuzzedDataProvider& in) {
    // Raw bits half of the time, so NaNs, infinities and subnormals all occur;
    // small integers otherwise, so ties and plateaus occur too.
    if (in.ConsumeBool()) {
        const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    return static_cast<float>(in.ConsumeIntegralInRange<int>(-4, 260));
}

bool same_bits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

/// A tensor of 0 to 4 axes with extents from -2 up; false when the shape is
/// refused (as it may be) or too large to be worth a run.
bool make_tensor(FuzzedDataProvider& in, Image& out) {
    const int rank = in.ConsumeIntegralInRange<int>(0, 4);
    int dims[4] = {};
    long long count = 1;
    for (int k = 0; k < rank; ++k) {
        // Short columns, long rows: rows of up to 48 floats reach every
        // vector width's full strips and tails at a small element count.
        dims[k] = in.ConsumeIntegralInRange<int>(-2, k == rank - 1 ? 48 : 12);
        count *= dims[k] < 0 ? -dims[k] : dims[k];
    }
    if (count > kMaxElements) return false;
    try {
        Image t(rank, dims);
        const int n = t.length();
        for (int i = 0; i < n; ++i) t.data[i] = any_float(in);
        out = std::move(t);
        return true;
    } catch (const std::bad_alloc&) {
        // A negative element count: refused before anything is allocated.
        return false;
    }
}

Image reference_conv(const Image& im, const Image& k) {
    const int oh = im.dims[0] - k.dims[0] + 1, ow = im.dims[1] - k.dims[1] + 1;
    Image out(oh, ow);
    for (int i = 0; i < oh; ++i)
        for (int j = 0; j < ow; ++j) {
            float sum = 0.0f;
            for (int a = 0; a < k.dims[0]; ++a)
                for (int b = 0; b < k.dims[1]; ++b) {
                    const float p = im.data[(i + a) * im.dims[1] + j + b] * k.data[a * k.dims[1] + b];
                    sum = sum + p;
                }
            out.data[i * ow + j] = sum;
        }
    return out;
}

bool image_like(const Image& t) { return t.rank == 2; }

/// A rank-2 tensor whose pixels the filters actually visit.
bool visited(const Image& t) { return t.rank == 2 && t.dims[0] > 0 && t.dims[1] > 0; }

template <typename F>
void expect_only_runtime_errors(F&& f) {
    try {
        f();
    } catch (const std::runtime_error&) {
    } catch (const std::bad_alloc&) {
    }
    // Anything else escapes and is reported as a crash.
}

void check_repr(const Image& t) {
    const std::string s = t.repr();
    const std::string head = "tensor(" + std::to_string(t.rank) + "D)<f>:\n";
    CHECK(s.compare(0, head.size(), head) == 0);
    if (t.length() <= 0) CHECK(s.size() == head.size());
    for (char c : s) CHECK(c == '\n' || (c >= ' ' && c < 127));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The blur prints a line per pass; keep it off the terminal.
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0) std::abort();
    close(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Image image;
    if (!make_tensor(in, image)) return 0;
    const Image before(image);
    const float low = any_float(in), high = any_float(in);

    check_repr(image);
    {
        Image copy(image);
        Image moved(std::move(copy));
        CHECK(copy.rank == -1 && copy.dims == nullptr && copy.data == nullptr);
        CHECK(copy.repr() == "tensor(null)");
        CHECK(moved.length() == image.length());
    }

    Image kernel;
    if (make_tensor(in, kernel)) {
        expect_only_runtime_errors([&] {
            const Image r = filters::conv(image, kernel);
            CHECK(image_like(image) && image_like(kernel));
            CHECK(r.rank == 2);
            CHECK(r.dims[0] == image.dims[0] - kernel.dims[0] + 1);
            CHECK(r.dims[1] == image.dims[1] - kernel.dims[1] + 1);
            if (r.length() > 0 && image.dims[0] > 0 && image.dims[1] > 0 && kernel.dims[0] > 0 &&
                kernel.dims[1] > 0) {
                const Image ref = reference_conv(image, kernel);
                for (int i = 0; i < r.length(); ++i) CHECK(same_bits(r.data[i], ref.data[i]));
            }
        });
    }

    const int times = in.ConsumeIntegralInRange<int>(0, 3);
    expect_only_runtime_errors([&] {
        const Image r = filters::gaussian_blur(image, times);
        if (times == 0) CHECK(r.length() == image.length());
        if (times > 0)
            CHECK(r.rank == 2 && r.dims[0] == image.dims[0] - 4 * times &&
                  r.dims[1] == image.dims[1] - 4 * times);
    });
    expect_only_runtime_errors([&] {
        const Image r = filters::sobel_operator(image);
        CHECK(r.rank == 2 && r.dims[0] == image.dims[0] - 2 && r.dims[1] == image.dims[1] - 2);
    });
    expect_only_runtime_errors([&] {
        const Image r = filters::non_max_suppression(image);
        CHECK(r.rank == 2 && r.dims[0] == image.dims[0] && r.dims[1] == image.dims[1]);
        if (image.rank == 2)
            for (int i = 0; i < r.length(); ++i)
                CHECK(r.data[i] == 0.0f || same_bits(r.data[i], image.data[i]));
    });
    expect_only_runtime_errors([&] {
        const Image r = filters::double_threshold(image, low, high);
        CHECK(r.rank == 2 && r.dims[0] == image.dims[0] && r.dims[1] == image.dims[1]);
        if (visited(image))
            for (int i = 0; i < r.length(); ++i) {
                const float v = image.data[i];
                const float want = v >= high ? 255.0f : v >= low ? 50.0f : 0.0f;
                CHECK(same_bits(r.data[i], want));
            }
    });
    expect_only_runtime_errors([&] {
        const Image r = filters::hysterisis(image, low, high);
        CHECK(r.rank == 2 && r.dims[0] == image.dims[0] && r.dims[1] == image.dims[1]);
        if (visited(image))
            for (int i = 0; i < r.length(); ++i) {
                CHECK(r.data[i] == 0.0f || r.data[i] == 255.0f);
                if (image.data[i] >= high) CHECK(r.data[i] == 255.0f);
                if (!(image.data[i] >= low) && !(image.data[i] >= high)) CHECK(r.data[i] == 0.0f);
            }
    });

    // No routine may touch its input.
    CHECK(image.rank == before.rank);
    for (int k = 0; k < image.rank; ++k) CHECK(image.dims[k] == before.dims[k]);
    for (int i = 0; i < image.length(); ++i) CHECK(same_bits(image.data[i], before.data[i]));
    return 0;
}
