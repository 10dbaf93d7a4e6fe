// QwenModel: perplexity, each window a prefill from a clean conversation whose every row of logits
// is kept; the same step serves the windows of ids and the vision-language model's windows of
// embeddings.
#include <algorithm>

#include "lm_model/perplexity/perplexity_run.h"
#include "lm_model/qwen_model.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";

// The evaluation's view of a Qwen model: a window's token k has its logits in row k, and every
// window starts from the conversation's beginning (after a preloaded prefix, when one is set).
class QwenWindows final : public PerplexityWindows {
 public:
  QwenWindows(QwenModel& model, const utils::InferParam& param) : model_(model), param_(param) {}

  int32_t Run(const std::vector<int32_t>& window,
              std::vector<std::vector<double>>& logits) override {
    return model_.DoPrefillPplImpl(window, logits, param_);
  }
  size_t FirstRow(size_t) const override { return 0; }
  void Reset() override { model_.Reset(); }

 private:
  QwenModel& model_;
  const utils::InferParam& param_;
};

}  // namespace

int QwenModel::DoPrefillPpl(const LmInput& input) {
  const LlmInput& llm = input.llm_input_;
  if (llm.type_ != kLlmInputPrompt) {
    TORV_LOG_ERROR(kTag, "Invalid prefill input type");
    return -1;
  }
  static const TorvLogTag log_tag(kTag);
  PerplexityRun run(
      llm.ppl_params_, log_tag, PerplexityStyle{}, static_cast<int64_t>(metadata_.cache_len_),
      static_cast<int64_t>(metadata_.chunk_size_), static_cast<int64_t>(metadata_.vocab_size_));
  if (run.Start() != 0) return -1;
  std::vector<int32_t> ids;
  if (tokenizer_->Encode(run.Text(llm.prompt_), ids) != 0) {
    TORV_LOG_ERROR(kTag, "the text to score cannot be encoded");
    return -1;
  }
  QwenWindows windows(*this, input.infer_param_);
  return run.Run(ids, windows);
}

int32_t QwenModel::DoPrefillPplImpl(const std::vector<int32_t>& ids,
                                    std::vector<std::vector<double>>& logits,
                                    const utils::InferParam& param) {
  const auto n = static_cast<int64_t>(ids.size());
  const auto chunk = static_cast<int64_t>(metadata_.chunk_size_);
  const auto cache_len = static_cast<int64_t>(metadata_.cache_len_);
  // A longer window would end the run at the last position, or drop its own first chunks from
  // the mask: its later tokens would be scored without the context the reference gives them.
  const int64_t padded = (n + chunk - 1) / chunk * chunk;
  if (n > PositionsLeft() || token_processed_this_session_ + padded > cache_len) {
    TORV_LOG_ERROR(kTag,
                   "a perplexity window of {} tokens does not fit the cache of {} positions ({} "
                   "preloaded, chunks of {}): choose a smaller max_length",
                   n, cache_len, load_token_count_, chunk);
    return -1;
  }
  return PerplexityChunks(ids, n, 0, logits, param);
}

int QwenModel::DoPrefillPplImpl(const zrDNNTensor& embeddings,
                                std::vector<std::vector<double>>& logits,
                                const utils::InferParam& param) {
  if (embeddings.props.valid_shape_num < 2) {
    TORV_LOG_ERROR(kTag, "perplexity embeddings need two dimensions, not {}",
                   embeddings.props.valid_shape_num);
    return -1;
  }
  return PerplexityChunks(&embeddings, static_cast<int64_t>(embeddings.props.valid_shape[0]),
                          embeddings.props.valid_shape[1], logits, param);
}

int32_t QwenModel::PerplexityChunks(const PrefillPrompt& prompt, int64_t total, uint64_t width,
                                    std::vector<std::vector<double>>& logits,
                                    const utils::InferParam& param) {
  const zrDNNTensor& output = (*pack_.models().prefill_outputs)[logits_index_];
  // Rows [first_row, first_row + rows) of the caller's logits from the rows of the last run.
  const auto convert = [&](int64_t first_row, int64_t rows) -> int32_t {
    if (static_cast<int64_t>(logits.size()) < first_row + rows) {
      TORV_LOG_ERROR(kTag, "perplexity logits of rows {}..{} do not fit {} rows", first_row,
                     first_row + rows, logits.size());
      return -1;
    }
    std::vector<std::vector<double>> block(static_cast<size_t>(rows));
    for (auto& row : block) row.resize(metadata_.vocab_size_);
    if (torv_components::CacheLogitsPpl(output.props.data_type, output.mem.virt_addr, rows,
                                        static_cast<int64_t>(metadata_.logits_offset_),
                                        static_cast<int64_t>(metadata_.vocab_size_), block) != 0) {
      return -1;
    }
    std::move(block.begin(), block.end(), logits.begin() + first_row);
    return 0;
  };
  if (total == 0) return convert(0, static_cast<int64_t>(metadata_.chunk_size_));

  ChunkLoop loop;
  loop.after_chunk = convert;
  return PrefillChunks(prompt, 0, total, width, param, loop) == 0 ? 0 : -1;
}

}  // namespace torv::lm_model
