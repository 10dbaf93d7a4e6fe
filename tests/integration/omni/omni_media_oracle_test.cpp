// Conversations with sound and video through torv_omni on a random bundle against the NumPy
// reference of the whole sequence: the test lays out each prompt's blocks by hand
// (support/omni_prompt_blocks.h), omni_media_reference.py gives the encoders' rows of the same
// files (its own decoding, features, chunks, frame sampling and blocks), and omni_reference.py
// answers greedily over the sequence with those rows over the placeholders. The media are made by
// the ffmpeg command: a tone, a short video, the same video with a sound track. Fed frames and
// samples answer as the reference of the same media given as separate items.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "lm_model/omni_model/omni_model.h"
#include "omni_engine.h"
#include "support/media_files.h"
#include "support/npy.h"
#include "support/omni_image_reference.h"
#include "support/omni_media_reference.h"
#include "support/omni_prompt_blocks.h"
#include "support/omni_reference.h"
#include "support/qwen_engine.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

constexpr size_t kSteps = 8;
constexpr const char* kDefaultSystem =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
constexpr const char* kAnswerOpening = "<|im_start|>assistant\n";
// Fed frames: four frames of the test pattern, two blocks' worth; the window holds one block with
// the prompt, so two are fed.
constexpr int kFrameWidth = 64;
constexpr int kFrameHeight = 48;
constexpr int kFedFrames = 2;
// Fed samples come in pieces of 100 ms, as from a microphone.
constexpr size_t kFedPiece = 1600;

Json AudioItem(const std::string& path) { return {{"type", "audio"}, {"audio", path}}; }
Json VideoItem(const std::string& path) {
  return {{"type", "video"}, {"video", path}, {"resized_width", 448}, {"resized_height", 448}};
}

// One conversation: its messages, the prompt its template renders, the blocks before the answer's
// opening, and the reference's media.
struct MediaCase {
  std::string name;
  Json messages;
  std::string prompt;
  std::vector<std::vector<int32_t>> blocks;
  OmniReferenceMedia media;
};

class OmniMediaOracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    bundle_ = new OmniBundle(BuildOmniBundle(*dir_));
    cases_ = new std::vector<MediaCase>();
    failure_ = new std::string();
    const auto make = [](const char* name, const std::string& arguments) {
      std::string failure;
      const std::string path = MakeMedia(*dir_, name, arguments, failure);
      *failure_ += failure;
      return path;
    };
    const std::string tone_input = "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=1";
    const std::string pattern = PatternInput(kFrameWidth, kFrameHeight, 4, "1");
    tone_ = new std::string(make("tone.wav", tone_input + " -ac 1 -c:a pcm_s16le"));
    const std::string video = make("video.mp4", pattern + kMpeg4Video);
    const std::string sounding =
        make("sounding.mkv", pattern + " " + tone_input + kMpeg4Video + " -c:a pcm_s16le -ac 1");
    make("frames.nv12", pattern + " -pix_fmt nv12 -f rawvideo");
    cv::Mat picture(360, 480, CV_8UC3);
    cv::RNG(11).fill(picture, cv::RNG::UNIFORM, 0, 256);
    const std::string picture_path = dir_->Path("noise.png");
    cv::imwrite(picture_path, picture);
    if (!failure_->empty()) return;

    std::string failure;
    const std::string block = OmniImageReferenceBlock(*dir_, picture_path, failure);
    *failure_ += failure;
    OmniReferenceMedia image;
    image.image_rows_npy = dir_->Path("image_rows.npy");
    image.image_grid = kOmniImageGrid;
    if (block.empty() || !ReferenceOmniVisionRows(*bundle_, block, image.image_rows_npy)) return;
    const OmniAudioRows tone = ReferenceOmniAudioRows(*bundle_, *tone_);
    const OmniVideoRows frames = ReferenceOmniVideoRows(*bundle_, video);
    const OmniAudioRows track = ReferenceOmniAudioRows(*bundle_, ReferenceOmniSoundTrack(sounding));
    const OmniVideoRows track_frames = ReferenceOmniVideoRows(*bundle_, sounding);
    fed_frames_ = new OmniVideoRows(FedFrameRows());
    if (tone.rows_npy.empty() || frames.rows_npy.empty() || track.rows_npy.empty() ||
        track_frames.rows_npy.empty() || fed_frames_->rows_npy.empty()) {
      *failure_ += "a media reference failed";
      return;
    }
    tone_placeholders_ = tone.placeholders;

    const std::string user = "<|im_start|>user\n";
    const std::string alone = std::string(kDefaultSystem) + kAnswerOpening;
    const auto user_items = [](const Json& items) { return Json::array({Message("user", items)}); };
    MediaCase sound{"sound alone",
                    user_items(Json::array({AudioItem(*tone_)})),
                    alone,
                    {InOwnUserTurn(OmniAudioBlock(tone.placeholders))},
                    {}};
    sound.media.audio_rows_npy = tone.rows_npy;
    MediaCase picture_sound{
        "picture and sound",
        user_items(Json::array({ImageItem(picture_path), AudioItem(*tone_)})),
        alone,
        {InOwnUserTurn(OmniImageBlock(kOmniImageGrid)), OmniAudioBlock(tone.placeholders)},
        image};
    picture_sound.media.audio_rows_npy = tone.rows_npy;
    MediaCase video_question{
        "video and question",
        user_items(Json::array({VideoItem(video), TextItem("What happens?")})),
        std::string(kDefaultSystem) + user + "What happens?<|im_end|>\n" + kAnswerOpening,
        {OmniVideoBlock(frames.grid)},
        {}};
    video_question.media.video_rows_npy = frames.rows_npy;
    video_question.media.video_grid = frames.grid;
    MediaCase with_sound{"video with its sound track",
                         user_items(Json::array({VideoItem(sounding)})),
                         alone,
                         {OmniVideoWithSoundBlock(track_frames.grid, track.placeholders)},
                         {}};
    with_sound.media.video_rows_npy = track_frames.rows_npy;
    with_sound.media.video_grid = track_frames.grid;
    with_sound.media.audio_rows_npy = track.rows_npy;
    with_sound.media.audio_from_video = true;
    *cases_ = {sound, picture_sound, video_question, with_sound};
  }
  static void TearDownTestSuite() {
    delete fed_frames_;
    delete tone_;
    delete failure_;
    delete cases_;
    delete bundle_;
    delete dir_;
  }

  // The NV12 frames the test feeds, read from the file ffmpeg wrote.
  static std::vector<cv::Mat> Nv12Frames() {
    std::ifstream in(dir_->Path("frames.nv12"), std::ios::binary);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kFedFrames; ++i) {
      cv::Mat frame(kFrameHeight * 3 / 2, kFrameWidth, CV_8UC1);
      in.read(reinterpret_cast<char*>(frame.data), static_cast<std::streamsize>(frame.total()));
      if (!in) return {};
      frames.push_back(frame);
    }
    return frames;
  }

  // The reference rows of the fed frames: OpenCV's NV12 conversion to red, green, blue, then the
  // reference's blocks and vision encoder.
  static OmniVideoRows FedFrameRows() {
    OmniVideoRows rows;
    const std::string rgb_path = dir_->Path("fed.rgb");
    {
      std::ofstream out(rgb_path, std::ios::binary);
      for (const cv::Mat& frame : Nv12Frames()) {
        cv::Mat rgb;
        cv::cvtColor(frame, rgb, cv::COLOR_YUV2RGB_NV12);
        out.write(reinterpret_cast<const char*>(rgb.data),
                  static_cast<std::streamsize>(rgb.total() * rgb.elemSize()));
      }
    }
    const std::string blocks = dir_->Path("fed_blocks.npy");
    const std::string failure =
        RunOmniVideoFramesReference(kFrameWidth, kFrameHeight, rgb_path, {0, 1}, blocks);
    EXPECT_EQ(failure, "");
    const std::string rows_npy = dir_->Path("fed_rows.npy");
    if (!failure.empty() || !ReferenceOmniVisionRows(*bundle_, blocks, rows_npy)) return rows;
    rows.rows_npy = rows_npy;
    rows.grid = {1, 32, 32};
    return rows;
  }

  static std::vector<int32_t> PromptIds(const torv_components::Tokenizer& tokenizer,
                                        const std::string& prompt,
                                        const std::vector<std::vector<int32_t>>& blocks) {
    return WithMediaBlocks(tokenizer.Encode(prompt), blocks);
  }

  static std::vector<std::string> ReferencePieces(const std::string& prompt,
                                                  const std::vector<std::vector<int32_t>>& blocks,
                                                  const OmniReferenceMedia& media) {
    const auto tokenizer = torv_components::Tokenizer::Create(bundle_->resources);
    EXPECT_NE(tokenizer, nullptr);
    if (tokenizer == nullptr) return {};
    const OmniReferenceAnswer answer = ReferenceOmniAnswer(
        *bundle_, PromptIds(*tokenizer, prompt, blocks), static_cast<int>(kSteps), media);
    EXPECT_EQ(answer.tokens.size(), kSteps) << prompt;
    return StreamedPieces(*tokenizer, answer.tokens);
  }

  inline static TempDir* dir_ = nullptr;
  inline static OmniBundle* bundle_ = nullptr;
  inline static std::vector<MediaCase>* cases_ = nullptr;
  inline static std::string* failure_ = nullptr;
  inline static std::string* tone_ = nullptr;
  inline static OmniVideoRows* fed_frames_ = nullptr;
  inline static int32_t tone_placeholders_ = 0;
};

