// QwenModel: prefill, decode, the end-of-answer test and the blocking inference they share.
#include <algorithm>
#include <cstring>

#include "lm_model/common/chunk_plan.h"
#include "lm_model/qwen_model.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";

}  // namespace

// An end token adds no text of its own: it flushes whatever the stream still holds. Any other
// token is pushed.
std::string QwenModel::TextOf(int32_t token) {
  return tokenizer_->IsEos(token) ? stream_->Flush() : stream_->Push(token);
}

// Only text inputs are accepted. The sampled token, or -1 on failure, becomes last_token_, and
// first_decode_ is set only when the prefill succeeded.
int QwenModel::DoPrefill(const LmInput& input, std::string& text) {
  if (input.type_ != kLmInputText) {
    TORV_LOG_ERROR(kTag, "Invalid prefill lm input type");
    return -1;
  }
  timer_.StartPrefill();
  // A new answer in the same conversation: the end token of the previous answer is history now.
  if (tokenizer_->IsEos(last_token_)) last_token_ = -1;
  // The stream is cleared so that no text pending from the previous answer leaks into this one.
  stream_->Reset();
  int32_t token = -1;
  switch (input.llm_input_.type_) {
    case kLlmInputEmbeddings:
      token = DoPrefillImpl(input.llm_input_.embed_tensor_, input.infer_param_, input.should_stop_);
      break;
    case kLlmInputPrompt: {
      std::vector<int32_t> ids;
      if (tokenizer_->Encode(input.llm_input_.prompt_, ids) != 0) {
        TORV_LOG_ERROR(kTag, "the prompt cannot be encoded");
        return -1;
      }
      token = DoPrefillImpl(ids, input.infer_param_, input.should_stop_);
      break;
    }
    default: TORV_LOG_ERROR(kTag, "Invalid prefill input type"); return -1;
  }
  last_token_ = token;
  // The timer is given whole chunks, not prompt tokens: 300 tokens in chunks of 128 run 3 chunks
  // and count as 384. It is stopped even when the prefill failed.
  timer_.EndPrefill(static_cast<double>(metadata_.chunk_size_ * prefill_chunk_count_));
  if (token == -1) return -1;
  text = TextOf(last_token_);
  first_decode_ = true;
  return 0;
}

// Fills the prefill inputs for m prompt tokens starting at first. The ids or embeddings are
// written first, then the positions, then the attention mask.
int32_t QwenModel::WritePrefillInputs(const PrefillPrompt& prompt, int64_t first, int64_t m,
                                      uint64_t width) {
  const auto* tokens = std::get_if<std::vector<int32_t>>(&prompt);
  // Token ids feed a pack of ids and rows of its width a pack of embeddings: anything else would
  // run the graph on misread values.
  const int64_t given = tokens != nullptr ? 1 : static_cast<int64_t>(width);
  if (given != GetPrefillInputWidth()) {
    TORV_LOG_ERROR(kTag,
                   "the prompt gives {} values per token, the pack's prefill takes {}: token ids "
                   "need a pack without embeddings input, embeddings one of their width",
                   given, GetPrefillInputWidth());
    return -1;
  }
  auto& inputs = *pack_.models().prefill_inputs;
  zrDNNTensor& ids = inputs[input_ids_index_];
  zrDNNTensor& positions = inputs[position_ids_index_];
  // Both tensors are zeroed first, so rows past m in a short last chunk hold zero rather than the
  // previous chunk's values.
  std::memset(ids.mem.virt_addr, 0, ids.mem.size);
  std::memset(positions.mem.virt_addr, 0, positions.mem.size);
  if (const auto* tensor = std::get_if<const zrDNNTensor*>(&prompt)) {
    if (torv_components::MemCopyBothT(
            ids.props.data_type, ids.mem.virt_addr, (*tensor)->mem.virt_addr, 0,
            static_cast<int64_t>(width) * first, static_cast<int64_t>(width) * m) != 0) {
      TORV_LOG_ERROR(kTag, "prerill input embedding MemCopyBothT failed ");
      return -1;
    }
  }
  // Ids are set only for a token prompt, while positions are written for both kinds.
  for (int64_t j = 0; j < m; ++j) {
    if (tokens != nullptr &&
        torv_components::SetValue(ids.props.data_type, ids.mem.virt_addr, j,
                                  (*tokens)[static_cast<size_t>(first + j)]) != 0) {
      TORV_LOG_ERROR(kTag, "prefill SetValue token is failed");
      return -1;
    }
    if (torv_components::SetValue(positions.props.data_type, positions.mem.virt_addr, j,
                                  static_cast<int32_t>(token_processed_this_session_ + j)) != 0) {
      TORV_LOG_ERROR(kTag, "prefill SetValue pos id failed");
      return -1;
    }
  }
  const auto chunk = static_cast<int64_t>(metadata_.chunk_size_);
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  const int64_t history = token_processed_this_session_;
  if (WriteMask((*pack_.models().prefill_inputs)[attention_mask_index_], chunk, cache_len,
                [&](int64_t row) { return AppendedRowSpan(cache_len, chunk, history, m, row); }) !=
      0) {
    TORV_LOG_ERROR(kTag, "prefill MemSet mask failed");
    return -1;
  }
  return 0;
}

