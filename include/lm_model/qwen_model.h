// The Qwen decoder model: a prefill and a decode model of one network in one pack, reading their
// past keys and values from KV-cache regions that the model lays out itself and that both models
// share. The windows of those regions slide by address only; nothing is copied in normal flow.
//
// Threads: one request thread drives a model at a time (prefill, decode, reset). InferTaskDoneCb
// runs on the runtime's completion thread and talks to the request thread only through the
// blocking inference's promise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "dnn/zr_runtime.h"
#include "lm_model/common/answer_timer.h"
#include "lm_model/common/cache_windows.h"
#include "lm_model/common/decoder_pack.h"
#include "lm_model/lm_model_base.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"
#include "utils/model_manager.h"

namespace torv::lm_model {

class QwenModel : public LmModelBase {
 public:
  using PrefillPrompt = std::variant<std::vector<int32_t>, const zrDNNTensor*>;

  QwenModel();
  ~QwenModel() override;

  int Init(const LmParams& params) override;
  int ParseMetadata() override;
  void GetMetaData(Metadata& metadata) override;
  int GetPrefillInputTensorType() const override;
  int GetDecodeInputTensorType() const override;
  int32_t GetLastToken() const override { return last_token_; }
  int64_t GetPrefillInputWidth() const override;

  int Reset() override;
  int DoPrefill(const LmInput& input, std::string& text) override;
  int DoDecode(const LmInput& input, std::string& text) override;
  bool ReachedEndOfSentence(torv_model_performance_s& performance) override;
  void FillPerformance(torv_model_performance_s& performance) override;
  int DoPrefillPpl(const LmInput& input) override;
  int DoPrefillPplImpl(const zrDNNTensor& embeddings, std::vector<std::vector<double>>& logits,
                       const utils::InferParam& param) override;
  // One perplexity window of ids from the conversation's current position: row k of logits
  // receives the logits that follow token k. A window that does not fit the cache whole is
  // refused before any run. 0 or -1.
  int32_t DoPrefillPplImpl(const std::vector<int32_t>& ids,
                           std::vector<std::vector<double>>& logits,
                           const utils::InferParam& param);
  void InferTaskDoneCb(void* task, int status, const std::string& model_name) override;

  // The sampled token id, or -1. should_stop, when set, is asked between chunks.
  int32_t DoPrefillImpl(const PrefillPrompt& prompt, const utils::InferParam& param,
                        const std::function<bool()>& should_stop = {});
  int32_t DoDecodeImpl(const zrDNNTensor* embedding, const utils::InferParam& param);
  int32_t DnnModelInfer(const utils::InferParam& param, const std::string& key);

  // Tensor memory of the whole pack, installed as the manager's allocation functions.
  int32_t AllocTensorMem(utils::ModelManager* manager);
  int32_t FreeTensorMem(utils::ModelManager* manager);

  // KV-cache windows.
  int32_t UpdateKvCache(int32_t n);
  int32_t ResetSharedCacheIndex();
  int32_t MoveSharedCachePtr(zrDNNTensor& prefill_input, zrDNNTensor& decode_input,
                             zrDNNTensor& prefill_output, zrDNNTensor& decode_output,
                             int32_t count);
  int32_t ResetSharedInputCachePtr(zrDNNTensor& prefill_input, zrDNNTensor& decode_input,
                                   int32_t count);
  int32_t ResetSharedOutputCachePtr(const zrDNNTensor& input, zrDNNTensor& prefill_output,
                                    zrDNNTensor& decode_output, int32_t count);

  // Precomputed KV cache: loaded at every reset when configured; written by tools.
  int32_t LoadPreKvCache(const std::string& path);
  int32_t SaveKvCache(const std::string& path, int32_t n);

