// Storage and text helpers shared by every Tensor instance.
#include "tensor.h"

#include <sys/mman.h>

#include <cfenv>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace tensor::detail {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;  // 2 MiB

// Buffers of at least this size come straight from mmap: already zero, and
// aligned so the kernel can back them with huge pages.
constexpr std::size_t kMapThreshold = kHuge;

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }

}  // namespace

void* alloc_zeroed(std::size_t bytes) {
    if (bytes < kMapThreshold) {
        void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    const std::size_t len = mapped_size(bytes);
    // Over-map by one huge page, then trim both ends to the aligned range.
    void* raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + kHuge - 1) & ~(kHuge - 1);
    if (aligned > base) munmap(raw, aligned - base);
    const std::uintptr_t tail = base + len + kHuge - (aligned + len);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
    void* p = reinterpret_cast<void*>(aligned);
    madvise(p, len, MADV_HUGEPAGE);
    return p;
}

void release(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kMapThreshold) {
        std::free(p);
    } else {
        munmap(p, mapped_size(bytes));
    }
}

int checked_count(int rank, const int* dims) {
    if (rank <= 0) return 1;
    bool negative = false;
    for (int k = 0; k < rank; ++k) {
        if (dims[k] == 0) return 0;
        if (dims[k] < 0) negative = !negative;
    }
    long long n = 1;
    for (int k = 0; k < rank; ++k) {
        const long long d = dims[k] < 0 ? -static_cast<long long>(dims[k]) : dims[k];
        if (__builtin_mul_overflow(n, d, &n) || n > INT_MAX) throw std::bad_array_new_length();
    }
    if (negative) throw std::bad_array_new_length();
    return static_cast<int>(n);
}

bool plain_fixed_format() noexcept {
    const char* point = std::localeconv()->decimal_point;
    return point != nullptr && std::strcmp(point, ".") == 0 && std::fegetround() == FE_TONEAREST;
}

void append_fixed_plain(std::string& out, double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) {
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    } else {
        append_fixed(out, v);
    }
}

void append_fixed(std::string& out, double v) {
    // The largest float takes 47 characters; leave room for a wide locale point.
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%f", v);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<std::size_t>(n));
        return;
    }
    std::string big(static_cast<std::size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%f", v);
    big.pop_back();
    out += big;
}

}  // namespace tensor::detail
