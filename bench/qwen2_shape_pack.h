// The random Qwen2-0.5B-shaped pack the engine benchmarks run on (24 layers, hidden 896, 14 query
// and 2 key-value heads, feed-forward 4864, vocabulary 151936, float16 weights, chunks of 128 in a
// window of 1024), built by torv-pack into a directory on first use (about a minute) and reused.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/run_command.h"

namespace torv::bench {

// The pack `file` in dir, with the layout options given (empty: the qwen layout); empty after a
// message when torv-pack fails.
inline std::string EnsureQwen2ShapePack(const std::string& dir, const std::string& file,
                                        const std::string& layout_options = "") {
  const std::string path = std::filesystem::absolute(dir + "/" + file).string();
  if (std::filesystem::exists(path)) return path;
  std::fprintf(stderr, "building %s\n", path.c_str());
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  const testing::CommandResult built = testing::RunCommand(
      std::string(TORV_PACK_TOOL) +
      " --random --seed 1 --hidden 896 --layers 24 --heads 14 --kv-heads 2 --head-dim 64"
      " --ffn 4864 --vocab 151936 --rope-theta 1e6 --qkv-bias --weights float16 --chunk 128"
      " --cache 1024 --quiet " +
      layout_options + " --output " + path + " 2>&1");
  if (built.exit_code != 0) {
    std::fprintf(stderr, "torv-pack failed: %s\n", built.out.c_str());
    return "";
  }
  return path;
}

}  // namespace torv::bench
