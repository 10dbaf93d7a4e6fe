// Packs, tokenizer and reference calls shared by the Qwen model's integration tests.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "lm_model/qwen_model.h"
#include "support/language_model_reference.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"

namespace torv::testing {

// A small random pack of the qwen layout: what the tests vary, the rest fixed.
struct PackOptions {
  int chunk = 8;
  int cache = 64;
  std::string cache_type = "float32";
  std::string weights = "float32";
  int logits_align = 1;
  bool lm_flag = false;
  int layers = 2;
  std::string name = "model";
  int seed = 11;
};

inline std::string PackArguments(const PackOptions& options) {
  std::string args =
      "--random --hidden 64 --heads 4 --kv-heads 2 --tied --vocab " + std::to_string(kQwenVocab) +
      " --layers " + std::to_string(options.layers) + " --seed " + std::to_string(options.seed) +
      " --chunk " + std::to_string(options.chunk) + " --cache " + std::to_string(options.cache) +
      " --cache-type " + options.cache_type + " --weights " + options.weights + " --logits-align " +
      std::to_string(options.logits_align) + " --name " + options.name;
  if (options.lm_flag) args += " --lm-flag";
  return args;
}

// Writes the pack into dir and returns its path; fails the test when torv-pack refuses.
inline std::string BuildPack(const TempDir& dir, const PackOptions& options,
                             const std::string& file = "model.zrm") {
  const std::string path = dir.Path(file);
  const CommandResult result = RunCommand(std::string(TORV_PACK_TOOL) + " --quiet " +
                                          PackArguments(options) + " --output " + path + " 2>&1");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  return path;
}

// The next `steps` greedy tokens of the reference after ids (fewer when eos comes first).
inline std::vector<int32_t> ReferenceGreedy(const std::string& pack,
                                            const std::vector<int32_t>& ids, int steps,
                                            int32_t eos) {
  const nlohmann::json tokens =
      RunReference("greedy", pack,
                   "--ids " + JoinIds(ids) + " --steps " + std::to_string(steps) + " --eos " +
                       std::to_string(eos));
  return tokens.is_array() ? tokens.get<std::vector<int32_t>>() : std::vector<int32_t>{};
}

// A Qwen model of the pack with greedy sampling.
inline std::unique_ptr<lm_model::QwenModel> LoadQwen(
    const std::string& pack, bool lm_flag = false, const lm_model::MultiModelConfig& config = {}) {
  auto model = std::make_unique<lm_model::QwenModel>();
  lm_model::LmParams params;
  params.zrm_path_ = pack;
  params.tokenizer_path_ = QwenTokenizerDir();
  params.lm_flag_ = lm_flag;
  params.multi_model_config_ = config;
  if (model->Init(params) != 0) return nullptr;
  model->sampling_params_.top_k = 1;
  return model;
}

inline utils::InferParam AnyCore() {
  utils::InferParam param;
  param.backends = {utils::kBackendDefault};
  return param;
}

}  // namespace torv::testing
