// The Qwen model's own contract on real packs: model names, cache pairs, the pool and its shared
// regions, window offsets, the cache-full stop, and the precomputed KV-cache file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dnn/zr_testing.h"
#include "qwen_test_util.h"
#include "support/log_capture.h"
#include "support/test_packs.h"
#include "torv_components/lm_mem_manager.h"

namespace torv::testing {
namespace {

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

int64_t Offset(const zrDNNTensor& tensor, const zrDTXSysMem& pool) {
  return static_cast<uint8_t*>(tensor.mem.virt_addr) - static_cast<uint8_t*>(pool.virt_addr);
}

class QwenModelTest : public ::testing::Test {
 protected:
  std::unique_ptr<lm_model::QwenModel> Load(const PackOptions& options,
                                            const lm_model::MultiModelConfig& config = {}) {
    pack_ = BuildPack(dir_, options);
    return LoadQwen(pack_, options.lm_flag, config);
  }

  std::string Digits(size_t n) const { return std::string(n, '3'); }

  // A model of a 16-token window whose conversation holds 16 - short tokens.
  std::unique_ptr<lm_model::QwenModel> LoadTokensShortOfFull(size_t short_of_full) {
    PackOptions options;
    options.cache = 16;
    auto model = Load(options);
    if (model != nullptr) Prefill(*model, Digits(16 - short_of_full));
    return model;
  }

  // Runs a prefill of the text and returns the sampled token.
  static int32_t Prefill(lm_model::QwenModel& model, const std::string& text) {
    lm_model::LmInput input;
    input.llm_input_.prompt_ = text;
    input.infer_param_ = AnyCore();
    std::string piece;
    EXPECT_EQ(model.DoPrefill(input, piece), 0);
    return model.last_token();
  }

  static int32_t Decode(lm_model::QwenModel& model) {
    lm_model::LmInput input;
    input.infer_param_ = AnyCore();
    std::string piece;
    EXPECT_EQ(model.DoDecode(input, piece), 0);
    return model.last_token();
  }

