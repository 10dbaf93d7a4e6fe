// The internvit kind's checks: a pack whose vision model does not fit the kind (its geometry, its
// tensors, its weights and their widths) is refused when it loads, with one line naming the
// problem; runs of one model on several cores at once agree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "dnn/pack_format.h"
#include "support/decoder_harness.h"
#include "support/pack_image.h"

namespace torv::testing {
namespace {

using nlohmann::json;

// A tile of 56 pixels in 4 x 4 patches of 14 (17 tokens), width 64 in 4 heads, feed-forward 96,
// 4 output rows of 48; float32 weights.
constexpr char kSmallVision[] =
    "--kind internvit --random --image-size 56 --patch 14 --vit-hidden 64 --vit-heads 4 "
    "--vit-layers 2 --vit-ffn 96 --llm-hidden 48 --weights float32";

// Each BasePack call runs the packer into the same path in the temporary directory. A nonzero exit
// fails the test and shows the packer's output.
class InternVitKindTest : public ::testing::Test {
 protected:
  std::string BasePack() {
    const std::string path = dir_.Path("vision.zrm");
    std::string output;
    EXPECT_EQ(RunTorvPack(std::string(kSmallVision) + " --output " + path, &output), 0) << output;
    return path;
  }

  TempDir dir_;
};

// edit receives the first model's manifest entry and the manifest's weight list; message is the
// single line the load must log.
struct Misfit {
  const char* name;
  std::function<void(json& model, json& weights)> edit;
  std::string message;
};

void PrintTo(const Misfit& m, std::ostream* os) { *os << m.name; }

class InternVitMisfitTest : public InternVitKindTest,
                            public ::testing::WithParamInterface<Misfit> {};

// The pack is decoded, edited, re-encoded into a second file, and loading that file must refuse
// model "internvit" of kind internvit with exactly this message.
TEST_P(InternVitMisfitTest, PackIsRefusedWithOneLineNamingTheProblem) {
  const Misfit& m = GetParam();
  PackImage image(ReadBytes(BasePack()));
  m.edit(image.manifest["models"][0], image.manifest["weights"]);
  const std::string path = dir_.Path("broken.zrm");
  WriteBytes(path, image.Encode());
  ExpectModelRefused(path, "internvit", "internvit", m.message);
}

// From kSmallVision: 56 / 14 = 4 patches a side, giving 16 patches plus one extra token, 17. A
// pixel shuffle merges 2 x 2 patches into one row, giving 4 output rows of 48 and a projector
// input of 4 x 64 = 256. An image_size of 60 is no multiple of 14, and 42 gives an odd 3 x 3 grid.
INSTANTIATE_TEST_SUITE_P(
    Misfits, InternVitMisfitTest,
    ::testing::Values(
        Misfit{"MissingDimension", [](json& m, json&) { m["params"].erase("ffn_size"); },
               "params.ffn_size must be an integer from 1 to 16777216, got nothing"},
        Misfit{"NegativeEpsilon", [](json& m, json&) { m["params"]["norm_eps"] = -1e-6; },
               "params.norm_eps must be a positive number, got -1e-06"},
        Misfit{"TileNotWholePatches", [](json& m, json&) { m["params"]["image_size"] = 60; },
               "params.image_size (60) must be a multiple of params.patch_size (14)"},
        Misfit{"OddGridOfPatches", [](json& m, json&) { m["params"]["image_size"] = 42; },
               "a tile of 3 x 3 patches cannot be pixel-shuffled: image_size / patch_size must "
               "be even, as 2 x 2 groups of patches become one row"},
        Misfit{"TileOfTooManyPatches",
               [](json& m, json&) {
                 // 8194 x 8194 = 67 141 636 patches, past the limit of 16 777 216.
                 m["params"]["image_size"] = 8194;
                 // A patch of 1 keeps image_size a whole number of patches, so only the patch
                 // count is at fault.
                 m["params"]["patch_size"] = 1;
               },
               "a tile of 8194 x 8194 patches exceeds 16777216 patches"},
        Misfit{"HeadsNotDividingTheWidth", [](json& m, json&) { m["params"]["num_heads"] = 5; },
               "params.hidden_size (64) must be a multiple of params.num_heads (5)"},
        Misfit{"SecondInput", [](json& m, json&) { m["inputs"].push_back(m["inputs"][0]); },
               "the internvit kind takes one input (the pixels of a tile) and gives one output "
               "(its embeddings); the model has 2 inputs and 1 outputs"},
        Misfit{"PixelsOfTwoTiles",
               [](json& m, json&) {
                 // aligned_size is updated with the shape (4 bytes per float32 element, 75 264
                 // bytes), so only the tile count is wrong.
                 m["inputs"][0]["shape"] = {2, 3, 56, 56};
                 m["inputs"][0]["aligned_size"] = 2 * 3 * 56 * 56 * 4;
               },
               "input 0 ('pixel_values') must have shape [1, 3, 56, 56], has [2, 3, 56, 56]"},
        Misfit{"OutputRowsOfEveryPatch",
               [](json& m, json&) {
                 // One row per patch, before the shuffle; the size again matches the shape at 16 x
                 // 48 x 4 = 3 072 bytes.
                 m["outputs"][0]["shape"] = {16, 48};
                 m["outputs"][0]["aligned_size"] = 16 * 48 * 4;
               },
               "output 0 ('vit_embeds') must have shape [4, 48], has [16, 48]"},
        Misfit{"OutputNarrowerThanTheProjector",
               [](json& m, json&) { m["params"]["output_size"] = 40; },
               "output 0 ('vit_embeds') must have shape [4, 40], has [4, 48]"},
        Misfit{"OutputWithoutScale", [](json& m, json&) { m["outputs"][0]["scales"] = {0.0}; },
               "output 0 ('vit_embeds') needs a positive quantisation scale, has 0"},
        Misfit{"PatchEmbeddingOfAnotherPatch",
               [](json&, json& w) {
                 // A 7-pixel patch gives 3 x 7 x 7 = 147 inputs instead of 3 x 14 x 14 = 588. The
                 // 64 output rows form panels of 32, giving the leading 2.
                 ReshapeWeight(w, "patch_embd", {2, 3 * 7 * 7, 32});
               },
               "weight 'patch_embd' must be panels of shape [2, 588, 32] for 64 x 588, has [2, "
               "147, 32]"},
        Misfit{"PositionsOfAnotherTile",
               [](json&, json& w) {
                 // 16 rows leave out the extra token that makes 17.
                 ReshapeWeight(w, "position_embd", {16, 64});
               },
               "weight 'position_embd' must be float32 of shape [17, 64], is type 7 of shape [16, "
               "64]"},
        Misfit{"LayerNormWithoutBias", [](json& m, json&) { DropWeight(m, "blk.1.ffn_norm.bias"); },
               "weight 'blk.1.ffn_norm.bias' is missing"},
        Misfit{"LayerMissing", [](json& m, json&) { m["params"]["num_layers"] = 3; },
               "weight 'blk.2.attn_norm' is missing"},
        Misfit{"FeedForwardOfAnotherWidth", [](json& m, json&) { m["params"]["ffn_size"] = 128; },
               "weight 'blk.0.ffn_up' must be panels of shape [4, 64, 32] for 128 x 64, has [3, "
               "64, 32]"},
        Misfit{"ProjectorNotOverFourPatches",
               [](json&, json& w) {
                 // Output 48 rounds up to 2 panels of 32; the 256 inputs are 4 shuffled patches of
                 // width 64, not one patch's 64.
                 ReshapeWeight(w, "proj_in", {2, 64, 32});
               },
               "weight 'proj_in' must be panels of shape [2, 256, 32] for 48 x 256, has [2, 64, "
               "32]"},
        Misfit{"ProjectorNormOfTheEncodersWidth",
               [](json&, json& w) { ReshapeWeight(w, "proj_norm", {64}); },
               "weight 'proj_norm' must be float32 of shape [256], is type 7 of shape [64]"}),
    [](const ::testing::TestParamInfo<Misfit>& info) { return std::string(info.param.name); });

// Runs of one model on the four cores at once, each on its own memory with the same pixels, give
// the same bits.
TEST_F(InternVitKindTest, ConcurrentRunsOnSeveralCoresAgree) {
  // Float32 weights, as kSmallVision sets.
  LoadedPack pack(BasePack());
  const ModelTensors m = pack.Model("internvit");
  ExpectRunsOnEveryCoreAgree(m, [&m](OwnTensors* t) {
    for (int64_t i = 0; i < 3 * 56 * 56; ++i) {
      // Every core's pixels get the same values, from -2 up to 40 / 9 - 2 ≈ 2.44, so any
      // difference between runs comes from the runs themselves.
      StoreValue(m.inputs[0], t->inputs[0].mem.virt_addr, i, static_cast<double>(i % 41) / 9 - 2);
    }
  });
}

}  // namespace
}  // namespace torv::testing
