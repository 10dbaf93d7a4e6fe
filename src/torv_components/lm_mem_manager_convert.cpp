// Conversions between host values and typed tensor elements: images, quantised scalars, logits
// rows and single values.
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>

#include "torv_components/lm_mem_manager.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "lm_mem_manager";

// OpenCV depth of each element type; int64 has none.
template <typename T>
constexpr int MatDepth() {
  // Returning -1 for int64_t makes MemCopyFromMatInner take its refusal branch at compile time.
  // half maps to OpenCV's 16-bit float depth.
  if constexpr (std::is_same_v<T, int64_t>) {
    return -1;
  } else if constexpr (std::is_same_v<T, half>) {
    return cv::traits::Depth<cv::float16_t>::value;
  } else {
    return cv::traits::Depth<T>::value;
  }
}

template <typename T>
float LowestAsFloat() {
  return static_cast<float>(std::numeric_limits<T>::lowest());
}

template <typename T>
float HighestAsFloat() {
  return static_cast<float>(std::numeric_limits<T>::max());
}

// A float outside an integer type's range has no defined conversion; it saturates instead, and
// NaN becomes 0.
template <typename T>
T SaturatingTruncate(float v) {
  if (std::isnan(v)) return T{0};
  // Comparing in float matters at the top end: for int32_t, max() becomes 2147483648.0f, so any
  // float at or above it saturates instead of being cast out of range. 300.0f into int8_t gives
  // 127.
  if (v <= LowestAsFloat<T>()) return std::numeric_limits<T>::lowest();
  if (v >= HighestAsFloat<T>()) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

template <typename T, typename V>
T ConvertHeld(V v) {
  // half always goes through float, and a float source into an integer type saturates. Other pairs
  // use a plain cast.
  if constexpr (std::is_same_v<T, half>) {
    return half(static_cast<float>(v));
  } else if constexpr (std::is_floating_point_v<V> && std::is_integral_v<T>) {
    return SaturatingTruncate<T>(v);
  } else {
    return static_cast<T>(v);
  }
}

struct MemCopyFromMatInner {
  template <typename T>
  static int Run(void* dst, const cv::Mat& mat, int64_t dst_index) {
    if constexpr (MatDepth<T>() < 0) {
      TORV_LOG_ERROR(kTag, "MemCopyFromMatInner unsupported current type");
      return -1;
    } else {
      cv::Mat converted;
      try {
        // convertTo changes only the depth and keeps the channel count, so a 3-channel 8-bit tile
        // becomes 3-channel T, with values rounded and saturated by OpenCV.
        mat.convertTo(converted, MatDepth<T>());
      } catch (const cv::Exception& e) {
        TORV_LOG_ERROR(kTag, "MemCopyFromMatInner convert failed: {}", e.what());
        return -1;
      }
      // The byte count covers every channel, and an empty Mat copies nothing and still succeeds.
      // dst_index counts elements of T, not pixels.
      const size_t bytes = converted.dims == 0 ? 0 : converted.total() * converted.elemSize();
      if (bytes > 0) std::memcpy(static_cast<T*>(dst) + dst_index, converted.data, bytes);
      return 0;
    }
  }
};

struct DoQuantizeInner {
  template <typename T>
  static int Run(float& out, float input, float scale) {
    // nearbyint rounds in the current rounding mode, ties to even by default, and the result stays
    // a float holding an integer within T's range. With T int8_t and scale 0.01, input 1.0 gives
    // 100, and input 2.0 gives 200, which is clamped to 127.
    float q = std::nearbyint(input / scale);
    const float lower = LowestAsFloat<T>();
    const float upper = HighestAsFloat<T>();
    // Written so that NaN fails the first test and lands on the lower bound.
    if (!(q > lower)) {
      q = lower;
    } else if (q > upper) {
      q = upper;
    }
    out = q;
    return 0;
  }
};

bool PplOutputFits(int64_t rows, int64_t length, const std::vector<std::vector<double>>& out) {
  // Nothing to write means nothing to check. Otherwise the row count and every written row's
  // length must be reached; larger vectors are accepted.
  if (rows <= 0 || length <= 0) return true;
  if (out.size() < static_cast<size_t>(rows)) return false;
  for (int64_t r = 0; r < rows; ++r) {
    if (out[r].size() < static_cast<size_t>(length)) return false;
  }
  return true;
}

struct CacheLogitsPplInner {
  template <typename T>
  static int Run(const void* logits, int64_t rows, int64_t stride, int64_t length,
                 std::vector<std::vector<double>>& out) {
    // Vector sizes are known here, unlike raw tensor bounds, so a short output is refused
    // instead of written past.
    if (!PplOutputFits(rows, length, out)) {
      TORV_LOG_ERROR(kTag, "CacheLogitsPpl output is smaller than {} rows of {} logits", rows,
                     length);
      return -1;
    }
    const T* base = static_cast<const T*>(logits);
    for (int64_t r = 0; r < rows; ++r) {
      // Rows start stride elements apart, which may exceed length when the tensor pads each row.
      // Only the first length values of a row are read, each widened to double.
      const T* row = base + r * stride;
      std::vector<double>& dst = out[r];
      for (int64_t c = 0; c < length; ++c) dst[c] = static_cast<double>(row[c]);
    }
    return 0;
  }
};

struct SetValueInner {
  template <typename T>
  static int Run(void* data, int64_t index, const std::any& value) {
    T* slot = static_cast<T*>(data) + index;
    const std::type_info& held = value.type();
    // Only short, int, long and float are accepted. A held double or unsigned value is refused
    // with -1, and the slot is left unchanged.
    if (held == typeid(short)) {
      *slot = ConvertHeld<T>(std::any_cast<short>(value));
    } else if (held == typeid(int)) {
      *slot = ConvertHeld<T>(std::any_cast<int>(value));
    } else if (held == typeid(long)) {
      *slot = ConvertHeld<T>(std::any_cast<long>(value));
    } else if (held == typeid(float)) {
      *slot = ConvertHeld<T>(std::any_cast<float>(value));
    } else {
      TORV_LOG_ERROR(kTag, "Unsupported value type: {}", held.name());
      return -1;
    }
    return 0;
  }
};

}  // namespace

int MemCopyFromMat(int32_t code, void* dst, const cv::Mat& mat, int64_t dst_index) {
  return DispatchByDataType<MemCopyFromMatInner>(code, dst, mat, dst_index);
}

int DoQuantize(int32_t code, float& out, float input, float scale) {
  return DispatchByDataType<DoQuantizeInner>(code, out, input, scale);
}

int CacheLogitsPpl(int32_t code, const void* logits, int64_t rows, int64_t stride, int64_t length,
                   std::vector<std::vector<double>>& out) {
  return DispatchByDataType<CacheLogitsPplInner>(code, logits, rows, stride, length, out);
}

int SetValue(int32_t code, void* data, int64_t index, const std::any& value) {
  return DispatchByDataType<SetValueInner>(code, data, index, value);
}

}  // namespace torv::torv_components