  TempDir dir_;
  std::string pack_;
};

TEST_F(QwenModelTest, InitSetsTheEnvironmentAndStartsAFreshConversation) {
  ASSERT_EQ(unsetenv("ZR_NN_ENABLE_MEM_LRU_CACHE"), 0);
  auto model = Load(PackOptions{});
  ASSERT_NE(model, nullptr);
  ASSERT_NE(std::getenv("ZR_NN_ENABLE_MEM_LRU_CACHE"), nullptr);
  EXPECT_STREQ(std::getenv("ZR_NN_ENABLE_MEM_LRU_CACHE"), "true");
  EXPECT_EQ(model->last_token(), -1);
  EXPECT_EQ(model->token_processed_this_session(), model->load_token_count());
}

TEST_F(QwenModelTest, ModelNamesAreFoundByTheirRole) {
  PackOptions named;
  named.name = "qwen2_0_5b";
  EXPECT_NE(Load(named), nullptr);

  // A pack whose only model is a prefill model is refused.
  const std::string path = dir_.Path("prefill_only.zrm");
  auto only = Model("model_prefill", "noop");
  only.inputs = Tensors("in", 5, {4, 2, 8});
  only.outputs = Tensors("out", 3, {4, 2, 8});
  WritePack(path, {only});
  LogCapture log;
  EXPECT_EQ(LoadQwen(path), nullptr);
  EXPECT_TRUE(log.Has("get prefill or decode model name failed", "QwenModel", 4)) << log.Dump();
}

TEST_F(QwenModelTest, CachePairsFollowTheLayout) {
  struct Case {
    bool lm_flag;
    Pairs keys;
    Pairs values;
  };
  const std::vector<Case> cases = {
      {false, {{3, 1}, {4, 2}, {5, 3}}, {{6, 4}, {7, 5}, {8, 6}}},
      {true, {{3, 1}, {5, 3}, {7, 5}}, {{9, 7}, {10, 8}, {11, 9}}},
  };
  for (const Case& c : cases) {
    PackOptions options;
    options.layers = 3;
    options.lm_flag = c.lm_flag;
    auto model = Load(options);
    ASSERT_NE(model, nullptr) << c.lm_flag;
    lm_model::Metadata metadata;
    model->GetMetaData(metadata);
    EXPECT_EQ(metadata.num_layer_, 3u);
    EXPECT_EQ(model->k_cache_pairs(), c.keys) << c.lm_flag;
    EXPECT_EQ(model->v_cache_pairs(), c.values) << c.lm_flag;
  }
}

TEST_F(QwenModelTest, MetadataComesFromTheTensors) {
  PackOptions options;
  options.logits_align = 7;
  auto model = Load(options);
  ASSERT_NE(model, nullptr);
  lm_model::Metadata metadata;
  model->GetMetaData(metadata);
  EXPECT_EQ(metadata.vocab_size_, static_cast<uint64_t>(kQwenVocab));
  EXPECT_EQ(metadata.chunk_size_, 8u);
  EXPECT_EQ(metadata.cache_len_, 64u);
  EXPECT_EQ(metadata.head_num_, 2u);
  EXPECT_EQ(metadata.head_dim_, 16u);
  EXPECT_EQ(metadata.num_layer_, 2u);
  EXPECT_EQ(metadata.logits_offset_, 151942u);  // rows padded to a multiple of 7
  EXPECT_EQ(model->GetPrefillInputTensorType(), torv_components::kInt32);
  EXPECT_EQ(model->GetDecodeInputTensorType(), torv_components::kInt32);
}

// One pool holds every tensor; each cache region is shared by both models, the output windows
// sit one window behind the input windows, and each region keeps a whole prefill write of slack.
TEST_F(QwenModelTest, PoolLayoutSharesEachCacheRegion) {
  auto model = Load(PackOptions{});
  ASSERT_NE(model, nullptr);
  const zrDTXSysMem& pool = model->tensor_pool();
  const auto& prefill_in = *model->prefill_inputs();
  const auto& decode_in = *model->decode_inputs();
  const auto& prefill_out = *model->prefill_outputs();
  const auto& decode_out = *model->decode_outputs();

  uint64_t own = 0;
  for (const auto* list : {&prefill_in, &decode_in}) {
    for (size_t i = 0; i < 3; ++i) own += (*list)[i].props.aligned_size;
  }
  own += prefill_out[0].props.aligned_size + decode_out[0].props.aligned_size;
  const uint64_t cache = prefill_in[3].props.aligned_size;
  const uint64_t slack = prefill_out[1].props.aligned_size;  // the prefill's chunk of entries
  EXPECT_EQ(pool.size, own + 4 * (2 * cache + slack));

  const int64_t window = 64 * 2 * 16 * 4;  // bytes: cache_len x heads x head size floats
  for (size_t j = 1; j <= 4; ++j) {
    EXPECT_EQ(prefill_in[j + 2].mem.virt_addr, decode_in[j + 2].mem.virt_addr) << j;
    EXPECT_EQ(Offset(prefill_out[j], pool), Offset(prefill_in[j + 2], pool) + window) << j;
    EXPECT_EQ(prefill_out[j].mem.virt_addr, decode_out[j].mem.virt_addr) << j;
    EXPECT_EQ(prefill_in[j + 2].mem.phy_addr - pool.phy_addr,
              static_cast<uint64_t>(Offset(prefill_in[j + 2], pool)))
        << j;
  }
}

TEST_F(QwenModelTest, WindowsAdvanceByTheTokensOfEachRun) {
  auto model = Load(PackOptions{});
  ASSERT_NE(model, nullptr);
  const zrDTXSysMem& pool = model->tensor_pool();
  const auto start = Offset((*model->prefill_inputs())[3], pool);
  constexpr int64_t kToken = 2 * 16;  // entries of one token
  const int64_t window = 64 * kToken;

  Prefill(*model, Digits(11));
  EXPECT_EQ(model->input_kvcache_total_offset(), 11 * kToken);
  EXPECT_EQ(model->output_kvcache_total_offset(), window + 11 * kToken);
  EXPECT_EQ(Offset((*model->prefill_inputs())[3], pool), start + 11 * kToken * 4);
  EXPECT_EQ(model->token_processed_this_session(), 11);

  Decode(*model);
  EXPECT_EQ(model->input_kvcache_total_offset(), 12 * kToken);
  EXPECT_EQ(
      Offset((*model->decode_inputs())[6], pool) - Offset((*model->decode_outputs())[4], pool),
      -window * 4);

  ASSERT_EQ(model->Reset(), 0);
  EXPECT_EQ(model->input_kvcache_total_offset(), 0);
  EXPECT_EQ(model->output_kvcache_total_offset(), window);
  EXPECT_EQ(Offset((*model->prefill_inputs())[3], pool), start);
  EXPECT_EQ(model->last_token(), -1);
}

// A decode step writes its entries at the output window; after the step they are the newest
// entries of both input windows.
TEST_F(QwenModelTest, DecodeEntriesBecomeTheNewestInputEntries) {
  auto model = Load(PackOptions{});
  ASSERT_NE(model, nullptr);
  Prefill(*model, Digits(5));
  const zrDNNTensor before = (*model->decode_outputs())[1];
  Decode(*model);
  const zrDNNTensor& input = (*model->decode_inputs())[3];
  const auto* newest =
      static_cast<const uint8_t*>(input.mem.virt_addr) + (64 - 1) * 2 * 16 * sizeof(float);
  EXPECT_EQ(newest, static_cast<const uint8_t*>(before.mem.virt_addr));
  EXPECT_EQ((*model->prefill_inputs())[3].mem.virt_addr, input.mem.virt_addr);
}

TEST_F(QwenModelTest, CacheFullStopKeepsTheWindowsWhereTheyWere) {
  auto model = LoadTokensShortOfFull(1);
  ASSERT_NE(model, nullptr);
  const int64_t offset = model->input_kvcache_total_offset();
  const void* window = (*model->prefill_inputs())[3].mem.virt_addr;
  LogCapture log;
  EXPECT_EQ(Decode(*model), model->tokenizer()->eos_id());
  EXPECT_TRUE(log.Has("no enough kvcache, now stop generating", "QwenModel", 3));
  EXPECT_EQ(model->input_kvcache_total_offset(), offset);
  EXPECT_EQ(model->output_kvcache_total_offset(), offset + 16 * 2 * 16);
  EXPECT_EQ((*model->prefill_inputs())[3].mem.virt_addr, window);
  torv_model_performance_s performance{};
  EXPECT_TRUE(model->ReachedEndOfSentence(performance));

  // The conversation cannot go on: no decode after the end token, and a prompt finds no room.
  std::string text;
  lm_model::LmInput input;
  input.infer_param_ = AnyCore();
  EXPECT_EQ(model->DoDecode(input, text), -1);
  input.llm_input_.prompt_ = Digits(1);
  EXPECT_EQ(model->DoPrefill(input, text), -1);
  EXPECT_TRUE(
      log.Has("the prompt needs 1 cache positions, 0 of the 16 are left: reset the conversation "
              "(clear_history) or send a shorter prompt",
              "QwenModel", 4))
      << log.Dump();
  EXPECT_EQ(model->input_kvcache_total_offset(), offset);
}

// The windows never write outside their own region: with the input windows two tokens short of
// full, a one-token prefill still writes a whole chunk of rows, which lands in the region's
// slack and not in the next region.
TEST_F(QwenModelTest, AFullChunkWrittenAtTheEndOfTheWindowStaysInItsRegion) {
  auto model = LoadTokensShortOfFull(2);
  ASSERT_NE(model, nullptr);
  const int64_t behind = model->input_kvcache_total_offset();
  // The first element of every region lies before its input window: nothing reads it.
  std::vector<float*> region_starts;
  for (const auto& pairs : {model->k_cache_pairs(), model->v_cache_pairs()}) {
    for (const auto& [input, output] : pairs) {
      float* start = static_cast<float*>((*model->prefill_inputs())[input].mem.virt_addr) - behind;
      *start = 12345.0f;
      region_starts.push_back(start);
    }
  }
  LogCapture log;
  Prefill(*model, Digits(1));
  EXPECT_EQ(model->input_kvcache_total_offset(), behind + 2 * 16) << "the prefill ran";
  for (const float* start : region_starts) EXPECT_EQ(*start, 12345.0f);
  EXPECT_FALSE(log.HasFragment("failed")) << log.Dump();
}

// The reset's flush reaches the accelerator under the pack's real model names.
TEST_F(QwenModelTest, ResetFlushesTheClearedCaches) {
  PackOptions options;
  options.name = "custom";
  auto model = Load(options);
  ASSERT_NE(model, nullptr);
  LogCapture log;
  zr::testing::StartFlushLog();
  ASSERT_EQ(model->Reset(), 0);
  const auto flushes = zr::testing::TakeFlushLog();
  const void* cache = (*model->prefill_inputs())[3].mem.virt_addr;
  const bool flushed = std::any_of(flushes.begin(), flushes.end(), [&](const auto& flush) {
    return flush.virt_addr == cache && flush.flag == ZRDTX_FLUSH_TO_DEVICE;
  });
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(log.HasFragment("failed")) << log.Dump();
}

// A stop before the first chunk leaves the conversation as it was; the next prefill of the same
// conversation forgets the end token that marked the stop and answers.
TEST_F(QwenModelTest, TheNextPrefillForgetsTheEndOfThePreviousAnswer) {
  auto fresh = Load(PackOptions{});
  auto model = LoadQwen(pack_);
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(model, nullptr);
  lm_model::LmInput stopped;
  stopped.llm_input_.prompt_ = Digits(5);
  stopped.infer_param_ = AnyCore();
  stopped.should_stop_ = [] { return true; };
  std::string text;
  ASSERT_EQ(model->DoPrefill(stopped, text), 0);
  EXPECT_EQ(model->last_token(), model->tokenizer()->eos_id());
  EXPECT_EQ(text, "");
  EXPECT_EQ(Prefill(*model, Digits(5)), Prefill(*fresh, Digits(5)));
}

class QwenKvCacheFile : public QwenModelTest {
 protected:
  void SetUp() override {
    options_.chunk = 8;
    options_.cache = 64;
    model_ = Load(options_);
    ASSERT_NE(model_, nullptr);
  }

