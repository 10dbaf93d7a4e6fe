// A video file as torv-cli's online demo feeds it: the frames the offline road samples, as NV12
// byte for byte what the ffmpeg command makes of them, and the sound track as the command's 16 kHz
// samples; files that cannot be fed fail with their messages and leave nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm_model/omni_model/video_feeds.h"
#include "support/fed_videos.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace torv::lm_model::omni {
namespace {

using testing::FedVideoCase;
using testing::LogCapture;
using testing::TempDir;

class LoadVideoFeedsOf : public ::testing::TestWithParam<FedVideoCase> {};

TEST_P(LoadVideoFeedsOf, SampledFramesAsTheCommandsNv12AndItsSound) {
  const FedVideoCase& c = GetParam();
  TempDir dir;
  std::string video;
  std::string failure;
  const testing::CommandFeeds command = testing::DecodeByCommand(dir, c, video, failure);
  ASSERT_EQ(failure, "");

  VideoFeeds feeds;
  LogCapture log;
  ASSERT_EQ(LoadVideoFeeds(video, feeds), 0) << log.Dump();
  EXPECT_EQ(feeds.frame_numbers, c.frames);
  ASSERT_EQ(feeds.frames.size(), command.frames.size());
  for (size_t i = 0; i < feeds.frames.size(); ++i) {
    EXPECT_EQ(feeds.frames[i].width, c.width) << "frame " << i;
    EXPECT_EQ(feeds.frames[i].height, c.height) << "frame " << i;
    EXPECT_EQ(feeds.frames[i].bytes, command.frames[i]) << "frame " << i;
  }
  EXPECT_EQ(feeds.sound.empty(), !c.sound);
  EXPECT_EQ(feeds.sound, command.sound);
  EXPECT_EQ(log.HasFragment("NV12 takes even sizes"), c.cropped) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Videos, LoadVideoFeedsOf, ::testing::ValuesIn(testing::FedVideoCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadVideoFeeds, FilesThatCannotBeFedFailWithTheirMessages) {
  TempDir dir;
  std::string failure;
  const std::vector<testing::UnfeedableVideo> kCases = testing::UnfeedableVideos(dir, failure);
  ASSERT_EQ(failure, "");
  for (const auto& c : kCases) {
    VideoFeeds feeds;
    feeds.sound = {1.0f};
    LogCapture log;
    EXPECT_EQ(LoadVideoFeeds(c.path, feeds), -1) << c.name;
    EXPECT_TRUE(feeds.frames.empty() && feeds.frame_numbers.empty() && feeds.sound.empty())
        << c.name;
    EXPECT_TRUE(log.HasFragment(c.message)) << c.name << "\n" << log.Dump();
  }
}

}  // namespace
}  // namespace torv::lm_model::omni
