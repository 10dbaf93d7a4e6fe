// Omni engines through the C interface on bundles that torv-pack writes at test time, and the
// conversation files they answer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/streamed_answer.h"
#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"
#include "torv.h"

namespace torv::testing {

// The files of a bundle directory, as the engine's parameters name them.
struct OmniFiles {
  std::string dir;  // ends with "/"
  std::string Vision() const { return dir + "vision.zrm"; }
  std::string Audio() const { return dir + "audio.zrm"; }
  std::string Text() const { return dir + "text.zrm"; }
  std::string Table() const { return dir + "embed_tokens.bin"; }
  std::string Resources() const { return dir + "resources"; }
};

// A random bundle with the Qwen tokenizer (whose ids the omni model inserts): one layer, hidden
// 64, heads of 128, chunks of `chunk` over a window of `cache`.
inline OmniFiles BuildTestBundle(const TempDir& dir, int64_t chunk = 32, int64_t cache = 512,
                                 int32_t seed = 5) {
  const CommandResult made =
      RunCommand(std::string(TORV_PACK_TOOL) +
                 " --quiet --bundle omni --random --layers 1 --hidden 64 --heads 2 --kv-heads 1 "
                 "--head-dim 128 --weights float32 --chunk " +
                 std::to_string(chunk) + " --cache " + std::to_string(cache) + " --seed " +
                 std::to_string(seed) + " --tokenizer " + QwenTokenizerDir() + " --output " +
                 dir.path().string() + " 2>&1");
  EXPECT_EQ(made.exit_code, 0) << made.out;
  return OmniFiles{dir.path().string() + "/"};
}

// An omni engine on the bundle's files, greedy; null (the failed handle destroyed) when it does
// not initialise.
inline torv_handle_t OpenOmni(const OmniFiles& files, bool online_mode = false) {
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_OMNI;
  params.top_k = 1;
  const std::string vision = files.Vision(), audio = files.Audio(), text = files.Text(),
                    table = files.Table(), resources = files.Resources();
  params.vit_zrm_path = vision.c_str();
  params.audio_zrm_path = audio.c_str();
  params.text_zrm_path = text.c_str();
  params.embed_tokens_path = table.c_str();
  params.tokenizer_path = resources.c_str();
  params.online_mode = online_mode;
  torv_handle_t handle = nullptr;
  if (torv_init(&params, &Answer::Callback, &handle) != 0) {
    torv_destroy(&handle);
    return nullptr;
  }
  return handle;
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
