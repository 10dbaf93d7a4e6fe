// libFuzzer target for the InternVL model's configuration file: every input is the file. Whatever
// it holds, ParseConfig must refuse it or accept a configuration the rest of the model can rely
// on (a workdir ending in "/", the named files, positive table dimensions, three finite channels
// of mean and non-zero standard deviation, a tile count range from 1 and tiles of 256 image tokens,
// and every core list non-empty and made of backend codes 2..5), without an exception, a crash or a
// sanitizer report.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lm_model/internvl_model.h"
#include "memory_file.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckCores(const std::vector<int32_t>& cores) {
  Check(!cores.empty());
  for (const int32_t core : cores) Check(core >= 2 && core <= 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const torv::fuzz::MemoryFile file(data, size);
  if (file.fd < 0) return 0;
  torv::lm_model::InternVlModel model;
  if (model.ParseConfig(file.Path()) != 0) return 0;
  const torv::lm_model::MultiModelConfig& c = model.config();
  Check(!c.workdir.empty() && c.workdir.back() == '/');
  Check(!c.llm_model_file.empty() && !c.llm_model_type.empty() && !c.vlm_model_type.empty() &&
        !c.vocabulary_path.empty());
  Check(c.vocab_size > 0 && c.embed_dim > 0);
  Check(c.vit_params.mean.size() == 3 && c.vit_params.std.size() == 3);
  for (size_t i = 0; i < 3; ++i) {
    Check(std::isfinite(c.vit_params.mean[i]) && std::isfinite(c.vit_params.std[i]) &&
          c.vit_params.std[i] != 0.0f);
  }
  Check(c.vit_params.min_num >= 1 && c.vit_params.max_num >= c.vit_params.min_num);
  Check(torv::torv_components::ImageTokenCount(c.vit_params.image_size) ==
        torv::torv_components::kImageContextTokens);
  CheckCores(c.vit_acx_core);
  CheckCores(c.prefill_acx_core);
  CheckCores(c.decode_acx_core);
  return 0;
}
