// Copies, moves, fills and address arithmetic on typed tensor memory.
#include "torv_components/lm_mem_manager.h"

#include <dnn/zr_runtime.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();

// Pointer arithmetic in elements of T, not bytes: At<half>(p, 3) lands 6 bytes past p, while
// At<uint8_t> gives a plain byte offset.
template <typename T>
T* At(void* base, int64_t index) {
  return static_cast<T*>(base) + index;
}

template <typename T>
const T* At(const void* base, int64_t index) {
  return static_cast<const T*>(base) + index;
}

// The two element copies differ only in whether the ranges may overlap.
template <bool kMayOverlap>
struct CopyElementsInner {
  template <typename T>
  static int Run(void* dst, const void* src, int64_t dst_index, int64_t src_index, int64_t count) {
    // A zero or negative count returns before either pointer is formed. memcpy requires the two
    // ranges to be disjoint; memmove does not.
    if (count < 1) return 0;
    if constexpr (kMayOverlap) {
      std::memmove(At<T>(dst, dst_index), At<T>(src, src_index), count * sizeof(T));
    } else {
      std::memcpy(At<T>(dst, dst_index), At<T>(src, src_index), count * sizeof(T));
    }
    return 0;
  }
};
using MemCopyBothTInner = CopyElementsInner<false>;
using MemMoveInner = CopyElementsInner<true>;

// The destination is indexed in elements of T, but the source offset and the length are in bytes,
// so the length need not be a multiple of sizeof(T).
struct MemCopyOnlyDstTInner {
  template <typename T>
  static int Run(void* dst, const void* src, int64_t dst_index, int64_t src_offset_bytes,
                 int64_t length_bytes) {
    if (length_bytes > 0) {
      std::memcpy(At<T>(dst, dst_index), At<uint8_t>(src, src_offset_bytes), length_bytes);
    }
    return 0;
  }
};

struct MemSetInner {
  template <typename T>
  static int Run(void* buffer, int64_t index, int value, int64_t count) {
    if (count < 1) return 0;
    // half is filled by value through float, so MemSet(half, ..., 1, n) stores 1.0. Every other
    // type gets the low byte of value in each of its bytes, so value 1 on int32 elements stores
    // 0x01010101 in each.
    if constexpr (std::is_same_v<T, half>) {
      const half fill(static_cast<float>(value));
      std::fill_n(At<half>(buffer, index), count, fill);
    } else {
      std::memset(At<T>(buffer, index), value & 0xFF, count * sizeof(T));
    }
    return 0;
  }
};

struct FillLowestInner {
  template <typename T>
  static int Run(void* buffer, int64_t index, int64_t count) {
    // lowest() is the most negative value, such as -128 for int8_t and -FLT_MAX for float, not the
    // smallest positive one.
    if (count > 0) std::fill_n(At<T>(buffer, index), count, std::numeric_limits<T>::lowest());
    return 0;
  }
};

struct TypeSizeInner {
  template <typename T>
  static int Run(int& size) {
    size = static_cast<int>(sizeof(T));
    return 0;
  }
};

struct MovePtrInner {
  template <typename T>
  static int Run(void*& out, void* base, int64_t count) {
    // out is base advanced by count elements of the type, so the byte step scales with the element
    // size: 10 float16 elements move 20 bytes.
    out = At<T>(base, count);
    return 0;
  }
};

}  // namespace

int MemCopyBothT(int32_t code, void* dst, const void* src, int64_t dst_index, int64_t src_index,
                 int64_t count) {
  return DispatchByDataType<MemCopyBothTInner>(code, dst, src, dst_index, src_index, count);
}

int MemCopyOnlyDstT(int32_t code, void* dst, const void* src, int64_t dst_index,
                    int64_t src_offset_bytes, int64_t length_bytes) {
  return DispatchByDataType<MemCopyOnlyDstTInner>(code, dst, src, dst_index, src_offset_bytes,
                                                  length_bytes);
}

int MemMove(int32_t code, void* dst, const void* src, int64_t dst_index, int64_t src_index,
            int64_t count) {
  return DispatchByDataType<MemMoveInner>(code, dst, src, dst_index, src_index, count);
}

int MemSet(int32_t code, void* buffer, int64_t index, int value, int64_t count) {
  return DispatchByDataType<MemSetInner>(code, buffer, index, value, count);
}

int SetLowest(int32_t code, void* buffer, int64_t index) {
  // Writes the single element at index.
  return DispatchByDataType<FillLowestInner>(code, buffer, index, int64_t{1});
}

int FillLowset(int32_t code, void* buffer, int64_t count) {
  // Fills count elements from the start of buffer.
  return DispatchByDataType<FillLowestInner>(code, buffer, int64_t{0}, count);
}

int GetTensorTypeSize(int32_t code, int& size) {
  return DispatchByDataType<TypeSizeInner>(code, size);
}

int64_t ValidElementCount(const zrDNNTensorProperties& props) {
  // Counts only the valid shape, clamped to ZRDNN_MAX_DIMS entries. No dimensions give 0 rather
  // than 1, and shape {2, 3, 4} gives 24.
  const uint32_t dims = std::min<uint32_t>(props.valid_shape_num, ZRDNN_MAX_DIMS);
  int64_t count = dims > 0 ? 1 : 0;
  for (uint32_t d = 0; d < dims; ++d) count *= props.valid_shape[d];
  return count;
}

int MovePtr(int32_t code, void*& out, void* base, int64_t count) {
  return DispatchByDataType<MovePtrInner>(code, out, base, count);
}

int GetLogitsOffset(const zrDNNTensorProperties& props, uint64_t& offset) {
  int element_size = 0;
  // An unknown type code fails with -1 and leaves offset untouched.
  if (GetTensorTypeSize(props.data_type, element_size) != 0) return -1;
  // n starts as the element count of the whole padded buffer.
  uint64_t n = props.aligned_size / static_cast<uint64_t>(element_size);
  if (props.valid_shape_num >= 2) {
    // Dividing out every outer dimension leaves the stride of the last one, padding included.
    const uint32_t dims = std::min<uint32_t>(props.valid_shape_num, ZRDNN_MAX_DIMS);
    for (uint32_t i = 0; i + 1 < dims; ++i) {
      if (props.valid_shape[i] == 0) {
        n = 0;
        break;
      }
      n /= props.valid_shape[i];
    }
  }
  // Example: 2-byte elements, shape {2, 1000} and aligned_size 4096 give n = 2048, which divided
  // by 2 is a stride of 1024 elements. A zero outer dimension yields 0, and a one-dimensional
  // shape keeps the whole element count.
  offset = n;
  return 0;
}

}  // namespace torv::torv_components
