// The files of a perplexity run through torv_ppl: a run interrupted by a runtime fault resumes from
// its checkpoint to the uninterrupted result byte for byte; the checkpoint and the result are
// written exactly as documented; a checkpoint from another text or edited by hand is refused with
// a line that says why, or reports the totals it holds, and never takes the run out of bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "dnn/zr_testing.h"
#include "sliding_perplexity.h"
#include "support/log_capture.h"

namespace torv::testing {
namespace {

// A DeepSeek engine whose windows of up to four ids run as one task each.
class PerplexityFiles : public SlidingPerplexity {
 protected:
  void SetUp() override {
    SlidingPerplexity::SetUp();
    pack_ = BuildSlidingPack(dir_, PackOf(TORV_MODEL_DEEPSEEK, 4, 16));
    engine_ = std::make_unique<SlidingEngine>(EngineOf(TORV_MODEL_DEEPSEEK, pack_));
    ASSERT_EQ(engine_->init_rc(), 0);
  }
  void TearDown() override {
    zr::testing::ResetFaults();
    engine_.reset();
    SlidingPerplexity::TearDown();
  }

  int32_t Score(const std::string& text, const PplOptions& options, Answer& answer) {
    return SlidingPerplexity::Score(*engine_, text, options, answer);
  }

  static void Remove(const std::string& file) { std::filesystem::remove(file); }

