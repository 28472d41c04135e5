// Raw element storage of the library: the allocator behind every Tensor and
// the scratch buffers of the filters.
#pragma once

#include <cstddef>
#include <utility>

namespace tensor {

/// The pages behind a large buffer.
enum class Pages {
    /// Transparent huge pages where the system offers them: the filters'
    /// warm loops over large tensors run up to a fifth faster on them.
    huge,
    /// Ordinary pages, for buffers of one call whose first use is their only
    /// one. A fresh huge page can make its first write wait while the kernel
    /// compacts memory for it: on the command line's 8000 x 8000 run this
    /// cost 0.3 to 1.1 s of system time, against 0.27 s on ordinary pages.
    small,
};

/// Allocates `bytes` for elements. Large buffers come straight from mmap,
/// aligned to 2 MiB, on the pages asked for. Released large buffers are
/// partly kept for reuse, so `zeroed` false can hand out old contents (or
/// zeros where the kernel took the pages back): only for callers that
/// overwrite every byte they read. Throws std::bad_alloc.
void* allocate_bytes(std::size_t bytes, bool zeroed, Pages pages = Pages::huge);

/// Releases a buffer from allocate_bytes; `bytes` and `pages` must be what
/// it was made with.
void release_bytes(void* p, std::size_t bytes, Pages pages = Pages::huge) noexcept;

/// An owning array of `count` trivially copyable T from allocate_bytes, for
/// scratch memory that lives for one call. Pages are only touched as they
/// are used.
template <class T>
class Buffer {
public:
    Buffer() = default;
    Buffer(std::size_t count, bool zeroed, Pages pages = Pages::huge)
        : bytes_(count * sizeof(T)), pages_(pages), data_(static_cast<T*>(allocate_bytes(bytes_, zeroed, pages))) {}
    ~Buffer() { release_bytes(data_, bytes_, pages_); }
    Buffer(Buffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, 0)), pages_(other.pages_), data_(std::exchange(other.data_, nullptr)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release_bytes(data_, bytes_, pages_);
            bytes_ = std::exchange(other.bytes_, 0);
            pages_ = other.pages_;
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() const { return data_; }
    std::size_t size() const { return bytes_ / sizeof(T); }

private:
    std::size_t bytes_ = 0;
    Pages pages_ = Pages::huge;
    T* data_ = nullptr;
};

}  // namespace tensor
