// OmniModel: a request's media through their encoders into the rows the prompt's placeholders
// receive: the image, the sound (a file, the feed or a video's sound track) and the video.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lm_model/omni_model/audio_encode.h"
#include "lm_model/omni_model/audio_loader.h"
#include "lm_model/omni_model/image_loader.h"
#include "lm_model/omni_model/omni_model.h"
#include "lm_model/omni_model/video_loader.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

// Elapsed time on the steady clock, in milliseconds with a fraction, for the printed timings.
double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Copies the bytes of every value into the tensor's mapped memory, so the vector must hold exactly
// as many values as the input takes.
template <typename T>
void CopyInto(zrDNNTensor& tensor, const std::vector<T>& values) {
  std::memcpy(tensor.mem.virt_addr, values.data(), values.size() * sizeof(T));
}

// Appends count rows of width floats each and keeps the rows already there. With count 2 and width
// 4 the new rows are values[0..4) and values[4..8).
void AppendRows(const zrDNNTensor& output, int64_t count, int64_t width,
                std::vector<std::vector<float>>& rows) {
  const auto* values = static_cast<const float*>(output.mem.virt_addr);
  for (int64_t r = 0; r < count; ++r) {
    rows.emplace_back(values + r * width, values + (r + 1) * width);
  }
}

}  // namespace

// Copies one patch block into the vision input and appends kImageRows rows of embed_width to rows
// without clearing it, so a video's blocks accumulate in order.
int32_t OmniModel::RunVision(const LmInput& input, const float* block,
                             std::vector<std::vector<float>>& rows) {
  std::memcpy(vision_.inputs()[0].mem.virt_addr, block, omni::kPatchBlockFloats * sizeof(float));
  if (vision_.Run(input.infer_param_,
                  [this](void* task, int32_t status, const std::string& model_name) {
                    vision_.Complete(task, status, model_name);
                  }) != 0) {
    TORV_LOG_ERROR_AS(tag_, "VisualDnnModelInfer visual failed");
    return -1;
  }
  AppendRows(vision_.outputs()[0], omni::kImageRows, shapes_.embed_width, rows);
  return 0;
}

// Unlike RunVision, this clears rows first: each call gives only the rows of its own chunk, which
// EncodeAudioChunks collects.
int32_t OmniModel::RunAudio(const LmInput& input, const omni::AudioChunkInputs& chunk,
                            std::vector<std::vector<float>>& rows) {
  std::vector<zrDNNTensor>& inputs = audio_.inputs();
  CopyInto(inputs[0], chunk.mel);
  CopyInto(inputs[1], chunk.frame_mask);
  CopyInto(inputs[2], chunk.attention);
  if (audio_.Run(input.infer_param_,
                 [this](void* task, int32_t status, const std::string& model_name) {
                   audio_.Complete(task, status, model_name);
                 }) != 0) {
    return -1;
  }
  rows.clear();
  AppendRows(audio_.outputs()[0], omni::AudioChunkOutputRows(omni::kAudioChunkFrames),
             shapes_.embed_width, rows);
  return 0;
}

int32_t OmniModel::ImagePreprocess(const LmInput& input) {
  const auto start = std::chrono::steady_clock::now();
  if (omni::LoadImageOffline(inputs_.image_path, image_patches_) != 0) {
    TORV_LOG_ERROR_AS(tag_, "the image {} cannot be used", inputs_.image_path);
    return -1;
  }
  // Cleared so the rows of an earlier image are not kept in front of this one's.
  image_embeds_.clear();
  if (RunVision(input, image_patches_.data(), image_embeds_) != 0) return -1;
  image_grid_ = omni::kImageGrid;
  std::printf("ImagePreprocess Time: %.3fms\n", MillisecondsSince(start));
  return 0;
}

int32_t OmniModel::AudioPreprocess(const LmInput& input, const char* timing_label) {
  const auto start = std::chrono::steady_clock::now();
  // Samples are read from the file only offline and only when the conversation names a sound.
  // Otherwise audio_samples_ already holds the fed samples or a video's sound track.
  if (inputs_.has_audio && !rules_.online_mode &&
      omni::LoadAudioOffline(inputs_.audio_path, audio_samples_) != 0) {
    return -1;
  }
  if (log_mel_->Compute(audio_samples_.data(), static_cast<int64_t>(audio_samples_.size()),
                        audio_mel_) != 0) {
    return -1;
  }
  audio_embeds_.clear();
  const omni::AudioEncoderRun run = [this, &input](const omni::AudioChunkInputs& chunk,
                                                   std::vector<std::vector<float>>& rows) {
    return RunAudio(input, chunk, rows);
  };
  if (omni::EncodeAudioChunks(audio_mel_, run, audio_embeds_) != 0) return -1;
  // The placeholder count comes from the valid mel frames, not from the rows produced, so the two
  // are compared next.
  audio_token_count_ = omni::AudioPlaceholderCount(audio_mel_.valid_frames);
  // A clip of one or two frames asks for a placeholder that the encoder gives no row for.
  if (static_cast<int64_t>(audio_embeds_.size()) != audio_token_count_) {
    TORV_LOG_ERROR_AS(tag_,
                      "a sound of {} samples is too short for the audio encoder, which needs {} "
                      "samples at least",
                      audio_samples_.size(), 2 * omni::kAudioHop + 1);
    return -1;
  }
  std::printf("%s Time: %.3fms\n", timing_label, MillisecondsSince(start));
  return 0;
}

int32_t OmniModel::VideoPreprocess(const LmInput& input) {
  const auto start = std::chrono::steady_clock::now();
  if (!rules_.online_mode) {
    omni::OfflineVideo video;
    // The video's sound is collected only when the conversation has no sound of its own.
    const auto sound = inputs_.has_audio ? omni::VideoSound::kIgnore : omni::VideoSound::kCollect;
    if (omni::LoadVideoOffline(inputs_.video_path, sound, video) != 0) {
      TORV_LOG_ERROR_AS(tag_, "the video {} cannot be used", inputs_.video_path);
      return -1;
    }
    video_frames_ = std::move(video.frames);
    audio_from_video_ = video.sound_used;
    if (audio_from_video_) audio_samples_ = std::move(video.sound);
  }
  const std::vector<float>& patches = video_frames_.patches();
  // Integer division: frames that do not fill a whole block are dropped.
  const auto blocks = static_cast<int32_t>(patches.size() / omni::kPatchBlockFloats);
  if (blocks == 0) {
    TORV_LOG_ERROR_AS(tag_, "the video has no pair of frames: {} frame(s) taken",
                      video_frames_.count());
    return -1;
  }
  video_embeds_.clear();
  for (int32_t b = 0; b < blocks; ++b) {
    if (RunVision(input, patches.data() + b * omni::kPatchBlockFloats, video_embeds_) != 0) {
      return -1;
    }
  }
  // The grid takes one step in time for each block.
  video_grid_ = omni::Grid{blocks, omni::kGridSize, omni::kGridSize};
  std::printf("VideoPreprocess Time: %.3fms\n", MillisecondsSince(start));
  // The sound track is encoded after the frames, with its own timing line.
  if (audio_from_video_) return AudioPreprocess(input, "Audio(inVideo)Preprocess");
  return 0;
}

}  // namespace torv::lm_model
