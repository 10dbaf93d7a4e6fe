// The token ids the omni model's text decoder reserves for turns, padding and media, from its
// vocabulary (the Qwen2 family's added tokens). Every omni file names these constants, never the
// numbers.
#pragma once

#include <array>
#include <cstdint>

namespace torv::lm_model::omni {

inline constexpr int32_t kNewlineId = 198;         // "\n"
inline constexpr int32_t kUserId = 872;            // "user", the role word of a user turn
inline constexpr int32_t kPadId = 151643;          // left padding of the prefill chunks
inline constexpr int32_t kTurnStartId = 151644;    // <|im_start|>
inline constexpr int32_t kTurnEndId = 151645;      // <|im_end|>, also the end of an answer
inline constexpr int32_t kAudioPadId = 151646;     // one row per audio feature
inline constexpr int32_t kAudioStartId = 151647;   // opens an audio block
inline constexpr int32_t kAudioEndId = 151648;     // closes an audio block
inline constexpr int32_t kVisionStartId = 151652;  // opens an image or video block
inline constexpr int32_t kVisionEndId = 151653;    // closes an image or video block
inline constexpr int32_t kImagePadId = 151655;     // one row per merged image patch
inline constexpr int32_t kVideoPadId = 151656;     // one row per merged video patch

// The ids that only the engine may place in a prompt: text that encodes to one of them would
// shift the media rows against their features.
inline constexpr std::array<int32_t, 7> kMediaTokenIds = {
    kAudioPadId,  kAudioStartId, kAudioEndId, kVisionStartId,
    kVisionEndId, kImagePadId,   kVideoPadId};

}  // namespace torv::lm_model::omni
