// torv-cli's omni conversations: the answer streamed to standard output is the engine's answer to
// the same conversation through the C interface, and bad command lines are refused before the
// engine loads.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>

#include "omni_engine.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

constexpr size_t kPieces = 5;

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
  const std::string answer = engine.answer.Text() + "\n";
  ASSERT_GE(cli.out.size(), answer.size());
  EXPECT_EQ(cli.out.substr(cli.out.size() - answer.size()), answer) << cli.out;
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
