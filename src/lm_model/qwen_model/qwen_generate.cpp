// QwenModel: prefill, decode, the end-of-answer test and the blocking inference they share.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "lm_model/qwen_model.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string QwenModel::TextOf(int32_t token) {
  return tokenizer_->IsEos(token) ? stream_->Flush() : stream_->Push(token);
}

int QwenModel::DoPrefill(const LmInput& input, std::string& text) {
  if (input.type_ != kLmInputText) {
    TORV_LOG_ERROR(kTag, "Invalid prefill lm input type");
    return -1;
  }
  const int64_t start = NowMicros();
  // A new answer in the same conversation: the end token of the previous answer is history now.
  if (tokenizer_->IsEos(last_token_)) last_token_ = -1;
  stream_->Reset();
  int32_t token = -1;
  switch (input.llm_input_.type_) {
    case kLlmInputEmbeddings:
      token = DoPrefillImpl(input.llm_input_.embed_tensor_, input.infer_param_, input.should_stop_);
      break;
    case kLlmInputPrompt:
      token = DoPrefillImpl(tokenizer_->Encode(input.llm_input_.prompt_), input.infer_param_,
                            input.should_stop_);
      break;
    default: TORV_LOG_ERROR(kTag, "Invalid prefill input type"); return -1;
  }
  last_token_ = token;
  const int64_t elapsed = NowMicros() - start;
  if (elapsed > 0) {
    prefill_token_num_ = static_cast<double>(metadata_.chunk_size_) * prefill_chunk_count_;
    prefill_cost_ms_ = static_cast<double>(elapsed) / 1000.0;
    prefill_speed_ = prefill_token_num_ / prefill_cost_ms_ * 1000.0;
  }
  if (token == -1) return -1;
  text = TextOf(last_token_);
  first_decode_ = true;
  // Decode figures belong to this answer only: none until its first decode step.
  decode_start_us_ = 0;
  decode_token_num_ = 0;
  return 0;
}

int32_t QwenModel::WritePrefillInputs(const PrefillPrompt& prompt, int64_t first, int64_t m,
                                      uint64_t width) {
  auto& inputs = *prefill_input_tensors_;
  zrDNNTensor& ids = inputs[input_ids_index_];
  zrDNNTensor& positions = inputs[position_ids_index_];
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
  const auto* tokens = std::get_if<std::vector<int32_t>>(&prompt);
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
  return WriteChunkMask(m);
}

// Row r of a chunk of m real tokens sees the history and the chunk's tokens up to itself; the
// history lies just before the last chunk_size_ columns.
int32_t QwenModel::WriteChunkMask(int64_t m) {
  zrDNNTensor& mask = (*prefill_input_tensors_)[attention_mask_index_];
  const auto chunk = static_cast<int64_t>(metadata_.chunk_size_);
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  const int32_t code = mask.props.data_type;
  if (torv_components::FillLowset(code, mask.mem.virt_addr, chunk * cache_len) != 0) {
    TORV_LOG_ERROR(kTag, "prefill FillLowset mask failed");
    return -1;
  }
  const int64_t history = token_processed_this_session_;
  const int64_t first_open = cache_len - history - chunk;
  for (int64_t r = 0; r < chunk; ++r) {
    const int64_t open = history + std::min(r + 1, m);
    if (torv_components::MemSet(code, mask.mem.virt_addr, r * cache_len + first_open, 0, open) !=
        0) {
      TORV_LOG_ERROR(kTag, "prefill MemSet mask failed");
      return -1;
    }
  }
  return 0;
}

int32_t QwenModel::RunPrefillChunk(const PrefillPrompt& prompt, int64_t first, int64_t m,
                                   uint64_t width, const utils::InferParam& param) {
  if (WritePrefillInputs(prompt, first, m, width) != 0) return -1;
  if (DnnModelInfer(param, "prefill") != 0) {
    TORV_LOG_ERROR(kTag, "DnnModelInfer prefill failed");
    return -1;
  }
  if (UpdateKvCache(static_cast<int32_t>(m)) != 0) {
    TORV_LOG_ERROR(kTag, "Decode UpdateKvCache Failed");
    return -1;
  }
  return 0;
}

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
  if (n > left) {
    TORV_LOG_ERROR(kTag,
                   "the prompt needs {} cache positions, {} of the {} are left: reset the "
                   "conversation (clear_history) or send a shorter prompt",
                   n, left, cache_len);
    return -1;
  }
  int64_t processed = 0;
  int64_t last_row = chunk - 1;
  while (processed < n) {
    if (should_stop && should_stop()) {
      last_token_ = tokenizer_->eos_id();
      return last_token_;
    }
    prefill_chunk_count_ += 1;
    if (cache_len < chunk + token_processed_this_session_) {
      TORV_LOG_WARN(kTag, "now drop a full prefill chunk block of history");
      token_processed_this_session_ = static_cast<int32_t>(cache_len - chunk);
    }
    const int64_t m = std::min(n - processed, chunk);
    if (RunPrefillChunk(prompt, load_token_count_ + processed, m, width, param) != 0) return -1;
    if (tokenizer_->IsEos(last_token_)) return last_token_;
    processed += m;
    token_processed_this_session_ += static_cast<int32_t>(m);
    last_row = m - 1;
  }
  const zrDNNTensor& logits = (*prefill_output_tensors_)[logits_index_];
  return torv_components::DoLmSample(logits.props.data_type, logits.mem.virt_addr,
                                     last_row * static_cast<int64_t>(metadata_.logits_offset_),
                                     static_cast<int64_t>(metadata_.vocab_size_), sampling_params_,
                                     1.0f);
}