  std::string pack_;
  std::unique_ptr<SlidingEngine> engine_;
};

// The fault fails the task of window `failed` (1-based); the checkpoint then holds the windows
// before it, and the resumed run scores the rest.
TEST_F(PerplexityFiles, AnInterruptedRunResumesToTheUninterruptedResult) {
  const PplOptions options;  // windows of 4 ids every 2: [0,4) [2,6) [4,8) [6,10)
  Answer whole;
  ASSERT_EQ(Score(kNineDigits, options, whole), 0);
  const FileBytes result = ReadBytes("corpus.ppl.json");
  const FileBytes checkpoint = ReadBytes(kCheckpoint);
  ASSERT_TRUE(result.exists && checkpoint.exists);

  struct Interruption {
    int failed;
    int n_tokens, prev_end_loc, begin_loc;  // the checkpoint it leaves
  };
  for (const Interruption& at : {Interruption{2, 3, 4, 2}, {3, 5, 6, 4}, {4, 7, 8, 6}}) {
    SCOPED_TRACE("fault in window " + std::to_string(at.failed));
    Remove("corpus.ppl.json");
    Remove(kCheckpoint);
    LogCapture log;
    zr::testing::FailTask(at.failed, 9);
    Answer interrupted;
    EXPECT_EQ(Score(kNineDigits, options, interrupted), 1);
    zr::testing::ResetFaults();
    EXPECT_EQ(interrupted.states, std::vector<torv_state_e>{TORV_STATE_ERROR});
    EXPECT_TRUE(log.Has("DnnModelInfer prefill failed", "DeepSeekModel", 4)) << log.Dump();
    EXPECT_FALSE(ReadBytes("corpus.ppl.json").exists);
    const nlohmann::json state = nlohmann::json::parse(ReadBytes(kCheckpoint).bytes);
    EXPECT_EQ(state["n_tokens"], at.n_tokens);
    EXPECT_EQ(state["prev_end_loc"], at.prev_end_loc);
    EXPECT_EQ(state["begin_loc"], at.begin_loc);

    PplOptions resumed = options;
    resumed.resume = true;
    Answer rest;
    EXPECT_EQ(Score(kNineDigits, resumed, rest), 0);
    EXPECT_EQ(ReadBytes("corpus.ppl.json").bytes, result.bytes);
    EXPECT_EQ(ReadBytes(kCheckpoint).bytes, checkpoint.bytes);
  }
}

// Every byte of both files as documented: 4 spaces an indent, keys in order, UTF-8 text, a NaN
// as null, numbers in their shortest form, no newline at the end.
TEST_F(PerplexityFiles, AreWrittenByteForByte) {
  struct Case {
    const char* name;
    std::string text;
    PplOptions options;
    std::string checkpoint_before;  // written before the run when not empty
    std::string checkpoint;         // expected after the run; empty: none
    std::string result_file;
    std::string result;
  };
  PplOptions one_id_windows;
  one_id_windows.max_length = 1;
  one_id_windows.stride = 1;
  one_id_windows.testcase = "语料";
  PplOptions resumed;
  resumed.resume = true;
  resumed.zrm_path = "packs/模型.zrm";
  const std::string past_the_end =
      "{\n    \"text_data_num\": 0,\n    \"max_length\": 4,\n    \"stride\": 2,\n"
      "    \"n_tokens\": 4,\n    \"prev_end_loc\": 10,\n    \"begin_loc\": 10,\n"
      "    \"nll_sum\": 0.0\n}";
  const std::vector<Case> cases = {
      // Windows of one id score nothing: the mean is 0 / 0. The checkpoint after the second of
      // the three windows stays.
      {"windows of one id", "12", one_id_windows, "",
       "{\n    \"text_data_num\": 0,\n    \"max_length\": 1,\n    \"stride\": 1,\n"
       "    \"n_tokens\": 0,\n    \"prev_end_loc\": 2,\n    \"begin_loc\": 2,\n"
       "    \"nll_sum\": 0.0\n}",
       "语料.ppl.json",
       "{\n    \"PPL Parameters\": {\n        \"zrm_path\": \"model.zrm\",\n"
       "        \"ppl_testcase\": \"语料\",\n        \"text_data_num\": 0,\n"
       "        \"max_length\": 1,\n        \"stride\": 1\n    },\n"
       "    \"Average Negative Log-Likelihood\": null,\n    \"Perplexity\": null\n}"},
      // DeepSeek's empty text is its begin id alone: one window, nothing scored, no checkpoint.
      {"an empty text", "", PplOptions{}, "", "", "corpus.ppl.json",
       "{\n    \"PPL Parameters\": {\n        \"zrm_path\": \"model.zrm\",\n"
       "        \"ppl_testcase\": \"corpus\",\n        \"text_data_num\": 0,\n"
       "        \"max_length\": 4,\n        \"stride\": 2\n    },\n"
       "    \"Average Negative Log-Likelihood\": null,\n    \"Perplexity\": null\n}"},
      // A checkpoint whose next window starts past the text runs none and reports its totals.
      {"a resumed run past the end", kNineDigits, resumed, past_the_end, past_the_end,
       "corpus.ppl.json",
       "{\n    \"PPL Parameters\": {\n        \"zrm_path\": \"packs/模型.zrm\",\n"
       "        \"ppl_testcase\": \"corpus\",\n        \"text_data_num\": 0,\n"
       "        \"max_length\": 4,\n        \"stride\": 2\n    },\n"
       "    \"Average Negative Log-Likelihood\": 0.0,\n    \"Perplexity\": 1.0\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remove(kCheckpoint);
    if (!c.checkpoint_before.empty()) WriteBytes(kCheckpoint, c.checkpoint_before);
    Answer answer;
    EXPECT_EQ(Score(c.text, c.options, answer), 0);
    EXPECT_TRUE(answer.states.empty());
    const FileBytes checkpoint = ReadBytes(kCheckpoint);
    EXPECT_EQ(checkpoint.exists, !c.checkpoint.empty());
    EXPECT_EQ(checkpoint.bytes, c.checkpoint);
    EXPECT_EQ(ReadBytes(c.result_file).bytes, c.result);
  }
}

// What a resumed run does with a checkpoint that is not its own: refused with the line that says
// why, leaving the files as they were; or, when its positions lie within the text, it goes on
// from them and reports its totals.
TEST_F(PerplexityFiles, ForeignOrEditedCheckpointsAreRefusedOrReportTheirTotals) {
  struct Case {
    const char* name;
    std::string counts;   // the checkpoint's keys after the window parameters (4 and 2)
    std::string message;  // the model's line; empty: the run goes on
  };
  const std::string malformed =
      "ppl_ckpt.json cannot be resumed from: n_tokens, prev_end_loc and begin_loc must be "
      "counts, nll_sum a number";
  const std::vector<Case> cases = {
      {"another text's positions",
       R"("n_tokens": 30, "prev_end_loc": 40, "begin_loc": 38, "nll_sum": 100.5)",
       "ppl_ckpt.json does not belong to this text of 10 tokens: it has scored 30 tokens up to "
       "token 40"},
      {"prev_end_loc past the text",
       R"("n_tokens": 5, "prev_end_loc": 11, "begin_loc": 4, "nll_sum": 10.0)",
       "ppl_ckpt.json does not belong to this text of 10 tokens: it has scored 5 tokens up to "
       "token 11"},
      {"more tokens scored than the text has",
       R"("n_tokens": 11, "prev_end_loc": 6, "begin_loc": 4, "nll_sum": 10.0)",
       "ppl_ckpt.json does not belong to this text of 10 tokens: it has scored 11 tokens up to "
       "token 6"},
      {"a negative begin_loc",
       R"("n_tokens": 5, "prev_end_loc": 6, "begin_loc": -2, "nll_sum": 10.0)", malformed},
      {"a negative prev_end_loc",
       R"("n_tokens": 5, "prev_end_loc": -6, "begin_loc": 4, "nll_sum": 10.0)", malformed},
      {"begin_loc as text",
       R"("n_tokens": 5, "prev_end_loc": 6, "begin_loc": "4", "nll_sum": 10.0)", malformed},
      {"a fractional prev_end_loc",
       R"("n_tokens": 5, "prev_end_loc": 6.5, "begin_loc": 4, "nll_sum": 10.0)", malformed},
      {"begin_loc beyond 32 bits",
       R"("n_tokens": 5, "prev_end_loc": 6, "begin_loc": 4294967300, "nll_sum": 10.0)", malformed},
      {"no n_tokens", R"("prev_end_loc": 6, "begin_loc": 4, "nll_sum": 10.0)", malformed},
      {"no nll_sum", R"("n_tokens": 5, "prev_end_loc": 6, "begin_loc": 4)", malformed},
      // A NaN sum is written as null.
      {"a null nll_sum", R"("n_tokens": 5, "prev_end_loc": 6, "begin_loc": 4, "nll_sum": null)",
       malformed},
      // JSON has no infinity: a number too large for a double is no JSON to the reader.
      {"an infinite nll_sum",
       R"("n_tokens": 5, "prev_end_loc": 6, "begin_loc": 4, "nll_sum": 1e999)",
       "ppl_ckpt.json解析失败"},
      {"a negative nll_sum",
       R"("n_tokens": 5, "prev_end_loc": 6, "begin_loc": 4, "nll_sum": -10.0)",
       "ppl_ckpt.json cannot be resumed from: nll_sum is not a finite, non-negative sum"},
      // Positions within the text: the run goes on from them.
      {"an earlier window's positions",
       R"("n_tokens": 3, "prev_end_loc": 4, "begin_loc": 2, "nll_sum": 7.5)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remove("corpus.ppl.json");
    const std::string checkpoint =
        R"({"text_data_num": 0, "max_length": 4, "stride": 2, )" + c.counts + "}";
    WriteBytes(kCheckpoint, checkpoint);
    PplOptions options;
    options.resume = true;
    LogCapture log;
    Answer answer;
    const int32_t rc = Score(kNineDigits, options, answer);
    if (!c.message.empty()) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(answer.states, std::vector<torv_state_e>{TORV_STATE_ERROR});
      EXPECT_TRUE(log.Has(c.message, "DeepSeekModel", 4)) << log.Dump();
      EXPECT_EQ(ReadBytes(kCheckpoint).bytes, checkpoint) << "the checkpoint was touched";
      EXPECT_FALSE(ReadBytes("corpus.ppl.json").exists);
      continue;
    }
    EXPECT_EQ(rc, 0) << log.Dump();
    const nlohmann::json result = Result(options);
    ASSERT_TRUE(result.is_object());
    EXPECT_TRUE(std::isfinite(result["Perplexity"].get<double>()));
    EXPECT_EQ(nlohmann::json::parse(ReadBytes(kCheckpoint).bytes)["n_tokens"], 7)
        << "the windows from the checkpoint's on scored tokens 4 to 7";
  }
}

}  // namespace
}  // namespace torv::testing
