// The first step of every omni request: the conversation record (read from the request's file in
// offline mode, built by LoadTextOnline in online mode) is walked and its text messages are
// rendered into the prompt with the chat template of the model's tokenizer configuration.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_template/chat.h"
#include "lm_model/omni_model/conversation.h"

namespace torv::lm_model::omni {

// The prompt of messages, with the assistant's opening added. Each message is also formatted on
// its own for the debug log. 0, or -1 after one error line when the template cannot render them.
int32_t RenderChatPrompt(const common_chat_templates* templates,
                         const std::vector<common_chat_msg>& messages, std::string& prompt);

// Renders a request's conversation into prompt. tokenizer_config gives the string "chat_template";
// in offline mode conversation is first read from conversation_path (opened as given), in online
// mode it is used as LoadTextOnline left it. Every role, item type, text and path goes to trace.
// 0; 1, after one error line, when the configuration holds no chat template or it cannot be
// parsed; -1, after one error line, for a conversation that cannot be read or is refused
// (CollectConversation). No exception leaves it.
int32_t ApplyTemplate(const nlohmann::json& tokenizer_config, const std::string& conversation_path,
                      const ConversationRules& rules, nlohmann::json& conversation,
                      ConversationInputs& inputs, std::string& prompt, std::ostream& trace);

}  // namespace torv::lm_model::omni
