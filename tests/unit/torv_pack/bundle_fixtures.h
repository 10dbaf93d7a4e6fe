// What the InternVL bundle tests share: the tokenizers they build bundles from, a small
// Hugging Face checkpoint, and the image block of a prompt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/checkpoint_writer.h"
#include "support/temp_dir.h"

namespace torv::testing {

// The repository's default model: a Qwen2 checkpoint of 4096 vocabulary rows whose tokenizer's
// largest id is 4095, so a bundle's image tokens <img>, </img> and <IMG_CONTEXT> take the next
// three ids.
inline std::string DefaultModelDir() { return TORV_DEFAULT_MODEL_DIR; }
inline constexpr int32_t kImgStartId = 4096;
inline constexpr int32_t kImgEndId = 4097;
inline constexpr int32_t kImgContextId = 4098;
inline constexpr int64_t kDefaultBundleVocab = 4099;

// The rows one picture gives, and the image block of a prompt that holds them.
inline constexpr int kImageRows = 256;
inline std::string ImageBlock() {
  std::string block = "<img>";
  for (int i = 0; i < kImageRows; ++i) block += "<IMG_CONTEXT>";
  return block + "</img>\n";
}

// A tokenizer directory `name` in dir: the definition as tokenizer.json, and a
// tokenizer_config.json naming no end-of-sequence token unless eos is given.
inline std::string WriteTokenizer(const TempDir& dir, const std::string& name,
                                  const nlohmann::json& definition, const std::string& eos = "") {
  nlohmann::json config = {{"model_max_length", 1024}};
  if (!eos.empty()) config["eos_token"] = eos;
  dir.Write(name + "/tokenizer.json", definition.dump());
  dir.Write(name + "/tokenizer_config.json", config.dump());
  return dir.Path(name);
}

// An added token of a tokenizer.json, matched in the raw text unless normalized.
inline nlohmann::json AddedToken(int id, const std::string& content, bool normalized = false) {
  return {{"id", id},        {"content", content},       {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", normalized}, {"special", true}};
}

// A small Llama checkpoint of `vocab` rows in dir/checkpoint, with the default model's tokenizer
// beside its weights, as a Hugging Face directory holds both.
inline std::string WriteCheckpointWithTokenizer(const TempDir& dir, int64_t vocab) {
  const std::string checkpoint = dir.Path("checkpoint");
  std::filesystem::create_directories(checkpoint);
  WriteJson(checkpoint + "/config.json", LlamaConfig(vocab));
  WriteSafetensors(checkpoint + "/model.safetensors", LlamaTensors(vocab), "F32");
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
    std::filesystem::copy_file(DefaultModelDir() + "/" + file, checkpoint + "/" + file);
  }
  return checkpoint;
}

}  // namespace torv::testing
