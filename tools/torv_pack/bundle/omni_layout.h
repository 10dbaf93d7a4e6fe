// What an omni bundle holds (docs/omni-bundle.md) and the values the engine's omni model expects
// of it: the files below the bundle's directory, the token ids it inserts itself, and the shapes
// of the resource files it reads at initialisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/added_tokens.h"

namespace torv::pack::omni {

// Files and directories of a bundle, relative to its directory.
inline constexpr char kVisionPack[] = "vision.zrm";
inline constexpr char kAudioPack[] = "audio.zrm";
inline constexpr char kTextPack[] = "text.zrm";
inline constexpr char kEmbeddingFile[] = "embed_tokens.bin";
inline constexpr char kResourceDir[] = "resources";
inline constexpr char kMelFilters[] = "mel_filters_t.txt";
inline constexpr char kRotaryCos[] = "text_cos.bin";
inline constexpr char kRotarySin[] = "text_sin.bin";

// Every name a bundle's directory holds: what --force may replace.
inline std::vector<std::string> BundleEntries() {
  return {kVisionPack, kAudioPack, kTextPack, kEmbeddingFile, kResourceDir};
}

// The ids the engine's omni model writes into a prompt itself (Qwen2.5-Omni's vocabulary), with
// the texts that model's tokenizer gives them: a tokenizer that lacks an id gets it under this
// text. The turn markers are rendered by the chat template as text, so theirs must be exactly
// these texts too.
inline constexpr int32_t kImStartId = 151644;
inline constexpr int32_t kImEndId = 151645;
inline constexpr char kImStart[] = "<|im_start|>";
inline constexpr char kImEnd[] = "<|im_end|>";
inline std::vector<WantedToken> EngineTokens() {
  return {{"<|endoftext|>", 151643},  // padding of the prompt's first chunk
          {kImStart, kImStartId},     {kImEnd, kImEndId},
          {"<|AUDIO|>", 151646},  // one per audio feature row
          {"<|audio_bos|>", 151647},  {"<|audio_eos|>", 151648},
          {"<|vision_bos|>", 151652}, {"<|vision_eos|>", 151653},
          {"<|IMAGE|>", 151655},   // one per image feature row
          {"<|VIDEO|>", 151656}};  // one per video feature row
}

// The engine opens a user turn for a media block with these five ids (end of turn, newline,
// start of turn, "user", newline) and puts the blocks before the last five ids of the rendered
// prompt, the opening of the assistant's turn.
inline const std::vector<int32_t> kUserTurnOpening = {kImEndId, 198, kImStartId, 872, 198};
inline constexpr char kUserTurnOpeningText[] = "<|im_end|>\n<|im_start|>user\n";
inline constexpr char kAssistantTurnOpeningText[] = "<|im_end|>\n<|im_start|>assistant\n";
inline constexpr size_t kAssistantTurnOpeningIds = 5;

// The chat template of the bundle's tokenizer_config.json: ChatML, the conversation's text
// messages each in its turn and the assistant's turn opened at the end. A conversation that does
// not open with a system message gets the Qwen2 family's default one, so that media without any
// text still find a turn before the answer's opening to follow.
inline constexpr char kChatMlTemplate[] =
    "{% if not messages or messages[0]['role'] != 'system' %}{{ '<|im_start|>system\\nYou are a "
    "helpful assistant.<|im_end|>\\n' }}{% endif %}{% for message in messages %}{{ '<|im_start|>' "
    "+ message['role'] + '\\n' + "
    "message['content'] + '<|im_end|>' + '\\n' }}{% endfor %}{% if add_generation_prompt %}"
    "{{ '<|im_start|>assistant\\n' }}{% endif %}";

// The audio front end's log-mel filter bank: 128 mel bins over the 201 bins of a 400-point
// transform of 16 kHz sound, as the audio encoder's training features (Whisper's) made them.
inline constexpr int64_t kMelBins = 128;
inline constexpr int64_t kFftSize = 400;
inline constexpr int64_t kSampleRate = 16000;

// The rotary tables: one per position axis (time, height, width), rows of the head size for the
// positions the engine reads them for. The engine's rotary sections cover 128 columns, so the
// text model's head size must be 128.
inline constexpr int64_t kRotaryAxes = 3;
inline constexpr int64_t kRotaryRows = 2048;
inline constexpr int64_t kRotaryWidth = 128;

}  // namespace torv::pack::omni
