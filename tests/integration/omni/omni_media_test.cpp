// Media files of a conversation decoded for the omni model: which frames of generated videos are
// sampled, their patch blocks against the NumPy reference of the same RGB frames, the samples of
// tones and of videos' sound tracks, and the files that must fail with their messages.
//
// Every file is made here by the ffmpeg command (scripts/setup.sh installs it). The frames the
// reference sees are decoded by the same command to packed RGB, so the blocks must agree to the
// bit: both sides convert with FFmpeg's bicubic scaler and prepare with the same OpenCV steps.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "lm_model/omni_model/audio_loader.h"
#include "lm_model/omni_model/video_loader.h"
#include "support/float_bits.h"
#include "support/log_capture.h"
#include "support/media_files.h"
#include "support/npy.h"
#include "support/omni_image_reference.h"
#include "support/temp_dir.h"

namespace torv::lm_model::omni {
namespace {

using testing::LogCapture;
using testing::MakeMedia;
using testing::PatternVideo;
using testing::TempDir;

const std::string kFiveSeconds =
    "video offline mode only support 5 seconds, remaining time will be discarded";

struct SamplingCase {
  const char* name;
  const char* file;
  int width;
  int height;
  int rate;
  const char* seconds;
  std::vector<int64_t> frames;  // decoded frame numbers taken, in order
  bool five_second_line;
};

void PrintTo(const SamplingCase& c, std::ostream* out) { *out << c.name; }

class LoadVideoOfflineSamples : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(LoadVideoOfflineSamples, TheRuledFramesIntoReferenceBlocks) {
  const SamplingCase& c = GetParam();
  TempDir dir;
  std::string failure;
  const std::string video =
      MakeMedia(dir, c.file, PatternVideo(c.width, c.height, c.rate, c.seconds), failure);
  ASSERT_EQ(failure, "");

  OfflineVideo decoded;
  LogCapture log;
  ASSERT_EQ(LoadVideoOffline(video, VideoSound::kCollect, decoded), 0) << log.Dump();
  EXPECT_EQ(decoded.frame_numbers, c.frames);
  EXPECT_EQ(decoded.frames.count(), static_cast<int32_t>(c.frames.size()));
  EXPECT_EQ(log.Count(kFiveSeconds, "OmniModel"), c.five_second_line ? 1u : 0u);
  EXPECT_FALSE(decoded.sound_used);

