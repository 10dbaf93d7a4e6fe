// The sliding-cache decoder models (DeepSeek and InternLM): a prefill and a decode model of one
// pack whose caches are windows of cache_len_ positions in buffers of three windows. A run writes
// its keys and values just past the window's end, then the windows slide forward by the positions
// processed, so the new entries become their last positions; nothing is copied. A prompt is cut
// into left-padded chunks so that its last token lands in the last row of the last chunk. When the
// total slide would pass a window's length the conversation is reset and the answer ends.
//
// What differs between the families is their SlidingFamily record.
//
// Threads: one request thread drives a model at a time; InferTaskDoneCb runs on the runtime's
// completion thread and talks to the request thread only through the blocking inference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat_template/chat.h"
#include "lm_model/common/answer_timer.h"
#include "lm_model/common/cache_windows.h"
#include "lm_model/common/decoder_pack.h"
#include "lm_model/lm_model_base.h"
#include "lm_model/sliding_model/sliding_family.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"
#include "utils/log.h"

namespace torv::lm_model {

class SlidingModel : public LmModelBase {
 public:
  explicit SlidingModel(const SlidingFamily& family);
  ~SlidingModel() override;

  int Init(const LmParams& params) override;
  int ParseMetadata() override;
  int Reset() override;
  // 0 with the text of the first token; 1 when a chat request carries no template (nothing is
  // done); -1 on failure.
  int DoPrefill(const LmInput& input, std::string& text) override;
  int DoPrefillPpl(const LmInput& input) override;
  int DoDecode(const LmInput& input, std::string& text) override;
  bool ReachedEndOfSentence(torv_model_performance_s& performance) override;
  void FillPerformance(torv_model_performance_s& performance) override;
  void InferTaskDoneCb(void* task, int status, const std::string& model_name) override;

  // The sampled token id, or -1.
  int32_t DoPrefillImpl(const std::vector<int32_t>& ids, const utils::InferParam& param,
                        const std::function<bool()>& should_stop = {});
  int32_t DoDecodeImpl(const utils::InferParam& param);
  int32_t DnnModelInfer(const utils::InferParam& param, const std::string& key);
  // The base's window of embeddings stays visible beside this family's window of ids; it serves
  // only the vision-language model's inner model and does nothing here.
  using LmModelBase::DoPrefillPplImpl;
  // One perplexity window: its left-padded chunks run like a prompt's, and every row of every
  // chunk's logits lands in rows [0, padded) of logits. 0 or -1.
  int32_t DoPrefillPplImpl(const std::vector<int32_t>& ids,
                           std::vector<std::vector<double>>& logits,
                           const utils::InferParam& param);
  // Slides the cache input windows of both models by positions x head_num_ entries' worth.
  int32_t UpdateCacheSlide(int64_t positions_times_heads);

  // Read-only views for tools and tests.
  int32_t last_token() const { return last_token_; }
  int32_t token_processed_this_session() const { return token_processed_this_session_; }
  int64_t slide_count() const { return slide_count_; }
  int32_t padded_token_num() const { return padded_token_num_; }
  const CacheLayout& cache_layout() const { return layout_; }
  const PackModels& pack_models() const { return pack_.models(); }
  const torv_components::Tokenizer* tokenizer() const { return tokenizer_.get(); }
  float logits_scale() const { return logits_scale_; }

 private:
  // The ids a request asks to answer; 1 for a chat request without a template; -1 on failure.
  int32_t PromptIds(const LmInput& input, std::vector<int32_t>& ids);
  int32_t RenderChatPrompt(const torv_request_s& request, std::string& prompt);
  // The ids of a plain text: the family's prefix, encoded, behind its begin id.
  int32_t PlainIds(const std::string& text, std::vector<int32_t>& ids) const;
  // Writes chunk c of the plan's ids, positions and mask into the prefill inputs.
  int32_t WritePrefillChunk(const std::vector<int32_t>& ids, int64_t c);
  // Runs the chunks of ids, sliding after each; after_chunk sees each chunk's number.
  int32_t RunChunks(const std::vector<int32_t>& ids, const utils::InferParam& param,
                    const std::function<bool()>& should_stop,
                    const std::function<int32_t(int64_t chunk)>& after_chunk);
  // Points every cache output of the list entries past its input window: where a run writes.
  int32_t PlaceOutputs(std::vector<zrDNNTensor>& inputs, std::vector<zrDNNTensor>& outputs);
  // Past the slide limit: the conversation is reset and the answer ends with the pad id.
  int32_t EndAtSlideLimit();
  std::string TextOf(int32_t token);
  bool AnswerEnded() const;

  const SlidingFamily& family_;
  const TorvLogTag tag_;
  DecoderPack pack_;
  bool lm_flag_ = false;
  int32_t last_token_ = -1;
  int32_t token_processed_this_session_ = 0;
  size_t logits_index_ = 0;
  CacheLayout layout_;
  bool first_decode_ = false;
  std::shared_ptr<torv_components::Tokenizer> tokenizer_;
  std::unique_ptr<torv_components::StreamDecoder> stream_;
  common_chat_templates_ptr chat_templates_;
  std::string chat_template_text_;  // the text chat_templates_ was made from
  std::string model_path_;
  int32_t prompt_token_num_ = 0;
  int32_t prefill_chunk_num_ = 0;
  int32_t prefill_chunk_len_ = 0;
  int32_t padded_token_num_ = 0;
  int32_t pad_token_num_ = 0;
  int32_t window_len_ = 0;
  int64_t slide_count_ = 0;
  int64_t output_kvcache_offet_ = 0;
  float logits_scale_ = 1.0f;
  // The answer ended without an end token: at the slide limit (with a reset), or stopped.
  bool answer_cut_ = false;
  int32_t decode_token_num_ = 0;
  AnswerTimer timer_;
};

}  // namespace torv::lm_model
