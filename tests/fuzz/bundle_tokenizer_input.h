// The input of the targets of torv-pack's bundle tokenizers: a tokenizer.json and, after a zero
// byte (which JSON text never holds), a tokenizer_config.json (a plain one when absent), written
// into the scratch directory as a tokenizer directory holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bundle/tokenizer_source.h"
#include "scratch_directory.h"

namespace torv::fuzz {

// Writes the two files of the input; the directory's path.
inline std::string WriteTokenizerDirectory(const uint8_t* data, size_t size) {
  constexpr std::string_view kDefaultConfig = R"({"model_max_length": 1024})";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  WriteScratchFile(torv::pack::kTokenizerJson, input.substr(0, split));
  WriteScratchFile(torv::pack::kTokenizerConfig,
                   split == std::string_view::npos ? kDefaultConfig : input.substr(split + 1));
  return ScratchDirectory().string();
}

}  // namespace torv::fuzz
