// Typed operations on tensor memory. Every accelerator tensor carries an element-type code, and
// this is the one place that turns such a code into a C++ element type: each operation goes
// through DispatchByDataType, so the models never branch on the element type themselves.
//
// Indexes, offsets and counts are in elements of the code's type unless a name says bytes; a
// count below 1 touches nothing. Bounds are the caller's: every range must lie inside the buffers
// given. All functions return 0 on success and -1 on failure (after one error line under the tag
// "lm_mem_manager"), except DoLmSample, which returns a token id or -1; none throws.
//
// Threads: stateless and reentrant; calls on disjoint ranges may run on any threads at once.
#pragma once

#include <Eigen/Core>

#include <any>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "torv_components/sampling_params.h"
#include "utils/log.h"

struct zrDNNTensorProperties;

namespace cv {
class Mat;
}

namespace torv::torv_components {

// The accelerator runtime's element-type codes; any other code is unsupported.
enum DataType : int32_t {
  kInt8 = 2,
  kUInt8 = 3,
  kFloat16 = 4,
  kInt16 = 5,
  kUInt16 = 6,
  kFloat32 = 7,
  kInt32 = 8,
  kInt64 = 11,
};

using half = Eigen::half;

// X(T) for each element type, in code order: explicit instantiations of the typed templates.
// clang-format off
#define TORV_FOR_EACH_ELEMENT_TYPE(X) \
  X(int8_t) X(uint8_t) X(::torv::torv_components::half) X(int16_t) X(uint16_t) X(float) \
  X(int32_t) X(int64_t)
// clang-format on

// Calls Op::Run<T>(args...) for the element type T of code; an unsupported code is logged here,
// once for every operation, and answered with -1.
template <typename Op, typename... Args>
int DispatchByDataType(int32_t code, Args&&... args) {
  switch (code) {
    case kInt8: return Op::template Run<int8_t>(std::forward<Args>(args)...);
    case kUInt8: return Op::template Run<uint8_t>(std::forward<Args>(args)...);
    case kFloat16: return Op::template Run<half>(std::forward<Args>(args)...);
    case kInt16: return Op::template Run<int16_t>(std::forward<Args>(args)...);
    case kUInt16: return Op::template Run<uint16_t>(std::forward<Args>(args)...);
    case kFloat32: return Op::template Run<float>(std::forward<Args>(args)...);
    case kInt32: return Op::template Run<int32_t>(std::forward<Args>(args)...);
    case kInt64: return Op::template Run<int64_t>(std::forward<Args>(args)...);
    default: TORV_LOG_ERROR("lm_mem_manager", "Unsupported data type: {}", code); return -1;
  }
}

// Copies, moves and fills.
int MemCopyBothT(int32_t code, void* dst, const void* src, int64_t dst_index, int64_t src_index,
                 int64_t count);
// The source side is addressed in bytes, the destination in elements.
int MemCopyOnlyDstT(int32_t code, void* dst, const void* src, int64_t dst_index,
                    int64_t src_offset_bytes, int64_t length_bytes);
// As MemCopyBothT, but the two ranges may overlap.
int MemMove(int32_t code, void* dst, const void* src, int64_t dst_index, int64_t src_index,
            int64_t count);
// Half elements receive the value itself (as a half); every other type has each byte set to the
// low eight bits of value, so 0 clears any type.
int MemSet(int32_t code, void* buffer, int64_t index, int value, int64_t count);
// The lowest finite value of the type (half -65504, float -FLT_MAX, not minus infinity): the
// closed positions of attention masks.
int SetLowest(int32_t code, void* buffer, int64_t index);
int FillLowset(int32_t code, void* buffer, int64_t count);

// Element counts and addresses.
// Row stride in elements of a logits tensor, padding of its last dimension included.
int GetLogitsOffset(const zrDNNTensorProperties& props, uint64_t& offset);
int GetTensorTypeSize(int32_t code, int& size);
// Elements of the valid shape (its dimensions multiplied); 0 for a shape of no dimension.
int64_t ValidElementCount(const zrDNNTensorProperties& props);
int MovePtr(int32_t code, void*& out, void* base, int64_t count);

// Conversions.
// Converts the whole matrix with OpenCV's saturating conversion and copies it to dst + dst_index.
// kInt64 has no matrix depth and fails.
int MemCopyFromMat(int32_t code, void* dst, const cv::Mat& mat, int64_t dst_index);
// input / scale rounded to nearest (ties to even), clamped to the type's range, as a float that
// SetValue then stores. NaN becomes the lower bound.
int DoQuantize(int32_t code, float& out, float input, float scale);
// out[r][c] = logits[r * stride + c] for r < rows, c < length; out must already hold that many.
int CacheLogitsPpl(int32_t code, const void* logits, int64_t rows, int64_t stride, int64_t length,
                   std::vector<std::vector<double>>& out);
// Stores a held short, int, long or float at data[index], converted to the element type (floats
// saturate into integer types); any other held type is refused without writing.
int SetValue(int32_t code, void* data, int64_t index, const std::any& value);

// The sampler's typed entry (sampler.h): the next token id from count logits at logits + offset,
// or -1 for an unsupported code or an empty row.
int DoLmSample(int32_t code, const void* logits, int64_t offset, int64_t count,
               SamplingParams params, float scale);

// Files. Raw files are headerless little-endian arrays of the code's element type. A file that
// cannot be opened, read in full or written is a failure.
// Reads count elements starting at element file_index (plus byte_offset bytes) of the file.
int LoadBinaryFileToTensor(int32_t code, void* dst, int64_t dst_index, int64_t file_index,
                           int64_t count, const std::string& path, int64_t byte_offset);
// Appends count elements as text, one per line, six significant digits.
int SaveTensorToFile(int32_t code, const void* data, int64_t index, int64_t count,
                     const std::string& path);
// Appends the raw bytes of count elements.
int SaveTensorToBinaryFile(int32_t code, const void* data, int64_t index, int64_t count,
                           const std::string& path);

}  // namespace torv::torv_components
