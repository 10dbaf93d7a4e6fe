/*
 * Converts tensor elements between their stored type and float32 with the tensor's first scale and
 * zero point. Int8, int16 and float16 go through the kernel table and the other integer types
 * through scalar helpers. Float32 and float16 are copied or converted, and rescaled only when the
 * tensor is not plain.
 */
#include "dnn/kinds/common/tensor_codec.h"

#include <cstring>
#include <limits>
#include <vector>

#include "dnn/pack_format.h"
#include "kernels/scalar_ops.h"

namespace zr::host::kinds {
namespace {

template <typename T>
const T* At(const uint8_t* data, int64_t i) {
  // i counts elements of T, not bytes.
  return reinterpret_cast<const T*>(data) + i;
}

template <typename T>
T* At(uint8_t* data, int64_t i) {
  return reinterpret_cast<T*>(data) + i;
}

// The largest float not above the type's maximum: casting it back stays in range.
template <typename T>
constexpr float HighestFloat() {
  if constexpr (sizeof(T) >= 4) {
    // A 32- or 64-bit maximum is not a float and would round above itself; max / 2 + 1 is a power
    // of two, doubled to 2^31 or 2^63, and (1 - eps / 2) steps to the float just below: 2147483520
    // for int32.
    return static_cast<float>(std::numeric_limits<T>::max() / 2 + 1) * 2.0f *
           (1.0f - std::numeric_limits<float>::epsilon() / 2);
  } else {
    // Narrower maxima, such as 65535, are exact floats.
    return static_cast<float>(std::numeric_limits<T>::max());
  }
}

template <typename T>
void WriteInts(const float* values, int64_t count, T* out, float scale, int32_t zero_point) {
  constexpr float lo = static_cast<float>(std::numeric_limits<T>::lowest());
  constexpr float hi = HighestFloat<T>();
  for (int64_t i = 0; i < count; ++i) {
    // Quantize saturates to [lo, hi], so the cast to T stays in range.
    out[i] = static_cast<T>(kernels::scalar::Quantize(values[i], scale, zero_point, lo, hi));
  }
}

}  // namespace

bool Plain(const zrDNNTensorProperties& props) {
  // Only the first scale and zero point are tested, as the codec uses no other.
  return props.scales[0] == 1.0f && props.zero_points[0] == 0;
}

void ReadFloats(const kernels::KernelTable& kt, const zrDNNTensorProperties& props,
                const uint8_t* data, int64_t first, int64_t count, float* out) {
  const float scale = props.scales[0];
  const int32_t zero = props.zero_points[0];
  switch (props.data_type) {
    case pack::kInt8: kt.i8_to_f32(At<int8_t>(data, first), out, count, scale, zero); return;
    case pack::kInt16: kt.i16_to_f32(At<int16_t>(data, first), out, count, scale, zero); return;
    case pack::kUInt8:
      kernels::scalar::IntToFloat(At<uint8_t>(data, first), out, 0, count, scale, zero);
      return;
    case pack::kUInt16:
      kernels::scalar::IntToFloat(At<uint16_t>(data, first), out, 0, count, scale, zero);
      return;
    case pack::kInt32:
      for (int64_t i = 0; i < count; ++i) {
        out[i] =
            static_cast<float>(static_cast<int64_t>(*At<int32_t>(data, first + i)) - zero) * scale;
      }
      return;
    case pack::kInt64:
      for (int64_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(*At<int64_t>(data, first + i) - zero) * scale;
      }
      return;
    // float16 and float32 break out to the shared rescale below, whereas every integer case has
    // already applied scale and zero point and returned.
    case pack::kFloat16: kt.f16_to_f32(At<uint16_t>(data, first), out, count); break;
    default: std::memcpy(out, At<float>(data, first), static_cast<size_t>(count) * sizeof(float));
  }
  if (!Plain(props)) {
    // A scaled float tensor is dequantised like an integer one: stored 3.0 with zero point 1 and
    // scale 0.5 reads as 1.0.
    for (int64_t i = 0; i < count; ++i) out[i] = (out[i] - static_cast<float>(zero)) * scale;
  }
}

void WriteFloats(const kernels::KernelTable& kt, const zrDNNTensorProperties& props,
                 const float* values, int64_t count, uint8_t* data, int64_t first) {
  const float scale = props.scales[0];
  const int32_t zero = props.zero_points[0];
  switch (props.data_type) {
    case pack::kInt8: kt.f32_to_i8(values, At<int8_t>(data, first), count, scale, zero); return;
    case pack::kInt16: kt.f32_to_i16(values, At<int16_t>(data, first), count, scale, zero); return;
    case pack::kUInt8: WriteInts(values, count, At<uint8_t>(data, first), scale, zero); return;
    case pack::kUInt16: WriteInts(values, count, At<uint16_t>(data, first), scale, zero); return;
    case pack::kInt32: WriteInts(values, count, At<int32_t>(data, first), scale, zero); return;
    case pack::kInt64: WriteInts(values, count, At<int64_t>(data, first), scale, zero); return;
    // Only float16 and float32 get past this switch.
    default: break;
  }
  std::vector<float> rescaled;
  if (!Plain(props)) {
    rescaled.resize(static_cast<size_t>(count));
    // The inverse of the read side, on a copy so the caller's values are untouched: 1.0 with scale
    // 0.5 and zero point 1 stores 3.0.
    for (int64_t i = 0; i < count; ++i) rescaled[i] = values[i] / scale + static_cast<float>(zero);
    values = rescaled.data();
  }
  if (props.data_type == pack::kFloat16) {
    kt.f32_to_f16(values, At<uint16_t>(data, first), count);
  } else {
    std::memcpy(At<float>(data, first), values, static_cast<size_t>(count) * sizeof(float));
  }
}

int64_t ReadInteger(int32_t data_type, const uint8_t* data, int64_t i) {
  switch (data_type) {
    case pack::kInt8: return *At<int8_t>(data, i);
    case pack::kUInt8: return *At<uint8_t>(data, i);
    case pack::kInt16: return *At<int16_t>(data, i);
    case pack::kUInt16: return *At<uint16_t>(data, i);
    case pack::kInt32: return *At<int32_t>(data, i);
    // Every other type code is read as eight bytes of int64.
    default: return *At<int64_t>(data, i);
  }
}

}  // namespace zr::host::kinds
