// Faults of the sliding-cache models that once let an engine start without what it needs, run on
// stale caches or report another answer's figures: each now ends cleanly or keeps to its answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dnn/zr_testing.h"
#include "family_roads.h"
#include "support/log_capture.h"
#include "support/run_command.h"

namespace torv::testing {
namespace {

class SlidingEngineFaults : public SlidingFamilies {};

// What the model cannot serve fails torv_init with one line that says why, and destroying the
// handle releases every allocation and pack.
TEST_F(SlidingEngineFaults, InitFailsOnWhatTheModelCannotServe) {
  struct Case {
    const char* name;
    torv_model_type_e type;
    std::string logits_type;
    bool tokenizer;  // false: a directory without tokenizer files
    std::string message;
  };
  const std::vector<Case> cases = {
      // Initialisation used to succeed without a tokenizer; the first request then had none.
      {"DeepSeek without a tokenizer", TORV_MODEL_DEEPSEEK, "int16", false,
       "tokenizer create failed"},
      {"InternLM without a tokenizer", TORV_MODEL_INTERNLM, "int16", false,
       "tokenizer create failed"},
      // The sampler and the perplexity read the logits as int16 with their scale.
      {"DeepSeek with float32 logits", TORV_MODEL_DEEPSEEK, "float32", true,
       "the logits are of element type 7, not int16 (5)"},
      {"InternLM with float32 logits", TORV_MODEL_INTERNLM, "float32", true,
       "the logits are of element type 7, not int16 (5)"},
  };
  dir_.Write("empty/readme.txt", "no tokenizer here");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlidingPackOptions options = PackOf(c.type, 4, 32);
    options.logits_type = c.logits_type;
    const std::string pack = BuildSlidingPack(dir_, options, c.logits_type + ".zrm");
    const auto memory = zr::testing::ReadMemoryCounters();
    const auto packs = zr::testing::ReadPackCounters();
    {
      LogCapture log;
      SlidingEngine engine(
          {c.type, pack, c.tokenizer ? TokenizerDir(c.type) : dir_.Path("empty"), false});
      EXPECT_EQ(engine.init_rc(), 1);
      EXPECT_TRUE(log.Has(c.message, FamilyTag(c.type), 4)) << log.Dump();
      EXPECT_TRUE(log.Has("Failed to TorvInitInner", "TorvImpl", 4)) << log.Dump();
    }
    EXPECT_EQ(zr::testing::ReadMemoryCounters().allocations_live, memory.allocations_live);
    EXPECT_EQ(zr::testing::ReadPackCounters().packs_live, packs.packs_live);
  }
}

// A reset puts the windows back, clears every cache and flushes them, so that the accelerator
// reads the cleared caches: the answer after clear_history is the first answer again, and the
// runtime counted a flush of every cache buffer towards the device.
TEST_F(SlidingEngineFaults, ResetClearsAndFlushesEveryCache) {
  SlidingPackOptions options = PackOf(TORV_MODEL_DEEPSEEK, 8, 96);
  options.lm_flag = true;
  const std::string pack = BuildSlidingPack(dir_, options);
  SlidingEngine engine(EngineOf(TORV_MODEL_DEEPSEEK, pack, /*lm_flag=*/true));
  ASSERT_EQ(engine.init_rc(), 0);
  const lm_model::SlidingModel& model = engine.model().model();
  constexpr size_t kPieces = 4;
  const Answer first = engine.Ask(Request(TORV_MODEL_DEEPSEEK, "Name three rivers."), kPieces);
  engine.Ask(Request(TORV_MODEL_DEEPSEEK, "And one more?"), kPieces);

  const std::vector<zrDNNTensor>& inputs = *model.pack_models().prefill_inputs;
  const lm_model::CacheLayout& layout = model.cache_layout();
  std::vector<const void*> caches;
  for (const auto* pairs : {&layout.keys, &layout.values, &layout.auxiliary}) {
    for (const lm_model::CachePair& pair : *pairs)
      caches.push_back(inputs[pair.first].mem.virt_addr);
  }
  ASSERT_EQ(caches.size(), 6u) << "two layers of three cache tensors";
  std::vector<uint64_t> flushed;
  for (const void* cache : caches) {
    flushed.push_back(zr::testing::FlushCount(cache, ZRDTX_FLUSH_TO_DEVICE));
  }
  const Answer again = engine.Ask(
      Request(TORV_MODEL_DEEPSEEK, "Name three rivers.", /*clear_history=*/true), kPieces);
  EXPECT_EQ(again.pieces, first.pieces);
  EXPECT_EQ(engine.model().answers()[2], engine.model().answers()[0]);
  for (size_t i = 0; i < caches.size(); ++i) {
    EXPECT_GT(zr::testing::FlushCount(caches[i], ZRDTX_FLUSH_TO_DEVICE), flushed[i])
        << "cache " << i << " was not flushed after the reset";
  }
}

// The figures of an answer are its own: an answer stopped right after its prefill reports no
// decode steps, not those of the answer before it.
TEST_F(SlidingEngineFaults, EachPrefillStartsItsAnswersFigures) {
  const std::string pack = BuildSlidingPack(dir_, PackOf(TORV_MODEL_INTERNLM, 8, 64));
  SlidingEngine engine(EngineOf(TORV_MODEL_INTERNLM, pack));
  ASSERT_EQ(engine.init_rc(), 0);
  const Answer first = engine.Ask(Request(TORV_MODEL_INTERNLM, "Name three rivers."), 5);
  EXPECT_TRUE(first.EndedWith(TORV_STATE_FINISH));
  EXPECT_EQ(first.performance.decode_token_num, 4);

  const std::string prompt = "And one more?";
  const Answer second = engine.Ask(Request(TORV_MODEL_INTERNLM, prompt), 1);
  EXPECT_TRUE(second.EndedWith(TORV_STATE_FINISH));
  EXPECT_EQ(second.performance.decode_token_num, 0);
  const auto n = static_cast<int64_t>(PromptIds(TORV_MODEL_INTERNLM, prompt).size());
  EXPECT_EQ(second.performance.prefill_token_num, (n + 7) / 8 * 8) << "its padded chunks";
}

// A prefill of no ids has no token to sample from: it fails with a line that says so and leaves
// the conversation as it was.
TEST_F(SlidingEngineFaults, APrefillOfNoIdsFailsWithAMessage) {
  const std::string pack = BuildSlidingPack(dir_, PackOf(TORV_MODEL_INTERNLM, 4, 32));
  SlidingEngine engine(EngineOf(TORV_MODEL_INTERNLM, pack));
  ASSERT_EQ(engine.init_rc(), 0);
  lm_model::SlidingModel& model = engine.model().model();
  utils::InferParam param;
  param.backends = {utils::kBackendDefault};
  LogCapture log;
  EXPECT_EQ(model.DoPrefillImpl({}, param), -1);
  EXPECT_TRUE(log.Has("the prompt has no tokens", "InternlmModel", 4)) << log.Dump();
  EXPECT_EQ(model.slide_count(), 0);
  const Answer answer = engine.Ask(Request(TORV_MODEL_INTERNLM, "Name three rivers."), 3);
  EXPECT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
  EXPECT_EQ(answer.pieces.size(), 3u);
}

// A prefill builds each chunk's mask on its own: a whole-prompt mask of padded rows by window plus
// chunks columns would take 2044 x 4088 int16 (16 MB) for this prompt of 2042 ids, and more for
// longer windows. torv-cli answering it needs no more memory than for a one-digit prompt.
TEST_F(SlidingEngineFaults, ALongPromptsPrefillNeedsNoMoreMemoryThanAShortOnes) {
  constexpr long kAllowedGrowthKb = 8 * 1024;  // half the whole-prompt mask
  const std::string pack = BuildSlidingPack(dir_, PackOf(TORV_MODEL_INTERNLM, 4, 2048));
  const std::string long_prompt(2040, '7');
  ASSERT_EQ(PromptIds(TORV_MODEL_INTERNLM, long_prompt).size(), 2042u);
  const auto answer = [&](const std::string& prompt) {
    // An address-sanitizer build would keep freed memory in quarantine: the peak would show
    // what the runs freed, not what they held.
    return RunInChild("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0 " +
                      std::string(TORV_CLI_TOOL) + " -q --model-type internlm --top-k 1 -n 1 -m " +
                      pack + " -t " + TokenizerDir(TORV_MODEL_INTERNLM) + " -p " + prompt +
                      " 2>&1");
  };
  const CommandResult short_run = answer("7");
  const CommandResult long_run = answer(long_prompt);
  ASSERT_EQ(short_run.exit_code, 0) << short_run.out;
  ASSERT_EQ(long_run.exit_code, 0) << long_run.out;
  EXPECT_LT(long_run.peak_kb - short_run.peak_kb, kAllowedGrowthKb)
      << "short " << short_run.peak_kb << " KB, long " << long_run.peak_kb << " KB";
}

}  // namespace
}  // namespace torv::testing
