// OmniModel: initialisation, metadata, the slide of the cache windows, the reset and the feeds.
#include "lm_model/omni_model/omni_model.h"

#include <cstdio>
#include <filesystem>

#include "common/json_reader.h"
#include "common/regular_file.h"
#include "lm_model/omni_model/audio_loader.h"
#include "lm_model/omni_model/image_loader.h"
#include "lm_model/omni_model/omni_tokens.h"
#include "lm_model/omni_model/online_video.h"
#include "lm_model/omni_model/rotary.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

// A cache buffer holds the window, room to slide by a window, and room for a run's new entries.
constexpr int32_t kWindowsPerBuffer = 3;
// The audio encoder's input: 128 mel bins of 200 frames (two seconds), attention over the 100
// steps of its stride-2 convolution, 50 rows out.
const omni::AudioShapes kAudioShapes{omni::kMelBins, omni::kAudioChunkFrames,
                                     omni::kAudioAttentionSize,
                                     omni::AudioChunkOutputRows(omni::kAudioChunkFrames)};
// A tokenizer configuration is a few kilobytes of JSON.
constexpr uint64_t kMaxTokenizerConfigBytes = 16u << 20;

// Joins the directory and the name with the platform's separator.
std::string InDirectory(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

// Packs are shared process-wide by their key: the group's name with the path keeps two bundles'
// packs apart.
utils::ModelInfo GroupInfo(const char* group, const std::string& path) {
  // The key is the group, a space and the path, for example "text /models/a.zrm".
  utils::ModelInfo info;
  info.name = std::string(group) + " " + path;
  info.path = path;
  return info;
}

}  // namespace

// tag_ names this model in every log line it writes.
OmniModel::OmniModel() : tag_{"OmniModel"} {}

OmniModel::~OmniModel() {
  // A run's completion calls back into this model: none may be left when its members go.
  text_.Release();
  audio_.Release();
  vision_.Release();
}

// The order matters. The metadata reads the text pack and is checked against the rotary tables
// from the resources. The embedding table is sized by the parsed vocabulary and width, and the
// encoders' shapes are checked against that width.
int OmniModel::Init(const OmniParams& params) {
  if (LoadPacks(params) != 0 || LoadResources(params) != 0 || ParseMetadata() != 0) return -1;
  if (LoadEmbeddingTable(params.embed_tokens_path_, shapes_.vocab, shapes_.embed_width,
                         embed_tokens_) != 0) {
    TORV_LOG_ERROR_AS(tag_, "embed tokens init failed");
    return -1;
  }
  TORV_LOG_INFO_AS(tag_, "get embed tokens Success");
  if (omni::CheckVisionShapes(vision_.inputs(), vision_.outputs(),
                              static_cast<int64_t>(omni::kPatchBlockFloats), omni::kImageRows,
                              shapes_.embed_width) != 0 ||
      omni::CheckAudioShapes(audio_.inputs(), audio_.outputs(), kAudioShapes,
                             shapes_.embed_width) != 0) {
    return -1;
  }
  // Set before Reset, because its ClearRequest picks the starting conversation by this mode.
  rules_.online_mode = params.online_mode_;
  return Reset();
}

int32_t OmniModel::LoadPacks(const OmniParams& params) {
  if (vision_.Load(GroupInfo("visual", params.vit_zrm_path_), tag_, "visual", "visual") != 0 ||
      audio_.Load(GroupInfo("audio", params.audio_zrm_path_), tag_, "audio", "audio_tower") != 0) {
    return -1;
  }
  utils::ModelInfo text = GroupInfo("text", params.text_zrm_path_);
  text.pair_layout2 = true;
  text.pair_unique_input_num = omni::kTextOwnInputs;
  text.pair_shared_multiple = kWindowsPerBuffer;
  return text_.Load(text, tag_, "text model manager init failed", {"text_model_", "text "});
}

