// torv-cli's omni conversations and its online demo: the answer streamed to standard output is the
// engine's answer to the same conversation, or to the same feeds, through the C interface, and bad
// command lines and videos that cannot be fed are refused before the engine loads.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

#include "omni_engine.h"
#include "support/fed_videos.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

constexpr size_t kPieces = 5;

// The end of the CLI's standard output is the answer and the newline that ends it.
void ExpectAnswerAtEnd(const std::string& out, const Answer& answer) {
  const std::string expected = answer.Text() + "\n";
  ASSERT_GE(out.size(), expected.size()) << out;
  EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << out;
}

TEST(OmniCli, StreamsTheEnginesAnswerToTheConversation) {
  TempDir dir;
  const OmniBundle bundle = BuildOmniBundle(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  cv::Mat picture(200, 300, CV_8UC3);
  cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
  const std::string path = dir.Path("cli.png");
  ASSERT_TRUE(cv::imwrite(path, picture));
  const std::string conversation = WriteConversation(
      dir, "cli.json",
      Json::array({Message("user", Json::array({ImageItem(path), TextItem("What is it?")}))}));

  torv_handle_t handle = OpenOmni(bundle);
  ASSERT_NE(handle, nullptr);
  const OmniRun engine = RunOmni(handle, conversation, kPieces);
  torv_destroy(&handle);
  ASSERT_EQ(engine.rc, 0);

  const CommandResult cli = RunCommand(std::string(TORV_CLI_TOOL) + " --model-type omni --omni " +
                                       bundle.dir + " --conversation " + conversation + " -n " +
                                       std::to_string(kPieces) + " 2>/dev/null");
  ASSERT_EQ(cli.exit_code, 0) << cli.out;
  // The model lists the conversation's items on standard output before the answer.
  EXPECT_NE(cli.out.find("Role: user\n  Type: image\n"), std::string::npos) << cli.out;
  ExpectAnswerAtEnd(cli.out, engine.answer);
}

// The answer of an online engine fed by the test itself: the command's NV12 frames one by one,
// the command's samples in one piece, then the text as the system's beside sound (user text with
// sound is a combination the model refuses), else as the user's.
OmniRun AnswerFeeds(const OmniBundle& bundle, const testing::FedVideoCase& video,
                    const testing::CommandFeeds& feeds, const std::string& text) {
  OmniRun run;
  torv_handle_t handle = OpenOmni(bundle, true);
  EXPECT_NE(handle, nullptr);
  if (handle == nullptr) return run;
  const size_t luma = static_cast<size_t>(video.width) * video.height;
  for (const std::vector<uint8_t>& bytes : feeds.frames) {
    const torv_video_frame_s frame{bytes.data(), bytes.data() + luma, video.width, video.height};
    EXPECT_EQ(torv_omni_feed_video_online(handle, &frame), 0);
  }
  if (!feeds.sound.empty()) {
    EXPECT_EQ(torv_omni_feed_audio_online(handle, feeds.sound.data(),
                                          static_cast<int32_t>(feeds.sound.size())),
              0);
  }
  EXPECT_EQ(torv_omni_feed_text_online(handle, video.sound ? text.c_str() : nullptr,
                                       video.sound ? nullptr : text.c_str()),
            0);
  run = RunOmni(handle, std::string(), kPieces);
  torv_destroy(&handle);
  return run;
}

// Needs the engine's video and audio feeds: the online demo answers as the C interface fed with
// frames and samples the ffmpeg command decoded on its own. The sound goes in 100 ms pieces from
// the CLI and in one piece here: the engine gathers them into one item.
TEST(OmniCli, OnlineDemoAnswersAsTheSameFeedsThroughTheCInterface) {
  TempDir dir;
  // Two pairs of frames (512 rows), two seconds of sound (50) and the text need a longer window.
  OmniBundleOptions options;
  options.cache = 1024;
  const OmniBundle bundle = BuildOmniBundle(dir, options);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string text = "What happens in it?";
  for (const testing::FedVideoCase& video : testing::FedVideoCases()) {
    SCOPED_TRACE(video.name);
    std::string path;
    std::string failure;
    const testing::CommandFeeds feeds = testing::DecodeByCommand(dir, video, path, failure);
    ASSERT_EQ(failure, "");
    const OmniRun engine = AnswerFeeds(bundle, video, feeds, text);
    ASSERT_EQ(engine.rc, 0);
    ASSERT_FALSE(engine.answer.Text().empty());

    const CommandResult cli =
        RunCommand(std::string(TORV_CLI_TOOL) + " --model-type omni --omni " + bundle.dir +
                   " --online-video " + ShellQuote(path) + " -p " + ShellQuote(text) + " -n " +
                   std::to_string(kPieces) + " 2>/dev/null");
    ASSERT_EQ(cli.exit_code, 0) << cli.out;
    // The model lists the record's items: the text in the turn the sound decides, the video,
    // and the sound when there is one.
    const std::string turn =
        video.sound ? "Role: system\n  Type: text\n" : "Role: user\n  Type: text\n";
    EXPECT_NE(cli.out.find(turn), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find("  Type: video\n"), std::string::npos) << cli.out;
    EXPECT_EQ(cli.out.find("  Type: audio\n") != std::string::npos, video.sound) << cli.out;
    ExpectAnswerAtEnd(cli.out, engine.answer);
  }
}

TEST(OmniCli, OnlineDemoRefusesVideosItCannotFeed) {
  TempDir dir;
  std::string failure;
  const std::vector<testing::UnfeedableVideo> kCases = testing::UnfeedableVideos(dir, failure);
  ASSERT_EQ(failure, "");
  for (const auto& c : kCases) {
    // The bundle is never read: the video is decoded before the engine loads.
    const CommandResult cli =
        RunCommand(std::string(TORV_CLI_TOOL) + " --model-type omni --omni " + dir.Path("none") +
                   " --online-video " + ShellQuote(c.path) + " 2>&1");
    EXPECT_EQ(cli.exit_code, 1) << c.name << "\n" << cli.out;
    EXPECT_NE(cli.out.find(c.message), std::string::npos) << c.name << "\n" << cli.out;
    EXPECT_NE(cli.out.find("torv-cli: the video " + c.path + " cannot be fed"), std::string::npos)
        << c.name << "\n"
        << cli.out;
  }
}

TEST(OmniCli, RefusesCommandLinesItCannotServe) {
  const struct {
    const char* arguments;
    int exit_code;
    const char* message;
  } kCases[] = {
      {"--model-type omni --omni DIR", 2, "omni needs --omni DIR and --conversation FILE"},
      {"--model-type omni --conversation c.json", 2, "omni needs --omni DIR"},
      {"--model-type omni --omni DIR --conversation c.json -p hello", 2,
       "omni answers --conversation FILE only"},
      {"-m m.zrm -t tok --conversation c.json", 2, "are served by --model-type omni"},
      {"-m m.zrm -t tok --online-video v.avi", 2, "are served by --model-type omni"},
      {"--model-type omni --omni DIR --conversation c.json --online-video v.avi", 2,
       "--conversation and --online-video exclude each other"},
      {"--model-type omni --omni DIR --online-video v.avi -i", 2,
       "the online demo feeds --online-video FILE with --prompt only"},
      {"--model-type omni --omni DIR --online-video v.avi --system terse", 2,
       "the online demo feeds --online-video FILE with --prompt only"},
      {"--model-type omni --omni /nonexistent --conversation c.json", 1,
       "the engine could not be initialised"},
  };
  for (const auto& c : kCases) {
    const CommandResult cli = RunCommand(std::string(TORV_CLI_TOOL) + " " + c.arguments + " 2>&1");
    EXPECT_EQ(cli.exit_code, c.exit_code) << c.arguments << "\n" << cli.out;
    EXPECT_NE(cli.out.find(c.message), std::string::npos) << c.arguments << "\n" << cli.out;
  }
}

}  // namespace
}  // namespace torv::testing
