// Turns a checkpoint's float32 rows into the pack's stored weights: matrices as column panels
// (dnn/decoder_format.h) or plain rows, in float32, float16 (round to nearest even) or int8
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

// Writes the matrix `name` (rows x cols in the checkpoint) as float32, float16 or int8 into out:
// as panels [ceil(rows / 32)][cols][32] when `panels`, else as rows [rows][cols]. For int8, scales
// gets one value per row.
bool EncodeMatrix(const DecoderCheckpoint& checkpoint, const std::string& name, int32_t type,
                  bool panels, uint8_t* out, std::vector<float>* scales, const ProgressFn& progress,
                  std::string* error);

}  // namespace torv::pack
