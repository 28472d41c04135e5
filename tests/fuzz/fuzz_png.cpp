// PNG files built from the input: a header of any layout, rows under any
// filter byte (valid or not), deflated whole or split across image data
// chunks, ancillary chunks, and now and then one byte changed anywhere. The
// reader on libdeflate must never fail, and whatever image it gives must be
// OpenCV's, byte for byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <opencv2/core.hpp>

#include "check.h"
#include "imageio/fast_codecs.h"

namespace {

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& body) {
    const std::string typed = type + body;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return be32(static_cast<std::uint32_t>(body.size())) + typed + be32(static_cast<std::uint32_t>(crc));
}

std::string png_of(FuzzedDataProvider& in) {
    struct Layout {
        int colour, depth, channels;
    };
    static const Layout layouts[] = {{0, 1, 1}, {0, 2, 1}, {0, 4, 1}, {0, 8, 1}, {0, 16, 1}, {2, 8, 3}, {2, 16, 3},
                                     {3, 1, 1}, {3, 4, 1}, {3, 8, 1}, {4, 8, 2}, {4, 16, 2}, {6, 8, 4}, {6, 16, 4}};
    const Layout l = layouts[in.ConsumeIntegralInRange<int>(0, 13)];
    const std::uint32_t width = in.ConsumeIntegralInRange<std::uint32_t>(1, 24);
    const std::uint32_t height = in.ConsumeIntegralInRange<std::uint32_t>(1, 24);
    const bool interlaced = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    std::string file("\x89PNG\r\n\x1a\n", 8);
    file += chunk("IHDR", be32(width) + be32(height) +
                              std::string{static_cast<char>(l.depth), static_cast<char>(l.colour), 0, 0,
                                          static_cast<char>(interlaced ? 1 : 0)});
    // Ancillary chunks before the data, and the palette.
    const int extras = in.ConsumeIntegralInRange<int>(0, 3);
    for (int k = 0; k < extras; ++k) {
        static const char* types[] = {"tEXt", "gAMA", "sRGB", "sBIT", "tRNS", "eXIf", "bKGD", "PLTE"};
        file += chunk(types[in.ConsumeIntegralInRange<int>(0, 7)],
                      in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 16)));
    }
    if (l.colour == 3) {
        const int entries = in.ConsumeIntegralInRange<int>(1, 1 << l.depth);
        std::string palette = in.ConsumeBytesAsString(3 * static_cast<std::size_t>(entries));
        palette.resize(3 * static_cast<std::size_t>(entries), '\x40');
        file += chunk("PLTE", palette);
    }
    // The rows, each a filter byte (5 and up are not filters) and its bytes.
    const std::size_t row_bytes = (static_cast<std::size_t>(width) * l.channels * l.depth + 7) / 8;
    std::string raw;
    for (std::uint32_t i = 0; i < height; ++i) {
        raw += static_cast<char>(in.ConsumeIntegralInRange<int>(0, 40) == 0 ? 5 : in.ConsumeIntegralInRange<int>(0, 4));
        std::string row = in.ConsumeBytesAsString(row_bytes);
        row.resize(row_bytes, static_cast<char>(i * 37));
        raw += row;
    }
    // Sometimes a row short or a few bytes too many.
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) raw.resize(raw.size() - raw.size() / 7);
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) raw += std::string(3, '\0');
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    CHECK(compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                    static_cast<uLong>(raw.size()), in.ConsumeIntegralInRange<int>(0, 9)) == Z_OK);
    z.resize(size);
    const std::size_t split = in.ConsumeIntegralInRange<std::size_t>(0, z.size());
    file += chunk("IDAT", z.substr(0, split));
    if (split < z.size()) file += chunk("IDAT", z.substr(split));
    if (in.ConsumeBool()) file += chunk("tEXt", "after the data");
    file += chunk("IEND", "");
    // One byte changed, anywhere past the signature.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(8, file.size() - 1);
        file[at] = static_cast<char>(file[at] ^ in.ConsumeIntegralInRange<int>(1, 255));
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const std::string path = "/tmp/fuzz_png." + std::to_string(getpid()) + ".png";
    const std::string file = png_of(in);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    CHECK(f != nullptr);
    CHECK(std::fwrite(file.data(), 1, file.size(), f) == file.size());
    CHECK(std::fclose(f) == 0);
    const cv::Mat got = imageio::decode_png_inflate(path);
    if (!got.empty()) {
        cv::Mat want;
        try {
            want = imageio::decode_with_opencv(path, "PNG");
        } catch (const cv::Exception&) {
        }
        CHECK(!want.empty());
        CHECK(got.type() == want.type() && got.size() == want.size());
        CHECK(cv::norm(got, want, cv::NORM_INF) == 0);
    }
    std::remove(path.c_str());
    return 0;
}