TEST_F(OmniMediaOracleTest, AnswersAreTheReferencesOneAfterAnother) {
  ASSERT_EQ(*failure_, "");
  const std::vector<MediaCase>& cases = *cases_;
  std::vector<std::vector<std::string>> references;
  for (const MediaCase& c : cases) {
    references.push_back(ReferencePieces(c.prompt, c.blocks, c.media));
  }
  torv_handle_t handle = OpenOmni(*bundle_);
  ASSERT_NE(handle, nullptr);
  for (const size_t i : {3, 0, 2, 1, 3}) {
    const std::string file = WriteConversation(*dir_, "oracle.json", cases[i].messages);
    const OmniRun run = RunOmni(handle, file, kSteps);
    EXPECT_EQ(run.rc, 0) << cases[i].name;
    EXPECT_EQ(run.answer.pieces, references[i]) << cases[i].name;
  }
  torv_destroy(&handle);
}

// The model's own prompt ids are the hand-laid ones: the blocks, their order, the user-turn
// openings and the interleave of a sound track.
TEST_F(OmniMediaOracleTest, PromptsHoldTheBlocksLaidOutByHand) {
  ASSERT_EQ(*failure_, "");
  lm_model::OmniModel model;
  ASSERT_EQ(model.Init(OmniModelParams(*bundle_)), 0);
  const auto tokenizer = torv_components::Tokenizer::Create(bundle_->resources);
  ASSERT_NE(tokenizer, nullptr);
  for (const MediaCase& c : *cases_) {
    lm_model::LmInput input;
    input.conversation_path_ = WriteConversation(*dir_, "model.json", c.messages);
    ASSERT_EQ(model.DoOmniProcess(input), 0) << c.name;
    EXPECT_EQ(model.input_ids(), PromptIds(*tokenizer, c.prompt, c.blocks)) << c.name;
    ASSERT_EQ(model.Reset(), 0);
  }
}

// Fed frames and samples with the question as the system's text (a user's text with a sound is a
// combination the model does not answer): the sound and the video are separate items.
TEST_F(OmniMediaOracleTest, FedFramesAndSamplesAnswerAsTheReference) {
  ASSERT_EQ(*failure_, "");
  const std::string samples_npy = ReferenceOmniSoundTrack(*tone_);
  ASSERT_FALSE(samples_npy.empty());
  const NpyArray samples = ReadNpy(samples_npy);
  const std::vector<float> fed(samples.values.begin(), samples.values.end());
  const std::vector<cv::Mat> frames = Nv12Frames();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFedFrames));
  const char* question = "Describe what you see and hear.";
  OmniReferenceMedia media;
  media.audio_rows_npy = ReferenceOmniAudioRows(*bundle_, samples_npy).rows_npy;
  media.video_rows_npy = fed_frames_->rows_npy;
  media.video_grid = fed_frames_->grid;
  const std::vector<std::string> reference = ReferencePieces(
      std::string("<|im_start|>system\n") + question + "<|im_end|>\n" + kAnswerOpening,
      {InOwnUserTurn(OmniAudioBlock(tone_placeholders_)), OmniVideoBlock(media.video_grid)}, media);

  torv_handle_t handle = OpenOmni(*bundle_, true);
  ASSERT_NE(handle, nullptr);
  for (int turn = 0; turn < 2; ++turn) {
    for (const cv::Mat& frame : frames) {
      torv_video_frame_s feed{};
      feed.y_data = frame.data;
      feed.uv_data = frame.data + kFrameWidth * kFrameHeight;
      feed.width = kFrameWidth;
      feed.height = kFrameHeight;
      ASSERT_EQ(torv_omni_feed_video_online(handle, &feed), 0);
    }
    for (size_t at = 0; at < fed.size(); at += kFedPiece) {
      const auto count = static_cast<int32_t>(std::min(kFedPiece, fed.size() - at));
      ASSERT_EQ(torv_omni_feed_audio_online(handle, fed.data() + at, count), 0);
    }
    ASSERT_EQ(torv_omni_feed_text_online(handle, question, ""), 0);
    const OmniRun run = RunOmni(handle, "", kSteps);
    EXPECT_EQ(run.rc, 0) << "turn " << turn;
    EXPECT_EQ(run.answer.pieces, reference) << "turn " << turn;
  }
  torv_destroy(&handle);
}

}  // namespace
}  // namespace torv::testing
