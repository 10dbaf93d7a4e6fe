// SlidingModel: perplexity, each window a left-padded prefill whose logits are kept.
#include "lm_model/perplexity/perplexity_run.h"
#include "lm_model/sliding_model/sliding_model.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/parallel_rows.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

// A row of logits is a vocabulary wide: a few rows already repay starting a thread.
constexpr int64_t kRowsPerBlock = 4;

// The evaluation's view of a sliding model: a window's real tokens end in the last row of its
// padded chunks, and every window starts from empty caches.
class SlidingWindows final : public PerplexityWindows {
 public:
  SlidingWindows(SlidingModel& model, const utils::InferParam& param, int64_t chunk)
      : model_(model), param_(param), chunk_(chunk) {}

  int32_t Run(const std::vector<int32_t>& window,
              std::vector<std::vector<double>>& logits) override {
    return model_.DoPrefillPplImpl(window, logits, param_);
  }
  size_t FirstRow(size_t length) const override {
    const auto chunk = static_cast<size_t>(chunk_);
    return (length + chunk - 1) / chunk * chunk - length;
  }
  void Reset() override { model_.Reset(); }
  // The logits are int16 read with their scale.
  double Grid() const override { return model_.logits_scale(); }

 private:
  SlidingModel& model_;
  const utils::InferParam& param_;
  int64_t chunk_;
};

}  // namespace

int SlidingModel::DoPrefillPpl(const LmInput& input) {
  const LlmInput& llm = input.llm_input_;
  PerplexityRun run(
      llm.ppl_params_, tag_, PerplexityStyle{}, static_cast<int64_t>(metadata_.cache_len_),
      static_cast<int64_t>(metadata_.chunk_size_), static_cast<int64_t>(metadata_.vocab_size_));
  if (run.Start() != 0) return -1;
  // A chat family scores the request's own prompt; the others the text they were handed.
  std::string text = llm.prompt_;
  if (family_.renders_chat_template && llm.torv_input_ != nullptr &&
      llm.torv_input_->request_num > 0) {
    const char* prompt = llm.torv_input_->requests[0].prompt;
    text = prompt != nullptr ? prompt : "";
  }
  std::vector<int32_t> ids;
  if (tokenizer_->Encode(run.Text(family_.plain_prompt_prefix + text), ids) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the text to score cannot be encoded");
    return -1;
  }
  if (family_.begin_id >= 0) ids.insert(ids.begin(), family_.begin_id);
  SlidingWindows windows(*this, input.infer_param_, static_cast<int64_t>(metadata_.chunk_size_));
  return run.Run(ids, windows);
}

int32_t SlidingModel::DoPrefillPplImpl(const std::vector<int32_t>& ids,
                                       std::vector<std::vector<double>>& logits,
                                       const utils::InferParam& param) {
  const int64_t limit = static_cast<int64_t>(metadata_.head_num_ * metadata_.cache_len_);
  const int64_t chunk = prefill_chunk_len_;
  const zrDNNTensor& output = (*pack_.models().prefill_outputs)[logits_index_];
  const auto vocab = static_cast<int64_t>(metadata_.vocab_size_);
  return RunChunks(ids, param, {}, [&](int64_t c) -> int32_t {
    // The padding rows are never scored: only the rows of real tokens are converted.
    const int64_t first = std::max<int64_t>(0, pad_token_num_ - c * chunk);
    const auto scale = static_cast<double>(logits_scale_);
    utils::ParallelRows(chunk - first, kRowsPerBlock, [&](int64_t begin, int64_t end) {
      for (int64_t r = first + begin; r < first + end; ++r) {
        std::vector<double>& row = logits[static_cast<size_t>(c * chunk + r)];
        const auto* values = static_cast<const int16_t*>(output.mem.virt_addr) + r * vocab;
        for (int64_t j = 0; j < vocab; ++j) row[j] = values[j] * scale;
      }
    });
    if (slide_count_ > limit) {
      TORV_LOG_ERROR_AS(tag_, "已达到token数量上限");
      return -1;
    }
    return 0;
  });
}

}  // namespace torv::lm_model
