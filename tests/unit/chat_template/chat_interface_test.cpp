// The common_chat_* interface as the engine's call sites use it: init from a template text and
// marker texts, apply over role/content messages, format_single for the log, and failures that
// come back as results with one error line under the "chat_template" tag.
#include <chat_template/chat.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using torv::testing::LogCapture;

// Level of error lines as LogCapture reports them.
constexpr int32_t kError = 4;

// ChatML, as Qwen models write it.
constexpr const char* kChatMl =
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Init always passes a null model, the only kind init accepts (see InitRefusesAModel). The bos and
// eos texts default to empty.
common_chat_templates_ptr Init(const std::string& text, const std::string& bos = "",
                               const std::string& eos = "") {
  return common_chat_templates_init(nullptr, text, bos, eos);
}

// Only error-level lines are counted, so a test can demand exactly one error per failure while
// lines at other levels are ignored.
size_t ErrorLines(const LogCapture& log) {
  size_t n = 0;
  for (const auto& line : log.Lines()) n += line.level == kError ? 1 : 0;
  return n;
}

// Shows what the render context holds. bos_token and eos_token come from init, and messages carry
// role and content. add_generation_prompt prints in Python style as False. tools and
// enable_thinking stay undefined when the inputs do not set them.
TEST(ChatTemplates, ApplyRendersTheVariablesTheEngineDefines) {
  const auto templates = Init(
      "{{ bos_token }}|{% for m in messages %}{{ m.role }}={{ m.content }};{% endfor %}|"
      "{{ add_generation_prompt }}|{{ tools is defined }}|{{ enable_thinking is defined }}|"
      "{{ eos_token }}",
      "<BOS>", "<EOS>");
  ASSERT_NE(templates, nullptr);
  common_chat_templates_inputs inputs;
  inputs.messages = {{"system", "be brief"}, {"user", "héllo"}};
  inputs.add_generation_prompt = false;
  const common_chat_params params = common_chat_templates_apply(templates.get(), inputs);
  EXPECT_EQ(params.status, 0);
  EXPECT_EQ(params.prompt, "<BOS>|system=be brief;user=héllo;|False|False|False|<EOS>");
}

TEST(ChatTemplates, EnableThinkingFalseIsVisibleToTheTemplate) {
  // Setting enable_thinking to false defines the variable with the value false. By default, as the
  // previous test shows, it is undefined.
  const auto templates = Init("{{ enable_thinking is defined and enable_thinking is false }}");
  ASSERT_NE(templates, nullptr);
  common_chat_templates_inputs inputs;
  inputs.enable_thinking = false;
  EXPECT_EQ(common_chat_templates_apply(templates.get(), inputs).prompt, "True");
}

