// libFuzzer target for the omni model's conversation record. Every input is a conversation file,
// read and rendered with a ChatML template as a request in offline mode renders it; the same bytes,
// cut at their first zero byte into a system and a user text, are also fed as an online turn.
// Whatever they hold, ApplyTemplate must refuse them or give a prompt that opens the answer and
// inputs the model answers (a medium's path and 448 x 448 frames), without an exception, a crash
// or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "lm_model/omni_model/apply_template.h"
#include "memory_file.h"

namespace {

using torv::lm_model::omni::ConversationInputs;
using torv::lm_model::omni::ConversationRules;

void Check(bool condition) {
  if (!condition) std::abort();
}

const nlohmann::json& Config() {
  static const nlohmann::json config = {
      {"chat_template",
       "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + "
       "message['content'] + '<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}"
       "{{ '<|im_start|>assistant\\n' }}{% endif %}"}};
  return config;
}

void CheckAccepted(const ConversationInputs& in, const std::string& prompt) {
  const std::string opening = "<|im_start|>assistant\n";
  Check(prompt.size() >= opening.size() &&
        prompt.compare(prompt.size() - opening.size(), opening.size(), opening) == 0);
  Check(in.has_text || in.has_image || in.has_video || in.has_audio);
  Check(!(in.has_image && in.has_video));
  Check(!(in.has_text && in.has_audio));
  if (in.has_image || in.has_video) Check(in.resized_width == 448 && in.resized_height == 448);
  for (const auto& message : in.messages) {
    Check(message.content.find("<|image_pad|>") == std::string::npos);
  }
}

void Render(const std::string& path, bool online, nlohmann::json& conversation) {
  const ConversationRules rules{{"<|image_pad|>", "<|AUDIO|>"}, online};
  ConversationInputs inputs;
  std::string prompt;
  std::ostringstream trace;
  if (torv::lm_model::omni::ApplyTemplate(Config(), path, rules, conversation, inputs, prompt,
                                          trace) == 0) {
    CheckAccepted(inputs, prompt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const torv::fuzz::MemoryFile file(data, size);
  if (file.fd < 0) return 0;
  nlohmann::json conversation;
  Render(file.Path(), false, conversation);

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t cut = bytes.find('\0');
  const std::string system = bytes.substr(0, cut);
  const std::string user = cut == std::string::npos ? "" : bytes.substr(cut + 1);
  nlohmann::json online = torv::lm_model::omni::CreateDefaultJson();
  const bool video = size > 0 && (data[0] & 1) != 0;
  const bool audio = size > 0 && (data[0] & 2) != 0;
  Check(torv::lm_model::omni::LoadTextOnline(online, system.c_str(), user.c_str(), video, audio) ==
        0);
  Render("", true, online);
  return 0;
}
