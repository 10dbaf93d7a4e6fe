// One templates object rendered from several threads at once gives every thread the same prompt
// (the engine may share one between request threads).
#include <chat_template/chat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ChatTemplatesConcurrency, OneObjectRendersTheSameOnEveryThread) {
  // The template keeps state while it renders: a namespace counter, a macro and loop.index. If
  // render state leaked between threads, the prompt would come out different.
  const auto templates = common_chat_templates_init(
      nullptr,
      "{% set ns = namespace(n=0) %}{% macro show(m) %}[{{ m.role | upper }}] {{ m.content }}"
      "{% endmacro %}{% for m in messages %}{% set ns.n = ns.n + 1 %}{{ show(m) }}{{ loop.index }}"
      "{% endfor %}{{ ns.n }}{{ eos_token }}",
      "", "</s>");
  ASSERT_NE(templates, nullptr);
  common_chat_templates_inputs inputs;
  for (int i = 0; i < 20; ++i)
    inputs.messages.push_back({i % 2 ? "assistant" : "user", "turn " + std::to_string(i)});
  // The single-threaded render is the reference that every thread must reproduce exactly, across
  // 20 alternating user and assistant turns.
  const std::string expected = common_chat_templates_apply(templates.get(), inputs).prompt;
  ASSERT_FALSE(expected.empty());

  constexpr int kThreads = 4;
  // Each thread counts into its own slot, so no lock is needed. The counters are read only after
  // every join.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const common_chat_params params = common_chat_templates_apply(templates.get(), inputs);
        if (params.status != 0 || params.prompt != expected) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
