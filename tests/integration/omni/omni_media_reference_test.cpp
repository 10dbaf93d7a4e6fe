// The omni media reference (omni_media_reference.py), which the engine's audio and video
// conversations are checked against, pinned to what the engine already does, on a random omni
// bundle and media the ffmpeg command makes here: the samples of tones and of a video's sound
// track are the engine's decoders' to the bit; their audio rows are the audio pack's on the
// engine's features and chunks, run through the host runtime; the frames a video's sampling takes
// are the engine's, and their vision rows the vision pack's on the engine's blocks. And the prompt
// blocks written by hand (support/omni_prompt_blocks.h), laid out by omni_reference.py positions,
// are what GetRopeIndex reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lm_model/omni_model/audio_chunks.h"
#include "lm_model/omni_model/audio_encode.h"
#include "lm_model/omni_model/audio_loader.h"
#include "lm_model/omni_model/log_mel.h"
#include "lm_model/omni_model/patch_block.h"
#include "lm_model/omni_model/positions.h"
#include "lm_model/omni_model/resources.h"
#include "lm_model/omni_model/video_loader.h"
#include "support/decoder_harness.h"
#include "support/media_files.h"
#include "support/npy.h"
#include "support/omni_bundle.h"
#include "support/omni_media_reference.h"
#include "support/omni_prompt_blocks.h"
#include "support/omni_reference.h"
#include "support/temp_dir.h"

namespace torv::testing {
namespace {

namespace omni = lm_model::omni;

// Rows agree within this, relative to 1 + |value|: the runtime computes in float32 and the
// reference in float64 (sums of a few hundred products, softmax, LayerNorm), and the engine's
// features differ from the reference's by up to 2e-6. Here they agree within 3e-6; a row of
// another chunk, frame or mask differs by far more.
constexpr double kRowTolerance = 2e-5;

class OmniMediaReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    bundle_ = new OmniBundle(BuildOmniBundle(*dir_));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete dir_;
  }

  inline static TempDir* dir_ = nullptr;
  inline static OmniBundle* bundle_ = nullptr;
};

// One model of a pack loaded through the host runtime, with memory for its tensors.
class PackModel {
 public:
  PackModel(const std::string& pack, const std::string& model) : pack_(pack) {
    if (pack_.ok()) {
      model_ = pack_.Model(model);
      tensors_ = std::make_unique<OwnTensors>(model_);
    }
  }

  // One run on the inputs' values, each stored in its tensor's element type; output 0 read back
  // as rows of its last dimension. 0, or -1 after a test failure.
  int32_t Run(const std::vector<std::vector<double>>& inputs,
              std::vector<std::vector<float>>& rows) {
    if (tensors_ == nullptr || inputs.size() != model_.inputs.size()) {
      ADD_FAILURE() << "the model is not loaded or takes " << model_.inputs.size() << " inputs";
      return -1;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      const zrDNNTensorProperties& p = model_.inputs[i];
      if (static_cast<int64_t>(inputs[i].size()) != Elements(p)) {
        ADD_FAILURE() << "input " << i << " takes " << Elements(p) << " values, not "
                      << inputs[i].size();
        return -1;
      }
      for (size_t e = 0; e < inputs[i].size(); ++e) {
        StoreValue(p, tensors_->In(i), static_cast<int64_t>(e), inputs[i][e]);
      }
    }
    if (RunOnce(model_.handle, &tensors_->inputs, &tensors_->outputs) != ZR_OK) {
      ADD_FAILURE() << "the run failed";
      return -1;
    }
    const zrDNNTensorProperties& out = model_.outputs[0];
    const int64_t width = out.valid_shape[out.valid_shape_num - 1];
    for (int64_t r = 0; r < Elements(out) / width; ++r) {
      std::vector<float> row(static_cast<size_t>(width));
      for (int64_t c = 0; c < width; ++c) {
        row[c] = static_cast<float>(LoadValue(out, tensors_->Out(0), r * width + c));
      }
      rows.push_back(std::move(row));
    }
    return 0;
  }

