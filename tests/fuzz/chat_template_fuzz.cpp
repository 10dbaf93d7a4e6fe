// libFuzzer target for the chat-template library: every input is a chat template, parsed through
// the common_chat_* interface and, when it parses, rendered over a small conversation (a system,
// a user and an assistant message, then the user again) with the generation prompt and the marker
// texts, as the engine renders a request. Whatever the text, the library must refuse it or render
// it within its limits: no crash, no sanitizer report, no hang and no runaway memory.
// Logging is silenced by fuzz_start.cpp.
#include <chat_template/chat.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const common_chat_templates_ptr templates =
      common_chat_templates_init(nullptr, text, "<s>", "</s>");
  if (!templates) return 0;
  common_chat_templates_inputs inputs;
  inputs.messages = {{"system", "You are a helpful assistant."},
                     {"user", "Hello! What is 2 + 2?"},
                     {"assistant", "<think>\nSimple sum.\n</think>\n\n2 + 2 = 4."},
                     {"user", "Thanks. And in Japanese? 日本語で"}};
  inputs.add_generation_prompt = true;
  common_chat_templates_apply(templates.get(), inputs);
  return 0;
}
