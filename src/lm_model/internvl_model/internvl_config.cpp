// InternVlModel: the configuration file, with the checks that keep a bad file from reaching the
// preprocessor, the embedding table or the accelerator.
#include <cmath>
#include <exception>

#include "lm_model/internvl_model.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "InternVlModel";
// Every key in this file is read from this one section.
constexpr const char* kSection = "multi_modal_embedding";

// Accelerator cores 0..3 are the backend codes 2..5.
constexpr int32_t kFirstCoreBackend = 2;
// Core indices run 0 to 3; ParseSettings adds kFirstCoreBackend to each valid one.
constexpr int32_t kCores = 4;

using Json = nlohmann::json;

template <typename T>
T Required(const utils::Config& config, const char* key) {
  // std::nullopt is passed as the default, so the reader has no fallback value to return.
  return config.GetValue<T>({kSection, key}, std::nullopt);
}

// Keeps the default already in value when the key is absent.
template <typename T>
void Optional(const utils::Config& config, const char* key, T& value) {
  if (config.Contains({kSection, key})) value = config.GetValue<T>({kSection, key}, std::nullopt);
}

// Numbers and booleans of a list as floats; false for any other element.
bool ToFloats(const std::vector<Json>& list, std::vector<float>& out) {
  // Built in a local, so out is untouched when an element is refused.
  std::vector<float> values;
  for (const Json& element : list) {
    if (element.is_boolean()) {
      // Booleans become 1.0 for true and 0.0 for false.
      values.push_back(element.get<bool>() ? 1.0f : 0.0f);
    } else if (element.is_number()) {
      values.push_back(element.get<float>());
    } else {
      return false;
    }
  }
  out = std::move(values);
  return true;
}

// The list of a core key; false for an element that is no integer.
bool ToCores(const std::vector<Json>& list, std::vector<int32_t>& out) {
  // Cleared first; on failure out holds the elements before the bad one.
  out.clear();
  for (const Json& element : list) {
    if (!element.is_number_integer()) return false;
    const auto core = element.get<int64_t>();
    // Out-of-range values are refused below; clamping keeps them out of range.
    out.push_back(static_cast<int32_t>(std::clamp<int64_t>(core, -1, kCores)));
  }
  return true;
}

std::string Floats(const std::vector<float>& values) {
  // Formats the first three values, one per channel, for the debug log.
  return fmt::format("[{},{},{}]", values[0], values[1], values[2]);
}

}  // namespace

int32_t InternVlModel::ParseConfig(const std::string& config_path) {
  utils::Config config;
  if (config.Init(config_path) != 0) {
    TORV_LOG_ERROR(kTag, "Failed to init GlobalConfig");
    return -1;
  }
  // A value of the wrong JSON type raises in the reader: a configuration error like any other.
  try {
    // Any missing key or wrong-typed value here throws and lands in the catch below.
    config_.workdir = Required<std::string>(config, "workdir");
    config_.vit_model_file = Required<std::string>(config, "vit_model_file");
    config_.llm_model_file = Required<std::string>(config, "llm_model_file");
    config_.llm_model_type = Required<std::string>(config, "llm_model_type");
    config_.vlm_model_type = Required<std::string>(config, "vlm_model_type");
    config_.vocabulary_path = Required<std::string>(config, "vocabulary_path");
    if (config_.workdir.empty() || config_.llm_model_file.empty() ||
        config_.llm_model_type.empty() || config_.vocabulary_path.empty() ||
        config_.vlm_model_type.empty()) {
      TORV_LOG_ERROR(kTag,
                     "workdir, llm_model_file, llm_model_type, vocabulary_path and vlm_model_type "
                     "must not be empty");
      return -1;
    }
    // A trailing slash lets LanguageParams join paths by plain concatenation, e.g. "models"
    // becomes "models/" before "llm.zrm" is appended.
    if (config_.workdir.back() != '/') config_.workdir += '/';
    // ParseSettings runs inside the try, so exceptions from its reads are reported the same way.
    if (ParseSettings(config) != 0) return -1;
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "{}: {}", config_path, e.what());
    return -1;
  }
  const torv_components::InterVitParams& vit = config_.vit_params;
  TORV_LOG_DEBUG(kTag,
                 "Get config success! vit model path: {}, llm model path: {}, llm model type: {}, "
                 "vocabulary path: {}, text_encoder_max_token_size: {}, img_start_token: {}, "
                 "img_end_token: {}, img_context_token: {}, embed_weight_file_path: {}, "
                 "vocab_size: {}, embed_dim: {}, image_size: {}, image_min_num: {}, "
                 "image_max_num: {}, use_thumbnail: {}, image_net_mean: {}, image_net_std: {}.",
                 config_.vit_model_file, config_.llm_model_file, config_.llm_model_type,
                 config_.vocabulary_path, config_.text_encoder_max_token_size,
                 config_.img_start_token, config_.img_end_token, config_.img_context_token,
                 config_.embed_weight_file_path, config_.vocab_size, config_.embed_dim,
                 vit.image_size, vit.min_num, vit.max_num, vit.use_thumbnail, Floats(vit.mean),
                 Floats(vit.std));
  return 0;
}

