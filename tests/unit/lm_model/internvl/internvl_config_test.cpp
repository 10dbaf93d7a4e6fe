// The InternVL model's configuration file: what each key becomes, the defaults of the optional
// keys, and the files refused with their line, before anything is loaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "lm_model/internvl_model.h"
#include "lm_model/internvl_model/backend_selection.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

// A configuration that sets every key the parser reads. Each test changes only the members it
// names. In this file, true inside image_net_mean comes out as 1 and 2u inside image_net_std comes
// out as 2.
Json Complete() {
  return {{"workdir", "/models"},
          {"vit_model_file", "vision.zrm"},
          {"llm_model_file", "language.zrm"},
          {"llm_model_type", "qwen2"},
          {"vlm_model_type", "internvl2_5"},
          {"vocabulary_path", "tokenizer"},
          {"text_encoder_max_token_size", 512},
          {"img_start_token", "<img>"},
          {"img_end_token", "</img>"},
          {"img_context_token", "<IMG_CONTEXT>"},
          {"embed_weight_file_path", "embeddings.bin"},
          {"vocab_size", 151936},
          {"embed_dim", 896},
          {"image_size", 448},
          {"image_min_num", 1},
          {"image_max_num", 6},
          {"use_thumbnail", true},
          {"image_net_mean", {0.5, 1, true}},
          {"image_net_std", {0.25, 0.5, 2u}},
          {"pre_cache_enable", true},
          {"pre_cache_file_path", "prefix.kv"},
          {"vit_acx_core", {0, 3}},
          {"prefill_acx_core", {1}},
          {"decode_acx_core", {2}}};
}

// Every Parse writes a new file and parses it into the same model_, so a test that calls Parse
// twice reads config() after the second parse.
class InternVlConfigTest : public ::testing::Test {
 protected:
  // Parses the complete file with the members of changes set (a null value removes one).
  int32_t Parse(const Json& changes) {
    Json members = Complete();
    // A null value erases the key from the complete file, and any other value adds the key or
    // replaces the one already there.
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        members.erase(key);
      } else {
        members[key] = value;
      }
    }
    // The members are nested under multi_modal_embedding, because that is the object of the file
    // the parser reads them from.
    const auto path = dir_.Write("internvl.json", Json{{"multi_modal_embedding", members}}.dump());
    // The parser's return code: 0 when the file is accepted and -1 when it is refused, as the
    // tests below check.
    return model_.ParseConfig(path.string());
  }

  TempDir dir_;
  lm_model::InternVlModel model_;
};

