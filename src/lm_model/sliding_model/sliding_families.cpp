// The two sliding-cache families: everything in which they differ.
#include "lm_model/deepseek_model.h"
#include "lm_model/internlm_model.h"

namespace torv::lm_model {
namespace {

// DeepSeek's distilled models use the Qwen vocabulary with DeepSeek's markers as added tokens:
// 151643 ends a sentence (and pads), 151646 begins one.
constexpr int32_t kDeepSeekEnd = 151643;
constexpr int32_t kDeepSeekBegin = 151646;
// InternLM2's end-of-sentence id "</s>".
constexpr int32_t kInternlmEnd = 2;

// clang-format off
constexpr SlidingFamily kDeepSeek = {
    "DeepSeekModel",                       // tag
    kDeepSeekEnd,                          // pad_id
    kDeepSeekBegin,                        // begin_id
    "",                                    // plain_prompt_prefix
    true,                                  // renders_chat_template
    "<｜begin▁of▁sentence｜>",             // begin_text
    "<｜end▁of▁sentence｜>",               // end_text
    true,                                  // three_tensor_caches
    false,                                 // repetition_penalties
    "DeepSeek Model manager init failed",  // manager_init_failed
};

constexpr SlidingFamily kInternlm = {
    "InternlmModel",                       // tag
    kInternlmEnd,                          // pad_id
    -1,                                    // begin_id
    "<s>",                                 // plain_prompt_prefix
    false,                                 // renders_chat_template
    "",                                    // begin_text
    "",                                    // end_text
    false,                                 // three_tensor_caches
    true,                                  // repetition_penalties
    "InternLM Model manager init failed",  // manager_init_failed
};
// clang-format on

}  // namespace

DeepSeekModel::DeepSeekModel() : SlidingModel(kDeepSeek) {}

InternlmModel::InternlmModel() : SlidingModel(kInternlm) {}

}  // namespace torv::lm_model
