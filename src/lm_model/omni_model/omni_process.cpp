// OmniModel: a request's conversation turned into the padded prompt the prefill runs.
#include <iostream>

#include "lm_model/omni_model/apply_template.h"
#include "lm_model/omni_model/omni_model.h"
#include "lm_model/omni_model/omni_tokens.h"
#include "lm_model/omni_model/scatter.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

// What opens a user turn of its own for media without text: end of turn, newline, start of
// turn, "user", newline.
constexpr std::array<int32_t, 5> kUserTurnOpening = {
    omni::kTurnEndId, omni::kNewlineId, omni::kTurnStartId, omni::kUserId, omni::kNewlineId};

// Each pair of video frames stands for one second (two frames at two frames per second).
constexpr float kSecondsPerFramePair = 1.0f;

}  // namespace

int OmniModel::DoOmniProcess(const LmInput& input) {
  if (ProcessConversation(input) != 0 || PreparePrompt() != 0) return -1;
  prompt_ready_ = true;
  return 0;
}

int32_t OmniModel::ProcessConversation(const LmInput& input) {
  if (omni::ApplyTemplate(tokenizer_config_, input.conversation_path_, rules_, conversation_,
                          inputs_, prompt_text_, std::cout) != 0 ||
      CheckFedMedia() != 0 || tokenizer_->Encode(prompt_text_, input_ids_) != 0) {
    return -1;
  }
  // The blocks go in front of the answer's opening one after another: image, sound, video.
  if (!inputs_.image_path.empty() &&
      (ImagePreprocess(input) != 0 ||
       InsertPlaceholderBlock(omni::kVisionStartId, omni::kImagePadId,
                              omni::MergedRows(image_grid_), omni::kVisionEndId) != 0)) {
    return -1;
  }
  if (inputs_.has_audio && (AudioPreprocess(input, "AudioPreprocess") != 0 ||
                            InsertPlaceholderBlock(omni::kAudioStartId, omni::kAudioPadId,
                                                   audio_token_count_, omni::kAudioEndId) != 0)) {
    return -1;
  }
  if (inputs_.has_video && (VideoPreprocess(input) != 0 || InsertVideoBlock() != 0)) return -1;
  return 0;
}

int32_t OmniModel::CheckFedMedia() const {
  if (!rules_.online_mode) return 0;
  const char* missing = video_fed_ && !inputs_.has_video   ? "video frames were"
                        : audio_fed_ && !inputs_.has_audio ? "audio was"
                                                           : nullptr;
  if (missing == nullptr) return 0;
  TORV_LOG_ERROR_AS(tag_, "{} fed after the text: feed the text last, so that the turn holds them",
                    missing);
  return -1;
}

std::vector<int32_t> OmniModel::OpenUserTurn() {
  if (inputs_.has_text || user_turn_opened_) return {};
  user_turn_opened_ = true;
  return {kUserTurnOpening.begin(), kUserTurnOpening.end()};
}

int32_t OmniModel::InsertPlaceholderBlock(int32_t start, int32_t placeholder, int64_t count,
                                          int32_t end) {
  std::vector<int32_t> block = OpenUserTurn();
  block.reserve(block.size() + static_cast<size_t>(count) + 2);
  block.push_back(start);
  block.insert(block.end(), static_cast<size_t>(count), placeholder);
  block.push_back(end);
  return omni::InsertBeforeAnswerOpening(input_ids_, block);
}

int32_t OmniModel::InsertVideoBlock() {
  if (!audio_from_video_) {
    return InsertPlaceholderBlock(omni::kVisionStartId, omni::kVideoPadId,
                                  omni::MergedRows(video_grid_), omni::kVisionEndId);
  }
  std::vector<int32_t> placeholders;
  if (omni::InterleavedPlaceholders(RopeMedia(), placeholders) != 0) return -1;
  // A video with its sound track always opens a user turn of its own.
  std::vector<int32_t> block(kUserTurnOpening.begin(), kUserTurnOpening.end());
  user_turn_opened_ = true;
  block.reserve(block.size() + placeholders.size() + 4);
  block.push_back(omni::kVisionStartId);
  block.push_back(omni::kAudioStartId);
  block.insert(block.end(), placeholders.begin(), placeholders.end());
  block.push_back(omni::kAudioEndId);
  block.push_back(omni::kVisionEndId);
  return omni::InsertBeforeAnswerOpening(input_ids_, block);
}

omni::RopeMedia OmniModel::RopeMedia() const {
  omni::RopeMedia media;
  media.has_image = image_grid_.t > 0;
  media.image = image_grid_;
  media.has_video = video_grid_.t > 0;
  media.video = video_grid_;
  media.video_second_per_grid = kSecondsPerFramePair;
  media.audio_token_count = audio_token_count_;
  media.audio_from_video = audio_from_video_;
  return media;
}

int32_t OmniModel::PreparePrompt() {
  const auto tokens = static_cast<int64_t>(input_ids_.size());
  if (omni::PlanPrompt(tokens, shapes_.chunk, shapes_.cache_len, plan_) != 0) {
    std::printf("Please reduce your input length.\n");
    return -1;
  }
  std::vector<std::vector<float>> embeds;
  if (omni::EmbedLookup(embed_tokens_, input_ids_, embeds) != 0) return -1;
  // Every placeholder row must receive its feature row: text that encoded to a placeholder, or a
  // medium whose encoder gave fewer rows, fails here rather than shifting the rows.
  // The sound track of a video lands in its audio placeholders like a sound of its own.
  if (omni::ScatterFeatures(input_ids_, omni::kAudioPadId, audio_embeds_, embeds) != 0 ||
      omni::ScatterFeatures(input_ids_, omni::kImagePadId, image_embeds_, embeds) != 0 ||
      omni::ScatterFeatures(input_ids_, omni::kVideoPadId, video_embeds_, embeds) != 0) {
    return -1;
  }
  omni::PositionIds positions;
  if (omni::GetRopeIndex(input_ids_, RopeMedia(), positions) != 0 ||
      omni::PadPrompt(positions, plan_, prompt_) != 0) {
    return -1;
  }
  std::vector<std::vector<float>> padding;
  if (omni::EmbedLookup(embed_tokens_, std::vector<int32_t>(plan_.pad, omni::kPadId), padding) !=
      0) {
    return -1;
  }
  inputs_embeds_ = std::move(padding);
  inputs_embeds_.insert(inputs_embeds_.end(), std::make_move_iterator(embeds.begin()),
                        std::make_move_iterator(embeds.end()));
  valid_token_count_ = tokens;
  return 0;
}

}  // namespace torv::lm_model
