// The omni model: answers a conversation whose user turn holds text, an image, a video (with its
// sound track) or a sound, from files or fed frame by frame and sample by sample, greedily, with a
// text decoder fed embeddings, three-axis rotary positions and masks, all four as int16, and caches
// that are windows sliding through buffers of three windows.
//
// Three packs do the neural work, each in a model manager of its own: the vision encoder, the
// audio encoder and the text decoder (prefill and decode). Everything else runs here on the CPU:
// the conversation and its chat template, the decoding of media files, the patch blocks of images
// and frame pairs, the log-mel features of sounds, the embedding lookup and the scatter of the
// encoder rows, the positions, masks and rotary rows, and the quantisation.
//
// Threads: one request thread drives the model at a time (feeds, conversation, prefill, decode,
// reset); the completion callbacks run on the runtime's completion thread and talk to the
// request thread only through the blocking inferences.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm_model/common/answer_timer.h"
#include "lm_model/common/cache_windows.h"
#include "lm_model/common/decoder_pack.h"
#include "lm_model/common/encoder_pack.h"
#include "lm_model/lm_model_base.h"
#include "lm_model/omni_model/audio_chunks.h"
#include "lm_model/omni_model/conversation.h"
#include "lm_model/omni_model/frame_pairs.h"
#include "lm_model/omni_model/log_mel.h"
#include "lm_model/omni_model/model_shapes.h"
#include "lm_model/omni_model/positions.h"
#include "lm_model/omni_model/prompt_layout.h"
#include "lm_model/omni_model/resources.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"
#include "utils/log.h"

namespace torv::lm_model {

class OmniModel : public LmModelBase {
 public:
  OmniModel();
  ~OmniModel() override;

  int Init(const OmniParams& params) override;
  int ParseMetadata() override;
  int Reset() override;
  // Renders the conversation, runs its media through their encoders and prepares the padded
  // prompt: embeddings with the encoder rows scattered in, positions, causal mask. 0, or -1 after
  // the lines that say why.
  int DoOmniProcess(const LmInput& input) override;
  int DoPrefill(const LmInput& input, std::string& text) override;
  int DoDecode(const LmInput& input, std::string& text) override;
  int LoadVideoOnline(const uint8_t* y_data, const uint8_t* uv_data, int width,
                      int height) override;
  int LoadAudioOnline(const float* samples, int count) override;
  int LoadTextOnline(const char* system_text, const char* user_text) override;
  bool ReachedEndOfSentence(torv_model_performance_s& performance) override;
  void FillPerformance(torv_model_performance_s& performance) override;
  int32_t GetLastToken() const override { return last_token_; }
  // The logits row the last token was chosen from (int16 of vocabulary size), or nothing.
  LogitsView GetLogitsPtr(size_t size) const override;
  int64_t GetPrefillInputWidth() const override { return shapes_.embed_width; }

  // The next token of a prefill or decode run: the first largest logit, the end of the turn
  // when the cache is full or the request was stopped, -1 on failure.
  int32_t DoTextPrefillImpl(const utils::InferParam& param,
                            const std::function<bool()>& should_stop = {});
  int32_t DoTextDecodeImpl(const utils::InferParam& param);
  // Moves the cache windows of both text models forward by steps x head_dim elements.
  int32_t UpdateCacheSlide(int64_t steps);

  // Read-only views for tools and tests.
  const omni::TextShapes& text_shapes() const { return shapes_; }
  const std::vector<int32_t>& input_ids() const { return input_ids_; }
  const omni::PositionIds& position_ids() const { return prompt_.position_ids; }
  const omni::ConversationInputs& conversation_inputs() const { return inputs_; }
  const std::string& prompt() const { return prompt_text_; }
  int64_t cache_slide() const { return cache_slide_; }
  // The quantisation scale of GetLogitsPtr's row.
  float logits_scale() const { return last_logits_scale_; }
  int32_t generated_count() const { return generated_count_; }
  const torv_components::Tokenizer* tokenizer() const { return tokenizer_.get(); }