 private:
  static int64_t Elements(const zrDNNTensorProperties& p) {
    int64_t count = 1;
    for (uint32_t d = 0; d < p.valid_shape_num; ++d) count *= p.valid_shape[d];
    return count;
  }

  LoadedPack pack_;
  ModelTensors model_;
  std::unique_ptr<OwnTensors> tensors_;
};

template <typename T>
std::vector<double> AsDoubles(const std::vector<T>& values) {
  return std::vector<double>(values.begin(), values.end());
}

// Every value of rows against the reference's [rows, E] array, with the first that differs.
void ExpectRowsNear(const std::vector<std::vector<float>>& rows, const NpyArray& reference) {
  ASSERT_EQ(reference.shape.size(), 2u);
  ASSERT_EQ(static_cast<int64_t>(rows.size()), reference.shape[0]);
  const int64_t width = reference.shape[1];
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(static_cast<int64_t>(rows[r].size()), width);
    for (int64_t c = 0; c < width; ++c) {
      const double want = reference.values[r * width + c];
      ASSERT_NEAR(rows[r][c], want, kRowTolerance * (1.0 + std::abs(want)))
          << "row " << r << " column " << c;
    }
  }
}

// ffmpeg's input of a tone at 16 kHz, mono, whose loudness swells so that frames differ in level.
std::string ToneInput(const std::string& seconds) {
  return "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)*(0.6+0.4*sin(2*PI*0.7*t)):s=16000:d=" +
         seconds + "'";
}

// Sound in 16-bit PCM, which both sides decode without a rounding.
const std::string kPcm = " -c:a pcm_s16le";

std::string Tone(const std::string& seconds) { return ToneInput(seconds) + kPcm; }

struct SoundCase {
  const char* name;
  const char* file;
  std::string ffmpeg;
  bool video = false;  // the sound is the file's video's track
  int32_t valid_frames;
  int32_t placeholders;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class OmniAudioRowsReferenceTest : public OmniMediaReferenceTest,
                                   public ::testing::WithParamInterface<SoundCase> {};

TEST_P(OmniAudioRowsReferenceTest, SamplesAndRowsAreTheEnginesOnTheAudioPack) {
  const SoundCase& c = GetParam();
  std::string failure;
  const std::string media = MakeMedia(*dir_, c.file, c.ffmpeg, failure);
  ASSERT_EQ(failure, "");

  std::vector<float> samples;
  if (c.video) {
    omni::OfflineVideo decoded;
    ASSERT_EQ(omni::LoadVideoOffline(media, omni::VideoSound::kCollect, decoded), 0);
    samples = decoded.sound;
  } else {
    ASSERT_EQ(omni::LoadAudioOffline(media, samples), 0);
  }
  const std::string sound_npy = ReferenceOmniSoundTrack(media);
  ASSERT_FALSE(sound_npy.empty());
  EXPECT_EQ(AsDoubles(samples), ReadNpy(sound_npy).values) << "the decoded samples differ";

  // A tone file is read by the reference itself; a sound track through its samples.
  const OmniAudioRows reference = ReferenceOmniAudioRows(*bundle_, c.video ? sound_npy : media);
  ASSERT_FALSE(reference.rows_npy.empty());
  EXPECT_EQ(reference.valid_frames, c.valid_frames);
  EXPECT_EQ(reference.placeholders, c.placeholders);
  EXPECT_EQ(reference.rows, c.placeholders);

  std::vector<std::vector<double>> bank;
  ASSERT_EQ(omni::LoadMelFiltersT(bundle_->resources + "/mel_filters_t.txt", omni::kMelBins,
                                  omni::kFrequencyBins, bank),
            0);
  std::unique_ptr<omni::LogMelFrontEnd> front_end;
  ASSERT_EQ(omni::LogMelFrontEnd::Create(bank, front_end), 0);
  omni::LogMel mel;
  ASSERT_EQ(front_end->Compute(samples.data(), static_cast<int64_t>(samples.size()), mel), 0);
  EXPECT_EQ(mel.valid_frames, c.valid_frames);
  EXPECT_EQ(omni::AudioPlaceholderCount(mel.valid_frames), c.placeholders);
  PackModel encoder(bundle_->audio_pack, "audio_tower");
  const omni::AudioEncoderRun run = [&encoder](const omni::AudioChunkInputs& inputs,
                                               std::vector<std::vector<float>>& rows) {
    return encoder.Run(
        {AsDoubles(inputs.mel), AsDoubles(inputs.frame_mask), AsDoubles(inputs.attention)}, rows);
  };
  std::vector<std::vector<float>> rows;
  ASSERT_EQ(omni::EncodeAudioChunks(mel, run, rows), 0);
  ExpectRowsNear(rows, ReadNpy(reference.rows_npy));
}

INSTANTIATE_TEST_SUITE_P(
    Sounds, OmniAudioRowsReferenceTest,
    ::testing::Values(
        // One chunk of 50 frames.
        SoundCase{"HalfSecondTone", "half.wav", Tone("0.5"), false, 50, 12},
        // A full chunk and a tail of 50 frames.
        SoundCase{"TwoAndAHalfSecondTone", "two_and_a_half.wav", Tone("2.5"), false, 250, 62},
        // Cut at 30 seconds: 15 full chunks.
        SoundCase{"ThirtyOneSecondTone", "long.wav", Tone("31"), false, 3000, 750},
        // A video's sound track, taken out of its container by the reference.
        SoundCase{"SoundTrackOfAVideo", "talk.mkv",
                  PatternInput(64, 48, 10, "3") + " " + ToneInput("3") + kMpeg4Video + kPcm +
                      " -shortest",
                  true, 300, 75}),
    [](const ::testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.name); });