  // Read-only views for tools and tests.
  int32_t last_token() const { return last_token_; }
  int32_t token_processed_this_session() const { return token_processed_this_session_; }
  int32_t load_token_count() const { return load_token_count_; }
  int64_t input_kvcache_total_offset() const { return input_kvcache_total_offset_; }
  int64_t output_kvcache_total_offset() const { return output_kvcache_total_offset_; }
  const std::vector<CachePair>& k_cache_pairs() const { return k_cache_pairs_; }
  const std::vector<CachePair>& v_cache_pairs() const { return v_cache_pairs_; }
  const std::vector<zrDNNTensor>* prefill_inputs() const { return pack_.models().prefill_inputs; }
  const std::vector<zrDNNTensor>* prefill_outputs() const { return pack_.models().prefill_outputs; }
  const std::vector<zrDNNTensor>* decode_inputs() const { return pack_.models().decode_inputs; }
  const std::vector<zrDNNTensor>* decode_outputs() const { return pack_.models().decode_outputs; }
  const zrDTXSysMem& tensor_pool() const { return tensor_pool_; }
  const torv_components::Tokenizer* tokenizer() const { return tokenizer_.get(); }

 private:
  // The text an answer's new token adds; the end token adds only what the stream held back.
  std::string TextOf(int32_t token);
  // Tokens a run can still add before the windows are used up (UpdateKvCache stops the run that
  // reaches the last position).
  int64_t PositionsLeft() const;
  // How a run of prefill chunks goes: generation watches for the end token and the caller's stop,
  // and says when history leaves the mask; perplexity keeps every chunk's logits.
  struct ChunkLoop {
    bool warn_history_drop = false;
    bool stop_at_eos = false;
    std::function<bool()> should_stop;
    // Called after the run of chunk rows [processed, processed + m); non-zero fails the loop.
    std::function<int32_t(int64_t processed, int64_t m)> after_chunk;
  };
  static constexpr int32_t kStopped = 1;  // PrefillChunks ended early without a failure

  // Runs the chunks of total rows from row `first` of the prompt. 0, kStopped or -1.
  int32_t PrefillChunks(const PrefillPrompt& prompt, int64_t first, int64_t total, uint64_t width,
                        const utils::InferParam& param, const ChunkLoop& loop);
  // The chunks of a perplexity window, each run's rows of logits converted into rows
  // [processed, processed + m) of logits. 0 or -1.
  int32_t PerplexityChunks(const PrefillPrompt& prompt, int64_t total, uint64_t width,
                           std::vector<std::vector<double>>& logits,
                           const utils::InferParam& param);
  // Values per token of the decode model's input: 1 for token ids, the width of embeddings.
  int64_t DecodeInputWidth() const;
  // Writes one chunk's token ids or embeddings, positions and mask; -1 after logging.
  int32_t WritePrefillInputs(const PrefillPrompt& prompt, int64_t first, int64_t m, uint64_t width);
  // One prefill run over m tokens from `first`, and the windows' advance after it.
  int32_t RunPrefillChunk(const PrefillPrompt& prompt, int64_t first, int64_t m, uint64_t width,
                          const utils::InferParam& param);

  DecoderPack pack_;
  bool lm_flag_ = false;
  int32_t last_token_ = -1;
  int32_t token_processed_this_session_ = 0;
  size_t input_ids_index_ = 0;
  size_t position_ids_index_ = 1;
  size_t attention_mask_index_ = 2;
  size_t logits_index_ = 0;
  std::vector<CachePair> k_cache_pairs_;
  std::vector<CachePair> v_cache_pairs_;
  bool first_decode_ = false;
  std::unique_ptr<torv_components::Tokenizer> tokenizer_;
  std::unique_ptr<torv_components::StreamDecoder> stream_;
  std::string model_path_;
  MultiModelConfig multi_model_config_;
  bool pre_cache_enable_ = false;
  std::string pre_cache_file_path_;
  int64_t max_shared_total_offset_ = 0;
  int64_t input_kvcache_total_offset_ = 0;
  int64_t output_kvcache_offet_ = 0;
  int64_t output_kvcache_total_offset_ = 0;
  int32_t load_token_count_ = 0;
  zrDTXSysMem tensor_pool_{};
  int64_t prefill_chunk_count_ = 0;
  AnswerTimer timer_;
};

}  // namespace torv::lm_model
