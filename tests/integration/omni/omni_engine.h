// Omni engines through the C interface on bundles that torv-pack writes at test time
// (support/omni_bundle.h), and the conversation files they answer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "lm_model/lm_types.h"
#include "support/omni_bundle.h"
#include "support/run_command.h"
#include "support/streamed_answer.h"
#include "support/temp_dir.h"
#include "torv.h"

namespace torv::testing {

// An omni engine on the bundle's files, greedy; null (the failed handle destroyed) when it does
// not initialise.
inline torv_handle_t OpenOmni(const OmniBundle& bundle, bool online_mode = false) {
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_OMNI;
  params.top_k = 1;
  params.vit_zrm_path = bundle.vision_pack.c_str();
  params.audio_zrm_path = bundle.audio_pack.c_str();
  params.text_zrm_path = bundle.text_pack.c_str();
  params.embed_tokens_path = bundle.embed_tokens.c_str();
  params.tokenizer_path = bundle.resources.c_str();
  params.online_mode = online_mode;
  torv_handle_t handle = nullptr;
  if (torv_init(&params, &Answer::Callback, &handle) != 0) {
    torv_destroy(&handle);
    return nullptr;
  }
  return handle;
}

// The parameters of an OmniModel driven directly, offline, on the bundle's files.
inline lm_model::OmniParams OmniModelParams(const OmniBundle& bundle) {
  lm_model::OmniParams params;
  params.vit_zrm_path_ = bundle.vision_pack;
  params.audio_zrm_path_ = bundle.audio_pack;
  params.text_zrm_path_ = bundle.text_pack;
  params.embed_tokens_path_ = bundle.embed_tokens;
  params.resource_dir_ = bundle.resources;
  return params;
}

// A text item, an image item of the one size the model takes, a message.
inline nlohmann::json TextItem(const std::string& text) {
  return {{"type", "text"}, {"text", text}};
}
inline nlohmann::json ImageItem(const std::string& path) {
  return {{"type", "image"}, {"image", path}, {"resized_width", 448}, {"resized_height", 448}};
}
inline nlohmann::json Message(const std::string& role, const nlohmann::json& items) {
  return {{"role", role}, {"content", items}};
}

// Writes {"conversation": messages} into dir and returns its path.
inline std::string WriteConversation(const TempDir& dir, const std::string& name,
                                     const nlohmann::json& messages) {
  return dir.Write(name, nlohmann::json{{"conversation", messages}}.dump()).string();
}

// The answer of one torv_omni call on the conversation file (null: the online record), stopped
// after stop_after pieces (0: at its end); rc is torv_omni's result.
struct OmniRun {
  int32_t rc = -1;
  Answer answer;
};
inline OmniRun RunOmni(torv_handle_t handle, const std::string& conversation,
                       size_t stop_after = 0) {
  OmniRun run;
  run.answer.handle = handle;
  run.answer.stop_after = stop_after;
  torv_request_s request{};
  request.request_id = 3;
  request.conversation_path = conversation.empty() ? nullptr : conversation.c_str();
  torv_input_s input{1, &request};
  run.rc = torv_omni(handle, &input, &run.answer);
  return run;
}

}  // namespace torv::testing
