// An I/O tensor of a pack's model as the engine fills or reads it: named, of one element type and
// shape, read with scale 1 (the omni encoders' tensors hold real values or integer masks as they
// are).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dnn/pack_writer.h"

namespace torv::pack {

inline zr::pack::TensorEntry IoTensor(const char* name, int32_t data_type,
                                      std::vector<int64_t> shape) {
  zr::pack::TensorEntry t;
  t.name = name;
  t.data_type = data_type;
  for (const int64_t d : shape) t.shape.push_back(static_cast<uint32_t>(d));
  t.scales = {1.0f};
  return t;
}

}  // namespace torv::pack
