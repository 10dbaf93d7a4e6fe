// Perplexity of a Qwen engine through torv_ppl: the corpus as given, in windows that each start
// from a clean conversation, against the NumPy reference's perplexity of the same windows; a
// window the cache cannot hold whole is refused instead of being scored without its history.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "qwen_test_util.h"
#include "support/log_capture.h"
#include "support/perplexity_request.h"
#include "support/qwen_engine.h"
#include "support/requests.h"
#include "support/streamed_answer.h"
#include "support/working_directory.h"
#include "torv.h"

namespace torv::testing {
namespace {

// float32 weights and caches: the engine's logits lie within 2e-5 of the float64 reference's, and
// a token's negative log-likelihood (a log-sum-exp less one logit) within twice that.
constexpr double kNllError = 4e-5;

const char* const kCorpus =
    "The river rises in the hills and runs through three towns before it reaches the sea. "
    "Boats carry grain and timber down to the harbour, and fishermen mend their nets on the "
    "quay while the tide turns.";

class QwenPerplexity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "work");
    in_work_ = std::make_unique<WorkingDirectory>(dir_.path() / "work");
    tokenizer_ = torv_components::Tokenizer::Create(QwenTokenizerDir());
    ASSERT_NE(tokenizer_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) torv_destroy(&handle_);
    in_work_.reset();
  }

  void Open(const std::string& pack) {
    handle_ = OpenGreedyQwen(pack, QwenTokenizerDir());
    ASSERT_NE(handle_, nullptr);
  }

  TempDir dir_;
  std::unique_ptr<WorkingDirectory> in_work_;
  std::unique_ptr<torv_components::Tokenizer> tokenizer_;
  torv_handle_t handle_ = nullptr;
};

TEST_F(QwenPerplexity, AfterAnAnswerEqualsTheReferenceOverTheSameWindows) {
  PackOptions pack_options;
  pack_options.chunk = 8;
  pack_options.cache = 64;
  const std::string pack = BuildPack(dir_, pack_options);
  ASSERT_NO_FATAL_FAILURE(Open(pack));
  // An answer leaves a conversation in the cache; the evaluation must not see it.
  Answer first;
  first.handle = handle_;
  const torv_request_s question = PromptRequest(0, "Name three rivers.");
  const torv_input_s ask{1, const_cast<torv_request_s*>(&question)};
  ASSERT_EQ(torv_infer(handle_, &ask, &first), 0);
  ASSERT_TRUE(first.EndedWith(TORV_STATE_FINISH));

  // Windows of 20 every 12: the later windows overlap the earlier ones by 8, chunks end mid-window.
  const PplOptions options = Windows(20, 12);
  Answer answer;
  ASSERT_EQ(ScoreText(handle_, kCorpus, options, answer), 0);
  EXPECT_TRUE(answer.states.empty()) << "a successful evaluation makes no callback";
  const nlohmann::json result = ReadPplResult(options);
  ASSERT_TRUE(result.is_object());

  const std::vector<int32_t> ids = tokenizer_->Encode(kCorpus);
  ASSERT_GT(ids.size(), 40u) << "the corpus spans several windows";
  const nlohmann::json reference = ReferencePerplexity(pack, ids, 20, 12);
  ASSERT_TRUE(reference.is_object());
  EXPECT_EQ(reference["n_tokens"].get<size_t>(), ids.size() - 1);
  const double nll = result["Average Negative Log-Likelihood"].get<double>();
  EXPECT_NEAR(nll, reference["float"]["nll"].get<double>(), kNllError);
  EXPECT_NEAR(result["Perplexity"].get<double>(), std::exp(nll), 1e-9 * std::exp(nll));
}

// chunk 8, cache 60: a window of n tokens runs in ceil(n / 8) chunks, which must fit 60 positions.
struct WindowFit {
  int max_length;
  bool fits;
};

class QwenPerplexityWindowFit : public QwenPerplexity,
                                public ::testing::WithParamInterface<WindowFit> {};

TEST_P(QwenPerplexityWindowFit, WindowsThatDoNotFitTheCacheWholeAreRefused) {
  PackOptions pack_options;
  pack_options.chunk = 8;
  pack_options.cache = 60;
  const std::string pack = BuildPack(dir_, pack_options);
  ASSERT_NO_FATAL_FAILURE(Open(pack));
  const std::string text = std::string(kCorpus) + " " + kCorpus;
  const std::vector<int32_t> ids = tokenizer_->Encode(text);
  ASSERT_GT(static_cast<int>(ids.size()), GetParam().max_length);

  LogCapture log;
  const PplOptions options = Windows(GetParam().max_length, GetParam().max_length);
  Answer answer;
  const int32_t rc = ScoreText(handle_, text, options, answer);
  if (GetParam().fits) {
    ASSERT_EQ(rc, 0) << log.Dump();
    const nlohmann::json reference =
        ReferencePerplexity(pack, ids, GetParam().max_length, GetParam().max_length);
    ASSERT_TRUE(reference.is_object());
    EXPECT_NEAR(ReadPplResult(options)["Average Negative Log-Likelihood"].get<double>(),
                reference["float"]["nll"].get<double>(), kNllError);
  } else {
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(answer.EndedWith(TORV_STATE_ERROR));
    EXPECT_TRUE(log.Has("a perplexity window of " + std::to_string(GetParam().max_length) +
                            " tokens does not fit the cache of 60 positions (0 preloaded, chunks "
                            "of 8): choose a smaller max_length",
                        "QwenModel"))
        << log.Dump();
    EXPECT_TRUE(ReadPplResult(options).is_null()) << "no result for a refused run";
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkEightCacheSixty, QwenPerplexityWindowFit,
                         ::testing::Values(WindowFit{56, true}, WindowFit{57, false},
                                           WindowFit{59, false}),
                         [](const ::testing::TestParamInfo<WindowFit>& info) {
                           return "MaxLength" + std::to_string(info.param.max_length);
                         });

}  // namespace
}  // namespace torv::testing