int32_t InternVlModel::ParseSettings(const utils::Config& config) {
  config_.text_encoder_max_token_size = Required<int>(config, "text_encoder_max_token_size");
  config_.img_start_token = Required<std::string>(config, "img_start_token");
  config_.img_end_token = Required<std::string>(config, "img_end_token");
  config_.img_context_token = Required<std::string>(config, "img_context_token");
  config_.embed_weight_file_path = Required<std::string>(config, "embed_weight_file_path");
  config_.vocab_size = Required<int>(config, "vocab_size");
  config_.embed_dim = Required<int>(config, "embed_dim");
  // vocab_size later bounds the token that DoDecode looks up, and embed_dim must match the
  // language model's input width.
  if (config_.vocab_size <= 0 || config_.embed_dim <= 0) {
    TORV_LOG_ERROR(kTag, "vocab_size {} and embed_dim {} must be positive", config_.vocab_size,
                   config_.embed_dim);
    return -1;
  }

  torv_components::InterVitParams& vit = config_.vit_params;
  // These image settings keep the defaults already in vit_params when their keys are absent.
  Optional(config, "image_size", vit.image_size);
  Optional(config, "image_min_num", vit.min_num);
  Optional(config, "image_max_num", vit.max_num);
  Optional(config, "use_thumbnail", vit.use_thumbnail);
  // Both lists are optional, but a list that is present must hold exactly three numbers, e.g.
  // [0.5, 0.5] is refused.
  for (const auto& [key, values] :
       {std::pair<const char*, std::vector<float>*>{"image_net_mean", &vit.mean},
        {"image_net_std", &vit.std}}) {
    if (!config.Contains({kSection, key})) continue;
    if (!ToFloats(config.GetValue<std::vector<Json>>({kSection, key}, std::nullopt), *values)) {
      TORV_LOG_ERROR(kTag, "{} must hold numbers", key);
      return -1;
    }
    if (values->size() != 3) {
      TORV_LOG_ERROR(kTag, "{} holds {} values, one per channel R, G, B takes 3", key,
                     values->size());
      return -1;
    }
  }
  // Normalisation divides by the deviations: a zero or a non-finite value would fill the tiles
  // with infinities and NaNs.
  for (size_t c = 0; c < 3; ++c) {
    // This check also covers defaults kept when the keys were absent.
    if (!std::isfinite(vit.mean[c]) || !std::isfinite(vit.std[c]) || vit.std[c] == 0.0f) {
      TORV_LOG_ERROR(kTag,
                     "channel {} has image_net_mean {} and image_net_std {}: both must be finite "
                     "and the deviation non-zero",
                     c, vit.mean[c], vit.std[c]);
      return -1;
    }
  }
  // E.g. min 1 and max 12 pass, while min 0, or max 2 with min 3, are refused.
  if (vit.min_num < 1 || vit.max_num < vit.min_num) {
    TORV_LOG_ERROR(kTag, "image_min_num {} must be at least 1 and image_max_num {} at least that",
                   vit.min_num, vit.max_num);
    return -1;
  }
  // The prompt's image block and the merge hold one picture's 256 vision rows.
  if (torv_components::ImageTokenCount(vit.image_size) != torv_components::kImageContextTokens) {
    TORV_LOG_ERROR(kTag, "image_size {} gives {} image tokens, the model merges {}", vit.image_size,
                   torv_components::ImageTokenCount(vit.image_size),
                   torv_components::kImageContextTokens);
    return -1;
  }
  Optional(config, "pre_cache_enable", config_.pre_cache_enable);
  Optional(config, "pre_cache_file_path", config_.pre_cache_file_path);

  // Unlike the image settings, all three core lists are required.
  for (const auto& [key, cores] :
       {std::pair<const char*, std::vector<int32_t>*>{"vit_acx_core", &config_.vit_acx_core},
        {"prefill_acx_core", &config_.prefill_acx_core},
        {"decode_acx_core", &config_.decode_acx_core}}) {
    if (!ToCores(config.GetValue<std::vector<Json>>({kSection, key}, std::nullopt), *cores)) {
      TORV_LOG_ERROR(kTag, "{} must hold core indices", key);
      return -1;
    }
  }
  for (const std::vector<int32_t>* cores :
       {&config_.vit_acx_core, &config_.prefill_acx_core, &config_.decode_acx_core}) {
    // Each stage needs at least one core.
    if (cores->empty()) {
      TORV_LOG_ERROR(kTag, "acx core param error");
      return -1;
    }
  }
  for (std::vector<int32_t>* cores :
       {&config_.vit_acx_core, &config_.prefill_acx_core, &config_.decode_acx_core}) {
    for (int32_t& core : *cores) {
      // E.g. [0, 3] becomes backend codes [2, 5]; a clamped -1 or 4 is refused here.
      if (core < 0 || core >= kCores) {
        TORV_LOG_ERROR(kTag, "acx core param error: core index must be 0~3");
        return -1;
      }
      core += kFirstCoreBackend;
    }
  }
  return 0;
}

}  // namespace torv::lm_model
