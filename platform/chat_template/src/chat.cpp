/*
 * Exposes the chat-template API over the Jinja engine. Init parses the template text once and
 * stores it with the BOS and EOS strings in a common_chat_templates. Apply and format_single each
 * build a context dict from the messages and render the parsed template with it. Every entry point
 * catches std::exception and logs through LogError, so a failure comes back as a null pointer,
 * status -1 or an empty string, never as an exception. Only Jinja rendering of text templates is
 * handled: a model argument or use_jinja false is refused.
 */
#include <chat_template/chat.h>

#include <chat_template/jinja/template.h>
#include <mlog/mlog.h>

#include <exception>
#include <utility>

namespace jinja = chat_template::jinja;

// Owned through common_chat_templates_ptr and freed by common_chat_templates_free; every object
// that init returns has a non-null tmpl.
struct common_chat_templates {
  std::unique_ptr<jinja::Template> tmpl;
  std::string bos_token;
  std::string eos_token;
};

namespace {

constexpr const char* kLogTag = "chat_template";
const morak::mlog::MorakLogInit kLogInit;

template <typename... Args>
void LogError(int line, fmt::format_string<Args...> format, Args&&... args) {
  auto& log = morak::mlog::MorakLog::GetInstance();
  // A static local, so the module is registered once per instantiation of this function template,
  // on its first call.
  static const int32_t module_id = log.RegisterModule(kLogTag);
  log.LogFmtInternal(kLogTag, module_id, morak::mlog::kLevelError, __FILE__, line, 0, format,
                     std::forward<Args>(args)...);
}

// Each message carries only role and content. enable_thinking is set only when it is false, so
// while thinking is on a template that reads it sees undefined and falls back on its own default.
jinja::Value Context(const common_chat_templates& t, const common_chat_templates_inputs& inputs) {
  std::vector<jinja::Value> messages;
  messages.reserve(inputs.messages.size());
  for (const common_chat_msg& m : inputs.messages) {
    jinja::DictData message;
    message.Set(jinja::Value("role"), jinja::Value(m.role));
    message.Set(jinja::Value("content"), jinja::Value(m.content));
    messages.push_back(jinja::Value::Dict(std::move(message)));
  }
  jinja::DictData context;
  context.Set(jinja::Value("messages"), jinja::Value::List(std::move(messages)));
  context.Set(jinja::Value("add_generation_prompt"), jinja::Value(inputs.add_generation_prompt));
  context.Set(jinja::Value("bos_token"), jinja::Value(t.bos_token));
  context.Set(jinja::Value("eos_token"), jinja::Value(t.eos_token));
  if (!inputs.enable_thinking) context.Set(jinja::Value("enable_thinking"), jinja::Value(false));
  return jinja::Value::Dict(std::move(context));
}

// Renders or logs why not; false on failure.
bool Render(const common_chat_templates* tmpls, const common_chat_templates_inputs& inputs,
            std::string* prompt) {
  if (tmpls == nullptr) {
    LogError(__LINE__, "chat template render failed: no templates object");
    return false;
  }
  if (!inputs.use_jinja) {
    LogError(__LINE__, "chat template render failed: only Jinja templates are supported");
    return false;
  }
  std::string error;
  // tmpls->tmpl is not checked here, because init never returns an object without one.
  if (!tmpls->tmpl->Render(Context(*tmpls, inputs), prompt, &error)) {
    LogError(__LINE__, "chat template render failed: {}", error);
    return false;
  }
  return true;
}

}  // namespace

void common_chat_templates_free(common_chat_templates* tmpls) { delete tmpls; }

// The model must be null and the override text non-empty. The template is parsed with default
// limits, and the two token strings are copied into the result.
common_chat_templates_ptr common_chat_templates_init(const llama_model* model,
                                                     const std::string& chat_template_override,
                                                     const std::string& bos_token_override,
                                                     const std::string& eos_token_override) {
  try {
    if (model != nullptr) {
      LogError(__LINE__, "chat template init failed: templates come from text, pass no model");
      return nullptr;
    }
    if (chat_template_override.empty()) {
      LogError(__LINE__, "chat template init failed: the template text is empty");
      return nullptr;
    }
    std::string error;
    auto tmpl = jinja::Template::Parse(chat_template_override, &error);
    if (!tmpl) {
      LogError(__LINE__, "chat template init failed: {}", error);
      return nullptr;
    }
    return common_chat_templates_ptr(
        new common_chat_templates{std::move(tmpl), bos_token_override, eos_token_override});
  } catch (const std::exception& e) {
    LogError(__LINE__, "chat template init failed: {}", e.what());
  }
  return nullptr;
}

common_chat_params common_chat_templates_apply(const common_chat_templates* tmpls,
                                               const common_chat_templates_inputs& inputs) {
  common_chat_params params;
  try {
    // A failed render leaves the prompt empty and status -1, whatever Render wrote into the prompt
    // before it failed.
    if (!Render(tmpls, inputs, &params.prompt)) {
      params.prompt.clear();
      params.status = -1;
    }
  } catch (const std::exception& e) {
    LogError(__LINE__, "chat template render failed: {}", e.what());
    params.prompt.clear();
    params.status = -1;
  }
  return params;
}

// Returns what new_msg adds to the rendered conversation. past_msg is rendered without a
// generation prompt, then past_msg plus new_msg is rendered with add_ass, and the first rendering
// is cut from the front of the second. For example, before 'A' and after 'AB' give 'B'. With no
// past messages, before stays empty and the whole rendering comes back. Any failure gives an empty
// string.
std::string common_chat_format_single(const common_chat_templates* tmpls,
                                      const std::vector<common_chat_msg>& past_msg,
                                      const common_chat_msg& new_msg, bool add_ass,
                                      bool use_jinja) {
  try {
    common_chat_templates_inputs inputs;
    inputs.use_jinja = use_jinja;
    std::string before;
    if (!past_msg.empty()) {
      inputs.messages = past_msg;
      inputs.add_generation_prompt = false;
      if (!Render(tmpls, inputs, &before)) return "";
    }
    inputs.messages.push_back(new_msg);
    inputs.add_generation_prompt = add_ass;
    std::string after;
    if (!Render(tmpls, inputs, &after)) return "";
    // When the second rendering does not start with the first, the full second rendering is
    // returned instead of a wrong suffix. This covers a template that renders earlier messages
    // differently once more messages follow, and an after that is shorter than before.
    if (after.compare(0, before.size(), before) != 0) return after;
    return after.substr(before.size());
  } catch (const std::exception& e) {
    LogError(__LINE__, "chat template render failed: {}", e.what());
  }
  return "";
}