// One chunk: write the inputs, run the prefill model, then move the cache windows by m. That last
// step makes this chunk's entries part of the next run's input.
int32_t QwenModel::RunPrefillChunk(const PrefillPrompt& prompt, int64_t first, int64_t m,
                                   uint64_t width, const utils::InferParam& param) {
  if (WritePrefillInputs(prompt, first, m, width) != 0) return -1;
  if (DnnModelInfer(param, kPrefillModel) != 0) {
    TORV_LOG_ERROR(kTag, "DnnModelInfer prefill failed");
    return -1;
  }
  // When the cache is full, UpdateKvCache sets last_token_ to the end token and still returns 0.
  // PrefillChunks checks for that afterwards.
  if (UpdateKvCache(static_cast<int32_t>(m)) != 0) {
    TORV_LOG_ERROR(kTag, "Decode UpdateKvCache Failed");
    return -1;
  }
  return 0;
}

// Returns kStopped when should_stop fires or the end token appears, -1 on a failed chunk, and 0
// once every token has run.
int32_t QwenModel::PrefillChunks(const PrefillPrompt& prompt, int64_t first, int64_t total,
                                 uint64_t width, const utils::InferParam& param,
                                 const ChunkLoop& loop) {
  const auto chunk = static_cast<int64_t>(metadata_.chunk_size_);
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  int64_t processed = 0;
  while (processed < total) {
    if (loop.should_stop && loop.should_stop()) return kStopped;
    prefill_chunk_count_ += 1;
    // The history that the mask shows moves back by a whole chunk so that the run still fits.
    if (cache_len < chunk + token_processed_this_session_) {
      if (loop.warn_history_drop) {
        TORV_LOG_WARN(kTag, "now drop a full prefill chunk block of history");
      }
      // With cache_len 1024, chunk 128 and 950 tokens of history, the history shown becomes 896.
      // Only positions and mask are affected, not the cache windows.
      token_processed_this_session_ = static_cast<int32_t>(cache_len - chunk);
    }
    // The last chunk takes the remainder: 300 tokens in chunks of 128 run as 128, 128 and 44.
    const int64_t m = std::min(total - processed, chunk);
    if (RunPrefillChunk(prompt, first + processed, m, width, param) != 0) return -1;
    // The callback sees the chunk's offset and size before processed and the history move past it.
    if (loop.after_chunk && loop.after_chunk(processed, m) != 0) return -1;
    if (loop.stop_at_eos && tokenizer_->IsEos(last_token_)) return kStopped;
    processed += m;
    token_processed_this_session_ += static_cast<int32_t>(m);
  }
  return 0;
}

