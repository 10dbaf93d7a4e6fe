// One tokenizer shared by several request threads, as the engine's models share theirs: every
// thread must get the results it would get alone, while the piece cache fills and starts over.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/tokenizer_fixtures.h"
#include "torv_components/tokenizer.h"

namespace torv::torv_components {
namespace {

constexpr int kThreads = 4;
constexpr int kWordsPerThread = 20000;  // together more pieces than the cache keeps

// A word of letters only, so that each number is one piece of its own.
std::string Word(int number) {
  std::string word = " w";
  for (; number > 0; number /= 26) word += static_cast<char>('a' + number % 26);
  return word;
}

// Words no other thread writes, and a few every thread writes.
std::string ThreadText(int thread) {
  std::string text;
  for (int i = 0; i < kWordsPerThread; ++i) {
    text += Word(thread * kWordsPerThread + i);
    if (i % 7 == 0) text += " the \u4F60\u597D";
  }
  return text;
}

TEST(TokenizerConcurrency, SharedTokenizerGivesEachThreadItsOwnResults) {
  auto implementation = tokenizers::Tokenizer::FromBlobJSON(
      testing::ByteLevelDefinition({{"t", "h"}, {"th", "e"}, {" ", "the"}, {"w", "1"}}).dump());
  ASSERT_NE(implementation, nullptr);
  const Tokenizer tokenizer(std::move(implementation), "", "");

  std::vector<std::string> texts;
  std::vector<std::vector<int32_t>> expected;
  for (int t = 0; t < kThreads; ++t) {
    texts.push_back(ThreadText(t));
    expected.push_back(tokenizer.Encode(texts.back()));
  }
  std::vector<std::vector<int32_t>> encoded(kThreads);
  std::vector<std::string> decoded(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      encoded[t] = tokenizer.Encode(texts[t]);
      decoded[t] = tokenizer.Decode(encoded[t]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(encoded[t], expected[t]) << "thread " << t;
    EXPECT_EQ(decoded[t], texts[t]) << "thread " << t;
  }
}

}  // namespace
}  // namespace torv::torv_components