 private:
  int32_t LoadPacks(const OmniParams& params);
  int32_t LoadResources(const OmniParams& params);
  int32_t ProcessConversation(const LmInput& input);
  // Checks that what was fed in online mode is in the record the text feed built.
  int32_t CheckFedMedia() const;
  // Each medium's rows through its encoder, and its placeholder block inserted into the prompt.
  int32_t ImagePreprocess(const LmInput& input);
  int32_t AudioPreprocess(const LmInput& input, const char* timing_label);
  int32_t VideoPreprocess(const LmInput& input);
  // The placeholders between start and end, behind a user-turn opening when one is needed.
  int32_t InsertPlaceholderBlock(int32_t start, int32_t placeholder, int64_t count, int32_t end);
  int32_t InsertVideoBlock();
  // What the positions need to know of the request's media.
  omni::RopeMedia RopeMedia() const;
  // One patch block through the vision encoder; its rows appended to rows.
  int32_t RunVision(const LmInput& input, const float* block,
                    std::vector<std::vector<float>>& rows);
  // One chunk of a sound's features through the audio encoder, all its output rows.
  int32_t RunAudio(const LmInput& input, const omni::AudioChunkInputs& chunk,
                   std::vector<std::vector<float>>& rows);
  // The tokens opening a user turn in front of a media block, when the turn has no text and no
  // earlier block opened it.
  std::vector<int32_t> OpenUserTurn();
  int32_t PreparePrompt();
  int32_t WriteOwnInputs(std::vector<zrDNNTensor>& inputs,
                         const std::array<float, omni::kTextOwnInputs>& scales,
                         const std::vector<float>& embeddings, const std::vector<float>& mask,
                         const std::vector<float>& cosines, const std::vector<float>& sines);
  int32_t PlaceOutputs(const std::vector<zrDNNTensor>& inputs, std::vector<zrDNNTensor>& outputs);
  // The cache is full after `steps` more positions: the answer ends.
  bool CacheFullAfter(int64_t steps) const;
  int32_t RunText(const utils::InferParam& param, const char* key);
  // The first largest logit of the row, which GetLogitsPtr then shows.
  int32_t Greedy(const zrDNNTensor& logits, int64_t row);
  std::string TextOf(int32_t token);
  void ClearRequest();

  const TorvLogTag tag_;
  EncoderPack vision_;
  EncoderPack audio_;
  DecoderPack text_;
  omni::TextShapes shapes_;
  CacheLayout layout_;
  int64_t kv_layer_elems_ = 0;

  nlohmann::json tokenizer_config_;
  std::shared_ptr<torv_components::Tokenizer> tokenizer_;
  std::unique_ptr<torv_components::StreamDecoder> stream_;
  omni::EmbeddingTable embed_tokens_;
  std::vector<std::vector<double>> mel_filters_;
  omni::RotaryTable text_cos_;
  omni::RotaryTable text_sin_;
  omni::ConversationRules rules_;
  std::unique_ptr<omni::LogMelFrontEnd> log_mel_;

  // The request: conversation, what it asks for, the prompt and its media.
  nlohmann::json conversation_;
  omni::ConversationInputs inputs_;
  std::string prompt_text_;
  std::vector<int32_t> input_ids_;
  bool user_turn_opened_ = false;
  bool video_fed_ = false;
  bool audio_fed_ = false;
  omni::Grid image_grid_;
  std::vector<float> image_patches_;
  std::vector<std::vector<float>> image_embeds_;
  // The sound: from a file, the feed or the video's sound track (audio_from_video_).
  std::vector<float> audio_samples_;
  omni::LogMel audio_mel_;
  std::vector<std::vector<float>> audio_embeds_;
  int32_t audio_token_count_ = 0;
  bool audio_from_video_ = false;
  // The video's frames, decoded or fed, and their pairs' blocks.
  omni::FramePairs video_frames_;
  omni::Grid video_grid_;
  std::vector<std::vector<float>> video_embeds_;
  // The padded prompt the prefill runs: embedding rows (padding first), positions, mask.
  omni::PromptPlan plan_;
  std::vector<std::vector<float>> inputs_embeds_;
  omni::PaddedPrompt prompt_;
  bool prompt_ready_ = false;
  int64_t valid_token_count_ = 0;

  // The answer.
  int32_t last_token_ = -1;
  int64_t cache_slide_ = 0;
  int32_t generated_count_ = 0;
  bool first_decode_ = false;
  bool answer_cut_ = false;
  const int16_t* last_logits_ = nullptr;
  float last_logits_scale_ = 0.0f;
  AnswerTimer timer_;
};

}  // namespace torv::lm_model
