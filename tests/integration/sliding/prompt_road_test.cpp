// What reaches the prefill of a sliding-cache model: the marker ids of each family's tokenizer,
// and a DeepSeek request rendered through the real chat template of an npm tokenizer
// configuration exactly as Python's Jinja2 renders it, behind the begin text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "family_roads.h"
#include "support/tokenizer_library.h"

namespace torv::testing {
namespace {

struct MarkerCase {
  const char* name;
  std::string dir;
  const char* begin_text;
  int32_t begin_id;
  const char* end_text;
  int32_t end_id;
};

class SlidingTokenizers : public SlidingFamilies {};

// The engine pads with, ends at and puts in front the ids 151643 and 151646 for DeepSeek and
// 2 for InternLM: the test tokenizers must give those ids the marker texts, and the JavaScript
// tokenizer library must read them alike. The npm DeepSeek-V3 tokenizer has the same texts at 0
// and 1, which is why DeepSeek's is derived from Qwen3's.
TEST_F(SlidingTokenizers, MarkerTextsHaveTheIdsTheEngineUses) {
  const std::vector<MarkerCase> cases = {
      {"DeepSeek", TokenizerDir(TORV_MODEL_DEEPSEEK), kDeepSeekBeginText, kDeepSeekBegin,
       kDeepSeekEndText, kDeepSeekEnd},
      {"InternLM", TokenizerDir(TORV_MODEL_INTERNLM), "<s>", 1, "</s>", kInternlmEnd},
      {"npm DeepSeek-V3", NpmTokenizerDir("deepseek_v3").string(), kDeepSeekBeginText, 0,
       kDeepSeekEndText, 1},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tokenizer = torv_components::Tokenizer::Create(c.dir);
    ASSERT_NE(tokenizer, nullptr);
    EXPECT_EQ(tokenizer->TokenToId(c.begin_text), c.begin_id);
    EXPECT_EQ(tokenizer->IdToToken(c.begin_id), c.begin_text);
    EXPECT_EQ(tokenizer->TokenToId(c.end_text), c.end_id);
    EXPECT_EQ(tokenizer->IdToToken(c.end_id), c.end_text);
    EXPECT_EQ(tokenizer->eos_id(), c.end_id);
    const std::string text = std::string(c.begin_text) + "Hi" + c.end_text;
    const std::vector<int32_t> ids = tokenizer->Encode(text);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids.front(), c.begin_id);
    EXPECT_EQ(ids.back(), c.end_id);
    const std::string corpus = dir_.Write(
        "markers.json", nlohmann::json::array({{{"name", c.name}, {"text", text}}}).dump());
    const std::vector<LibraryResult> library = LibraryResults(c.dir, corpus);
    ASSERT_EQ(library.size(), 1u);
    EXPECT_EQ(library[0].ids, ids);
    EXPECT_EQ(library[0].decoded, tokenizer->Decode(ids));
  }
}

struct ChatCase {
  const char* name;
  const char* system;  // null: not in the request
  const char* user;
  std::vector<int32_t> ids;  // what the prefill runs, pinned
};

class DeepSeekChat : public SlidingFamilies {};

// One engine serves the rows in turn, each request clearing the history; its pack's chunk holds
// every row's prompt, so the last chunk shows all of its ids behind the padding.
TEST_F(DeepSeekChat, RequestsRenderAsJinja2RendersThemAndAreAnsweredGreedily) {
  // The begin id twice: the engine puts the begin text in front of what the template renders,
  // and this template starts with it too. "<｜User｜>" and "<｜Assistant｜>" are plain text to
  // the Qwen vocabulary ("<", "｜", "User", "｜", ">").
  const std::vector<ChatCase> cases = {
      {"system and user",
       "You are terse.",
       "Name three rivers.",
       {151646, 151646, 2610, 525, 50537, 15757, 130957, 1474, 130957, 29, 675, 2326, 35517, 15757,
        130957, 71703, 130957, 29}},
      {"user only",
       nullptr,
       "Name three rivers.",
       {151646, 151646, 27, 130957, 1474, 130957, 29, 675, 2326, 35517, 15757, 130957, 71703,
        130957, 29}},
      // Without a user prompt the template adds no assistant prefix.
      {"system only", "You are terse.", nullptr, {151646, 151646, 2610, 525, 50537, 13}},
  };
  const std::string pack = BuildSlidingPack(dir_, PackOf(TORV_MODEL_DEEPSEEK, 32, 64));
  SlidingEngine engine(EngineOf(TORV_MODEL_DEEPSEEK, pack));
  ASSERT_EQ(engine.init_rc(), 0);
  const double tolerance = GreedyTolerance(engine.model().model().logits_scale(), "float32");
  constexpr size_t kPieces = 4;
  for (size_t i = 0; i < cases.size(); ++i) {
    const ChatCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string rendered = RenderDeepSeekChat(dir_, chat_template_, c.system, c.user);
    const std::vector<int32_t> expected =
        TokenizerOf(TORV_MODEL_DEEPSEEK).Encode(kDeepSeekBeginText + rendered);
    EXPECT_EQ(expected, c.ids) << "the pinned ids are no longer what Jinja2 renders";

    const Answer answer =
        engine.Ask(ChatRequest(chat_template_, c.system, c.user, /*clear_history=*/true), kPieces);
    EXPECT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
    const std::vector<int32_t>& chunk = engine.model().last_chunk_ids();
    ASSERT_LE(expected.size(), chunk.size());
    const std::vector<int32_t> prompt(chunk.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                      chunk.end());
    EXPECT_EQ(prompt, expected);
    EXPECT_EQ(std::count(chunk.begin(), chunk.end() - static_cast<std::ptrdiff_t>(expected.size()),
                         kDeepSeekEnd),
              static_cast<std::ptrdiff_t>(chunk.size() - expected.size()))
        << "padding in front";

    ASSERT_EQ(engine.model().answers().size(), i + 1);
    std::vector<int32_t> sequence = expected;
    const std::vector<int32_t>& tokens = engine.model().answers()[i];
    EXPECT_EQ(tokens.size(), kPieces);
    sequence.insert(sequence.end(), tokens.begin(), tokens.end());
    ExpectGreedyAlongSequence(pack, sequence, expected.size(), tolerance, c.name);
  }
}

}  // namespace
}  // namespace torv::testing