  const std::string frames =
      MakeMedia(dir, "frames.rgb",
                "-i " + testing::ShellQuote(video) + " -f rawvideo -pix_fmt rgb24", failure);
  ASSERT_EQ(failure, "");
  const std::string blocks = dir.Path("blocks.npy");
  ASSERT_EQ(testing::RunOmniVideoFramesReference(c.width, c.height, frames, c.frames, blocks), "");
  const testing::NpyArray reference = testing::ReadNpy(blocks);
  const size_t pairs = c.frames.size() / 2;
  ASSERT_EQ(reference.shape,
            (std::vector<int64_t>{static_cast<int64_t>(pairs * kPatchRows), kPatchLength}));
  ASSERT_EQ(decoded.frames.patches().size(), pairs * kPatchBlockFloats);
  EXPECT_EQ(testing::CompareFloatBits(decoded.frames.patches().data(), reference.values, 0,
                                      decoded.frames.patches().size()),
            "");
}

INSTANTIATE_TEST_SUITE_P(
    Videos, LoadVideoOfflineSamples,
    ::testing::Values(
        SamplingCase{"SevenSecondsAt30Fps",
                     "seven.avi",
                     64,
                     48,
                     30,
                     "7",
                     {0, 23, 46, 70, 93, 116, 139, 163, 186, 209},
                     true},
        SamplingCase{"OneSecondAt25Fps", "one.mp4", 64, 48, 25, "1", {0, 24}, false},
        SamplingCase{"SixtySeconds",
                     "sixty.avi",
                     32,
                     24,
                     5,
                     "60",
                     {0, 33, 66, 100, 133, 166, 199, 233, 266, 299},
                     true},
        // Targets that fall on one frame each take it: one per frame kept only frame 0.
        SamplingCase{"OneFps", "one_fps.avi", 64, 48, 1, "3", {0, 0, 1, 1, 2, 2}, false},
        SamplingCase{"OneFrame", "one_frame.avi", 64, 48, 25, "0.04", {0, 0}, false},
        // Matroska stores no frame count and no stream duration: sampled every half second of
        // decoded time, where the count-based rule took only frame 0 and made no block.
        SamplingCase{"NoFrameCount",
                     "no_count.mkv",
                     64,
                     48,
                     30,
                     "7",
                     {0, 15, 30, 45, 60, 75, 90, 105, 120, 135},
                     true},
        // 642 x 3 bytes of RGB are padded to the converter's row alignment.
        SamplingCase{"PaddedRgbRows642x360", "padded.avi", 642, 360, 4, "1", {0, 3}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A 440 Hz tone, louder on the left than on the right, at 44.1 kHz in 32-bit float.
std::string StereoTone(const std::string& seconds) {
  return "-f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)|0.2*sin(2*PI*440*t):s=44100:d=" + seconds + "'";
}

TEST(LoadAudioOffline, StereoToneAveragedAndResampledTo16kHz) {
  TempDir dir;
  std::string failure;
  const std::string tone = MakeMedia(dir, "tone.wav", StereoTone("1") + " -c:a pcm_f32le", failure);
  ASSERT_EQ(failure, "");
  std::vector<float> samples;
  ASSERT_EQ(LoadAudioOffline(tone, samples), 0);
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 2.0);
  // The channels' average is 0.4 sin: a position-weighted mix-down (0.707 each) reaches 0.57.
  double worst = 0.0;
  for (size_t i = 100; i + 100 < samples.size(); ++i) {
    const double expected = 0.4 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
    worst = std::max(worst, std::abs(samples[i] - expected));
  }
  EXPECT_LT(worst, 2e-3);
}

TEST(LoadAudioOffline, LosslessFormatsGiveTheSameSamples) {
  TempDir dir;
  std::string failure;
  const std::string wav =
      MakeMedia(dir, "tone.wav", StereoTone("0.5") + " -c:a pcm_s16le", failure);
  ASSERT_EQ(failure, "");
  const std::string flac = MakeMedia(dir, "tone.flac", "-i " + testing::ShellQuote(wav), failure);
  ASSERT_EQ(failure, "");
  std::vector<float> from_wav;
  std::vector<float> from_flac;
  ASSERT_EQ(LoadAudioOffline(wav, from_wav), 0);
  ASSERT_EQ(LoadAudioOffline(flac, from_flac), 0);
  EXPECT_FALSE(from_wav.empty());
  EXPECT_EQ(from_flac, from_wav);
}

TEST(LoadAudioOffline, KeepsThirtySecondsOfALongerSound) {
  TempDir dir;
  std::string failure;
  const std::string tone =
      MakeMedia(dir, "long.wav", StereoTone("31") + " -c:a pcm_s16le", failure);
  ASSERT_EQ(failure, "");
  std::vector<float> samples;
  ASSERT_EQ(LoadAudioOffline(tone, samples), 0);
  EXPECT_EQ(samples.size(), kAudioMaxSampleCount);
}

// A video with the stereo tone as its sound track, coded without loss.
std::string VideoWithTone(const std::string& seconds) {
  return testing::PatternInput(64, 48, 10, seconds) + " " + StereoTone(seconds) +
         testing::kMpeg4Video + " -c:a pcm_f32le -shortest";
}

TEST(LoadVideoOffline, SoundTrackGivesTheSamplesOfTheSameSoundFile) {
  TempDir dir;
  std::string failure;
  const std::string wav = MakeMedia(dir, "tone.wav", StereoTone("2") + " -c:a pcm_f32le", failure);
  ASSERT_EQ(failure, "");
  const std::string video = MakeMedia(dir, "talk.avi", VideoWithTone("2"), failure);
  ASSERT_EQ(failure, "");
  std::vector<float> from_file;
  ASSERT_EQ(LoadAudioOffline(wav, from_file), 0);
  OfflineVideo decoded;
  ASSERT_EQ(LoadVideoOffline(video, VideoSound::kCollect, decoded), 0);
  EXPECT_TRUE(decoded.sound_used);
  EXPECT_EQ(decoded.sound, from_file);
  EXPECT_EQ(decoded.frames.count(), 4);
}

TEST(LoadVideoOffline, SoundTrackStopsAtThirtySeconds) {
  TempDir dir;
  std::string failure;
  const std::string video =
      MakeMedia(dir, "long.mkv",
                testing::PatternInput(32, 24, 1, "31") + " " + StereoTone("31") +
                    testing::kMpeg4Video + " -c:a pcm_s16le -shortest",
                failure);
  ASSERT_EQ(failure, "");
  OfflineVideo decoded;
  ASSERT_EQ(LoadVideoOffline(video, VideoSound::kCollect, decoded), 0);
  EXPECT_EQ(decoded.sound.size(), kAudioMaxSampleCount);
}

TEST(LoadVideoOffline, ConversationSoundLeavesTheTrackUndecoded) {
  TempDir dir;
  std::string failure;
  const std::string video = MakeMedia(dir, "talk.avi", VideoWithTone("1"), failure);
  ASSERT_EQ(failure, "");
  OfflineVideo decoded;
  ASSERT_EQ(LoadVideoOffline(video, VideoSound::kIgnore, decoded), 0);
  EXPECT_FALSE(decoded.sound_used);
  EXPECT_TRUE(decoded.sound.empty());
  EXPECT_EQ(decoded.frames.count(), 2);
}

TEST(LoadVideoOffline, TruncatedFileKeepsTheFramesBeforeTheCut) {
  TempDir dir;
  std::string failure;
  // An AVI's index is at its end; cut off, the frames are found by reading on.
  const std::string whole = MakeMedia(dir, "whole.avi", PatternVideo(320, 240, 10, "2"), failure);
  ASSERT_EQ(failure, "");
  OfflineVideo full;
  ASSERT_EQ(LoadVideoOffline(whole, VideoSound::kCollect, full), 0);
  ASSERT_EQ(full.frame_numbers, (std::vector<int64_t>{0, 6, 13, 19}));

  const std::string cut = dir.Path("cut.avi");
  std::filesystem::copy_file(whole, cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(whole) * 3 / 5);
  OfflineVideo decoded;
  ASSERT_EQ(LoadVideoOffline(cut, VideoSound::kCollect, decoded), 0);
  EXPECT_EQ(decoded.frame_numbers, (std::vector<int64_t>{0, 6}));
  ASSERT_EQ(decoded.frames.patches().size(), kPatchBlockFloats);
  EXPECT_TRUE(std::equal(decoded.frames.patches().begin(), decoded.frames.patches().end(),
                         full.frames.patches().begin()));
}

// How a bad file is made below the test directory.
enum class Make { kMissing, kBytes, kDirectory, kFifo, kTruncatedVideo, kMedia };

struct BadFileCase {
  const char* name;
  const char* file;
  Make make;
  std::string content;  // the bytes, or ffmpeg's arguments for kMedia
  const char* video_message;
  const char* audio_message;  // a fragment of the audio loader's line
};

void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

std::string MakeBadFile(const TempDir& dir, const BadFileCase& c, std::string& failure) {
  const std::string path = dir.Path(c.file);
  failure.clear();
  switch (c.make) {
    case Make::kMissing: return path;
    case Make::kBytes: dir.Write(c.file, c.content); return path;
    case Make::kDirectory: std::filesystem::create_directory(path); return path;
    case Make::kFifo: return mkfifo(path.c_str(), 0600) == 0 ? path : "";
    case Make::kMedia: return MakeMedia(dir, c.file, c.content, failure);
    case Make::kTruncatedVideo: {
      const std::string whole =
          MakeMedia(dir, "whole" + std::filesystem::path(c.file).extension().string(),
                    VideoWithTone("2"), failure);
      if (whole.empty()) return "";
      std::filesystem::copy_file(whole, path);
      std::filesystem::resize_file(path, std::filesystem::file_size(whole) / 3);
      return path;
    }
  }
  return "";
}

class BadMediaFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadMediaFile, FailsBothLoadersWithTheirMessages) {
  const BadFileCase& c = GetParam();
  TempDir dir;
  std::string failure;
  const std::string path = MakeBadFile(dir, c, failure);
  ASSERT_EQ(failure, "");
  ASSERT_FALSE(path.empty());
  {
    LogCapture log;
    OfflineVideo decoded;
    EXPECT_EQ(LoadVideoOffline(path, VideoSound::kCollect, decoded), -1);
    EXPECT_TRUE(decoded.frames.patches().empty());
    EXPECT_TRUE(log.HasFragment(c.video_message)) << log.Dump();
  }
  LogCapture log;
  std::vector<float> samples = {1.0f};
  EXPECT_EQ(LoadAudioOffline(path, samples), -1);
  EXPECT_TRUE(samples.empty());
  EXPECT_TRUE(log.HasFragment(c.audio_message)) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadMediaFile,
    ::testing::Values(BadFileCase{"Missing", "missing.mp4", Make::kMissing, "",
                                  "Could not open video file.", "cannot open"},
                      BadFileCase{"Empty", "empty.mp4", Make::kBytes, "",
                                  "Could not open video file.", "not a container"},
                      BadFileCase{"NotMedia", "notes.mp4", Make::kBytes, "a note, not a film\n",
                                  "Could not open video file.", "not a container"},
                      BadFileCase{"Directory", "films.mp4", Make::kDirectory, "",
                                  "Could not open video file.", "a directory"},
                      // Opening a pipe nobody writes to would wait for ever.
                      BadFileCase{"PipeWithoutWriter", "pipe.mp4", Make::kFifo, "",
                                  "Could not open video file.", "a FIFO"},
                      // The index of a QuickTime file comes last: a third of the file has none.
                      BadFileCase{"TruncatedMov", "truncated.mov", Make::kTruncatedVideo, "",
                                  "Could not open video file.", "not a container"},
                      BadFileCase{"SoundOnly", "tone.wav", Make::kMedia,
                                  "-f lavfi -i aevalsrc=0:s=16000:d=0 -c:a pcm_s16le",
                                  "No video stream found.", "holds no sound"},
                      BadFileCase{"SilentVideoHasNoSound", "silent.avi", Make::kMedia,
                                  PatternVideo(64, 48, 25, "0.04") + " -frames:v 0",
                                  "yields no pair of frames", "has no audio stream"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::lm_model::omni