TEST(ChatTemplates, InitRefusesWhatItCannotRenderWithOneLogLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Line and column are 1-based, and the column restarts after each newline. For example, in "{{
  // m.role }" the stray '}' is the 11th character. When the closing brace is present, the template
  // instead ends at column 13, with the 'for' still open.
  const Case cases[] = {
      {"", "chat template init failed: the template text is empty"},
      {"{% for m in messages %}\n{{ m.role }",
       "chat template init failed: line 2, column 11: unexpected '}'"},
      {"{% for m in messages %}\n{{ m.role }}",
       "chat template init failed: line 2, column 13: unexpected end of template: expected "
       "'endfor' or 'else' to close the 'for' block at line 1"},
      {"{{ messages | frobnicate }}",
       "chat template init failed: line 1, column 15: no filter named 'frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    // A template that cannot be rendered gives null at init rather than an object that would fail
    // later.
    EXPECT_EQ(Init(c.text), nullptr);
    EXPECT_TRUE(log.Has(c.message, "chat_template", kError)) << log.Dump();
    EXPECT_EQ(ErrorLines(log), 1u) << log.Dump();
  }
}

TEST(ChatTemplates, InitRefusesAModel) {
  LogCapture log;
  // A non-null model pointer is refused and logged. Only null is accepted.
  int not_a_model = 0;
  EXPECT_EQ(common_chat_templates_init(reinterpret_cast<const llama_model*>(&not_a_model), kChatMl),
            nullptr);
  EXPECT_TRUE(log.HasFragment("pass no model")) << log.Dump();
}

TEST(ChatTemplates, ApplyFailuresComeBackAsStatusWithOneLogLine) {
  // raise_exception fires only when the first message's role is not user. Other first messages
  // render "ok".
  const auto raising = Init(
      "{% if messages[0].role != 'user' %}{{ raise_exception('Conversation must start with the "
      "user') }}{% endif %}ok");
  ASSERT_NE(raising, nullptr);
  common_chat_templates_inputs system_first;
  system_first.messages = {{"system", "x"}};
  // use_jinja false is refused before rendering, even with a template that would otherwise render.
  common_chat_templates_inputs no_jinja;
  no_jinja.use_jinja = false;

  struct Case {
    const char* name;
    const common_chat_templates* templates;
    const common_chat_templates_inputs* inputs;
    const char* message;
  };
  // Every failure gives status -1 and an empty prompt, including a null templates object.
  const Case cases[] = {
      {"raise_exception", raising.get(), &system_first,
       "chat template render failed: line 1, column 39: Conversation must start with the user"},
      {"use_jinja false", raising.get(), &no_jinja,
       "chat template render failed: only Jinja templates are supported"},
      {"no templates", nullptr, &system_first, "chat template render failed: no templates object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const common_chat_params params = common_chat_templates_apply(c.templates, *c.inputs);
    EXPECT_EQ(params.status, -1);
    EXPECT_TRUE(params.prompt.empty());
    EXPECT_TRUE(log.Has(c.message, "chat_template", kError)) << log.Dump();
    EXPECT_EQ(ErrorLines(log), 1u) << log.Dump();
  }
}

// The fourth argument adds the assistant header after the new message only. Past renders as
// "<|im_start|>system\nbe brief<|im_end|>\n". Adding user "hi" then contributes
// "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n", and that addition is what comes back.
TEST(ChatTemplates, FormatSingleReturnsWhatTheNewMessageAdds) {
  const auto templates = Init(kChatMl);
  ASSERT_NE(templates, nullptr);
  const std::vector<common_chat_msg> past = {{"system", "be brief"}};
  EXPECT_EQ(common_chat_format_single(templates.get(), past, {"user", "hi"}, true, true),
            "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(common_chat_format_single(templates.get(), past, {"assistant", "ok"}, false, true),
            "<|im_start|>assistant\nok<|im_end|>\n");
  // With no past messages, the whole rendering is the addition.
  EXPECT_EQ(common_chat_format_single(templates.get(), {}, {"system", "be brief"}, false, true),
            "<|im_start|>system\nbe brief<|im_end|>\n");
}

// A template whose rendering of more messages does not extend that of fewer ones (it counts
// them up front): the whole rendering is the honest answer.
TEST(ChatTemplates, FormatSingleGivesTheWholeRenderingWhenItDoesNotExtend) {
  const auto templates =
      Init("{{ messages | length }}:{% for m in messages %}{{ m.content }};{% endfor %}");
  ASSERT_NE(templates, nullptr);
  // The past alone renders "1:a;" and the full list renders "2:a;b;". The second does not start
  // with the first, so all of "2:a;b;" comes back.
  EXPECT_EQ(common_chat_format_single(templates.get(), {{"user", "a"}}, {"user", "b"}, false, true),
            "2:a;b;");
}

TEST(ChatTemplates, FormatSingleIsEmptyWhenARenderFails) {
  // The single past message renders without trouble. Only the two-message render raises, so
  // format_single returns empty and the raised text appears in the log.
  const auto templates =
      Init("{% if messages | length > 1 %}{{ raise_exception('one message only') }}{% endif %}x");
  ASSERT_NE(templates, nullptr);
  LogCapture log;
  EXPECT_EQ(common_chat_format_single(templates.get(), {{"user", "a"}}, {"user", "b"}, false, true),
            "");
  EXPECT_TRUE(log.HasFragment("one message only")) << log.Dump();
}

// Freeing null is allowed and does nothing.
TEST(ChatTemplates, FreeAcceptsNull) { common_chat_templates_free(nullptr); }

}  // namespace