int QwenModel::DoDecode(const LmInput& input, std::string& text) {
  if (tokenizer_->IsEos(last_token_)) {
    TORV_LOG_ERROR(kTag,
                   "Eos reached, please call Dodecode() for continuing the conversation, or call "
                   "Reset() to start a new session");
    return -1;
  }
  if (first_decode_) {
    decode_start_us_ = static_cast<double>(NowMicros());
    decode_token_num_ = 0;
  }
  int32_t token = -1;
  switch (input.llm_input_.type_) {
    case kLlmInputEmbeddings:
      token = DoDecodeImpl(input.llm_input_.embed_tensor_, input.infer_param_);
      break;
    case 0:
    case kLlmInputPrompt: token = DoDecodeImpl(nullptr, input.infer_param_); break;
    default: TORV_LOG_ERROR(kTag, "Invalid decode input type"); return -1;
  }
  last_token_ = token;
  decode_token_num_ += 1;
  if (token == -1) return -1;
  text = TextOf(last_token_);
  return 0;
}

int32_t QwenModel::DoDecodeImpl(const zrDNNTensor* embedding, const utils::InferParam& param) {
  first_decode_ = false;
  auto& inputs = *decode_input_tensors_;
  zrDNNTensor& token_input = inputs[input_ids_index_];
  if (embedding != nullptr) {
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
  zrDNNTensor& mask = inputs[attention_mask_index_];
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  if (torv_components::FillLowset(mask.props.data_type, mask.mem.virt_addr, cache_len) != 0) {
    TORV_LOG_ERROR(kTag, "decode FillLowset failed");
    return -1;
  }
  if (torv_components::MemSet(mask.props.data_type, mask.mem.virt_addr,
                              cache_len - 1 - token_processed_this_session_, 0,
                              token_processed_this_session_ + 1) != 0) {
    TORV_LOG_ERROR(kTag, "decode MemSet decode input tensor failed");
    return -1;
  }
  if (DnnModelInfer(param, "decode") != 0) {
    TORV_LOG_ERROR(kTag, "DnnModelInfer decode failed");
    return -1;
  }
  if (UpdateKvCache(1) != 0) {
    TORV_LOG_ERROR(kTag, "Decode UpdateKvCache Failed");
    return -1;
  }
  if (tokenizer_->IsEos(last_token_)) return last_token_;
  token_processed_this_session_ += 1;
  const zrDNNTensor& logits = (*decode_output_tensors_)[logits_index_];
  return torv_components::DoLmSample(logits.props.data_type, logits.mem.virt_addr, 0,
                                     static_cast<int64_t>(metadata_.vocab_size_), sampling_params_,
                                     1.0f);
}

bool QwenModel::ReachedEndOfSentence(torv_model_performance_s& performance) {
  if (!tokenizer_->IsEos(last_token_)) return false;
  FillPerformance(performance);
  return true;
}

// The prefill figures are those of the last prefill; the decode figures cover the decode steps
// since it, and stay zero for an answer that ended with its prefill.
void QwenModel::FillPerformance(torv_model_performance_s& performance) {
  performance.prefill_token_num = static_cast<int64_t>(prefill_token_num_);
  performance.prefill_speed = prefill_speed_;
  performance.prefill_cost_ms = prefill_cost_ms_;
  const double now = static_cast<double>(NowMicros());
  if (decode_start_us_ == 0 || now <= decode_start_us_ || decode_token_num_ == 0) return;
  const double elapsed_ms = (now - decode_start_us_) / 1000.0;
  const double per_token = elapsed_ms / decode_token_num_;
  const double speed = decode_token_num_ / elapsed_ms * 1000.0;
  TORV_LOG_DEBUG(kTag,
                 "\n>>>> prefill token num: {} prefill cost: {} ms, prefill speed: {} tokens/s "
                 "<<<<\n>>>> decode token num: {} cost per token: {} ms, decode speed: {} "
                 "tokens/s <<<<",
                 prefill_token_num_, prefill_cost_ms_, prefill_speed_, decode_token_num_, per_token,
                 speed);
  performance.decode_token_num = static_cast<int64_t>(decode_token_num_);
  performance.decode_speed = speed;
  performance.decode_cost_per_token_ms = per_token;
}

int32_t QwenModel::DnnModelInfer(const utils::InferParam& param, const std::string& key) {
  const std::string& name = model_names_.at(key);
  if (model_manager_->FlushInputMem(name, utils::kClean, {}) != 0) {
    TORV_LOG_ERROR(kTag, "FlushInputMem failed");
    return -1;
  }
  task_done_ = std::promise<int>();
  std::future<int> task_done_ret = task_done_.get_future();
  if (model_manager_->InferTaskAsync(
          name, &task_handle_, param,
          [this](void* task, int32_t status, const std::string& model_name) {
            InferTaskDoneCb(task, status, model_name);
          }) != 0) {
    TORV_LOG_ERROR(kTag, "InferTaskAsync failed");
    return -1;
  }
  int status = -1;
  try {
    status = task_done_ret.get();
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "{}", e.what());
    return -1;
  } catch (...) {
    TORV_LOG_ERROR(kTag, "Unknown exception in task_done_ret.get()");
    return -1;
  }
  task_handle_ = nullptr;
  if (status != 0) {
    TORV_LOG_ERROR(kTag, "InferTaskDoneCb failed");
    return status;
  }
  return 0;
}

void QwenModel::InferTaskDoneCb(void* task, int status, const std::string& model_name) {
  if (status == 0) status = model_manager_->FlushOutputMem(model_name, utils::kInvalidate, {});
  model_manager_->ReleaseTaskHandle(task);
  // Last: the waiting request thread may go on to destroy this model as soon as it wakes.
  task_done_.set_value(status);
}

}  // namespace torv::lm_model
