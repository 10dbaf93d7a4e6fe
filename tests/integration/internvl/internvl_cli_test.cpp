// torv-cli's image questions: the answer streamed to standard output is the engine's answer to the
// same request through the C interface, the vision time is reported, and an image question the
// InternVL model cannot serve is refused before the engine loads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "internvl_engine.h"
#include "internvl_reference.h"

namespace torv::testing {
namespace {

// The CLI's -n and the engine's stop_after both take this count, so the two answers compared have
// the same number of pieces.
constexpr size_t kPieces = 5;
constexpr const char* kQuestion = "What do you see?";

class InternVlCli : public InternVlBundleSuite {
 protected:
  // The first kPieces pieces the engine answers to the question about the picture (none: no
  // picture), through the C interface.
  static std::string EngineAnswer(const std::string& picture) {
    // With stop_after set, Answers::Callback calls torv_abort once request 0 has kPieces pieces,
    // so Text() holds just those pieces.
    Answers answers;
    answers.stop_after = kPieces;
    torv_handle_t handle = OpenInternVl(bundle_->config_path, &Answers::Callback);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return {};
    answers.handle = handle;
    ImageRequest request(0, picture, kQuestion);
    // An empty picture makes a request with no image path, the counterpart of the CLI run without
    // --image.
    if (picture.empty()) request.image.images_path = nullptr;
    torv_input_s input{1, &request.request};
    EXPECT_EQ(torv_infer(handle, &input, &answers), 0);
    torv_destroy(&handle);
    return answers.by_request[0].Text();
  }

  // --top-k 1 matches OpenInternVl's greedy top_k of 1, so the CLI and the C interface sample the
  // same tokens; the question sits in single quotes for the shell.
  static std::string Cli(const std::string& arguments) {
    return std::string(TORV_CLI_TOOL) + " --model-type internvl --config " + bundle_->config_path +
           " --top-k 1 -n " + std::to_string(kPieces) + " -p '" + kQuestion + "' " + arguments;
  }
};

TEST_F(InternVlCli, StreamsTheEnginesAnswerAndReportsTheVisionTime) {
  ASSERT_FALSE(HasFailure());
  const std::string picture = WritePicture(*dir_, PhotoLikePicture(500, 300, 2), "cli.png");
  // Standard error is dropped, so out holds only the streamed answer, which the CLI ends with a
  // newline.
  const CommandResult answer = RunCommand(Cli("--image " + picture + " 2>/dev/null"));
  ASSERT_EQ(answer.exit_code, 0);
  EXPECT_EQ(answer.out, EngineAnswer(picture) + "\n");

  // The order of the redirections matters: standard error goes to the captured pipe first, then
  // standard output to /dev/null, so only the report is read.
  const CommandResult report = RunCommand(Cli("--image " + picture + " 2>&1 >/dev/null"));
  const std::string line = "[vision encoder and embeddings ";
  const size_t at = report.out.find(line);
  ASSERT_NE(at, std::string::npos) << report.out;
  // stod reads the number right after the line's prefix, and the vision time must be above zero.
  EXPECT_GT(std::stod(report.out.substr(at + line.size())), 0.0) << report.out;
}

TEST_F(InternVlCli, WithoutAnImageAsksTheQuestionAlone) {
  ASSERT_FALSE(HasFailure());
  const CommandResult answer = RunCommand(Cli("2>/dev/null"));
  ASSERT_EQ(answer.exit_code, 0);
  EXPECT_EQ(answer.out, EngineAnswer("") + "\n");
}

struct Refusal {
  const char* name;
  std::string arguments;
  std::string message;
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class InternVlCliRefusal : public InternVlCli, public ::testing::WithParamInterface<Refusal> {};

TEST_P(InternVlCliRefusal, RefusesBeforeLoading) {
  const CommandResult result = RunCommand(Cli(GetParam().arguments + " 2>&1"));
  // Exit code 2, together with the message, marks a refusal made on the arguments alone.
  EXPECT_EQ(result.exit_code, 2) << result.out;
  EXPECT_NE(result.out.find(GetParam().message), std::string::npos) << result.out;
}

// /tmp is a directory, so the PictureIsADirectory row reads no file. In AnotherModelType, -m x -t
// y name no files, and the expected line is about --image.
INSTANTIATE_TEST_SUITE_P(
    Refusals, InternVlCliRefusal,
    ::testing::Values(Refusal{"MissingPicture", "--image /nonexistent/picture.png",
                              "torv-cli: cannot read the image: "},
                      Refusal{"PictureIsADirectory", "--image /tmp",
                              "torv-cli: cannot read the image: "},
                      Refusal{"AnotherModelType", "--image /tmp --model-type qwen -m x -t y",
                              "torv-cli: --image is served by --model-type internvl only"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing
