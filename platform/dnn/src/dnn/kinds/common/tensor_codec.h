// Reads and writes tensor elements of any of the accelerator's element types as float32 values:
// real = (stored - zero_point) * scale on the way in; on the way out stored = real / scale +
// zero_point, rounded to nearest even and saturated for integer types, saturated to the finite
// range for float16. Integer tensors of indices (token ids, positions) are read as they are.
//
// Threads: stateless; calls on disjoint elements may run concurrently.
#pragma once

#include <cstdint>

#include "dnn/zr_runtime.h"
#include "kernels/kernels.h"

namespace zr::host::kinds {

// Whether a tensor's values are its stored numbers as they are: no scale, no zero point.
bool Plain(const zrDNNTensorProperties& props);

// count values from element `first` of a tensor of `props` at `data`.
void ReadFloats(const kernels::KernelTable& kt, const zrDNNTensorProperties& props,
                const uint8_t* data, int64_t first, int64_t count, float* out);

void WriteFloats(const kernels::KernelTable& kt, const zrDNNTensorProperties& props,
                 const float* values, int64_t count, uint8_t* data, int64_t first);

// Element i of a tensor of an integer element type.
int64_t ReadInteger(int32_t data_type, const uint8_t* data, int64_t i);

}  // namespace zr::host::kinds
