// An InternVL bundle for tests, assembled from what the tools make today: the vision pack
// (torv-pack --kind internvit), the language pack (torv-pack --random, qwen layout with embeddings
// input), the CPU embedding table (the language pack's token embeddings, written by the language
// model reference), the Qwen3 tokenizer with InternVL's image tokens added, and the configuration
// file. Every test that needs a bundle gets it here, so that one place changes when torv-pack
// writes whole bundles.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "support/reference_files.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"

namespace torv::testing {

// InternVL's image tokens, added after the Qwen3 vocabulary's last token (151668).
inline constexpr int32_t kImgStartId = 151669;
inline constexpr int32_t kImgEndId = 151670;
inline constexpr int32_t kImgContextId = 151671;
inline constexpr int32_t kImEndId = 151645;  // "<|im_end|>", the answer's end
inline constexpr int32_t kBundleHidden = 64;

struct BundleOptions {
  int seed = 3;
  int chunk = 32;
  int cache = 512;
  int layers = 2;
};

struct InternVlBundle {
  std::string dir;          // workdir, with a trailing "/"
  std::string config_path;  // the configuration file
  nlohmann::json config;    // what it holds
  std::string language_pack;
  std::string vision_pack;

  // Rewrites the configuration file with the member `key` of "multi_modal_embedding" set (or
  // removed, for a null value) and returns its path.
  std::string WriteConfig(const nlohmann::json& changes, const std::string& name) const {
    nlohmann::json edited = config;
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        edited["multi_modal_embedding"].erase(key);
      } else {
        edited["multi_modal_embedding"][key] = value;
      }
    }
    const std::string path = dir + name;
    std::ofstream(path) << edited.dump(2);
    return path;
  }
};

// The Qwen3 tokenizer with the image tokens; with a lead_byte_id, that id decodes to a lone lead
// byte (GiveIdTheLeadByte).
inline void AddImageTokens(const std::string& qwen_dir, const std::string& out_dir,
                           int32_t lead_byte_id = -1) {
  using Json = nlohmann::json;
  Json definition = Json::parse(ReadFileBytes(qwen_dir + "/tokenizer.json"));
  Json tokenizer_config = Json::parse(ReadFileBytes(qwen_dir + "/tokenizer_config.json"));
  const std::pair<int32_t, const char*> added[] = {
      {kImgStartId, "<img>"}, {kImgEndId, "</img>"}, {kImgContextId, "<IMG_CONTEXT>"}};
  for (const auto& [id, text] : added) {
    const Json token = {{"id", id},        {"content", text}, {"single_word", false},
                        {"lstrip", false}, {"rstrip", false}, {"normalized", false},
                        {"special", true}};
    definition["added_tokens"].push_back(token);
    Json decoder = token;
    decoder.erase("id");
    tokenizer_config["added_tokens_decoder"][std::to_string(id)] = decoder;
  }
  if (lead_byte_id >= 0) GiveIdTheLeadByte(definition, lead_byte_id);
  std::filesystem::create_directories(out_dir);
  std::ofstream(out_dir + "/tokenizer.json") << definition.dump();
  std::ofstream(out_dir + "/tokenizer_config.json") << tokenizer_config.dump();
}

// Builds a bundle in dir; a failing step fails the test (check HasFailure after the call).
inline InternVlBundle BuildInternVlBundle(const TempDir& dir, const BundleOptions& options = {}) {
  InternVlBundle bundle;
  bundle.dir = dir.path().string() + "/";
  bundle.vision_pack = bundle.dir + "vision.zrm";
  bundle.language_pack = bundle.dir + "language.zrm";
  const std::string seed = std::to_string(options.seed);
  const CommandResult vision =
      RunCommand(std::string(TORV_PACK_TOOL) + " --quiet --kind internvit --random --seed " + seed +
                 " --vit-hidden 32 --vit-heads 2 --vit-layers 1 --llm-hidden " +
                 std::to_string(kBundleHidden) + " --weights float32 --output " +
                 bundle.vision_pack + " 2>&1");
  EXPECT_EQ(vision.exit_code, 0) << vision.out;
  const CommandResult language = RunCommand(
      std::string(TORV_PACK_TOOL) + " --quiet --random --hidden " + std::to_string(kBundleHidden) +
      " --heads 4 --kv-heads 2 --tied --vocab " + std::to_string(kQwenVocab) + " --layers " +
      std::to_string(options.layers) + " --seed " + seed + " --chunk " +
      std::to_string(options.chunk) + " --cache " + std::to_string(options.cache) +
      " --embeddings-input --weights float32 --name model --output " + bundle.language_pack +
      " 2>&1");
  EXPECT_EQ(language.exit_code, 0) << language.out;
  const CommandResult table =
      RunCommand(std::string(TORV_REFERENCE_PYTHON) + " " +
                 ReferencePath("language_model_reference.py") + " table " + bundle.language_pack +
                 " --model model_prefill --out " + bundle.dir + "embeddings.bin 2>&1");
  EXPECT_EQ(table.exit_code, 0) << table.out;
  AddImageTokens(QwenTokenizerDir(), bundle.dir + "tokenizer");

  // The vision pack takes one tile: one tile per picture, no thumbnail.
  bundle.config = {{"multi_modal_embedding",
                    {{"workdir", dir.path().string()},
                     {"vit_model_file", "vision.zrm"},
                     {"llm_model_file", "language.zrm"},
                     {"llm_model_type", "qwen2"},
                     {"vlm_model_type", "internvl2_5"},
                     {"vocabulary_path", "tokenizer"},
                     {"text_encoder_max_token_size", options.cache},
                     {"img_start_token", "<img>"},
                     {"img_end_token", "</img>"},
                     {"img_context_token", "<IMG_CONTEXT>"},
                     {"embed_weight_file_path", "embeddings.bin"},
                     {"vocab_size", kQwenVocab},
                     {"embed_dim", kBundleHidden},
                     {"image_size", 448},
                     {"image_min_num", 1},
                     {"image_max_num", 1},
                     {"use_thumbnail", false},
                     {"image_net_mean", {0.485, 0.456, 0.406}},
                     {"image_net_std", {0.229, 0.224, 0.225}},
                     {"pre_cache_enable", false},
                     {"pre_cache_file_path", ""},
                     {"vit_acx_core", {0}},
                     {"prefill_acx_core", {0}},
                     {"decode_acx_core", {0}}}}};
  bundle.config_path = bundle.WriteConfig(nlohmann::json::object(), "internvl.json");
  return bundle;
}

}  // namespace torv::testing
