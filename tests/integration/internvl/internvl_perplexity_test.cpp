// Perplexity of an InternVL engine through torv_ppl: the text embedded on the CPU and scored by
// the inner language model window by window, against the NumPy reference of the same windows;
// from a clean conversation whatever ran before, resumable, and with the early ends of the
// evaluation: a window that cannot be embedded, run or released ends it with the windows before
// (none before fails the run).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "dnn/zr_testing.h"
#include "internvl_engine.h"
#include "internvl_reference.h"
#include "support/log_capture.h"
#include "support/perplexity_request.h"
#include "support/working_directory.h"

namespace torv::testing {
namespace {

// float32 weights and caches: a token's negative log-likelihood lies within 4e-5 of the float64
// reference's (as for the Qwen model the InternVL model runs).
constexpr double kNllError = 4e-5;
constexpr int32_t kMaxLength = 20;
constexpr int32_t kStride = 12;

const char* const kCorpus =
    "The river rises in the hills and runs through three towns before it reaches the sea. "
    "Boats carry grain and timber down to the harbour, and fishermen mend their nets on the "
    "quay while the tide turns.";

class InternVlPerplexity : public InternVlBundleSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(HasFailure());
    std::filesystem::create_directories(work_.path() / "work");
    in_work_ = std::make_unique<WorkingDirectory>(work_.path() / "work");
    handle_ = OpenInternVl(bundle_->config_path, &Answer::Callback);
    ASSERT_NE(handle_, nullptr);
    ids_ = torv_components::Tokenizer::Create(bundle_->dir + "tokenizer")->Encode(kCorpus);
  }
  void TearDown() override {
    zr::testing::ResetFaults();
    if (handle_ != nullptr) torv_destroy(&handle_);
    in_work_.reset();
  }

  // The reference's mean negative log-likelihood of the first `count` ids in the same windows.
  double ReferenceNll(size_t count) const {
    const std::vector<int32_t> ids(ids_.begin(), ids_.begin() + static_cast<int64_t>(count));
    const nlohmann::json reference =
        ReferencePerplexity(bundle_->language_pack, ids, kMaxLength, kStride);
    EXPECT_TRUE(reference.is_object());
    return reference.is_object() ? reference["float"]["nll"].get<double>() : NAN;
  }

  double ScoredNll(const PplOptions& options) {
    Answer answer;
    EXPECT_EQ(ScoreText(handle_, kCorpus, options, answer), 0);
    const nlohmann::json result = ReadPplResult(options);
    EXPECT_TRUE(result.is_object());
    return result.is_object() ? result["Average Negative Log-Likelihood"].get<double>() : NAN;
  }

  TempDir work_;
  std::unique_ptr<WorkingDirectory> in_work_;
  torv_handle_t handle_ = nullptr;
  std::vector<int32_t> ids_;
};

// An image question leaves its conversation in instance 0's cache; the score must not see it,
// whether the request clears the history or not.
TEST_F(InternVlPerplexity, EqualsTheReferenceAfterAnAnswerWithAndWithoutClearHistory) {
  ASSERT_GT(ids_.size(), 40u) << "the corpus spans several windows";
  const double reference = ReferenceNll(ids_.size());
  for (const bool clear : {false, true}) {
    Answer asked;
    asked.handle = handle_;
    asked.stop_after = 3;
    const std::string picture = WritePicture(work_, PhotoLikePicture(200, 300, 9), "question.png");
    ImageRequest question(0, picture, "What is it?");
    torv_input_s input{1, &question.request};
    ASSERT_EQ(torv_infer(handle_, &input, &asked), 0);

    PplOptions options = Windows(kMaxLength, kStride);
    options.clear_history = clear;
    EXPECT_NEAR(ScoredNll(options), reference, kNllError) << "clear_history " << clear;
  }
}

TEST_F(InternVlPerplexity, ResumedRunGivesTheUninterruptedResult) {
  const PplOptions options = Windows(kMaxLength, kStride);
  const double whole = ScoredNll(options);
  // The checkpoint of the last window before the end stays; resuming scores from there.
  PplOptions resumed = options;
  resumed.resume = true;
  EXPECT_NEAR(ScoredNll(resumed), whole, 1e-12);
}

// A window that fails ends the evaluation: the result covers the windows before it, as the
// reference scores the ids those windows hold.
struct EarlyEnd {
  const char* name;
  std::function<void()> arm;
  std::string message;
  std::string tag;  // of the message; empty for one printed on standard output
};

void PrintTo(const EarlyEnd& c, std::ostream* out) { *out << c.name; }

class InternVlPerplexityEarlyEnd : public InternVlPerplexity,
                                   public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(InternVlPerplexityEarlyEnd, SecondWindowEndsTheRunWithTheFirstWindowsResult) {
  const PplOptions options = Windows(kMaxLength, kStride);
  LogCapture log;
  ::testing::internal::CaptureStdout();
  GetParam().arm();
  const double nll = ScoredNll(options);
  zr::testing::ResetFaults();
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (GetParam().tag.empty()) {
    EXPECT_NE(out.find(GetParam().message + "\n"), std::string::npos) << out;
  } else {
    EXPECT_TRUE(log.Has(GetParam().message, GetParam().tag));
  }
  EXPECT_NEAR(nll, ReferenceNll(kMaxLength), kNllError);
}

// Per window: one allocation for its embeddings, its chunks' tasks (a window of 20 is one chunk of
// 32), one release.
INSTANTIATE_TEST_SUITE_P(
    Ends, InternVlPerplexityEarlyEnd,
    ::testing::Values(EarlyEnd{"EmbeddingsCannotBeAllocated",
                               [] {
                                 zr::testing::FailCall(zr::testing::Call::kDTXMallocCached, 2, 2);
                               },
                               "embedding error", ""},
                      EarlyEnd{"WindowRunFails", [] { zr::testing::FailTask(2, 10); },
                               "DoPrefillPplImpl error", "InternVlModel"},
                      EarlyEnd{"EmbeddingsCannotBeReleased",
                               [] { zr::testing::FailCall(zr::testing::Call::kDTXFree, 2, 3); },
                               "zrDTXFree error", "InternVlModel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InternVlPerplexity, FirstWindowFailingFailsTheRunWithoutAResult) {
  const PplOptions options = Windows(kMaxLength, kStride);
  LogCapture log;
  zr::testing::FailTask(1, 10);
  Answer answer;
  EXPECT_EQ(ScoreText(handle_, kCorpus, options, answer), 1);
  EXPECT_TRUE(answer.EndedWith(TORV_STATE_ERROR));
  EXPECT_TRUE(log.Has("the window of tokens 0..20 could not be scored and none before it",
                      "InternVlModel"));
  EXPECT_TRUE(ReadPplResult(options).is_null());
}

TEST_F(InternVlPerplexity, EmptyTextIsATokenizerError) {
  Answer answer;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ScoreText(handle_, "", Windows(kMaxLength, kStride), answer), 1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("tokenizer error\n"), std::string::npos);
}

}  // namespace
}  // namespace torv::testing
