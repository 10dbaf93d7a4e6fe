/*
 * Builds the configuration file's text with ordered_json, which keeps keys in insertion order. It
 * mixes the bundle's own values from InternVlConfig with fixed names and picture parameters from
 * internvl_layout.h, and nests them all under one object.
 */
#include "bundle/internvl_config.h"

#include <nlohmann/json.hpp>

#include "bundle/internvl_layout.h"

namespace torv::pack {

std::string InternVlConfigText(const InternVlConfig& c) {
  namespace iv = internvl;
  using Ordered = nlohmann::ordered_json;
  // The three channel values become JSON arrays of doubles, in R, G, B order.
  const Ordered mean = {iv::kImageNetMean[0], iv::kImageNetMean[1], iv::kImageNetMean[2]};
  const Ordered std_dev = {iv::kImageNetStd[0], iv::kImageNetStd[1], iv::kImageNetStd[2]};
  Ordered embedding = Ordered::object();
  embedding["workdir"] = c.workdir;
  embedding["vit_model_file"] = iv::kVisionPack;
  embedding["llm_model_file"] = iv::kLanguagePack;
  embedding["llm_model_type"] = c.llm_model_type;
  embedding["vlm_model_type"] = c.vlm_model_type;
  embedding["vocabulary_path"] = iv::kTokenizerDir;
  embedding["text_encoder_max_token_size"] = c.text_encoder_max_token_size;
  embedding["img_start_token"] = iv::kImgStartToken;
  embedding["img_end_token"] = iv::kImgEndToken;
  embedding["img_context_token"] = iv::kImgContextToken;
  embedding["embed_weight_file_path"] = iv::kEmbeddingFile;
  embedding["vocab_size"] = c.vocab_size;
  embedding["embed_dim"] = c.embed_dim;
  embedding["image_size"] = iv::kTileSize;
  // The minimum and maximum are both kTilesPerPicture, which is 1, so the tile count is fixed.
  embedding["image_min_num"] = iv::kTilesPerPicture;
  embedding["image_max_num"] = iv::kTilesPerPicture;
  embedding["use_thumbnail"] = false;
  embedding["image_net_mean"] = mean;
  embedding["image_net_std"] = std_dev;
  // No precomputed cache: torv-kvcache makes one for a prompt prefix of the user's choosing.
  embedding["pre_cache_enable"] = false;
  // The empty path goes with pre_cache_enable being false.
  embedding["pre_cache_file_path"] = "";
  embedding["vit_acx_core"] = c.vit_cores;
  embedding["prefill_acx_core"] = c.prefill_cores;
  embedding["decode_acx_core"] = c.decode_cores;
  // The output uses two-space indentation and ends with a newline.
  return Ordered::object({{"multi_modal_embedding", embedding}}).dump(2) + "\n";
}

}  // namespace torv::pack
