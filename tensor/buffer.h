// Raw element storage of the library: the allocator behind every Tensor and
// the scratch buffers of the filters.
#pragma once

#include <cstddef>
#include <utility>

namespace tensor {

/// Allocates `bytes` for elements. Large buffers are aligned to 2 MiB and
/// asked for transparent huge pages: a fresh 64 MiB image otherwise spends
/// longer in 4 KiB page faults than the whole edge detector spends
/// computing. Released large buffers are partly kept for reuse, so `zeroed`
/// false can hand out old contents (or zeros where the kernel took the pages
/// back): only for callers that overwrite every byte they read. Throws
/// std::bad_alloc.
void* allocate_bytes(std::size_t bytes, bool zeroed);

/// Releases a buffer from allocate_bytes; `bytes` must be the size it was
/// made with.
void release_bytes(void* p, std::size_t bytes) noexcept;

/// An owning array of `count` trivially copyable T from allocate_bytes, for
/// scratch memory that lives for one call. Pages are only touched as they
/// are used.
template <class T>
class Buffer {
public:
    Buffer() = default;
    Buffer(std::size_t count, bool zeroed)
        : bytes_(count * sizeof(T)), data_(static_cast<T*>(allocate_bytes(bytes_, zeroed))) {}
    ~Buffer() { release_bytes(data_, bytes_); }
    Buffer(Buffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, 0)), data_(std::exchange(other.data_, nullptr)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release_bytes(data_, bytes_);
            bytes_ = std::exchange(other.bytes_, 0);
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
    T* data_ = nullptr;
};

}  // namespace tensor
