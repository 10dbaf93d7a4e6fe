// SlidingModel: the ids of a request's prompt, from its text or through its chat template.
#include "lm_model/sliding_model/sliding_model.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

// Appends the family's plain prefix to the text before encoding, then puts begin_id in front of
// the ids only when it is non-negative; returns 0, or -1 when the tokenizer fails.
int32_t SlidingModel::PlainIds(const std::string& text, std::vector<int32_t>& ids) const {
  if (tokenizer_->Encode(family_.plain_prompt_prefix + text, ids) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the prompt cannot be encoded");
    return -1;
  }
  if (family_.begin_id >= 0) ids.insert(ids.begin(), family_.begin_id);
  return 0;
}

// Returns 1 when the template is missing or cannot be parsed, and -1 when parsing worked but
// rendering failed; PromptIds hands either code on unchanged.
int32_t SlidingModel::RenderChatPrompt(const torv_request_s& request, std::string& prompt) {
  if (request.chat_template == nullptr) {
    TORV_LOG_ERROR("", "lm_input.llm_input_.torv_input_->requests[0].chat_template null\n");
    return 1;
  }
  // Made from the first request's template and kept, unless a request brings another one: its
  // answer must follow the template it sent.
  if (!chat_templates_ || chat_template_text_ != request.chat_template) {
    // The cached templates are replaced before the result is checked, so a failed parse leaves
    // none cached.
    chat_templates_ = common_chat_templates_init(nullptr, request.chat_template, family_.begin_text,
                                                 family_.end_text);
    // The text is recorded only on success, so a request that resends an unparsable template is
    // parsed again rather than matched against the cache.
    chat_template_text_ = chat_templates_ ? request.chat_template : "";
    if (!chat_templates_) {
      TORV_LOG_ERROR_AS(tag_, "the request's chat template cannot be parsed");
      return 1;
    }
  }
  common_chat_templates_inputs inputs;
  // Each message is formatted against the messages added before it only for the debug log; pushing
  // it afterwards keeps that history to the earlier messages.
  const auto add = [&](const char* role, const char* content) {
    const common_chat_msg message{role, content};
    TORV_LOG_DEBUG("", "formatted: '{}'\n",
                   common_chat_format_single(chat_templates_.get(), inputs.messages, message,
                                             message.role == "user", true));
    inputs.messages.push_back(message);
  };
  if (request.system_prompt != nullptr) add("system", request.system_prompt);
  if (request.prompt != nullptr) add("user", request.prompt);
  // A request with only a system prompt is rendered without the generation prompt.
  inputs.add_generation_prompt = request.prompt != nullptr;
  inputs.use_jinja = true;
  const common_chat_params rendered = common_chat_templates_apply(chat_templates_.get(), inputs);
  if (rendered.status != 0) {
    TORV_LOG_ERROR_AS(tag_, "the request's chat template cannot render its messages");
    return -1;
  }
  // Unlike PlainIds, no begin_id is inserted: the begin marker reaches the tokenizer as text in
  // front of the rendered prompt.
  prompt = family_.begin_text + rendered.prompt;
  return 0;
}

int32_t SlidingModel::PromptIds(const LmInput& input, std::vector<int32_t>& ids) {
  const LlmInput& llm = input.llm_input_;
  if (llm.type_ == kLlmInputPrompt) return PlainIds(llm.prompt_, ids);
  // The chat route needs a chat request, a family that renders templates and at least one request;
  // only requests[0] is rendered.
  if (llm.type_ != kLlmInputChatRequest || !family_.renders_chat_template ||
      llm.torv_input_ == nullptr || llm.torv_input_->request_num < 1) {
    TORV_LOG_ERROR("", "Invalid prefill input type");
    return -1;
  }
  std::string prompt;
  const int32_t rendered = RenderChatPrompt(llm.torv_input_->requests[0], prompt);
  if (rendered != 0) return rendered;
  if (tokenizer_->Encode(prompt, ids) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the rendered prompt cannot be encoded");
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model
