// Where an omni prompt's ids go: the media blocks before the opening of the answer, and the
// left-padded whole chunks of the prefill with their position ids, valid keys and causal mask.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "lm_model/omni_model/masks.h"
#include "lm_model/omni_model/positions.h"

namespace torv::lm_model::omni {

// A rendered prompt ends by opening the answer: end of turn, newline, start of turn, the
// assistant's role word, newline. Media blocks go in front of these ids.
inline constexpr int64_t kAnswerOpeningIds = 5;
// Cache positions a prompt leaves free for the answer.
inline constexpr int64_t kAnswerRoom = 20;

// Inserts block in front of the last kAnswerOpeningIds ids. 0, or -1 after one error line when
// ids are fewer (no rendered prompt is that short, and the block would land outside it).
int32_t InsertBeforeAnswerOpening(std::vector<int32_t>& ids, const std::vector<int32_t>& block);

// A prompt of `tokens` ids right-aligned in whole chunks of the prefill.
struct PromptPlan {
  int64_t tokens = 0;     // L
  int64_t chunk = 0;      // Q
  int64_t cache_len = 0;  // C
  int64_t padded = 0;     // P = ceil(L / Q) x Q
  int64_t pad = 0;        // P - L padding rows in front
  int64_t chunks = 0;     // P / Q
};

// 0 with the plan, or -1 after one error line: no ids, a chunk or window that is not positive,
// or "Please reduce your input length." when the prompt leaves less than kAnswerRoom positions
// of the window or its padded length P would not fit in it (C need not be a multiple of Q).
int32_t PlanPrompt(int64_t tokens, int64_t chunk, int64_t cache_len, PromptPlan& plan);

// What the prefill reads besides the embedding rows.
struct PaddedPrompt {
  PositionIds position_ids;     // [3][1][P], the padding rows at position 1
  std::vector<bool> key_valid;  // C bits, the last L set: the prompt fills the window's end
  MaskRows causal_mask;         // the last P rows of the causal mask over the window
};

// Pads the [3][1][L] position ids of a planned prompt. 0, or -1 after one error line when they do
// not hold plan.tokens columns on each axis.
int32_t PadPrompt(const PositionIds& positions, const PromptPlan& plan, PaddedPrompt& out);

}  // namespace torv::lm_model::omni
