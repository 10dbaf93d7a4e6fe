// OmniModel: a request's conversation turned into the padded prompt the prefill runs.
#include <chrono>
#include <cstring>
#include <iostream>

#include "lm_model/omni_model/apply_template.h"
#include "lm_model/omni_model/image_loader.h"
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

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int OmniModel::DoOmniProcess(const LmInput& input) {
  if (ProcessConversation(input) != 0 || PreparePrompt() != 0) return -1;
  prompt_ready_ = true;
  return 0;
}

int32_t OmniModel::ProcessConversation(const LmInput& input) {
  if (omni::ApplyTemplate(tokenizer_config_, input.conversation_path_, rules_, conversation_,
                          inputs_, prompt_text_, std::cout) != 0) {
    return -1;
  }
  if (inputs_.has_audio || inputs_.has_video) {
    TORV_LOG_ERROR_AS(tag_,
                      "the conversation holds {}: this engine answers text and image "
                      "conversations only",
                      inputs_.has_audio ? "audio" : "a video");
    return -1;
  }
  if (tokenizer_->Encode(prompt_text_, input_ids_) != 0) return -1;
  if (!inputs_.image_path.empty()) {
    if (ImagePreprocess(input) != 0) return -1;
    const auto rows = static_cast<size_t>(omni::MergedRows(image_grid_));
    std::vector<int32_t> block = OpenUserTurn();
    block.reserve(block.size() + rows + 2);
    block.push_back(omni::kVisionStartId);
    block.resize(block.size() + rows, omni::kImagePadId);
    block.push_back(omni::kVisionEndId);
    if (omni::InsertBeforeAnswerOpening(input_ids_, block) != 0) return -1;
  }
  return 0;
}

std::vector<int32_t> OmniModel::OpenUserTurn() {
  if (inputs_.has_text || user_turn_opened_) return {};
  user_turn_opened_ = true;
  return {kUserTurnOpening.begin(), kUserTurnOpening.end()};
}

int32_t OmniModel::ImagePreprocess(const LmInput& input) {
  const auto start = std::chrono::steady_clock::now();
  if (omni::LoadImageOffline(inputs_.image_path, image_patches_) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the image {} cannot be used", inputs_.image_path);
    return -1;
  }
  zrDNNTensor& patches = vision_.inputs()[0];
  std::memcpy(patches.mem.virt_addr, image_patches_.data(),
              omni::kPatchBlockFloats * sizeof(float));
  if (vision_.Run(input.infer_param_,
                  [this](void* task, int32_t status, const std::string& model_name) {
                    vision_.Complete(task, status, model_name);
                  }) != 0) {
    TORV_LOG_ERROR_AS(tag_, "VisualDnnModelInfer visual failed");
    return -1;
  }
  const auto* rows = static_cast<const float*>(vision_.outputs()[0].mem.virt_addr);
  const int64_t width = shapes_.embed_width;
  image_embeds_.clear();
  for (int64_t r = 0; r < omni::kImageRows; ++r) {
    image_embeds_.emplace_back(rows + r * width, rows + (r + 1) * width);
  }
  image_grid_ = omni::kImageGrid;
  std::printf("ImagePreprocess Time: %.3fms\n", MillisecondsSince(start));
  return 0;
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
  const std::vector<std::vector<float>> none;
  if (omni::ScatterFeatures(input_ids_, omni::kAudioPadId, none, embeds) != 0 ||
      omni::ScatterFeatures(input_ids_, omni::kImagePadId, image_embeds_, embeds) != 0 ||
      omni::ScatterFeatures(input_ids_, omni::kVideoPadId, none, embeds) != 0) {
    return -1;
  }
  omni::RopeMedia media;
  media.has_image = image_grid_.t > 0;
  media.image = image_grid_;
  omni::PositionIds positions;
  if (omni::GetRopeIndex(input_ids_, media, positions) != 0 ||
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
