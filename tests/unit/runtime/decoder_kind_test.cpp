// The decoder kind's checks: a pack whose decoder model does not fit the kind is refused when it
// loads, with one line naming the problem; a run with a token id outside the vocabulary, or with
// a mask row without a largest finite value, fails with a line naming it; runs of one model on
// several cores at once agree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/decoder_harness.h"
#include "support/log_capture.h"
#include "support/mask_faults.h"
#include "support/pack_image.h"

namespace torv::testing {
namespace {

using nlohmann::json;

class DecoderKindTest : public ::testing::Test {
 protected:
  // A small pack of the layout; its path.
  std::string BasePack(const std::string& options) {
    const std::string path = dir_.Path("base.zrm");
    std::string output;
    EXPECT_EQ(
        RunTorvPack("--random --hidden 64 --layers 2 --heads 4 --kv-heads 2 --ffn 96 --vocab 80 "
                    "--chunk 8 --cache 40 " +
                        options + " --output " + path,
                    &output),
        0)
        << output;
    return path;
  }

  TempDir dir_;
};

struct Misfit {
  const char* name;
  const char* options;
  std::function<void(json& model, json& weights)> edit;  // edits the prefill model's entry
  std::string message;
};

void PrintTo(const Misfit& m, std::ostream* os) { *os << m.name; }

class DecoderMisfitTest : public DecoderKindTest, public ::testing::WithParamInterface<Misfit> {};

TEST_P(DecoderMisfitTest, PackIsRefusedWithOneLineNamingTheProblem) {
  const Misfit& m = GetParam();
  PackImage image(ReadBytes(BasePack(m.options)));
  m.edit(image.manifest["models"][0], image.manifest["weights"]);
  const std::string path = dir_.Path("broken.zrm");
  WriteBytes(path, image.Encode());
  ExpectModelRefused(path, image.manifest["models"][0]["name"], "decoder", m.message);
}

json& Input(json& model, int i) { return model["inputs"][i]; }

INSTANTIATE_TEST_SUITE_P(
    Misfits, DecoderMisfitTest,
    ::testing::Values(
        Misfit{"UnknownLayout", "", [](json& m, json&) { m["params"]["layout"] = "gpt"; },
               "params.layout must be \"qwen\", \"sliding\" or \"omni_text\", got \"gpt\""},
        Misfit{"MissingDimension", "", [](json& m, json&) { m["params"].erase("ffn_size"); },
               "params.ffn_size must be an integer from 1 to 16777216, got nothing"},
        Misfit{"HeadsNotGrouping", "", [](json& m, json&) { m["params"]["num_kv_heads"] = 3; },
               "params.num_heads (4) must be a multiple of params.num_kv_heads (3)"},
        Misfit{"FourCacheTensors", "", [](json& m, json&) { m["params"]["cache_tensors"] = 4; },
               "params.cache_tensors must be 2 or 3, got 4"},
        Misfit{"OmniWithIds", "--layout omni_text",
               [](json& m, json&) { m["params"]["input"] = "ids"; },
               "the omni_text layout takes embeddings"},
        Misfit{"TensorMissing", "",
               [](json& m, json&) { m["inputs"].erase(m["inputs"].size() - 1); },
               "2 layers with 2 cache tensors each need 7 inputs and 5 outputs, the model has 6 "
               "and 5"},
        Misfit{
            "MaskWiderThanWindow", "",
            [](json& m, json&) {
              Input(m, 2)["shape"] = {8, 4};
            },
            "the attention mask has 8 rows but only 4 columns: a run attends over its own rows and "
            "the cache before them"},
        Misfit{"CacheOfAnotherShape", "",
               [](json& m, json&) {
                 Input(m, 3)["shape"] = {40, 2, 15};
               },
               "input 3 ('past_key.0') must have shape [40, 2, 16], has [40, 2, 15]"},
        Misfit{"FloatIds", "", [](json& m, json&) { Input(m, 0)["dtype"] = 7; },
               "input 0 ('input_ids') must hold integers, has element type 7"},
        Misfit{"ZeroScale", "--layout sliding",
               [](json& m, json&) { Input(m, 2)["scales"] = {0.0}; },
               "input 2 ('attention_mask') needs a positive quantisation scale, has 0"},
        Misfit{"WeightMissing", "",
               [](json& m, json&) {
                 json& names = m["weights"];
                 for (size_t i = 0; i < names.size(); ++i) {
                   if (names[i] == "blk.1.ffn_up") names.erase(i);
                 }
               },
               "weight 'blk.1.ffn_up' is missing"},
        Misfit{"MatrixOfInt16", "",
               [](json&, json& w) { (*FindWeight(w, "blk.0.attn_q"))["dtype"] = 5; },
               "weight 'blk.0.attn_q' has element type 5; matrices are float32 (7), float16 (4) or "
               "int8 (2)"},
        Misfit{"PanelsOfAnotherSize", "", [](json& m, json&) { m["params"]["ffn_size"] = 128; },
               "weight 'blk.0.ffn_gate' must be panels of shape [4, 64, 32] for 128 x 64, has [3, "
               "64, 32]"},
        Misfit{"Int8WithoutScales", "--weights int8",
               [](json& m, json&) {
                 json& names = m["weights"];
                 for (size_t i = 0; i < names.size(); ++i) {
                   if (names[i] == "blk.0.attn_k.scale") names.erase(i);
                 }
               },
               "weight 'blk.0.attn_k.scale' is missing"}),
    [](const ::testing::TestParamInfo<Misfit>& info) { return std::string(info.param.name); });

TEST_F(DecoderKindTest, TokenOutsideTheVocabularyFailsTheRunNamingIt) {
  LoadedPack pack(BasePack(""));
  const ModelTensors m = pack.Model("model_prefill");
  for (const int64_t bad : {80, -1}) {
    OwnTensors t(m);
    StoreValue(m.inputs[0], t.inputs[0].mem.virt_addr, 3, static_cast<double>(bad));
    LogCapture log;
    EXPECT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_ERR_EXECUTION);
    EXPECT_TRUE(log.Has("model 'model_prefill': token id " + std::to_string(bad) +
                            " in row 3 is outside the vocabulary of 80",
                        "dnn", morak::mlog::kLevelError));
  }
}

// A float mask with NaN or +infinity in a row has no largest finite value to measure its keys
// against: the run fails naming the row, and reads nothing past the mask.
TEST_F(DecoderKindTest, MaskWithoutALargestFiniteValueFailsTheRunNamingTheRow) {
  LoadedPack pack(BasePack(""));
  const ModelTensors m = pack.Model("model_prefill");
  const int64_t window = m.inputs[2].valid_shape[1];
  ExpectMaskFaultsFailTheRun(m, "model_prefill", 2, window,
                             {{0, window - 1, kInfinity}, {7, window - 1, kNaN}});
}

// Runs of one model on the four cores at once, each on its own memory with the same inputs,
// give the same bits: an executor keeps no state between or across runs.
TEST_F(DecoderKindTest, ConcurrentRunsOnSeveralCoresAgree) {
  LoadedPack pack(BasePack("--weights int8 --cache-type int16"));
  const ModelTensors m = pack.Model("model_prefill");
  ExpectRunsOnEveryCoreAgree(m, [&m](OwnTensors* t) {
    for (int64_t r = 0; r < 8; ++r) {
      StoreValue(m.inputs[0], t->inputs[0].mem.virt_addr, r, static_cast<double>((r * 7) % 80));
      StoreValue(m.inputs[1], t->inputs[1].mem.virt_addr, r, static_cast<double>(r + 20));
    }
    for (uint64_t b = 0; b < m.inputs[3].aligned_size; ++b)
      static_cast<uint8_t*>(t->inputs[3].mem.virt_addr)[b] = b % 7;
  });
}

}  // namespace
}  // namespace torv::testing
