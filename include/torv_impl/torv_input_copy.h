// Deep copy of a public input for torv_infer_async, which returns before the request runs: the
// copy owns every string, token array and image it holds, and DeleteTorvInput frees exactly that.
#pragma once

#include <cstdint>

#include "torv.h"

namespace torv::torv_impl {

// A heap copy of a C string; null stays null.
char* CopyCharPtr(const char* text);

// A copy of width * height * 3 bytes, or null when a dimension is not positive or data is null.
uint8_t* CopyImageData(const uint8_t* data, int32_t width, int32_t height);

// Null for a null input. Payloads are copied by input_type; conversation_path is not copied.
torv_input_s* DeepCopyTorvInput(const torv_input_s* input);

void DeleteTorvInput(torv_input_s* input);

}  // namespace torv::torv_impl
