// libchat_template: renders chat messages into a model's prompt with the model's chat template,
// behind the common_chat_* interface of the llama.cpp project, as the engine calls it.
//
// Templates are Hugging Face chat templates (Jinja), rendered as Python's Jinja2 renders them
// with the settings Hugging Face uses. A template sees these variables:
//   messages               a list of {"role": ..., "content": ...}
//   add_generation_prompt  bool
//   bos_token, eos_token   the texts given to common_chat_templates_init
//   enable_thinking        false when common_chat_templates_inputs::enable_thinking is false;
//                          undefined otherwise
// and no `tools` (it is undefined).
//
// Failures are logged as one error line under the module tag "chat_template" and reported as
// the result of the call; no function lets an exception out.
//
// Threads: any function may be called from any thread. One templates object may be used by
// several threads at once for apply and format_single; free must not overlap them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define CHAT_TEMPLATE_API __attribute__((visibility("default")))

// Declared for the shape of the interface only: templates here come from their text, never from
// a model, so callers pass null.
struct llama_model;

// A parsed chat template with its marker texts. Opaque; owned by the caller between
// common_chat_templates_init and common_chat_templates_free.
struct common_chat_templates;

struct common_chat_msg {
  std::string role;
  std::string content;
};

struct common_chat_templates_inputs {
  std::vector<common_chat_msg> messages;
  bool add_generation_prompt = true;
  // Only Jinja templates are rendered; false is refused with a failure.
  bool use_jinja = true;
  // False defines `enable_thinking` as false for templates that can turn reasoning off (Qwen3).
  bool enable_thinking = true;
};

enum common_chat_format {
  COMMON_CHAT_FORMAT_CONTENT_ONLY,
};

struct common_chat_params {
  common_chat_format format = COMMON_CHAT_FORMAT_CONTENT_ONLY;
  // The rendered prompt; empty when status is not 0.
  std::string prompt;
  // 0 when the template rendered, -1 when it failed (the reason is logged).
  int32_t status = 0;
};

CHAT_TEMPLATE_API void common_chat_templates_free(common_chat_templates* tmpls);

struct common_chat_templates_deleter {
  void operator()(common_chat_templates* tmpls) const { common_chat_templates_free(tmpls); }
};

using common_chat_templates_ptr =
    std::unique_ptr<common_chat_templates, common_chat_templates_deleter>;

// Parses chat_template_override. model must be null. Returns null, after logging the line and
// column of the fault, when the text is empty or is not a template.
CHAT_TEMPLATE_API common_chat_templates_ptr common_chat_templates_init(
    const llama_model* model, const std::string& chat_template_override,
    const std::string& bos_token_override = "", const std::string& eos_token_override = "");

// Renders inputs.messages. A null tmpls, use_jinja false, or a failed render (a template error,
// raise_exception, or one of the render's limits) gives status -1 and an empty prompt.
CHAT_TEMPLATE_API common_chat_params common_chat_templates_apply(
    const common_chat_templates* tmpls, const common_chat_templates_inputs& inputs);

// The text that new_msg adds to the rendering of past_msg (with the assistant prefix when
// add_ass). When the longer rendering does not begin with the shorter one, the whole longer
// rendering is returned. Empty when either render fails (logged).
CHAT_TEMPLATE_API std::string common_chat_format_single(
    const common_chat_templates* tmpls, const std::vector<common_chat_msg>& past_msg,
    const common_chat_msg& new_msg, bool add_ass, bool use_jinja);
