// Storage and text helpers shared by every Tensor instance.
#include "tensor/tensor.h"

#include <sys/mman.h>
#include <sys/prctl.h>

#include <cfenv>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tensor {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;  // 2 MiB

// Buffers of at least this size come straight from mmap, aligned so the
// kernel can back them with huge pages. Under AddressSanitizer every buffer
// goes through malloc instead, so that overruns of large ones are caught too.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMapThreshold = SIZE_MAX;
#else
constexpr std::size_t kMapThreshold = kHuge;
#endif

std::size_t mapped_size(std::size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }

// A few released mappings are kept for reuse. A filter on a large image
// returns a fresh result the size of its input; faulting in and clearing
// those pages anew costs about as much as the filter's own work, and a
// pipeline of steps releases one such buffer for every one it makes. One
// call of the fused road in the recommended mode releases three (the
// magnitudes, their directions and the class map) besides its result, so
// two calls at once need eight: at 4096 x 4096, eight calls from two Python
// threads ran 1.3 to 1.5 times as fast as from one with four kept, 1.6 with
// eight, within the same byte limit.
constexpr int kKeptMappings = 8;
constexpr std::size_t kKeptBytesLimit = std::size_t{256} << 20;

struct KeptMapping {
    void* p;
    std::size_t len;
    Pages pages;
};

std::mutex kept_mutex;
KeptMapping kept[kKeptMappings];
std::size_t kept_bytes = 0;

// A kept mapping serves only a buffer of its own length and pages.
void* take_kept(std::size_t len, Pages pages) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    for (KeptMapping& k : kept) {
        if (k.p != nullptr && k.len == len && k.pages == pages) {
            void* p = k.p;
            k.p = nullptr;
            kept_bytes -= len;
            return p;
        }
    }
    return nullptr;
}

bool keep(void* p, std::size_t len, Pages pages) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_bytes + len > kKeptBytesLimit) return false;
    for (KeptMapping& k : kept) {
        if (k.p == nullptr) {
            k = KeptMapping{p, len, pages};
            kept_bytes += len;
            return true;
        }
    }
    return false;
}

// Kept mappings are marked lazily free (MADV_FREE), so that a process that
// stops calling does not sit on up to kKeptBytesLimit that the rest of the
// system needs: the kernel takes such pages back under memory pressure, and
// until it does a reuse finds them mapped and pays no fault. The mark is only
// cheap on huge pages. A 64 MiB mapping is 32 of them: the mark takes about
// 0.04 ms, and a warm loop of gaussian_blur on 4096 x 4096 ran 11 ms a call
// with or without it, against 19 ms when every result is freshly mapped. On
// 4 KiB pages the mark clears 16384 entries whose dirty and accessed bits
// every later write has to set again: the same loop went from 13 ms to
// 27 ms. Without huge pages the kept mappings therefore stay resident,
// within the limits above.
bool huge_pages_enabled() {
    static const bool enabled = [] {
        if (prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) return false;
        std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
        if (f == nullptr) return false;
        char line[128] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // "always" and "madvise" both back map_aligned's MADV_HUGEPAGE ranges.
        return read && std::strstr(line, "[never]") == nullptr;
    }();
    return enabled;
}

void mark_lazily_free(void* p, std::size_t len) noexcept {
#if defined(MADV_FREE)
    // Kernels before 4.5 refuse the advice: their pages simply stay.
    if (huge_pages_enabled()) madvise(p, len, MADV_FREE);
#else
    (void)p;
    (void)len;
#endif
}

void* map_aligned(std::size_t len, Pages pages) {
    // Over-map by one huge page, then trim both ends to the aligned range.
    void* raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + kHuge - 1) & ~(kHuge - 1);
    if (aligned > base) munmap(raw, aligned - base);
    const std::uintptr_t tail = base + len + kHuge - (aligned + len);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);
    void* p = reinterpret_cast<void*>(aligned);
    if (pages == Pages::huge) madvise(p, len, MADV_HUGEPAGE);
    return p;
}

}  // namespace

void* allocate_bytes(std::size_t bytes, bool zeroed, Pages pages) {
    if (bytes < kMapThreshold) {
        void* p = zeroed ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    const std::size_t len = mapped_size(bytes);
    if (void* p = take_kept(len, pages)) {
        if (zeroed) std::memset(p, 0, bytes);
        return p;
    }
    return map_aligned(len, pages);  // fresh anonymous pages read as zero
}

void release_bytes(void* p, std::size_t bytes, Pages pages) noexcept {
    if (p == nullptr) return;
    if (bytes < kMapThreshold) {
        std::free(p);
        return;
    }
    const std::size_t len = mapped_size(bytes);
    // The mark comes before the mapping is kept, while no other thread can
    // take it: the kernel may drop what was written before the mark, never
    // what is written after it. Contents become undefined, which only
    // callers asking for zeroed == false can see.
    if (pages == Pages::huge) mark_lazily_free(p, len);
    if (!keep(p, len, pages)) munmap(p, len);
}

namespace detail {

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

}  // namespace detail
}  // namespace tensor
