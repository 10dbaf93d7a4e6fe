// What differs between the models of the sliding-cache family (DeepSeek and InternLM): one record
// each, read by the one SlidingModel that both are.
#pragma once

#include <cstdint>

namespace torv::lm_model {

struct SlidingFamily {
  const char* tag;  // log module
  // Fills the chunks in front of a left-padded prompt, and is the last token of an answer that
  // reached the slide limit.
  int32_t pad_id;
  // Put in front of the ids of a plain prompt (and of a text to score); -1 for none.
  int32_t begin_id;
  // Put in front of the text of a plain prompt (and of a text to score) before it is encoded.
  const char* plain_prompt_prefix;
  // Chat requests are rendered through the request's own chat template, with these marker texts.
  bool renders_chat_template;
  const char* begin_text;
  const char* end_text;
  // lm_flag selects three cache tensors per layer (the third cleared to bytes of 1 by a reset);
  // otherwise the flag is kept and has no effect.
  bool three_tensor_caches;
  // Init creates the repetition-penalty state of the sampler.
  bool repetition_penalties;
  const char* manager_init_failed;  // the message when the pack cannot be loaded
};

}  // namespace torv::lm_model
