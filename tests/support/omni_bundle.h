// The omni bundle of the tests: written by torv-pack --bundle omni from random weights, and the
// engine's ids with the texts a bundle gives those the tokenizer lacks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"

namespace torv::testing {

// Writes a bundle into dir/name with torv-pack --bundle omni and the args; its directory.
inline std::string WriteOmniBundle(const TempDir& dir, const std::string& args,
                                   const std::string& name = "bundle") {
  const CommandResult made = RunCommand(std::string(TORV_PACK_TOOL) + " --quiet --bundle omni " +
                                        args + " --output " + ShellQuote(dir.Path(name)) + " 2>&1");
  EXPECT_EQ(made.exit_code, 0) << made.out;
  return dir.Path(name);
}

// Qwen2.5-Omni's texts of the ids its engine model inserts.
inline const std::vector<std::pair<int32_t, std::string>> kOmniTokens = {
    {151643, "<|endoftext|>"},  {151644, "<|im_start|>"},   {151645, "<|im_end|>"},
    {151646, "<|AUDIO|>"},      {151647, "<|audio_bos|>"},  {151648, "<|audio_eos|>"},
    {151652, "<|vision_bos|>"}, {151653, "<|vision_eos|>"}, {151655, "<|IMAGE|>"},
    {151656, "<|VIDEO|>"}};

inline constexpr int32_t kOmniTurnEnd = 151645;   // "<|im_end|>", which ends an answer
inline constexpr int32_t kOmniImagePad = 151655;  // one per vision feature row of a prompt
inline constexpr int32_t kOmniVideoPad = 151656;  // one per video feature row
inline constexpr int32_t kOmniAudioPad = 151646;  // one per audio feature row
inline constexpr int32_t kOmniAudioStart = 151647, kOmniAudioEnd = 151648;
inline constexpr int32_t kOmniVisionStart = 151652, kOmniVisionEnd = 151653;

// Shapes of a bundle that answers fast: a 128-wide head (the model's rotary sections need it),
// a window that holds an image prompt of about 300 tokens with the 20 positions the model keeps
// free, in a few prefill chunks.
struct OmniBundleOptions {
  int seed = 5;
  int hidden = 64;  // E: the embeddings, and the encoders' output rows
  int layers = 2;
  int heads = 2;
  int kv_heads = 1;
  int chunk = 64;            // Q
  int cache = 512;           // C
  int rope_theta = 1000000;  // Qwen2's rotary base, not the decoder's default
};

// The files of a bundle, each the path the engine's omni model is given for it.
struct OmniBundle {
  std::string dir;
  std::string text_pack;     // text.zrm
  std::string vision_pack;   // vision.zrm
  std::string audio_pack;    // audio.zrm
  std::string embed_tokens;  // embed_tokens.bin
  std::string resources;     // resources/: tokenizer, chat template, rotary tables, mel filters
  OmniBundleOptions options;
};

// Builds a bundle in dir/name from random weights (float32) and the real Qwen3 tokenizer, which
// holds every id the omni model inserts; a failing step fails the test (check HasFailure).
inline OmniBundle BuildOmniBundle(const TempDir& dir, const OmniBundleOptions& options = {},
                                  const std::string& name = "omni") {
  const auto arg = [](const char* option, int value) {
    return std::string(" ") + option + " " + std::to_string(value);
  };
  OmniBundle bundle;
  bundle.options = options;
  bundle.dir =
      WriteOmniBundle(dir,
                      "--random --weights float32 --tokenizer " + ShellQuote(QwenTokenizerDir()) +
                          arg("--seed", options.seed) + arg("--hidden", options.hidden) +
                          arg("--layers", options.layers) + arg("--heads", options.heads) +
                          arg("--kv-heads", options.kv_heads) + arg("--chunk", options.chunk) +
                          arg("--cache", options.cache) + arg("--rope-theta", options.rope_theta),
                      name);
  bundle.text_pack = bundle.dir + "/text.zrm";
  bundle.vision_pack = bundle.dir + "/vision.zrm";
  bundle.audio_pack = bundle.dir + "/audio.zrm";
  bundle.embed_tokens = bundle.dir + "/embed_tokens.bin";
  bundle.resources = bundle.dir + "/resources";
  return bundle;
}

}  // namespace torv::testing