int32_t OmniModel::LoadResources(const OmniParams& params) {
  const std::string& dir = params.resource_dir_;
  if (omni::LoadMelFiltersT(InDirectory(dir, "mel_filters_t.txt"), omni::kMelBins,
                            omni::kFrequencyBins, mel_filters_) != 0 ||
      omni::LogMelFrontEnd::Create(mel_filters_, log_mel_) != 0) {
    return -1;
  }
  std::string text;
  std::string error;
  const std::string config_path = InDirectory(dir, "tokenizer_config.json");
  // The read is capped at kMaxTokenizerConfigBytes. A failure in either the read or the parse
  // reports the error text it set.
  if (!common::ReadRegularFile(config_path, text, error, kMaxTokenizerConfigBytes) ||
      !common::ParseJson(text, tokenizer_config_, error)) {
    TORV_LOG_ERROR_AS(tag_, "the tokenizer configuration cannot be read: {}", error);
    return -1;
  }
  tokenizer_ = torv_components::Tokenizer::Create(InDirectory(dir, "tokenizer.json"));
  if (!tokenizer_) {
    TORV_LOG_ERROR_AS(tag_, "tokenizer create failed: {}", dir);
    return -1;
  }
  // The stream decoder takes the tokenizer by reference, so tokenizer_ must outlive stream_.
  stream_ = std::make_unique<torv_components::StreamDecoder>(*tokenizer_);
  rules_.media_token_texts.clear();
  // One text for each media id, kept in the order of kMediaTokenIds.
  for (const int32_t id : omni::kMediaTokenIds) {
    rules_.media_token_texts.push_back(tokenizer_->IdToToken(id));
  }
  if (omni::LoadRotaryTable(InDirectory(dir, "text_cos.bin"), omni::kRotaryPositions,
                            omni::kRotaryWidth, text_cos_) != 0 ||
      omni::LoadRotaryTable(InDirectory(dir, "text_sin.bin"), omni::kRotaryPositions,
                            omni::kRotaryWidth, text_sin_) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the rotary tables cannot be read from {}", dir);
    return -1;
  }
  return 0;
}

int OmniModel::ParseMetadata() {
  if (omni::ReadTextShapes(text_.models(), omni::kRotaryWidth, shapes_) != 0) return -1;
  // Every position a window can hold needs its row of the rotary tables.
  if (shapes_.cache_len > text_cos_.positions) {
    TORV_LOG_ERROR_AS(tag_, "the window of {} positions is longer than the rotary tables' {} rows",
                      shapes_.cache_len, text_cos_.positions);
    return -1;
  }
  if (!MakeCacheLayout(2 * shapes_.layers, 2, omni::kTextOwnInputs, layout_)) {
    TORV_LOG_ERROR_AS(tag_, "the text pack's {} layers make no cache layout", shapes_.layers);
    return -1;
  }
  metadata_.vocab_size_ = static_cast<uint64_t>(shapes_.vocab);
  metadata_.chunk_size_ = static_cast<uint64_t>(shapes_.chunk);
  metadata_.cache_len_ = static_cast<uint64_t>(shapes_.cache_len);
  metadata_.head_num_ = static_cast<uint64_t>(shapes_.head_num);
  metadata_.head_dim_ = static_cast<uint64_t>(shapes_.head_dim);
  metadata_.num_layer_ = static_cast<uint64_t>(shapes_.layers);
  // The elements of one layer's window: with head_num 2, cache_len 512 and head_dim 64 this is
  // 65536.
  kv_layer_elems_ = shapes_.head_num * shapes_.cache_len * shapes_.head_dim;
  return 0;
}

// steps is in cache_slide_'s units (head_num per position), so count is in elements. A chunk of
// 128 positions with head_num 2 and head_dim 64 slides 128 * 2 * 64 = 16384. The prefill and
// decode inputs slide together, so whichever model runs next sees the same windows.
int32_t OmniModel::UpdateCacheSlide(int64_t steps) {
  const int64_t count = steps * shapes_.head_dim;
  if (SlideCacheWindows(layout_, *text_.models().prefill_inputs, *text_.models().decode_inputs,
                        count) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the cache windows cannot slide by {} elements", count);
    return -1;
  }
  return 0;
}

