// Byte layout of a model pack (zrm file), shared by the reader in libdnn and the pack writer.
// docs/pack-format.md describes the format for people; this header is its one definition in code.
#pragma once

#include <cstdint>

namespace zr::pack {

// "ZRMPACK" and a zero byte.
inline constexpr char kMagic[8] = {'Z', 'R', 'M', 'P', 'A', 'C', 'K', '\0'};
// Readers accept exactly this version; any change a version-1 reader would misread bumps it.
inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kHeaderSize = 64;
// Weights start on this boundary inside the blob, and the blob on it inside the file.
inline constexpr uint64_t kAlignment = 64;

// Field offsets in the little-endian header.
inline constexpr uint64_t kMagicOffset = 0;            // 8 bytes
inline constexpr uint64_t kVersionOffset = 8;          // u32
inline constexpr uint64_t kHeaderSizeOffset = 12;      // u32, kHeaderSize
inline constexpr uint64_t kManifestOffsetOffset = 16;  // u64
inline constexpr uint64_t kManifestSizeOffset = 24;    // u64
inline constexpr uint64_t kBlobOffsetOffset = 32;      // u64
inline constexpr uint64_t kBlobSizeOffset = 40;        // u64
// Bytes 48 to 63 are reserved and written as zero.

// Limits of the manifest's tensor records, as the runtime's property record holds them.
inline constexpr uint32_t kMaxDims = 6;
inline constexpr uint32_t kMaxQuant = 8;
inline constexpr uint32_t kMaxNameLength = 127;
// Largest tensor or weight a pack may declare.
inline constexpr uint64_t kMaxTensorBytes = 1ull << 46;
// A tensor's aligned size may pad each row of its last dimension to a multiple of up to this many
// elements (the engine steps through padded logits rows), and no further: users allocate what a
// pack declares, so a size beyond what its shape holds would have them allocate for nothing.
inline constexpr uint64_t kMaxRowAlignment = 64;

// Element-type codes of the accelerator's tensors and of stored weights; every part of the
// runtime, the pack writer and torv-pack names them from here.
inline constexpr int32_t kInt8 = 2;
inline constexpr int32_t kUInt8 = 3;
inline constexpr int32_t kFloat16 = 4;
inline constexpr int32_t kInt16 = 5;
inline constexpr int32_t kUInt16 = 6;
inline constexpr int32_t kFloat32 = 7;
inline constexpr int32_t kInt32 = 8;
inline constexpr int32_t kInt64 = 11;

// The element types the accelerator uses: the one table that the pack reader and writer, the
// kernels and torv-pack consult for sizes, names and ranges.
struct ElementType {
  int32_t code;
  const char* name;  // as torv-pack's options spell it
  uint32_t size;     // bytes per element
  bool is_float;
  int64_t lowest;  // integer types: the range of stored values; 0 for float types
  int64_t largest;
};

inline constexpr ElementType kElementTypes[] = {
    {kInt8, "int8", 1, false, -128, 127},
    {kUInt8, "uint8", 1, false, 0, 255},
    {kFloat16, "float16", 2, true, 0, 0},
    {kInt16, "int16", 2, false, -32768, 32767},
    {kUInt16, "uint16", 2, false, 0, 65535},
    {kFloat32, "float32", 4, true, 0, 0},
    {kInt32, "int32", 4, false, -2147483647 - 1, 2147483647},
    {kInt64, "int64", 8, false, -9223372036854775807 - 1, 9223372036854775807},
};

// The entry of an element-type code, or null for a code the accelerator does not use.
constexpr const ElementType* FindElementType(int32_t data_type) {
  for (const ElementType& type : kElementTypes) {
    if (type.code == data_type) return &type;
  }
  return nullptr;
}

// Bytes per element of an element-type code, or 0 for a code the accelerator does not use.
constexpr uint32_t ElementSize(int32_t data_type) {
  const ElementType* type = FindElementType(data_type);
  return type == nullptr ? 0 : type->size;
}

// Whether a code names one of the integer types.
constexpr bool IsIntegerType(int32_t data_type) {
  const ElementType* type = FindElementType(data_type);
  return type != nullptr && !type->is_float;
}

// The largest aligned size of a tensor of `count` elements whose last dimension is `last`: every
// row followed by fewer than kMaxRowAlignment elements of padding. It is at least the elements'
// bytes rounded up to kAlignment.
constexpr uint64_t MaxAlignedSize(uint64_t count, uint64_t last, uint32_t element_size) {
  return count / last * (last + kMaxRowAlignment - 1) * element_size;
}

static_assert(kMaxRowAlignment >= kAlignment, "padded rows hold the writer's 64-byte rounding");

constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace zr::pack