  // A file of n tokens of this pack's shape, each entry holding its index.
  std::string WriteFile(int32_t n, int64_t missing_bytes = 0) {
    const std::string path = dir_.Path("cache_" + std::to_string(n) + ".bin");
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&n), sizeof(n));
    const int64_t entries = 2 * 2 * int64_t{n} * 2 * 16;  // layers x (k, v) x n x t
    std::vector<float> values(static_cast<size_t>(std::max<int64_t>(entries, 0)));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float) - missing_bytes));
    return path;
  }

  PackOptions options_;
  std::unique_ptr<lm_model::QwenModel> model_;
};

TEST_F(QwenKvCacheFile, CountsTheLoaderAcceptsAndRefuses) {
  struct Case {
    int32_t n;
    int64_t missing_bytes;
    bool accepted;
    std::string message;
  };
  const std::vector<Case> cases = {
      {5, 0, true, ""},
      {16, 0, true, ""},
      {12, 0, false,
       "load_token_count_ must be less than metadata_.chunk_size_ or multiple of "
       "metadata_.chunk_size_"},
      {72, 0, false, "outside the cache window"},
      {-8, 0, false, "outside the cache window"},
      {5, 4, false, "expected for 5 tokens"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const std::string path = WriteFile(c.n, c.missing_bytes);
    ASSERT_EQ(model_->Reset(), 0);
    EXPECT_EQ(model_->LoadPreKvCache(path) == 0, c.accepted) << c.n;
    EXPECT_EQ(model_->load_token_count(), c.accepted ? c.n : 0) << c.n;
    if (!c.accepted) {
      EXPECT_TRUE(log.HasFragment(c.message)) << c.n << "\n" << log.Dump();
    }
  }
  LogCapture log;
  EXPECT_EQ(model_->LoadPreKvCache(dir_.Path("missing.bin")), -1);
  EXPECT_TRUE(log.Has("open pre cache file " + dir_.Path("missing.bin") + " failed!"));
  // A FIFO would block the load until some writer came.
  const std::string fifo = dir_.Path("fifo.bin");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(model_->LoadPreKvCache(fifo), -1);
  EXPECT_TRUE(log.Has("'" + fifo + "' is a FIFO, not a regular file")) << log.Dump();
  EXPECT_TRUE(log.Has("open pre cache file " + fifo + " failed!")) << log.Dump();
}

// Loaded entries sit at the end of each fresh input window, layer by layer, key then value.
TEST_F(QwenKvCacheFile, LoadedEntriesEndEachInputWindow) {
  ASSERT_EQ(model_->LoadPreKvCache(WriteFile(5)), 0);
  constexpr int64_t kToken = 2 * 16;
  const int64_t block = 5 * kToken;
  int64_t first = 0;
  for (size_t layer = 0; layer < 2; ++layer) {
    for (const int32_t input :
         {model_->k_cache_pairs()[layer].first, model_->v_cache_pairs()[layer].first}) {
      const auto* values =
          static_cast<const float*>((*model_->prefill_inputs())[input].mem.virt_addr);
      EXPECT_EQ(values[(64 - 5) * kToken], static_cast<float>(first)) << input;
      EXPECT_EQ(values[64 * kToken - 1], static_cast<float>(first + block - 1)) << input;
      first += block;
    }
  }
}

TEST_F(QwenKvCacheFile, SavedCountsKeepWholeChunks) {
  for (const auto& [n, kept] : std::vector<std::pair<int32_t, int32_t>>{{20, 16}, {5, 5}}) {
    ASSERT_EQ(model_->Reset(), 0);
    Prefill(*model_, Digits(static_cast<size_t>(n)));
    const std::string path = dir_.Path("saved.bin");
    ASSERT_EQ(model_->SaveKvCache(path, n), 0);
    std::ifstream in(path, std::ios::binary);
    int32_t count = 0;
    in.read(reinterpret_cast<char*>(&count), sizeof(count));
    EXPECT_EQ(count, kept);
    EXPECT_EQ(std::filesystem::file_size(path), 4u + 2 * 2 * kept * 32 * sizeof(float));
  }
  LogCapture log;
  EXPECT_EQ(model_->SaveKvCache(dir_.Path("too_many.bin"), 500), -1);
}

// A prefix computed once and loaded at every reset answers like running the prefix each time.
TEST_F(QwenKvCacheFile, PrecomputedPrefixGivesTheSameAnswer) {
  const std::string prefix = "<|im_start|>system\nYou are terse.<|im_end|>\n";
  const std::string prompt = prefix + "<|im_start|>user\n12345<|im_end|>\n<|im_start|>assistant\n";
  const std::string file = dir_.Path("prefix.bin");
  const CommandResult tool =
      RunCommand(std::string(TORV_KVCACHE_TOOL) + " -m " + pack_ + " -t " + QwenTokenizerDir() +
                 " --prefix '" + prefix + "' -o " + file + " 2>&1");
  ASSERT_EQ(tool.exit_code, 0) << tool.out;

  lm_model::MultiModelConfig config;
  config.pre_cache_enable = true;
  config.pre_cache_file_path = file;
  auto cached = LoadQwen(pack_, false, config);
  ASSERT_NE(cached, nullptr);
  EXPECT_GT(cached->load_token_count(), 0);
  EXPECT_EQ(cached->token_processed_this_session(), cached->load_token_count());

  std::vector<int32_t> with_cache{Prefill(*cached, prompt)};
  std::vector<int32_t> without_cache{Prefill(*model_, prompt)};
  for (int i = 0; i < 5; ++i) {
    with_cache.push_back(Decode(*cached));
    without_cache.push_back(Decode(*model_));
  }
  EXPECT_EQ(with_cache, without_cache);

  // Every reset loads the file again.
  ASSERT_EQ(cached->Reset(), 0);
  EXPECT_EQ(cached->token_processed_this_session(), cached->load_token_count());
  EXPECT_EQ(Prefill(*cached, prompt), without_cache.front());
}

// torv-kvcache writing the file of the prefix to `output` within a file-size limit.
CommandResult RunKvCacheTool(const std::string& pack, const std::string& output,
                             uint64_t limit = RLIM_INFINITY) {
  return RunInChild(std::string(TORV_KVCACHE_TOOL) + " -m " + pack + " -t " + QwenTokenizerDir() +
                        " --prefix 'You are terse and kind.' -o " + output + " 2>&1",
                    limit);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A write that fails part-way (a full disk; here a file-size limit) fails the tool with a
// message, and leaves the old file as it was and no temporary file.
TEST_F(QwenKvCacheFile, AFailedWriteKeepsTheOldFile) {
  const std::string file = dir_.Path("prefix.bin");
  // Nothing fits; the token count fits but the entries do not.
  for (const uint64_t limit : {uint64_t{0}, uint64_t{100}}) {
    std::ofstream(file) << "the old cache";
    const CommandResult tool = RunKvCacheTool(pack_, file, limit);
    EXPECT_EQ(tool.exit_code, 1) << limit << "\n" << tool.out;
    EXPECT_NE(tool.out.find("torv-kvcache: " + file + " was not written"), std::string::npos)
        << tool.out;
    EXPECT_EQ(FileText(file), "the old cache") << limit;
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp")) << limit;
  }
  const CommandResult tool = RunKvCacheTool(pack_, file);
  ASSERT_EQ(tool.exit_code, 0) << tool.out;
  EXPECT_GT(std::filesystem::file_size(file), 4u);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

// An output that is the pack the tool reads, or a link to another file, is refused and left
// alone.
TEST_F(QwenKvCacheFile, OutputsThatAreNotNewRegularFilesAreRefused) {
  std::ofstream(dir_.Path("victim")) << "not a cache";
  std::filesystem::create_symlink(dir_.Path("victim"), dir_.Path("link.bin"));
  const std::string pack_bytes = FileText(pack_);
  const std::pair<std::string, std::string> cases[] = {
      {pack_, "refusing to write over '" + pack_ + "': it is the input '" + pack_ + "'"},
      {dir_.Path("link.bin"),
       "refusing to replace '" + dir_.Path("link.bin") + "', a symbolic link"}};
  for (const auto& [output, message] : cases) {
    const CommandResult tool = RunKvCacheTool(pack_, output);
    EXPECT_EQ(tool.exit_code, 2) << tool.out;
    EXPECT_NE(tool.out.find("torv-kvcache: " + message), std::string::npos) << tool.out;
  }
  EXPECT_EQ(FileText(pack_), pack_bytes);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Path("link.bin")));
  EXPECT_EQ(FileText(dir_.Path("victim")), "not a cache");
}

TEST_F(QwenKvCacheFile, AMissingFileFailsTheReset) {
  lm_model::MultiModelConfig config;
  config.pre_cache_enable = true;
  config.pre_cache_file_path = dir_.Path("nowhere.bin");
  LogCapture log;
  EXPECT_EQ(LoadQwen(pack_, false, config), nullptr);
  EXPECT_TRUE(log.Has("open pre cache file " + config.pre_cache_file_path + " failed!"));
  EXPECT_TRUE(log.Has("LoadPreKvCache failed"));
  EXPECT_TRUE(log.Has("Reset env failed"));
}

}  // namespace
}  // namespace torv::testing