// An empty change list parses the complete file unchanged.
TEST_F(InternVlConfigTest, EveryKeyLandsInTheConfiguration) {
  ASSERT_EQ(Parse(Json::object()), 0);
  const lm_model::MultiModelConfig& c = model_.config();
  // Complete's "/models" gains a trailing slash.
  EXPECT_EQ(c.workdir, "/models/");
  EXPECT_EQ(c.vit_model_file, "vision.zrm");
  EXPECT_EQ(c.embed_dim, 896);
  EXPECT_EQ(c.vit_params.max_num, 6);
  EXPECT_TRUE(c.vit_params.use_thumbnail);
  // The boolean true in the mean list is read as the number 1.
  EXPECT_EQ(c.vit_params.mean, (std::vector<float>{0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(c.vit_params.std, (std::vector<float>{0.25f, 0.5f, 2.0f}));
  EXPECT_TRUE(c.pre_cache_enable);
  // Each configured core index comes out two higher in the configuration: vit 0 and 3 become 2 and
  // 5, prefill 1 becomes 3, decode 2 becomes 4.
  EXPECT_EQ(c.vit_acx_core, (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(c.prefill_acx_core, (std::vector<int32_t>{3}));
  EXPECT_EQ(c.decode_acx_core, (std::vector<int32_t>{4}));
}

TEST_F(InternVlConfigTest, WorkdirWithAndWithoutSlashGiveOnePath) {
  ASSERT_EQ(Parse({{"workdir", "/models/"}}), 0);
  EXPECT_EQ(model_.config().workdir, "/models/");
  ASSERT_EQ(Parse({{"workdir", "/models"}}), 0);
  EXPECT_EQ(model_.config().workdir, "/models/");
}

// With the image and pre-cache keys removed, the values fall back to a default-built
// InterVitParams and pre_cache_enable falls back to false. An empty vit_model_file is accepted,
// unlike the empty llm_model_file refused below.
TEST_F(InternVlConfigTest, ImageKeysAreOptionalWithTheirDefaultsAndNoErrorLine) {
  LogCapture log;
  ASSERT_EQ(Parse({{"image_size", nullptr},
                   {"image_min_num", nullptr},
                   {"image_max_num", nullptr},
                   {"use_thumbnail", nullptr},
                   {"image_net_mean", nullptr},
                   {"image_net_std", nullptr},
                   {"pre_cache_enable", nullptr},
                   {"pre_cache_file_path", nullptr},
                   {"vit_model_file", ""}}),
            0);
  const torv_components::InterVitParams defaults;
  const lm_model::MultiModelConfig& c = model_.config();
  EXPECT_EQ(c.vit_params.image_size, defaults.image_size);
  EXPECT_EQ(c.vit_params.min_num, defaults.min_num);
  EXPECT_EQ(c.vit_params.max_num, defaults.max_num);
  EXPECT_EQ(c.vit_params.use_thumbnail, defaults.use_thumbnail);
  EXPECT_EQ(c.vit_params.mean, defaults.mean);
  EXPECT_EQ(c.vit_params.std, defaults.std);
  EXPECT_FALSE(c.pre_cache_enable);
  EXPECT_EQ(c.vit_model_file, "");
  // Besides succeeding, the parse must log no line at level 4 or higher.
  for (const CapturedLine& line : log.Lines()) EXPECT_LT(line.level, 4) << line.message;
}

// A case changes the complete file the same way Parse does, and passes when some captured line
// contains message.
struct Refusal {
  const char* name;
  Json changes;
  std::string message;  // a part of the line that says why
};

class InternVlConfigRefusalTest : public InternVlConfigTest,
                                  public ::testing::WithParamInterface<Refusal> {};

// found ORs over every captured line, so the message may appear in any line, not only in the first
// or the last.
TEST_P(InternVlConfigRefusalTest, RefusesWithItsLine) {
  const Refusal& c = GetParam();
  LogCapture log;
  EXPECT_EQ(Parse(c.changes), -1);
  bool found = false;
  for (const CapturedLine& line : log.Lines()) {
    found |= line.message.find(c.message) != std::string::npos;
  }
  EXPECT_TRUE(found) << c.name << ": no line with \"" << c.message << "\"";
}

// Each case changes only its listed keys of Complete. In ZeroDeviation, channel 1's mean of 1
// comes from Complete. In InfiniteMean, 1e300 shows up as inf in the message. MaxBelowMin has to
// change both keys, because Complete's 1 and 6 are in order.
INSTANTIATE_TEST_SUITE_P(
    Refusals, InternVlConfigRefusalTest,
    ::testing::Values(
        Refusal{"MissingWorkdir", {{"workdir", nullptr}}, "Key: 'workdir' does not exist !"},
        Refusal{"EmptyLanguagePack", {{"llm_model_file", ""}}, "llm_model_file, llm_model_type"},
        Refusal{"WorkdirNotAString", {{"workdir", 3}}, "Type mismatch for key: workdir"},
        Refusal{"CoreOutOfRange",
                {{"decode_acx_core", {4}}},
                "acx core param error: core index must be 0~3"},
        Refusal{"NegativeCore",
                {{"vit_acx_core", {-1}}},
                "acx core param error: core index must be 0~3"},
        Refusal{"EmptyCoreList", {{"prefill_acx_core", Json::array()}}, "acx core param error"},
        Refusal{"CoreNotAnInteger", {{"vit_acx_core", {"0"}}}, "vit_acx_core must hold core"},
        Refusal{"MeanHoldsAString",
                {{"image_net_mean", {0.5, "red", 0.5}}},
                "image_net_mean must hold numbers"},
        Refusal{
            "MeanOfTwoChannels", {{"image_net_mean", {0.5, 0.5}}}, "image_net_mean holds 2 values"},
        Refusal{
            "StdOfFourChannels", {{"image_net_std", {1, 1, 1, 1}}}, "image_net_std holds 4 values"},
        Refusal{"ZeroDeviation",
                {{"image_net_std", {0.2, 0, 0.2}}},
                "channel 1 has image_net_mean 1 and image_net_std 0"},
        Refusal{"InfiniteMean",
                {{"image_net_mean", {1e300, 0.5, 0.5}}},
                "channel 0 has image_net_mean inf"},
        Refusal{"NoVocabulary", {{"vocab_size", 0}}, "vocab_size 0 and embed_dim 896 must be"},
        Refusal{"NegativeEmbedDim", {{"embed_dim", -1}}, "embed_dim -1 must be positive"},
        Refusal{"NoTiles", {{"image_min_num", 0}}, "image_min_num 0 must be at least 1"},
        Refusal{"MaxBelowMin",
                {{"image_min_num", 3}, {"image_max_num", 2}},
                "image_max_num 2 at least that"},
        Refusal{"TileOfOtherTokenCount",
                {{"image_size", 224}},
                "image_size 224 gives 64 image tokens, the model merges 256"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cores a step runs on: the configured list, or the request's own core when one core is
// configured and the request names one.
struct Selection {
  // The core indexes as the configuration file lists them, before they are turned into backends.
  const char* name;
  std::vector<int32_t> cores;
  std::vector<utils::InferBackend> asked;
  // runs_on is also the expected backend list after a successful selection.
  std::vector<utils::InferBackend> runs_on;  // empty: refused
};

class BackendSelectionTest : public ::testing::TestWithParam<Selection> {};

// SelectBackends reports success as a bool and rewrites param.backends in place. The test compares
// that list only when the selection succeeds.
TEST_P(BackendSelectionTest, ChoosesTheCores) {
  const Selection& c = GetParam();
  utils::InferParam param;
  param.backends = c.asked;
  const bool selected = lm_model::SelectBackends(c.cores, param);
  EXPECT_EQ(selected, !c.runs_on.empty());
  if (selected) {
    EXPECT_EQ(param.backends, c.runs_on);
  }
}

using utils::kBackendCore0;
using utils::kBackendCore1;
using utils::kBackendCore3;
using utils::kBackendDefault;

// A configured index turns into the backend two lower: cores 2 and 3 become core 0 and core 1, and
// a single 3 becomes core 1. A request that already names a core keeps its own core when only one
// core is configured. An empty request with one configured core is refused.
INSTANTIATE_TEST_SUITE_P(
    Selections, BackendSelectionTest,
    ::testing::Values(Selection{"TwoCoresReplaceTheRequestsCore",
                                {2, 3},
                                {kBackendCore3},
                                {kBackendCore0, kBackendCore1}},
                      Selection{"OneCoreReplacesAnyCore", {3}, {kBackendDefault}, {kBackendCore1}},
                      Selection{
                          "OneCoreKeepsTheRequestsCore", {3}, {kBackendCore3}, {kBackendCore3}},
                      Selection{"OneCoreAndNoBackendIsRefused", {3}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing
