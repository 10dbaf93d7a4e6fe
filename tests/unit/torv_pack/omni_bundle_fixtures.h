// What the omni bundle tests share: writing a bundle with torv-pack, and the engine's ids with
// the texts a bundle gives those the tokenizer lacks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/decoder_harness.h"
#include "support/temp_dir.h"

namespace torv::testing {

// Writes a bundle into dir/name with torv-pack --bundle omni and the args; its directory.
inline std::string WriteOmniBundle(const TempDir& dir, const std::string& args,
                                   const std::string& name = "bundle") {
  std::string output;
  EXPECT_EQ(RunTorvPack("--bundle omni " + args + " --output " + dir.Path(name), &output), 0)
      << output;
  return dir.Path(name);
}

// Qwen2.5-Omni's texts of the ids its engine model inserts.
inline const std::vector<std::pair<int32_t, std::string>> kOmniTokens = {
    {151643, "<|endoftext|>"},  {151644, "<|im_start|>"},   {151645, "<|im_end|>"},
    {151646, "<|AUDIO|>"},      {151647, "<|audio_bos|>"},  {151648, "<|audio_eos|>"},
    {151652, "<|vision_bos|>"}, {151653, "<|vision_eos|>"}, {151655, "<|IMAGE|>"},
    {151656, "<|VIDEO|>"}};

}  // namespace torv::testing