// Takes either token ids or a tensor shaped at least [tokens, width]. The first load_token_count_
// tokens are already held by the loaded cache file and are skipped. Returns the sampled token, the
// end token when stopped, or -1.
int32_t QwenModel::DoPrefillImpl(const PrefillPrompt& prompt, const utils::InferParam& param,
                                 const std::function<bool()>& should_stop) {
  int64_t total = 0;
  uint64_t width = 0;
  if (const auto* tokens = std::get_if<std::vector<int32_t>>(&prompt)) {
    total = static_cast<int64_t>(tokens->size());
  } else if (const auto* tensor = std::get_if<const zrDNNTensor*>(&prompt);
             tensor != nullptr && *tensor != nullptr && (*tensor)->props.valid_shape_num >= 2) {
    total = (*tensor)->props.valid_shape[0];
    width = (*tensor)->props.valid_shape[1];
  } else {
    TORV_LOG_ERROR(kTag, "Invalid prefill input");
    return -1;
  }
  prefill_chunk_count_ = 0;
  // The prompt must at least repeat the tokens the cache file already covers.
  if (total < load_token_count_) {
    TORV_LOG_ERROR(kTag, "token_ids_count must be greater than load_token_count_");
    return -1;
  }
  const auto chunk = static_cast<int64_t>(metadata_.chunk_size_);
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  const int64_t n = total - load_token_count_;
  // A run that reaches the end of the windows stops the conversation: a prompt cut there would be
  // answered as if it had been read whole. One that does not fit is refused before any run, and
  // the conversation stays as it was.
  const int64_t left = PositionsLeft();
  // With a cache of 1024 and 900 positions used, PositionsLeft gives 123: a 123-token remainder
  // runs and a 124-token one is refused.
  if (n > left) {
    TORV_LOG_ERROR(kTag,
                   "the prompt needs {} cache positions, {} of the {} are left: reset the "
                   "conversation (clear_history) or send a shorter prompt",
                   n, left, cache_len);
    return -1;
  }
  ChunkLoop loop;
  loop.warn_history_drop = true;
  loop.stop_at_eos = true;
  loop.should_stop = should_stop;
  const int32_t ran = PrefillChunks(prompt, load_token_count_, n, width, param, loop);
  if (ran == -1) return -1;
  // Stopped by torv_abort: the answer ends here.
  if (ran == kStopped && !tokenizer_->IsEos(last_token_)) last_token_ = tokenizer_->eos_id();
  // A stopped prefill returns without sampling, since the chunk it ended on may not hold the
  // prompt's last row.
  if (ran == kStopped) return last_token_;
  // This is the last prompt token's row within the final chunk: 300 tokens with chunk 128 give row
  // 43, and 256 give row 127. An empty remainder takes row chunk − 1.
  const int64_t last_row = n > 0 ? (n - 1) % chunk : chunk - 1;
  const zrDNNTensor& logits = (*pack_.models().prefill_outputs)[logits_index_];
  return torv_components::DoLmSample(logits.props.data_type, logits.mem.virt_addr,
                                     last_row * static_cast<int64_t>(metadata_.logits_offset_),
                                     static_cast<int64_t>(metadata_.vocab_size_), sampling_params_,
                                     1.0f);
}

// Refuses to run once the answer has ended. The sampled token, or -1, becomes last_token_.
int QwenModel::DoDecode(const LmInput& input, std::string& text) {
  if (tokenizer_->IsEos(last_token_)) {
    TORV_LOG_ERROR(kTag,
                   "Eos reached, please call Dodecode() for continuing the conversation, or call "
                   "Reset() to start a new session");
    return -1;
  }
  timer_.CountDecodeStep();
  int32_t token = -1;
  switch (input.llm_input_.type_) {
    case kLlmInputEmbeddings:
      token = DoDecodeImpl(input.llm_input_.embed_tensor_, input.infer_param_);
      break;
    // Type 0 is handled like a prompt: the step feeds back last_token_.
    case 0:
    case kLlmInputPrompt: token = DoDecodeImpl(nullptr, input.infer_param_); break;
    default: TORV_LOG_ERROR(kTag, "Invalid decode input type"); return -1;
  }
  last_token_ = token;
  if (token == -1) return -1;
  text = TextOf(last_token_);
  return 0;
}

