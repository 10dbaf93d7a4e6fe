// The 16-bit quantisation of the omni text models' four non-cache inputs (embeddings, mask,
// rotary cosines and sines), with the scale each input declares in the text pack.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torv::lm_model::omni {

// value / scale rounded to the nearest integer, ties to even, saturated to [-32768, 32767] while
// still a float (converting an out-of-range float is undefined); NaN becomes -32768, the lowest
// value, as in the engine's other quantised inputs. 0, or -1 after one error line for a scale that
// is not finite and positive (out is then not written).
int32_t QuantizeS16(float value, float scale, int16_t& out);
// The same for count values, into out[0, count).
int32_t QuantizeS16(const float* values, size_t count, float scale, int16_t* out);

}  // namespace torv::lm_model::omni
