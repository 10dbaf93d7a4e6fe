// What a generation request of each sliding-cache family is, and which ids reach its prefill:
// DeepSeek renders the request through its chat template and puts its begin text in front;
// InternLM encodes "<s>" followed by the prompt.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sliding_engine.h"
#include "sliding_packs.h"
#include "sliding_reference.h"
#include "sliding_tokenizers.h"
#include "support/requests.h"
#include "support/temp_dir.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {

inline const char* FamilyName(torv_model_type_e type) {
  return type == TORV_MODEL_DEEPSEEK ? "DeepSeek" : "InternLM";
}

// The module tag of the family's log lines.
inline const char* FamilyTag(torv_model_type_e type) {
  return type == TORV_MODEL_DEEPSEEK ? "DeepSeekModel" : "InternlmModel";
}

// The family's end id, which also pads its chunks and ends an answer at the slide limit.
inline int32_t EndId(torv_model_type_e type) {
  return type == TORV_MODEL_DEEPSEEK ? kDeepSeekEnd : kInternlmEnd;
}

class SlidingFamilies : public ::testing::Test {
 protected:
  // The family's tokenizer directory; DeepSeek's is written on first use.
  const std::string& TokenizerDir(torv_model_type_e type) {
    if (type == TORV_MODEL_INTERNLM) return internlm_dir_;
    if (deepseek_dir_.empty()) deepseek_dir_ = WriteDeepSeekTokenizer(dir_);
    return deepseek_dir_;
  }

  const torv_components::Tokenizer& TokenizerOf(torv_model_type_e type) {
    auto& tokenizer = type == TORV_MODEL_DEEPSEEK ? deepseek_ : internlm_;
    if (!tokenizer) tokenizer = torv_components::Tokenizer::Create(TokenizerDir(type));
    EXPECT_NE(tokenizer, nullptr) << FamilyName(type);
    return *tokenizer;
  }

  // A pack of the family's vocabulary with this chunk and window.
  SlidingPackOptions PackOf(torv_model_type_e type, int chunk, int cache) const {
    SlidingPackOptions options;
    options.vocab = type == TORV_MODEL_DEEPSEEK ? kDeepSeekVocab : kInternlmVocab;
    options.chunk = chunk;
    options.cache = cache;
    return options;
  }

  EngineOptions EngineOf(torv_model_type_e type, const std::string& pack, bool lm_flag = false) {
    return {type, pack, TokenizerDir(type), lm_flag};
  }

  // A generation request with this prompt; the strings live as long as the fixture.
  torv_request_s Request(torv_model_type_e type, const std::string& prompt,
                         bool clear_history = false) {
    const char* text = prompts_.emplace_back(std::make_unique<std::string>(prompt))->c_str();
    if (type == TORV_MODEL_DEEPSEEK) {
      return ChatRequest(chat_template_, nullptr, text, clear_history);
    }
    torv_request_s request = PromptRequest(0, text);
    request.clear_history = clear_history;
    return request;
  }

  // The ids the family's prefill runs for a request with this prompt, with the family's test
  // tokenizer or another one.
  std::vector<int32_t> PromptIds(torv_model_type_e type, const std::string& prompt) {
    return PromptIds(type, prompt, TokenizerOf(type));
  }
  std::vector<int32_t> PromptIds(torv_model_type_e type, const std::string& prompt,
                                 const torv_components::Tokenizer& tokenizer) {
    if (type == TORV_MODEL_INTERNLM) return tokenizer.Encode("<s>" + prompt);
    return tokenizer.Encode(kDeepSeekBeginText +
                            RenderDeepSeekChat(dir_, chat_template_, nullptr, prompt.c_str()));
  }

  // A prompt of digits (one token each) whose request runs exactly `tokens` ids, with the family's
  // test tokenizer or another one.
  std::string PromptOfLength(torv_model_type_e type, size_t tokens) {
    return PromptOfLength(type, tokens, TokenizerOf(type));
  }
  std::string PromptOfLength(torv_model_type_e type, size_t tokens,
                             const torv_components::Tokenizer& tokenizer) {
    std::string prompt = "7";
    const size_t base = PromptIds(type, prompt, tokenizer).size();
    EXPECT_LE(base, tokens) << FamilyName(type);
    for (size_t i = base; i < tokens; ++i) prompt += static_cast<char>('0' + i % 10);
    EXPECT_EQ(PromptIds(type, prompt, tokenizer).size(), tokens)
        << FamilyName(type) << " " << prompt;
    return prompt;
  }

  TempDir dir_;
  const std::string chat_template_ = DeepSeekChatTemplate();

 private:
  std::string deepseek_dir_;
  const std::string internlm_dir_ = InternlmTokenizerDir();
  std::unique_ptr<torv_components::Tokenizer> deepseek_;
  std::unique_ptr<torv_components::Tokenizer> internlm_;
  std::vector<std::unique_ptr<std::string>> prompts_;
};

}  // namespace torv::testing
