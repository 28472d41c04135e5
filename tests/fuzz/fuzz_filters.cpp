// Bytes -> extents and element bits -> tensor -> text form and every filter.
// Beyond "no crash, no sanitizer report", each result is checked against the
// rules the filters promise: shapes, the marks they may write, and bit-exact
// agreement of every step with the plain loops of tests/reference.h.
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
#include <tuple>
#include <utility>
#include <vector>

#include "check.h"
#include "filters/filters.h"
#include "filters/road.h"
#include "filters/steps.h"
#include "tensor/tensor.h"
#include "tests/gauss_bands.h"
#include "tests/reference.h"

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

bool image_like(const Image& t) { return t.rank == 2; }

/// Same extents and bits, any NaN matching any NaN.
bool same_image(const Image& got, const Image& want) {
    if (got.rank != 2 || want.rank != 2 || got.dims[0] != want.dims[0] || got.dims[1] != want.dims[1]) return false;
    for (int i = 0; i < got.length(); ++i)
        if (!same_bits(got.data[i], want.data[i])) return false;
    return true;
}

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
            if (r.length() > 0 && image.dims[0] > 0 && image.dims[1] > 0 && kernel.dims[0] > 0 && kernel.dims[1] > 0) {
                const Image ref = reference::conv(image, kernel);
                for (int i = 0; i < r.length(); ++i) CHECK(same_bits(r.data[i], ref.data[i]));
            }
        });
    }

    const int times = in.ConsumeIntegralInRange<int>(0, 3);
    expect_only_runtime_errors([&] {
        const Image r = filters::gaussian_blur(image, times);
        if (times == 0) CHECK(r.length() == image.length());
        if (times > 0) {
            CHECK(r.rank == 2 && r.dims[0] == image.dims[0] - 4 * times && r.dims[1] == image.dims[1] - 4 * times);
            if (r.length() > 0) CHECK(same_image(r, reference::gaussian_blur(image, times)));
        }
    });
    expect_only_runtime_errors([&] {
        const Image r = filters::sobel_operator(image);
        CHECK(r.rank == 2 && r.dims[0] == image.dims[0] - 2 && r.dims[1] == image.dims[1] - 2);
        if (r.length() > 0) CHECK(same_image(r, reference::sobel(image)));
    });
    expect_only_runtime_errors([&] {
        const Image r = filters::non_max_suppression(image);
        CHECK(r.rank == 2 && r.dims[0] == image.dims[0] && r.dims[1] == image.dims[1]);
        if (image.rank == 2) {
            for (int i = 0; i < r.length(); ++i) CHECK(r.data[i] == 0.0f || same_bits(r.data[i], image.data[i]));
            if (visited(image)) CHECK(same_image(r, reference::nms(image)));
        }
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
        if (visited(image)) CHECK(same_image(r, reference::double_threshold(image, low, high)));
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
        if (visited(image)) CHECK(same_image(r, reference::hysterisis(image, low, high)));
    });

    // The Gaussian of a sigma, and the road with its options, on the plain loops.
    const float sigma = in.ConsumeIntegralInRange<int>(5, 10) / 10.0f;  // rows are at most 12
    const int margin = 1 + filters::steps::gaussian_radius(sigma);
    if (visited(image) && image.dims[0] > 2 * margin + 2 && image.dims[1] > 2 * margin + 2) {
        const int taps = 2 * margin - 1;
        Image blurred(image.dims[0] - taps + 1, image.dims[1] - taps + 1);
        gauss_bands::blur(image.data, image.dims[0], image.dims[1], sigma, blurred.data);
        CHECK(same_image(blurred, reference::gaussian(image, sigma)));
        filters::RoadOptions options;
        options.sigma = sigma;
        options.thin = in.ConsumeBool();
        options.automatic = in.ConsumeBool();
        // The noise term is the unit tests' (against the same reference).
        options.noise_factor = 0.0f;
        options.low = low;
        options.high = high;
        options.threads = in.ConsumeIntegralInRange<int>(0, 3);
        filters::PixelSource source;
        source.data = image.data;
        source.rows = image.dims[0];
        source.cols = image.dims[1];
        source.row_stride = static_cast<std::ptrdiff_t>(sizeof(float)) * image.dims[1];
        source.col_stride = sizeof(float);
        Image edges(image.dims[0] - 2 * margin, image.dims[1] - 2 * margin);
        filters::EdgeSink sink;
        sink.floats = edges.data;
        const filters::Thresholds used = filters::edges(source, options, sink);
        const Image scaled = reference::sobel(blurred);
        auto [want_low, want_high] = std::pair<float, float>(low, high);
        if (options.automatic)
            std::tie(want_low, want_high) = reference::auto_thresholds(blurred, options.quantile, options.share,
                                                                       options.ratio, 0.0f);
        CHECK(same_bits(used.low, want_low) && same_bits(used.high, want_high));
        Image want = reference::hysterisis(options.thin ? reference::thin_nms(scaled, blurred) : reference::nms(scaled),
                                           want_low, want_high);
        if (options.thin) want = reference::drop_corners(want);
        CHECK(same_image(edges, want));
    }

    // No routine may touch its input.
    CHECK(image.rank == before.rank);
    for (int k = 0; k < image.rank; ++k) CHECK(image.dims[k] == before.dims[k]);
    for (int i = 0; i < image.length(); ++i) CHECK(same_bits(image.data[i], before.data[i]));
    return 0;
}
