// The smallest parts a MultiModalEmbedding initialises from: a byte-level tokenizer (ids 0..255
// the bytes) with the chat and image tokens added after them, a vision pack of the "copy" kind
// whose 256 output rows are the bytes of its one tile of pixels (so a merged row is known from the
// tile alone), and a CPU table whose row t holds t + column / 10000.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lm_model/lm_types.h"
#include "support/temp_dir.h"
#include "support/test_packs.h"
#include "support/tokenizer_fixtures.h"

namespace torv::testing {

inline constexpr int32_t kImStart = 256;
inline constexpr int32_t kImEnd = 257;
inline constexpr int32_t kImgStart = 258;
inline constexpr int32_t kImgEnd = 259;
inline constexpr int32_t kImgContext = 260;
inline constexpr int32_t kSmallVocab = 261;
// One 448-pixel tile holds 3 x 448 x 448 floats: 256 rows of 2352.
inline constexpr int32_t kTile = 448;
inline constexpr int32_t kCopyWidth = 3 * kTile * kTile / 256;

inline float TableValue(int32_t row, int32_t column) {
  return static_cast<float>(row) + static_cast<float>(column) / 10000.0f;
}

struct SmallParts {
  int32_t tile = kTile;         // edge of the pack's input tile
  int32_t rows = 256;           // output rows of the pack
  int32_t vocab = kSmallVocab;  // rows of the table file
  int32_t width = kCopyWidth;   // values per table row
  std::string image_context = "<IMG_CONTEXT>";
};

inline void WriteSmallTokenizer(const TempDir& dir, const std::string& name) {
  Json definition = ByteLevelDefinition();
  const char* added[] = {"<|im_start|>", "<|im_end|>", "<img>", "</img>", "<IMG_CONTEXT>"};
  for (int i = 0; i < 5; ++i) {
    definition["added_tokens"].push_back({{"id", kImStart + i},
                                          {"content", added[i]},
                                          {"single_word", false},
                                          {"lstrip", false},
                                          {"rstrip", false},
                                          {"normalized", false},
                                          {"special", true}});
  }
  dir.Write(name + "/tokenizer.json", definition.dump());
  dir.Write(name + "/tokenizer_config.json", Json{{"eos_token", "<|im_end|>"}}.dump());
}

inline void WriteCopyVisionPack(const std::string& path, int32_t tile, int32_t rows) {
  const uint32_t values = 3u * static_cast<uint32_t>(tile) * static_cast<uint32_t>(tile);
  zr::pack::ModelEntry model = Model("vision", "copy");
  model.inputs = {
      Tensor("pixels", {1, 3, static_cast<uint32_t>(tile), static_cast<uint32_t>(tile)})};
  model.outputs = {
      Tensor("rows", {static_cast<uint32_t>(rows), values / static_cast<uint32_t>(rows)})};
  WritePack(path, {model});
}

inline void WriteTable(const std::string& path, int32_t vocab, int32_t width, float offset = 0) {
  std::vector<float> values;
  values.reserve(static_cast<size_t>(vocab) * static_cast<size_t>(width));
  for (int32_t t = 0; t < vocab; ++t) {
    for (int32_t c = 0; c < width; ++c) values.push_back(TableValue(t, c) + offset);
  }
  std::vector<uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  WriteBytes(path, bytes);
}

// Writes the parts into dir and returns the configuration that names them.
inline lm_model::MultiModelConfig WriteSmallParts(const TempDir& dir,
                                                  const SmallParts& parts = {}) {
  WriteSmallTokenizer(dir, "tokenizer");
  WriteCopyVisionPack(dir.Path("vision.zrm"), parts.tile, parts.rows);
  WriteTable(dir.Path("table.bin"), parts.vocab, parts.width);
  lm_model::MultiModelConfig config;
  config.workdir = dir.path().string() + "/";
  config.vit_model_file = "vision.zrm";
  config.llm_model_file = "language.zrm";
  config.llm_model_type = "qwen2";
  config.vlm_model_type = "internvl2_5";
  config.vocabulary_path = "tokenizer";
  config.text_encoder_max_token_size = 4096;
  config.img_start_token = "<img>";
  config.img_end_token = "</img>";
  config.img_context_token = parts.image_context;
  config.embed_weight_file_path = "table.bin";
  config.vocab_size = kSmallVocab;
  config.embed_dim = kCopyWidth;
  config.vit_params.max_num = 1;
  config.vit_acx_core = {2};
  config.prefill_acx_core = {2};
  config.decode_acx_core = {2};
  return config;
}

}  // namespace torv::testing
