/*
 * Turns a conversation into the model's prompt text using the chat template stored in the
 * tokenizer config. The template is parsed first. The conversation is then read from a file unless
 * in online mode, its messages and media flags are collected, and the messages are rendered with a
 * generation prompt. A missing or unusable template returns 1; a conversation or rendering failure
 * returns -1.
 */
#include "lm_model/omni_model/apply_template.h"

#include <exception>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

int32_t ApplyTemplateUnguarded(const nlohmann::json& tokenizer_config,
                               const std::string& conversation_path, const ConversationRules& rules,
                               nlohmann::json& conversation, ConversationInputs& inputs,
                               std::string& prompt, std::ostream& trace) {
  const auto text = tokenizer_config.is_object() ? tokenizer_config.find("chat_template")
                                                 : tokenizer_config.end();
  // Also reached when the config is not an object, since text is then set to end().
  if (text == tokenizer_config.end() || !text->is_string()) {
    TORV_LOG_ERROR(kTag, "tokenizer_config.json has no string \"chat_template\"");
    return 1;
  }
  const common_chat_templates_ptr templates =
      common_chat_templates_init(nullptr, text->get_ref<const std::string&>(), "", "");
  if (!templates) {
    TORV_LOG_ERROR(kTag, "chat template init failed!");
    return 1;
  }
  // In online mode the conversation is used as the caller passed it.
  if (!rules.online_mode && ReadConversationFile(conversation_path, conversation) != 0) return -1;
  if (CollectConversation(conversation, rules, inputs, trace) != 0) return -1;
  return RenderChatPrompt(templates.get(), inputs.messages, prompt);
}

}  // namespace

int32_t RenderChatPrompt(const common_chat_templates* templates,
                         const std::vector<common_chat_msg>& messages, std::string& prompt) {
  // This loop only logs: each message is formatted on top of those before it for the debug line,
  // and its output never reaches prompt.
  std::vector<common_chat_msg> so_far;
  for (const common_chat_msg& message : messages) {
    TORV_LOG_DEBUG(
        "", "formatted: '{}'\n",
        common_chat_format_single(templates, so_far, message, message.role == "user", true));
    so_far.push_back(message);
  }
  common_chat_templates_inputs inputs;
  inputs.messages = messages;
  // Asks the template to end the prompt with the opening of the assistant's turn.
  inputs.add_generation_prompt = true;
  inputs.use_jinja = true;
  common_chat_params rendered = common_chat_templates_apply(templates, inputs);
  if (rendered.status != 0) {
    TORV_LOG_ERROR(kTag, "the chat template cannot render the conversation's {} messages",
                   messages.size());
    return -1;
  }
  // Reached only on success, so a failed render leaves prompt untouched.
  prompt = std::move(rendered.prompt);
  return 0;
}

int32_t ApplyTemplate(const nlohmann::json& tokenizer_config, const std::string& conversation_path,
                      const ConversationRules& rules, nlohmann::json& conversation,
                      ConversationInputs& inputs, std::string& prompt, std::ostream& trace) {
  // The readers above refuse every malformed member themselves; what can still escape is an
  // allocation failure, which ends the request like any other failure.
  try {
    return ApplyTemplateUnguarded(tokenizer_config, conversation_path, rules, conversation, inputs,
                                  prompt, trace);
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "the conversation cannot be rendered: {}", e.what());
    return -1;
  }
}

}  // namespace torv::lm_model::omni
