// The InternVL bundle of the integration tests: torv-pack's, from random weights, small enough to
// answer in milliseconds.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "support/reference_files.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {

inline constexpr int32_t kBundleHidden = 64;

// By default the repository's own tokenizer of 4 096 ids: a bundle and an engine of it load in a
// fraction of the time Qwen's 151 669 ids take, which the sanitizer builds feel most.
struct BundleOptions {
  std::string tokenizer = TORV_DEFAULT_MODEL_DIR;
  int vocab = 0;  // 0: the tokenizer's ids, image tokens included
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
  int32_t im_end_id = -1;        // "<|im_end|>", the answer's end
  int32_t img_context_id = -1;  // "<IMG_CONTEXT>"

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

// A copy of the bundle's tokenizer in the bundle's directory `name` in which lead_byte_id decodes
// to a lone lead byte (GiveIdTheLeadByte); the image tokens keep their ids.
inline void CopyTokenizerWithLeadByte(const InternVlBundle& bundle, const std::string& name,
                                      int32_t lead_byte_id) {
  const std::string source = bundle.dir + "tokenizer/";
  const std::string copy = bundle.dir + name + "/";
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(source + "tokenizer_config.json", copy + "tokenizer_config.json");
  nlohmann::json definition = nlohmann::json::parse(ReadFileBytes(source + "tokenizer.json"));
  GiveIdTheLeadByte(definition, lead_byte_id, kFourByteLeadToken);
  std::ofstream(copy + "tokenizer.json") << definition.dump();
}

// The Qwen3 tokenizer with its 151 936-row vocabulary, as Qwen's checkpoints pad it: real
// multilingual text and the ids an InternVL checkpoint uses.
inline BundleOptions QwenBundleOptions() {
  BundleOptions options;
  options.tokenizer = QwenTokenizerDir();
  options.vocab = kQwenVocab;
  return options;
}

// Builds a bundle in dir with torv-pack --bundle internvl from random weights; a failing step
// fails the test (check HasFailure after the call).
inline InternVlBundle BuildInternVlBundle(const TempDir& dir, const BundleOptions& options = {}) {
  InternVlBundle bundle;
  bundle.dir = dir.path().string() + "/";
  bundle.vision_pack = bundle.dir + "vision.zrm";
  bundle.language_pack = bundle.dir + "language.zrm";
  const CommandResult made = RunCommand(
      std::string(TORV_PACK_TOOL) + " --quiet --bundle internvl --random --tokenizer " +
      options.tokenizer + " --seed " + std::to_string(options.seed) + " --hidden " +
      std::to_string(kBundleHidden) + " --heads 4 --kv-heads 2 --tied" +
      (options.vocab > 0 ? " --vocab " + std::to_string(options.vocab) : std::string()) +
      " --layers " + std::to_string(options.layers) + " --chunk " +
      std::to_string(options.chunk) + " --cache " + std::to_string(options.cache) +
      " --vit-hidden 32 --vit-heads 2 --vit-layers 1 --weights float32 --output " +
      dir.path().string() + " 2>&1");
  EXPECT_EQ(made.exit_code, 0) << made.out;
  if (made.exit_code != 0) return bundle;
  bundle.config = nlohmann::json::parse(ReadFileBytes(bundle.dir + "internvl_config.json"));
  auto tokenizer = torv_components::Tokenizer::Create(bundle.dir + "tokenizer");
  EXPECT_NE(tokenizer, nullptr);
  if (tokenizer == nullptr) return bundle;
  const std::vector<int32_t> end = tokenizer->Encode("<|im_end|>");
  const std::vector<int32_t> context = tokenizer->Encode("<IMG_CONTEXT>");
  EXPECT_EQ(end.size(), 1u);
  EXPECT_EQ(context.size(), 1u);
  if (end.size() != 1 || context.size() != 1) return bundle;
  bundle.im_end_id = end[0];
  bundle.img_context_id = context[0];
  bundle.config_path = bundle.WriteConfig(nlohmann::json::object(), "internvl.json");
  return bundle;
}

}  // namespace torv::testing
