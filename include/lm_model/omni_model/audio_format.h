// The sound the omni audio encoder hears: 16 kHz mono 32-bit float, at most 30 seconds. Decoders,
// the online feed and the front end all bound their samples by these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torv::lm_model::omni {

inline constexpr int32_t kAudioSampleRate = 16000;
inline constexpr int64_t kAudioMaxSamples = 480000;  // 30 s
inline constexpr size_t kAudioMaxSampleCount = static_cast<size_t>(kAudioMaxSamples);

}  // namespace torv::lm_model::omni