void OmniModel::ClearRequest() {
  // Online, the conversation starts from a default document that fed text fills; offline it starts
  // as null.
  conversation_ = rules_.online_mode ? omni::CreateDefaultJson() : nlohmann::json();
  // The frame sizes outlive a reset; everything else the conversation gave goes.
  const int32_t width = inputs_.resized_width;
  const int32_t height = inputs_.resized_height;
  inputs_ = omni::ConversationInputs{};
  inputs_.resized_width = width;
  inputs_.resized_height = height;
  prompt_text_.clear();
  input_ids_.clear();
  user_turn_opened_ = false;
  video_fed_ = false;
  audio_fed_ = false;
  image_grid_ = omni::Grid{};
  image_patches_.clear();
  image_embeds_.clear();
  audio_samples_.clear();
  audio_embeds_.clear();
  audio_token_count_ = 0;
  audio_from_video_ = false;
  video_frames_ = omni::FramePairs{};
  video_grid_ = omni::Grid{};
  video_embeds_.clear();
  plan_ = omni::PromptPlan{};
  inputs_embeds_.clear();
  prompt_ = omni::PaddedPrompt{};
  // With this cleared, DoPrefill refuses to run until DoOmniProcess has prepared a new prompt.
  prompt_ready_ = false;
  valid_token_count_ = 0;
}

int OmniModel::Reset() {
  ClearRequest();
  // Initialisation stopped before the text pack was known: there are no windows to put back.
  if (layout_.keys.empty()) return 0;
  // Slides back by every element the answer slid, cache_slide_ * head_dim. On failure cache_slide_
  // is kept, so a later Reset slides back by the same amount.
  if (ClearCacheWindows(layout_, *text_.models().prefill_inputs, *text_.models().decode_inputs,
                        cache_slide_ * shapes_.head_dim) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the cache windows cannot slide back");
    return -1;
  }
  // With last_token_ at -1, DoDecode refuses to run until the next prefill.
  last_token_ = -1;
  last_logits_ = nullptr;
  cache_slide_ = 0;
  generated_count_ = 0;
  answer_cut_ = false;
  // The accelerator sees the cleared caches before the next run, so that runs flush only what
  // the CPU writes for them.
  if (text_.manager().FlushInputMem(text_.models().names.at(kPrefillModel), utils::kClean, {}) !=
      0) {
    TORV_LOG_ERROR_AS(tag_, "FlushInputMem failed");
    return -1;
  }
  return 0;
}

int OmniModel::LoadTextOnline(const char* system_text, const char* user_text) {
  if (!rules_.online_mode) {
    TORV_LOG_ERROR_AS(tag_,
                      "text is fed in online mode only; this engine reads conversation files");
    return -1;
  }
  // video_fed_ and audio_fed_ go with the text, and CheckFedMedia later rejects media fed after
  // it.
  return omni::LoadTextOnline(conversation_, system_text, user_text, video_fed_, audio_fed_);
}

int OmniModel::LoadVideoOnline(const uint8_t* y_data, const uint8_t* uv_data, int width,
                               int height) {
  if (!rules_.online_mode) {
    TORV_LOG_ERROR_AS(tag_, "video frames are fed in online mode only; this engine reads files");
    return -1;
  }
  // A frame past the limit is dropped with a warning and still returns 0, so video_fed_ is set for
  // it as well.
  if (omni::LoadVideoOnline(y_data, uv_data, width, height, video_frames_) != 0) return -1;
  video_fed_ = true;
  return 0;
}

int OmniModel::LoadAudioOnline(const float* samples, int count) {
  if (!rules_.online_mode) {
    TORV_LOG_ERROR_AS(tag_, "audio is fed in online mode only; this engine reads files");
    return -1;
  }
  // Samples append to those already fed and stay until ClearRequest.
  if (omni::AppendOnlineSamples(samples, count, audio_samples_) != 0) return -1;
  audio_fed_ = true;
  return 0;
}

bool OmniModel::ReachedEndOfSentence(torv_model_performance_s& performance) {
  // The answer ends on a cut, on an end-of-sequence token, or after cache_len generated tokens.
  // Only then are the speeds filled in and printed.
  if (!answer_cut_ && !tokenizer_->IsEos(last_token_) && generated_count_ < shapes_.cache_len) {
    return false;
  }
  FillPerformance(performance);
  std::printf("\nPerformance prefill: %.2ftokens/s    decode: %.2ftokens/s\n",
              timer_.prefill_speed(), performance.decode_speed);
  std::fflush(stdout);
  return true;
}

void OmniModel::FillPerformance(torv_model_performance_s& performance) { timer_.Fill(performance); }

}  // namespace torv::lm_model
