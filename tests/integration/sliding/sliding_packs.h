// Small random packs of the sliding layout, built by torv-pack at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace torv::testing {

// Key-value heads of every pack here: the windows slide in units of positions times heads.
inline constexpr int64_t kKvHeads = 2;

// What the tests vary; the network is fixed: hidden 64, 2 layers, 4 query and 2 key-value heads.
struct SlidingPackOptions {
  int vocab = 0;
  int chunk = 4;
  int cache = 32;
  bool lm_flag = false;  // three cache tensors per layer
  // float32 keeps the arithmetic error far below the int16 logits' step; float16 (the layout's
  // default) adds its own rounding.
  std::string cache_type = "float32";
  std::string logits_type = "int16";  // the engine reads nothing else
  int seed = 5;
};

// Writes the pack into dir and returns its path; fails the test when torv-pack refuses.
inline std::string BuildSlidingPack(const TempDir& dir, const SlidingPackOptions& options,
                                    const std::string& file = "model.zrm") {
  std::string command = std::string(TORV_PACK_TOOL) +
                        " --quiet --random --layout sliding --hidden 64 --layers 2 --heads 4 "
                        "--kv-heads 2 --tied --vocab " +
                        std::to_string(options.vocab) + " --chunk " +
                        std::to_string(options.chunk) + " --cache " +
                        std::to_string(options.cache) + " --cache-type " + options.cache_type +
                        " --logits-type " + options.logits_type + " --seed " +
                        std::to_string(options.seed) + " --output " + dir.Path(file);
  if (options.lm_flag) command += " --lm-flag";
  const CommandResult result = RunCommand(command + " 2>&1");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  return dir.Path(file);
}

}  // namespace torv::testing
