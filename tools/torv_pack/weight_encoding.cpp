#include "weight_encoding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "dnn/pack_format.h"
#include "dnn/transformer_format.h"
#include "kernels/fp16.h"

namespace torv::pack {
namespace {

constexpr int64_t kPanel = zr::pack::transformer::kPanel;

// Stores value i of a row in the type; int8 with the row's scale.
void Store(int32_t type, float value, float scale, uint8_t* out, int64_t i) {
  switch (type) {
    case zr::pack::kFloat16: {
      const uint16_t h = zr::kernels::FloatToHalf(value);
      std::memcpy(out + i * 2, &h, 2);
      break;
    }
    case zr::pack::kInt8: {
      const float q = std::nearbyint(value / scale);
      out[i] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f)));
      break;
    }
    default: std::memcpy(out + i * 4, &value, 4);
  }
}

}  // namespace

bool EncodeMatrix(TensorDims dims, const RowReader& read, int32_t type, bool panels, uint8_t* out,
                  std::vector<float>* scales, const ProgressFn& progress, std::string* error) {
  const uint32_t element = zr::pack::ElementSize(type);
  const int64_t block_rows = panels ? kPanel : 256;
  std::vector<float> rows(static_cast<size_t>(block_rows * dims.cols));
  scales->assign(static_cast<size_t>(dims.rows), 1.0f);
  for (int64_t r0 = 0; r0 < dims.rows; r0 += block_rows) {
    const int64_t count = std::min(block_rows, dims.rows - r0);
    if (!read(r0, count, rows.data(), error)) return false;
    for (int64_t r = 0; r < count; ++r) {
      const float* row = rows.data() + r * dims.cols;
      if (type == zr::pack::kInt8) {
        float peak = 0.0f;
        for (int64_t c = 0; c < dims.cols; ++c) {
          // No scale maps a NaN or an infinity onto int8: the row would come out as garbage.
          if (!std::isfinite(row[c])) {
            *error = "row " + std::to_string(r0 + r) + " holds " + std::to_string(row[c]) +
                     ", which int8 weights cannot store";
            return false;
          }
          peak = std::max(peak, std::fabs(row[c]));
        }
        // A row of values below 127 times the smallest float would get a scale of 0 (and
        // divisions into NaN): its smallest positive scale still stores every value.
        (*scales)[r0 + r] =
            peak > 0.0f ? std::max(peak / 127.0f, std::numeric_limits<float>::denorm_min()) : 1.0f;
      }
      const float scale = (*scales)[r0 + r];
      for (int64_t c = 0; c < dims.cols; ++c) {
        // Panel layout: [r / kPanel][c][r % kPanel]; the last panel's missing rows stay zero.
        const int64_t at =
            panels ? (r0 / kPanel) * dims.cols * kPanel + c * kPanel + r : (r0 + r) * dims.cols + c;
        Store(type, row[c], scale, out, at);
      }
    }
    progress(static_cast<uint64_t>(count * dims.cols) * element);
  }
  return true;
}

}  // namespace torv::pack
