// Every way a perplexity run of a sliding-cache model can fail or fall short, through torv_ppl:
// each failure returns 1 with one ERROR callback and the model's line; the shortfalls that do not
// fail the run say so on standard output and still write the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnn/zr_testing.h"
#include "sliding_perplexity.h"
#include "support/log_capture.h"

namespace torv::testing {
namespace {

// The engines the rows run on.
enum class Engine {
  kDeepSeek,            // chunk 4, window 16
  kInternlm,            // chunk 8, window 24
  kInternlmSmallVocab,  // the same with 256 logits: most of the text's ids lie outside
};

struct FailureCase {
  const char* name;
  Engine engine;
  PplOptions options;
  std::function<void(SlidingEngine&)> before;  // files, faults or requests the row needs
  std::string message;                         // the model's line; empty: the run succeeds
  std::string out;  // a fragment of standard output; empty: none asked for
};

class PerplexityFailures : public SlidingPerplexity {
 protected:
  void TearDown() override {
    zr::testing::ResetFaults();
    engines_.clear();
    SlidingPerplexity::TearDown();
  }

  SlidingEngine& EngineFor(Engine kind) {
    std::unique_ptr<SlidingEngine>& engine = engines_[kind];
    if (engine) return *engine;
    const torv_model_type_e type = TypeOf(kind);
    SlidingPackOptions options =
        type == TORV_MODEL_DEEPSEEK ? PackOf(type, 4, 16) : PackOf(type, 8, 24);
    if (kind == Engine::kInternlmSmallVocab) options.vocab = 256;
    const std::string pack =
        BuildSlidingPack(dir_, options, "pack" + std::to_string(static_cast<int>(kind)) + ".zrm");
    engine = std::make_unique<SlidingEngine>(EngineOf(type, pack));
    EXPECT_EQ(engine->init_rc(), 0);
    return *engine;
  }

  static torv_model_type_e TypeOf(Engine kind) {
    return kind == Engine::kDeepSeek ? TORV_MODEL_DEEPSEEK : TORV_MODEL_INTERNLM;
  }

 private:
  std::map<Engine, std::unique_ptr<SlidingEngine>> engines_;
};

PplOptions Resumed(PplOptions options = {}) {
  options.resume = true;
  return options;
}

const std::string kCheckpointOfStride3 =
    R"({"text_data_num": 0, "max_length": 4, "stride": 3, "n_tokens": 3, "prev_end_loc": 4,
        "begin_loc": 3, "nll_sum": 7.5})";

TEST_F(PerplexityFailures, EachEndsWithItsMessage) {
  const auto nothing = [](SlidingEngine&) {};
  PplOptions unwritable_result;
  unwritable_result.testcase = "no_such_directory/corpus";
  const std::vector<FailureCase> cases = {
      {"resume without a checkpoint", Engine::kDeepSeek, Resumed(), nothing,
       "无法打开ppl_ckpt.json", ""},
      {"a checkpoint that is not JSON", Engine::kDeepSeek, Resumed(),
       [](SlidingEngine&) { WriteBytes(kCheckpoint, "{\"text_data_num\": 0, "); },
       "ppl_ckpt.json解析失败", ""},
      // The windows would not line up with the ones the checkpoint counted.
      {"a checkpoint of another stride", Engine::kDeepSeek, Resumed(),
       [](SlidingEngine&) { WriteBytes(kCheckpoint, kCheckpointOfStride3); },
       "ppl_ckpt.json记录参数和设定参数不一致 请检查text_data_num max_length "
       "stride是否和中断前相同",
       ""},
      {"max_length 0", Engine::kDeepSeek, Windows(0, 2), nothing,
       "max_length 和 stride 值非法 必须为非负数", ""},
      {"stride -1", Engine::kDeepSeek, Windows(4, -1), nothing,
       "max_length 和 stride 值非法 必须为非负数", ""},
      {"max_length as long as the cache", Engine::kDeepSeek, Windows(16, 8), nothing,
       "max_length 非法 必须小于 kv cache 长度", ""},
      {"a window's inference fails", Engine::kDeepSeek, PplOptions{},
       [](SlidingEngine&) { zr::testing::FailTask(2, 9); }, "DnnModelInfer prefill failed", ""},
      // An answer without clear_history has slid the windows by a chunk; the first window's three
      // chunks then pass the window's end.
      {"a window slides the cache past its end", Engine::kInternlm, Windows(23, 8),
       [](SlidingEngine& engine) {
         engine.Ask(PromptRequest(0, "Hi"), 1);
         ASSERT_EQ(engine.model().model().slide_count(), 8 * kKvHeads);
       },
       "已达到token数量上限", ""},
      // Every label is also an input of its window, which the runtime refuses before any label
      // is scored.
      {"labels outside the vocabulary", Engine::kInternlmSmallVocab, Windows(8, 4), nothing,
       "DnnModelInfer prefill failed", ""},
      // The checkpoint says every token up to 10 was scored: the last window has nothing left.
      {"a window with nothing to score", Engine::kDeepSeek, Resumed(),
       [](SlidingEngine&) {
         WriteBytes(kCheckpoint,
                    R"({"text_data_num": 0, "max_length": 4, "stride": 2, "n_tokens": 9,
                             "prev_end_loc": 10, "begin_loc": 6, "nll_sum": 18.0})");
       },
       "", "Warning: No valid labels found (all ignored or invalid)."},
      {"a checkpoint that cannot be written", Engine::kDeepSeek, PplOptions{},
       [](SlidingEngine&) { std::filesystem::create_directory(kCheckpoint); }, "",
       "使用完整文本评测"},
      // The summary is printed before the file is written.
      {"a result file that cannot be created", Engine::kDeepSeek, unwritable_result, nothing,
       "无法创建ppl计算结果json文件", "Average Negative Log-Likelihood: "},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kCheckpoint);
    std::filesystem::remove(c.options.testcase + ".ppl.json");
    SlidingEngine& engine = EngineFor(c.engine);
    c.before(engine);
    const FileBytes checkpoint = ReadBytes(kCheckpoint);
    LogCapture log;
    Answer answer;
    ::testing::internal::CaptureStdout();
    const int32_t rc = Score(engine, kNineDigits, c.options, answer);
    const std::string out = ::testing::internal::GetCapturedStdout();
    zr::testing::ResetFaults();
    if (!c.out.empty()) {
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
    }
    const char* tag = FamilyTag(TypeOf(c.engine));
    if (c.message.empty()) {
      EXPECT_EQ(rc, 0) << log.Dump();
      EXPECT_TRUE(answer.states.empty());
      EXPECT_TRUE(Result(c.options).is_object());
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(answer.states, std::vector<torv_state_e>{TORV_STATE_ERROR});
    EXPECT_TRUE(log.Has(c.message, tag, 4)) << log.Dump();
    EXPECT_TRUE(log.Has("Failed to DoPrefillPpl", "TorvImpl", 4)) << log.Dump();
    if (c.options.resume) {
      EXPECT_EQ(ReadBytes(kCheckpoint).bytes, checkpoint.bytes) << "the checkpoint was touched";
    }
    EXPECT_FALSE(ReadBytes(c.options.testcase + ".ppl.json").exists);
  }
}

}  // namespace
}  // namespace torv::testing