// One decode step: writes the token or embedding row, its position and a one-row mask, runs the
// decode model, then moves the cache windows by one.
int32_t QwenModel::DoDecodeImpl(const zrDNNTensor* embedding, const utils::InferParam& param) {
  // The flag is cleared on entry, so it is false even if this step fails.
  first_decode_ = false;
  auto& inputs = *pack_.models().decode_inputs;
  zrDNNTensor& token_input = inputs[input_ids_index_];
  const bool one_row = embedding == nullptr || (embedding->props.valid_shape_num >= 2 &&
                                                embedding->props.valid_shape[0] == 1);
  // A multi-row or shapeless embedding gives 0 values per token, which fails the width check below
  // unless the decode takes a width of 0.
  const int64_t given = embedding == nullptr ? 1 : one_row ? embedding->props.valid_shape[1] : 0;
  if (given != DecodeInputWidth()) {
    TORV_LOG_ERROR(kTag,
                   "the decode step gives {} values per token, the pack's decode takes {}: token "
                   "ids need a pack without embeddings input, embeddings one row of its width",
                   given, DecodeInputWidth());
    return -1;
  }
  if (embedding != nullptr) {
    // The tensor is zeroed because the copy covers only rows × width values.
    std::memset(token_input.mem.virt_addr, 0, token_input.mem.size);
    const int64_t count =
        static_cast<int64_t>(embedding->props.valid_shape[0]) * embedding->props.valid_shape[1];
    if (torv_components::MemCopyBothT(token_input.props.data_type, token_input.mem.virt_addr,
                                      embedding->mem.virt_addr, 0, 0, count) != 0) {
      TORV_LOG_ERROR(kTag, "decode MemCopyBothT embedding failed");
      return -1;
    }
  } else if (torv_components::SetValue(token_input.props.data_type, token_input.mem.virt_addr, 0,
                                       last_token_) != 0) {
    TORV_LOG_ERROR(kTag, "decode SetValue token id failed");
    return -1;
  }
  zrDNNTensor& position = inputs[position_ids_index_];
  if (torv_components::SetValue(position.props.data_type, position.mem.virt_addr, 0,
                                token_processed_this_session_) != 0) {
    TORV_LOG_ERROR(kTag, "decode SetValue token_processed_this_session_ failed");
    return -1;
  }
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  // With cache_len 1024 and 40 tokens of history, the span holds 983 and 41, which end at the
  // window's last position, 1023.
  const MaskSpan open{cache_len - 1 - token_processed_this_session_,
                      token_processed_this_session_ + 1};
  if (WriteMask(inputs[attention_mask_index_], 1, cache_len, [&](int64_t) { return open; }) != 0) {
    TORV_LOG_ERROR(kTag, "decode MemSet decode input tensor failed");
    return -1;
  }
  if (DnnModelInfer(param, kDecodeModel) != 0) {
    TORV_LOG_ERROR(kTag, "DnnModelInfer decode failed");
    return -1;
  }
  if (UpdateKvCache(1) != 0) {
    TORV_LOG_ERROR(kTag, "Decode UpdateKvCache Failed");
    return -1;
  }
  // The end token here can only come from UpdateKvCache running out of cache. The step then
  // returns it without sampling and without advancing the position.
  if (tokenizer_->IsEos(last_token_)) return last_token_;
  // The position advances only after a step that ran and still had cache room.
  token_processed_this_session_ += 1;
  const zrDNNTensor& logits = (*pack_.models().decode_outputs)[logits_index_];
  return torv_components::DoLmSample(logits.props.data_type, logits.mem.virt_addr, 0,
                                     static_cast<int64_t>(metadata_.vocab_size_), sampling_params_,
                                     1.0f);
}

// Performance is filled only when the answer has ended; otherwise it is left untouched.
bool QwenModel::ReachedEndOfSentence(torv_model_performance_s& performance) {
  if (!tokenizer_->IsEos(last_token_)) return false;
  FillPerformance(performance);
  return true;
}

// The prefill figures are those of the last prefill; the decode figures cover the decode steps
// since it, and stay zero for an answer that ended with its prefill.
void QwenModel::FillPerformance(torv_model_performance_s& performance) {
  timer_.Fill(performance);
  TORV_LOG_DEBUG(kTag,
                 "\n>>>> prefill token num: {} prefill cost: {} ms, prefill speed: {} tokens/s "
                 "<<<<\n>>>> decode token num: {} cost per token: {} ms, decode speed: {} "
                 "tokens/s <<<<",
                 timer_.prefill_tokens(), timer_.prefill_cost_ms(), timer_.prefill_speed(),
                 timer_.decode_steps(), performance.decode_cost_per_token_ms,
                 performance.decode_speed);
}

// Looks up the model name by key, so an unknown key throws from at(). Completion is routed back
// through InferTaskDoneCb.
int32_t QwenModel::DnnModelInfer(const utils::InferParam& param, const std::string& key) {
  return pack_.inference().Run(pack_.models().names.at(key), param, {},
                               [this](void* task, int32_t status, const std::string& model_name) {
                                 InferTaskDoneCb(task, status, model_name);
                               });
}

// Hands the finished task back to the inference object with its status and model name.
void QwenModel::InferTaskDoneCb(void* task, int status, const std::string& model_name) {
  pack_.inference().Complete(task, status, model_name, {});
}

}  // namespace torv::lm_model
