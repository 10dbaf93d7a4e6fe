// QwenModel: the perplexity step of an embedding window, keeping every row's logits.
#include <algorithm>

#include "lm_model/qwen_model.h"
#include "torv_components/lm_mem_manager.h"
#include "utils/log.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "QwenModel";

}  // namespace

int QwenModel::DoPrefillPplImpl(const zrDNNTensor& embeddings,
                                std::vector<std::vector<double>>& logits,
                                const utils::InferParam& param) {
  if (embeddings.props.valid_shape_num < 2) {
    TORV_LOG_ERROR(kTag, "perplexity embeddings need two dimensions, not {}",
                   embeddings.props.valid_shape_num);
    return -1;
  }
  const auto total = static_cast<int64_t>(embeddings.props.valid_shape[0]);
  const uint64_t width = embeddings.props.valid_shape[1];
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
  return PrefillChunks(&embeddings, 0, total, width, param, loop) == 0 ? 0 : -1;
}

}  // namespace torv::lm_model
