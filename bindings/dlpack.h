// The DLPack exchange structures, ABI version 1.0: the in-memory layout that
// producers and consumers of "dltensor" and "dltensor_versioned" capsules
// agree on. Only the parts a CPU float32 producer needs are spelled out; the
// layout is fixed by the ABI, so it is declared here rather than taken from
// a system header that may predate the versioned structure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvexon::dlpack {

inline constexpr std::uint32_t kMajorVersion = 1;
inline constexpr std::uint32_t kMinorVersion = 0;

struct DLPackVersion {
    std::uint32_t major;
    std::uint32_t minor;
};

enum DLDeviceType : std::int32_t { kDLCPU = 1 };

struct DLDevice {
    DLDeviceType device_type;
    std::int32_t device_id;
};

enum DLDataTypeCode : std::uint8_t { kDLInt = 0, kDLUInt = 1, kDLFloat = 2 };

struct DLDataType {
    std::uint8_t code;
    std::uint8_t bits;
    std::uint16_t lanes;
};

struct DLTensor {
    void* data;
    DLDevice device;
    std::int32_t ndim;
    DLDataType dtype;
    std::int64_t* shape;    // ndim extents
    std::int64_t* strides;  // ndim strides in elements
    std::uint64_t byte_offset;
};

/// The tensor of a "dltensor" capsule (before version 1.0).
struct DLManagedTensor {
    DLTensor dl_tensor;
    void* manager_ctx;
    void (*deleter)(DLManagedTensor* self);
};

/// Flags of a versioned tensor.
inline constexpr std::uint64_t kFlagReadOnly = std::uint64_t{1} << 0;
inline constexpr std::uint64_t kFlagIsCopied = std::uint64_t{1} << 1;

/// The tensor of a "dltensor_versioned" capsule (version 1.0 and later).
struct DLManagedTensorVersioned {
    DLPackVersion version;
    void* manager_ctx;
    void (*deleter)(DLManagedTensorVersioned* self);
    std::uint64_t flags;
    DLTensor dl_tensor;
};

// The layout of the C declarations on LP64 platforms.
static_assert(sizeof(DLDevice) == 8 && sizeof(DLDataType) == 4);
static_assert(offsetof(DLTensor, device) == 8 && offsetof(DLTensor, ndim) == 16 && offsetof(DLTensor, dtype) == 20);
static_assert(offsetof(DLTensor, shape) == 24 && offsetof(DLTensor, byte_offset) == 40 && sizeof(DLTensor) == 48);
static_assert(offsetof(DLManagedTensor, manager_ctx) == 48 && sizeof(DLManagedTensor) == 64);
static_assert(offsetof(DLManagedTensorVersioned, manager_ctx) == 8 && offsetof(DLManagedTensorVersioned, flags) == 24);
static_assert(offsetof(DLManagedTensorVersioned, dl_tensor) == 32 && sizeof(DLManagedTensorVersioned) == 80);

}  // namespace kalvexon::dlpack
