// A Qwen engine through the C interface with greedy sampling, and the pieces it streams for a
// sequence of tokens.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/streamed_answer.h"
#include "torv.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {

// A Qwen engine on the pack and tokenizer directory whose callbacks go to an Answer; null (after
// a test failure) when it does not initialise.
inline torv_handle_t OpenGreedyQwen(const std::string& pack, const std::string& tokenizer) {
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_QWEN;
  params.top_k = 1;
  params.zrm_path = pack.c_str();
  params.tokenizer_path = tokenizer.c_str();
  torv_handle_t handle = nullptr;
  EXPECT_EQ(torv_init(&params, &Answer::Callback, &handle), 0);
  return handle;
}

// The pieces an engine streams for these tokens (the end token adds none and ends them).
inline std::vector<std::string> StreamedPieces(const torv_components::Tokenizer& tokenizer,
                                               const std::vector<int32_t>& tokens) {
  torv_components::StreamDecoder stream(tokenizer);
  std::vector<std::string> pieces;
  for (const int32_t token : tokens) {
    if (tokenizer.IsEos(token)) break;
    pieces.push_back(stream.Push(token));
  }
  return pieces;
}

}  // namespace torv::testing
