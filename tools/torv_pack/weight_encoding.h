// Turns a source's float32 rows into the pack's stored weights: matrices as column panels
// (dnn/transformer_format.h) or plain rows, in float32, float16 (round to nearest even) or int8
// (symmetric, one scale per output row: the row's largest magnitude maps to 127).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sources/checkpoint.h"

namespace torv::pack {

// Called after each block of rows with the bytes it produced.
using ProgressFn = std::function<void(uint64_t bytes)>;

// Rows [row0, row0 + count) of a tensor as float32 into out (count * cols values); false with
// *error set when the source cannot deliver them.
using RowReader = std::function<bool(int64_t row0, int64_t count, float* out, std::string* error)>;

// Writes a matrix of dims (rows = output features) read from `read` as float32, float16 or int8
// into out: as panels [ceil(rows / 32)][cols][32] when `panels`, else as rows [rows][cols]. For
// int8, scales gets one value per row.
bool EncodeMatrix(TensorDims dims, const RowReader& read, int32_t type, bool panels, uint8_t* out,
                  std::vector<float>* scales, const ProgressFn& progress, std::string* error);

}  // namespace torv::pack
