// The engine against the JavaScript tokenizer library on real tokenizer files: every corpus
// entry, and thousands of random texts, must encode to the library's ids and decode back to the
// library's text, and streaming the ids must give the same text without ever handing out a
// broken character.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/tokenizer_oracle.h"
#include "tokenizer/engine/utf8.h"

namespace torv::torv_components {
namespace {

using testing::ExpectMatchesReference;
using testing::MissingAsset;

class NpmTokenizerOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(NpmTokenizerOracle, EncodesAndDecodesAsTheJavaScriptLibrary) {
  const auto dir = testing::NpmTokenizerDir(GetParam());
  ASSERT_EQ(MissingAsset(dir / "tokenizer.json"), "");
  ExpectMatchesReference(dir, dir);
}

// Texts drawn at random (with a fixed seed) from pieces that stress the expressions and the
// merges: case-insensitive contractions, digit runs, whitespace kinds, scripts, combining
// marks, emoji sequences, special-token text and near misses.
std::vector<std::string> RandomTexts(size_t count) {
  const std::vector<std::string> pools = {
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "0123456789",
      " ",
      "  \t",
      "\n",
      "\r\n",
      "'s'S'll'LL're've'm'd",
      ".,;:!?-_()[]{}<>/\\\"@#$%^&*+=~`|",
      "\u4F60\u597D\u4E16\u754C\u673A\u5668\u5B66\u4E60\u9F98\u9750",
      "\u3053\u3093\u306B\u3061\u306F\u30AB\u30BF\u6F22\u5B57",
      "\uC548\uB155\uD558\uC138\uC694",
      "\u00C0\u00C9\u00CE\u00D5\u00DC\u00E7\u00F1\u00DF",
      "e\u0301a\u0300\u3099",
      "\U0001F600\U0001F44D\U0001F3FD\u200D\U0001F1EB\U0001F1F7",
      "\u00A0\u2009\u3000",
      "\u0661\u0662\u2163\u2460\uFF21\uFF11",
      "<|im_start|><|im_end|><think></think>",
      "<s></s><unk>",
      "\u2581",
      "<\uFF5Cbegin\u2581of\u2581sentence\uFF5C><\uFF5CUser\uFF5C>",
      "\u03A9\u03C9\u2211\u222B\u221A\u01C5"};
  std::mt19937 random(20240601);
  const auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    for (size_t chunks = 1 + below(12); chunks > 0; --chunks) {
      const std::string& pool = pools[below(pools.size())];
      std::vector<std::string> chars;
      for (size_t pos = 0; pos < pool.size(); pos += tokenizers::engine::CharLength(pool, pos)) {
        chars.push_back(pool.substr(pos, tokenizers::engine::CharLength(pool, pos)));
      }
      for (size_t k = 1 + below(6); k > 0; --k) {
        text += below(10) < 7 ? chars[below(chars.size())] : pool;
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST_P(NpmTokenizerOracle, RandomTextsEncodeAndDecodeAsTheJavaScriptLibrary) {
  const auto dir = testing::NpmTokenizerDir(GetParam());
  ASSERT_EQ(MissingAsset(dir / "tokenizer.json"), "");
  nlohmann::json corpus = nlohmann::json::array();
  for (const std::string& text : RandomTexts(1000)) {
    corpus.push_back({{"name", "random " + std::to_string(corpus.size())}, {"text", text}});
  }
  testing::TempDir scratch;
  ExpectMatchesReference(dir, dir, scratch.Write("random.json", corpus.dump()));
}

INSTANTIATE_TEST_SUITE_P(RealTokenizers, NpmTokenizerOracle,
                         ::testing::Values("qwen3", "deepseek_v3", "llama2"));

// vocab.json + merges.txt + added_tokens.json made from Qwen's vocabulary must tokenize as a
// GPT-2 style byte-level BPE over the same vocabulary does in the reference library.
TEST(ByteLevelBpeOracle, EncodesAndDecodesAsTheJavaScriptLibrary) {
  const auto source = testing::NpmTokenizerDir("qwen3") / "tokenizer.json";
  ASSERT_EQ(MissingAsset(source), "");
  const auto qwen = nlohmann::json::parse(testing::ReadFileBytes(source));

  std::string merges = "#version: 0.2\n";
  for (const auto& rule : qwen["model"]["merges"]) {
    merges += rule[0].get<std::string>() + " " + rule[1].get<std::string>() + "\n";
  }
  nlohmann::json added = nlohmann::json::object();
  nlohmann::json reference_added = nlohmann::json::array();
  for (const auto& token : qwen["added_tokens"]) {
    added[token["content"].get<std::string>()] = token["id"];
    reference_added.push_back({{"id", token["id"]},
                               {"content", token["content"]},
                               {"special", true},
                               {"single_word", false},
                               {"lstrip", false},
                               {"rstrip", false},
                               {"normalized", false}});
  }
  const nlohmann::json config = {{"eos_token", "<|im_end|>"}};

  testing::TempDir files;
  files.Write("vocab.json", qwen["model"]["vocab"].dump());
  files.Write("merges.txt", merges);
  files.Write("added_tokens.json", added.dump());
  files.Write("tokenizer_config.json", config.dump());

  const nlohmann::json byte_level = {{"type", "ByteLevel"},
                                     {"add_prefix_space", false},
                                     {"trim_offsets", false},
                                     {"use_regex", true}};
  const nlohmann::json reference_definition = {
      {"version", "1.0"},
      {"added_tokens", reference_added},
      {"normalizer", nullptr},
      {"pre_tokenizer", byte_level},
      {"post_processor", nullptr},
      {"decoder", byte_level},
      {"model",
       {{"type", "BPE"}, {"vocab", qwen["model"]["vocab"]}, {"merges", qwen["model"]["merges"]}}}};
  testing::TempDir reference;
  reference.Write("tokenizer.json", reference_definition.dump());
  reference.Write("tokenizer_config.json", config.dump());

  ExpectMatchesReference(files.path(), reference.path());
}

}  // namespace
}  // namespace torv::torv_components