struct VideoCase {
  const char* name;
  const char* file;
  std::string ffmpeg;
  std::vector<int64_t> frames;  // decoded frame numbers sampled
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class OmniVideoRowsReferenceTest : public OmniMediaReferenceTest,
                                   public ::testing::WithParamInterface<VideoCase> {};

TEST_P(OmniVideoRowsReferenceTest, FramesAndRowsAreTheEnginesOnTheVisionPack) {
  const VideoCase& c = GetParam();
  std::string failure;
  const std::string video = MakeMedia(*dir_, c.file, c.ffmpeg, failure);
  ASSERT_EQ(failure, "");

  const OmniVideoRows reference = ReferenceOmniVideoRows(*bundle_, video);
  ASSERT_FALSE(reference.rows_npy.empty());
  EXPECT_EQ(reference.frames, c.frames);
  const int pairs = static_cast<int>(c.frames.size() / 2);
  EXPECT_EQ(reference.grid, (std::array<int, 3>{pairs, 32, 32}));

  omni::OfflineVideo decoded;
  ASSERT_EQ(omni::LoadVideoOffline(video, omni::VideoSound::kIgnore, decoded), 0);
  EXPECT_EQ(decoded.frame_numbers, c.frames);
  ASSERT_EQ(decoded.frames.patches().size(), static_cast<size_t>(pairs) * omni::kPatchBlockFloats);
  PackModel encoder(bundle_->vision_pack, "visual");
  std::vector<std::vector<float>> rows;
  for (int p = 0; p < pairs; ++p) {
    const auto block =
        decoded.frames.patches().begin() + static_cast<std::ptrdiff_t>(p * omni::kPatchBlockFloats);
    ASSERT_EQ(encoder.Run({std::vector<double>(block, block + omni::kPatchBlockFloats)}, rows), 0);
  }
  ExpectRowsNear(rows, ReadNpy(reference.rows_npy));
}

INSTANTIATE_TEST_SUITE_P(
    Videos, OmniVideoRowsReferenceTest,
    ::testing::Values(
        // 30 frames: six spread from the first to the last.
        VideoCase{"ThreeSecondsAt10Fps",
                  "three.avi",
                  PatternVideo(64, 48, 10, "3"),
                  {0, 6, 12, 17, 23, 29}},
        // Targets that fall on one frame repeat it.
        VideoCase{"OneFps", "one_fps.avi", PatternVideo(64, 48, 1, "3"), {0, 0, 1, 1, 2, 2}},
        // Matroska gives no frame count and no stream duration: every half second of decoded
        // time, up to ten frames.
        VideoCase{"NoFrameCount",
                  "no_count.mkv",
                  PatternVideo(48, 32, 30, "7"),
                  {0, 15, 30, 45, 60, 75, 90, 105, 120, 135}}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

struct PromptCase {
  const char* name;
  std::vector<std::vector<int32_t>> blocks;
  OmniReferenceMedia layout;  // grids and sound track
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

OmniReferenceMedia Layout(const std::array<int, 3>& image, const std::array<int, 3>& video,
                          bool audio_from_video) {
  OmniReferenceMedia media;
  media.image_grid = image;
  media.video_grid = video;
  media.audio_from_video = audio_from_video;
  return media;
}

constexpr std::array<int, 3> kNone = {0, 0, 0};
constexpr std::array<int, 3> kImage = {1, 32, 32};
constexpr std::array<int, 3> kThreePairs = {3, 32, 32};
constexpr std::array<int, 3> kFivePairs = {5, 32, 32};

class OmniPromptBlocksTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(OmniPromptBlocksTest, ReferencePositionsAreGetRopeIndexs) {
  const PromptCase& c = GetParam();
  // "<|im_start|>user\nHello!<|im_end|>\n<|im_start|>assistant\n"
  const std::vector<int32_t> rendered = {151644, 872, 198,    9707,  0,
                                         151645, 198, 151644, 77091, 198};
  const std::vector<int32_t> ids = WithMediaBlocks(rendered, c.blocks);

  omni::RopeMedia media;
  media.has_image = c.layout.image_grid[0] > 0;
  media.image = {c.layout.image_grid[0], c.layout.image_grid[1], c.layout.image_grid[2]};
  media.has_video = c.layout.video_grid[0] > 0;
  media.video = {c.layout.video_grid[0], c.layout.video_grid[1], c.layout.video_grid[2]};
  media.video_second_per_grid = 1.0f;
  media.audio_token_count = static_cast<int32_t>(std::count(ids.begin(), ids.end(), kOmniAudioPad));
  media.audio_from_video = c.layout.audio_from_video;
  omni::PositionIds engine;
  ASSERT_EQ(omni::GetRopeIndex(ids, media, engine), 0) << "the blocks do not fit their media";

  const std::vector<std::vector<int64_t>> reference = ReferenceOmniPositions(ids, 0, c.layout);
  ASSERT_EQ(reference.size(), 3u);
  for (size_t axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(std::vector<int64_t>(engine[axis][0].begin(), engine[axis][0].end()), reference[axis])
        << "axis " << axis;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, OmniPromptBlocksTest,
    ::testing::Values(
        PromptCase{
            "AudioInItsOwnTurn", {InOwnUserTurn(OmniAudioBlock(62))}, Layout(kNone, kNone, false)},
        PromptCase{"ImageThenAudio",
                   {OmniImageBlock(kImage), OmniAudioBlock(75)},
                   Layout(kImage, kNone, false)},
        PromptCase{"Video", {OmniVideoBlock(kFivePairs)}, Layout(kNone, kFivePairs, false)},
        // Five stretches: the video's rows end in the second, the sound's in the fifth.
        PromptCase{"VideoWithLongerSound",
                   {OmniVideoWithSoundBlock(kThreePairs, 230)},
                   Layout(kNone, kThreePairs, true)},
        // Three stretches: the sound's rows end in the second.
        PromptCase{"VideoWithShorterSound",
                   {OmniVideoWithSoundBlock(kFivePairs, 62)},
                   Layout(kNone, kFivePairs, true)}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing
