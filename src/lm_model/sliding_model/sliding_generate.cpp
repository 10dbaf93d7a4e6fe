// SlidingModel: the left-padded prefill, decode steps and the end of an answer.
#include <cstdio>

#include "lm_model/common/chunk_plan.h"
#include "lm_model/sliding_model/sliding_model.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

// Closed mask positions hold this value, quantised with the mask's scale.
constexpr float kClosedMask = -512.0f;

}  // namespace

// Once the answer has ended (an end-of-sentence token, or `answer_cut_`), this flushes whatever
// bytes the stream still holds back instead of pushing the token, so the end token's own text is
// never decoded.
std::string SlidingModel::TextOf(int32_t token) {
  return tokenizer_->IsEos(token) || answer_cut_ ? stream_->Flush() : stream_->Push(token);
}

int32_t SlidingModel::WritePrefillChunk(const std::vector<int32_t>& ids, int64_t c) {
  // Row `r` of chunk `c` maps to prompt index `k`. A negative `k` marks a left-padding row, which
  // takes the family's `pad_id`. The plan uses `window_len_`, so `RunChunks` must have set it
  // first.
  const LeftPaddedPlan plan(static_cast<int64_t>(ids.size()), prefill_chunk_len_, window_len_);
  std::vector<zrDNNTensor>& inputs = *pack_.models().prefill_inputs;
  zrDNNTensor& id_input = inputs[0];
  zrDNNTensor& position_input = inputs[1];
  for (int64_t r = 0; r < prefill_chunk_len_; ++r) {
    const int64_t k = plan.TokenOf(c, r);
    const int32_t id = k >= 0 ? ids[static_cast<size_t>(k)] : family_.pad_id;
    if (torv_components::SetValue(id_input.props.data_type, id_input.mem.virt_addr, r, id) != 0 ||
        torv_components::SetValue(position_input.props.data_type, position_input.mem.virt_addr, r,
                                  plan.PositionOf(c, r)) != 0) {
      TORV_LOG_ERROR_AS(tag_, "the ids and positions of prefill chunk {} cannot be written", c);
      return -1;
    }
  }
  // Each row's open columns come from the plan's span for that row. Every other column of the
  // `window_len_`-wide mask gets `kClosedMask`.
  if (WriteMask(
          inputs[2], prefill_chunk_len_, window_len_, [&](int64_t r) { return plan.RowSpan(c, r); },
          kClosedMask) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the mask of prefill chunk {} cannot be written", c);
    return -1;
  }
  return 0;
}

// Returns 0 when all chunks have run, -1 on a failure, 1 when `should_stop` fires, or any nonzero
// value `after_chunk` returns, which also stops the loop.
int32_t SlidingModel::RunChunks(const std::vector<int32_t>& ids, const utils::InferParam& param,
                                const std::function<bool()>& should_stop,
                                const std::function<int32_t(int64_t chunk)>& after_chunk) {
  const int64_t n = static_cast<int64_t>(ids.size());
  const LeftPaddedPlan plan(n, prefill_chunk_len_, static_cast<int64_t>(metadata_.cache_len_));
  prompt_token_num_ = static_cast<int32_t>(n);
  prefill_chunk_num_ = static_cast<int32_t>(plan.chunks());
  padded_token_num_ = static_cast<int32_t>(plan.padded());
  pad_token_num_ = static_cast<int32_t>(plan.pad());
  // This has to be set before the loop, because `WritePrefillChunk` rebuilds its plan from
  // `window_len_`. That makes its plan match the one built here from `cache_len_`.
  window_len_ = static_cast<int32_t>(metadata_.cache_len_);
  const auto heads = static_cast<int64_t>(metadata_.head_num_);
  for (int64_t c = 0; c < plan.chunks(); ++c) {
    if (should_stop && should_stop()) return 1;
    // The cache outputs are placed behind the windows' current positions before each run, because
    // the previous chunk's slide has moved those windows.
    if (WritePrefillChunk(ids, c) != 0 ||
        PlaceOutputs(*pack_.models().prefill_inputs, *pack_.models().prefill_outputs) != 0) {
      return -1;
    }
    if (DnnModelInfer(param, kPrefillModel) != 0) {
      TORV_LOG_ERROR_AS(tag_, "DnnModelInfer prefill failed");
      return -1;
    }
    // `UpdateCacheSlide` multiplies by `head_dim`. With chunks of 32, 2 heads and a `head_dim` of
    // 64, each chunk slides the windows by 4096 elements.
    if (UpdateCacheSlide(prefill_chunk_len_ * heads) != 0) return -1;
    slide_count_ += heads * prefill_chunk_len_;
    if (after_chunk) {
      const int32_t next = after_chunk(c);
      if (next != 0) return next;
    }
  }
  return 0;
}

int32_t SlidingModel::DoPrefillImpl(const std::vector<int32_t>& ids, const utils::InferParam& param,
                                    const std::function<bool()>& should_stop) {
  if (ids.empty()) {
    TORV_LOG_ERROR_AS(tag_, "the prompt has no tokens");
    return -1;
  }
  // `slide_count_` counts positions times heads, so this limit means more than `cache_len_`
  // positions. For example, with a cache of 1024 and chunks of 128, the ninth chunk brings the
  // count to 1152 positions and crosses it.
  const int64_t limit = static_cast<int64_t>(metadata_.head_num_ * metadata_.cache_len_);
  bool past_limit = false;
  const int32_t ran = RunChunks(ids, param, should_stop, [&](int64_t) {
    past_limit = slide_count_ > limit;
    return past_limit ? 1 : 0;
  });
  if (ran == -1) return -1;
  // This is tested before `ran == 1`, because `after_chunk` returns 1 only when the limit has been
  // crossed.
  if (past_limit) return EndAtSlideLimit();
  // Stopped by torv_abort: the answer ends here.
  if (ran == 1) {
    answer_cut_ = true;
    return family_.pad_id;
  }
  const zrDNNTensor& logits = (*pack_.models().prefill_outputs)[logits_index_];
  // With left padding, the prompt's last token sits in the last row of the last chunk. That row
  // starts at `(chunk_size - 1) * vocab_size`.
  return torv_components::DoLmSample(
      logits.props.data_type, logits.mem.virt_addr,
      static_cast<int64_t>((metadata_.chunk_size_ - 1) * metadata_.vocab_size_),
      static_cast<int64_t>(metadata_.vocab_size_), sampling_params_, logits_scale_);
}

int SlidingModel::DoPrefill(const LmInput& input, std::string& text) {
  if (input.type_ != kLmInputText) {
    TORV_LOG_ERROR_AS(tag_, "Invalid prefill input type");
    return -1;
  }
  std::vector<int32_t> ids;
  const int32_t built = PromptIds(input, ids);
  // A nonzero result from building the prompt is passed back unchanged.
  if (built != 0) return built;
  answer_cut_ = false;
  stream_->Reset();
  timer_.StartPrefill();
  last_token_ = DoPrefillImpl(ids, input.infer_param_, input.should_stop_);
  // The prefill time is counted over the padded token count, so padding rows are included.
  timer_.EndPrefill(padded_token_num_);
  decode_token_num_ = 0;
  if (last_token_ == -1) return -1;
  text = TextOf(last_token_);
  // This flag is set only after a successful prefill. It makes the first decode step start its
  // positions at the unpadded prompt length.
  first_decode_ = true;
  return 0;
}

int32_t SlidingModel::DoDecodeImpl(const utils::InferParam& param) {
  if (first_decode_) {
    // Positions continue from the real prompt length, not from the padded length the prefill ran.
    token_processed_this_session_ = prompt_token_num_;
    first_decode_ = false;
  }
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  // The step would open one column more than the window has (a prompt that fills the window).
  if (token_processed_this_session_ >= cache_len) return EndAtSlideLimit();
  std::vector<zrDNNTensor>& inputs = *pack_.models().decode_inputs;
  if (torv_components::SetValue(inputs[0].props.data_type, inputs[0].mem.virt_addr, 0,
                                last_token_) != 0 ||
      torv_components::SetValue(inputs[1].props.data_type, inputs[1].mem.virt_addr, 0,
                                token_processed_this_session_) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the id and position of the decode step cannot be written");
    return -1;
  }
  // The open span starts at `cache_len - t - 1` and covers `t + 1` columns, where `t` is the
  // current position. With a cache of 1024 and `t = 10`, that is columns 1013 to 1023: the ten
  // earlier tokens plus this one.
  const MaskSpan open{cache_len - token_processed_this_session_ - 1,
                      token_processed_this_session_ + 1};
  if (WriteMask(
          inputs[2], 1, cache_len, [&](int64_t) { return open; }, kClosedMask) != 0 ||
      PlaceOutputs(inputs, *pack_.models().decode_outputs) != 0) {
    return -1;
  }
  if (DnnModelInfer(param, kDecodeModel) != 0) {
    TORV_LOG_ERROR_AS(tag_, "DnnModelInfer decode failed");
    return -1;
  }
  const auto heads = static_cast<int64_t>(metadata_.head_num_);
  if (UpdateCacheSlide(heads) != 0) return -1;
  slide_count_ += heads;
  // One decode step slides the windows by one position per head. The check mirrors the prefill
  // limit of `heads * cache_len`.
  if (slide_count_ > heads * cache_len) return EndAtSlideLimit();
  token_processed_this_session_ += 1;
  if (token_processed_this_session_ >= cache_len) {
    TORV_LOG_ERROR_AS(tag_, "已达到token数量上限");
    return -1;
  }
  const zrDNNTensor& logits = (*pack_.models().decode_outputs)[logits_index_];
  // A decode step has a single row of logits, so sampling reads from offset 0.
  return torv_components::DoLmSample(logits.props.data_type, logits.mem.virt_addr, 0,
                                     static_cast<int64_t>(metadata_.vocab_size_), sampling_params_,
                                     logits_scale_);
}

int SlidingModel::DoDecode(const LmInput& input, std::string& text) {
  // The token count below grows even when the step fails.
  if (AnswerEnded()) {
    TORV_LOG_ERROR_AS(tag_,
                      "Eos reached, please call DoDecode() for continuing the conversation, or "
                      "call Reset() to start a new session");
    return -1;
  }
  timer_.CountDecodeStep();
  last_token_ = DoDecodeImpl(input.infer_param_);
  decode_token_num_ += 1;
  if (last_token_ == -1) return -1;
  text = TextOf(last_token_);
  return 0;
}

bool SlidingModel::AnswerEnded() const { return answer_cut_ || tokenizer_->IsEos(last_token_); }

bool SlidingModel::ReachedEndOfSentence(torv_model_performance_s& performance) {
  // The answer also counts as ended once the decode steps reach the window length, even without an
  // end-of-sentence token. In either case the performance figures are filled and printed.
  if (!AnswerEnded() && decode_token_num_ < window_len_) return false;
  FillPerformance(performance);
  std::printf("\nPerformance prefill: %.2ftokens/s    decode: %.2ftokens/s\n",
              timer_.prefill_speed(), performance.decode_speed);
  std::fflush(stdout);
  return true;
}

void SlidingModel::FillPerformance(torv_model_performance_s& performance) {
  timer_.Fill(performance);
}

}  // namespace torv::lm_model
