// What every bundle does with the tokenizer directory it is given: read its two files within
// bounds, and load a definition with the engine's own tokenizer to check what it writes.
//
// Threads: one thread at a time (loading captures the engine's log lines).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle_status.h"

namespace tokenizers {
class Tokenizer;
}

namespace torv::pack {

// The names the engine's tokenizer looks for in a tokenizer directory.
inline constexpr char kTokenizerJson[] = "tokenizer.json";
inline constexpr char kTokenizerConfig[] = "tokenizer_config.json";

struct TokenizerSource {
  std::string json_path, config_path;
  std::string definition;  // tokenizer.json's bytes
  std::string config;      // tokenizer_config.json's bytes
};

// Reads both files of dir; kFailed with *error naming the file and the reason when one is
// missing, unreadable or beyond its bound.
BundleStatus ReadTokenizerSource(const std::string& dir, TokenizerSource* out, std::string* error);

// The definition loaded as the engine loads it; null with *error quoting the engine's reason,
// `path` naming where the definition came from.
std::unique_ptr<tokenizers::Tokenizer> LoadEngineTokenizer(const std::string& definition,
                                                           const std::string& path,
                                                           std::string* error);

// "[a, b, c]", for messages that show what a text encodes to.
std::string IdList(const std::vector<int32_t>& ids);

}  // namespace torv::pack
