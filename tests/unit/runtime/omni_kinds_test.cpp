// The omni_vision and omni_audio kinds' checks: a pack whose encoder does not fit its kind (its
// geometry, its tensors, its weights and their widths) is refused when it loads, with one line
// naming the problem; an attention mask without a largest finite value fails the run instead of
// being read past its rows; runs of one model on several cores at once agree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "support/decoder_harness.h"
#include "support/mask_faults.h"
#include "support/pack_image.h"

namespace torv::testing {
namespace {

using nlohmann::json;

// 4 x 4 patches of 2 (24 values), width 32 in 2 heads of 16, feed-forward 48, 4 rows of 24.
constexpr char kSmallVision[] =
    "--kind omni_vision --random --grid 4 --patch 2 --vit-hidden 32 --vit-heads 2 "
    "--vit-layers 2 --vit-ffn 48 --llm-hidden 24 --weights float32";
// 8 x 12 features, 6 frames after the stride-2 convolution, width 16 in 2 heads, feed-forward
// 24, 3 rows of 20.
constexpr char kSmallAudio[] =
    "--kind omni_audio --random --mel-bins 8 --frames 12 --audio-hidden 16 --audio-heads 2 "
    "--audio-layers 2 --audio-ffn 24 --llm-hidden 20 --weights float32";

// One refusal case: its name labels the test and is all PrintTo shows, its edit changes a pack
// made with the suite's options, and its message is the text the refusal must contain.
struct Misfit {
  const char* name;
  // The edit gets the manifest's first model entry and the manifest's weight list, so a case can
  // break a param, a tensor or a weight.
  std::function<void(json& model, json& weights)> edit;
  std::string message;
};

// gtest prints a failing parameter with this; without it gtest would dump the struct's raw bytes,
// std::function included, instead of the case's name.
void PrintTo(const Misfit& m, std::ostream* os) { *os << m.name; }

// Sets a tensor's shape and the aligned size of float32 values of that shape.
void Shape(json& tensor, std::vector<uint64_t> shape) {
  uint64_t bytes = 4;
  for (const uint64_t d : shape) bytes *= d;
  tensor["shape"] = shape;
  // Rounds up to the next multiple of 64, so sizes that already are one, such as 1536 for {16,
  // 24}, stay as they are.
  tensor["aligned_size"] = (bytes + 63) / 64 * 64;
}

// Shared by both misfit suites and the run tests; every pack it makes goes in the fixture's own
// temporary directory.
class OmniKindTest : public ::testing::Test {
 protected:
  // Every call writes the same encoder.zrm, replacing the last one; the check is EXPECT rather
  // than ASSERT, so a failed pack still returns the path and the next step fails on its own.
  std::string Pack(const char* options) {
    const std::string path = dir_.Path("encoder.zrm");
    std::string output;
    EXPECT_EQ(RunTorvPack(std::string(options) + " --output " + path, &output), 0) << output;
    return path;
  }

  // The pack of `options` with the case's edit is refused naming its model, kind and problem.
  void ExpectMisfitRefused(const char* options, const char* model, const char* kind,
                           const Misfit& m) {
    // The valid pack is decoded so its manifest can be edited as JSON. The edited copy is written
    // to broken.zrm, which leaves encoder.zrm untouched.
    PackImage image(ReadBytes(Pack(options)));
    m.edit(image.manifest["models"][0], image.manifest["weights"]);
    const std::string path = dir_.Path("broken.zrm");
    WriteBytes(path, image.Encode());
    // The refusal must name the model, its kind and the case's message, so a case that trips some
    // other check fails here.
    ExpectModelRefused(path, model, kind, m.message);
  }

  // Owns the temporary directory; Pack and ExpectMisfitRefused build every path from it.
  TempDir dir_;
};

// Two suites so each kind has its own case list and geometry; both suites share the fixture's
// packing and editing.
class OmniVisionMisfitTest : public OmniKindTest, public ::testing::WithParamInterface<Misfit> {};
class OmniAudioMisfitTest : public OmniKindTest, public ::testing::WithParamInterface<Misfit> {};

TEST_P(OmniVisionMisfitTest, PackIsRefusedWithOneLineNamingTheProblem) {
  ExpectMisfitRefused(kSmallVision, "visual", "omni_vision", GetParam());
}

TEST_P(OmniAudioMisfitTest, PackIsRefusedWithOneLineNamingTheProblem) {
  ExpectMisfitRefused(kSmallAudio, "audio_tower", "omni_audio", GetParam());
}

// Against kSmallVision: a 4 x 4 grid gives 16 patch rows, and each 2 x 2 group of them becomes one
// of 4 output rows of width 24. The grid limit is 16777216 patches: 4096 x 4096 reaches it
// exactly, while 4098 x 4098 is 16793604 and goes past it. With 16 heads the head size is 32 / 16
// = 2, which has no quarters. Panels are [ceil(out / 32), in, 32]: merger_in, 128 x 128, needs 4
// panels, and the LayerMissing case asks for a third layer (blk.2) that the two-layer pack has no
// weights for.
INSTANTIATE_TEST_SUITE_P(
    Misfits, OmniVisionMisfitTest,
    ::testing::Values(
        Misfit{"MissingGrid", [](json& m, json&) { m["params"].erase("grid_size"); },
               "params.grid_size must be an integer from 1 to 16777216, got nothing"},
        Misfit{"OddGrid", [](json& m, json&) { m["params"]["grid_size"] = 5; },
               "params.grid_size (5) must be even: each 2 x 2 group of patches becomes one "
               "output row"},
        Misfit{"GridOfTooManyPatches", [](json& m, json&) { m["params"]["grid_size"] = 4098; },
               "a grid of 4098 x 4098 patches exceeds 16777216 patches"},
        Misfit{"PatchOfTooManyValues", [](json& m, json&) { m["params"]["patch_size"] = 2000; },
               "a patch of 2000 x 2000 pixels exceeds 16777216 values"},
        Misfit{"HeadsNotDividingTheWidth", [](json& m, json&) { m["params"]["num_heads"] = 3; },
               "params.hidden_size (32) must be a multiple of params.num_heads (3)"},
        Misfit{"HeadSizeWithoutRowAndColumnQuarters",
               [](json& m, json&) { m["params"]["num_heads"] = 16; },
               "the head size 2 (hidden_size / num_heads) must be a multiple of 4: a quarter of "
               "it turns with the patch's row, a quarter with its column"},
        Misfit{"NegativeRotaryBase", [](json& m, json&) { m["params"]["rope_theta"] = -1; },
               "params.rope_theta must be a positive number, got -1"},
        Misfit{"SecondOutput", [](json& m, json&) { m["outputs"].push_back(m["outputs"][0]); },
               "the omni_vision kind takes one input (the patches of a picture) and gives one "
               "output (its embeddings); the model has 1 inputs and 2 outputs"},
        Misfit{"PatchesOfAnotherSize",
               [](json& m, json&) {
                 Shape(m["inputs"][0], {16, 48});
               },
               "input 0 ('pixel_patches') must have shape [16, 24], has [16, 48]"},
        Misfit{"OutputRowsOfEveryPatch",
               [](json& m, json&) {
                 Shape(m["outputs"][0], {16, 24});
               },
               "output 0 ('vit_embeds') must have shape [4, 24], has [16, 24]"},
        Misfit{"OutputWiderThanTheMerger", [](json& m, json&) { m["params"]["output_size"] = 30; },
               "output 0 ('vit_embeds') must have shape [4, 30], has [4, 24]"},
        Misfit{"PatchLinearOfAnotherPatch",
               [](json&, json& w) {
                 ReshapeWeight(w, "patch_embd", {1, 12, 32});
               },
               "weight 'patch_embd' must be panels of shape [1, 24, 32] for 32 x 24, has [1, 12, "
               "32]"},
        Misfit{"LayerMissing", [](json& m, json&) { m["params"]["num_layers"] = 3; },
               "weight 'blk.2.attn_norm' is missing"},
        Misfit{"MergerNormWithoutBias", [](json& m, json&) { DropWeight(m, "merger_norm.bias"); },
               "weight 'merger_norm.bias' is missing"},
        Misfit{"MergerNotOverFourPatches",
               [](json&, json& w) {
                 ReshapeWeight(w, "merger_in", {1, 32, 32});
               },
               "weight 'merger_in' must be panels of shape [4, 128, 32] for 128 x 128, has [1, "
               "32, 32]"}),
    [](const ::testing::TestParamInfo<Misfit>& info) { return std::string(info.param.name); });

// Against kSmallAudio: 12 frames become 6 after the stride-2 convolution, so the attention mask is
// [1, 6, 6], and pairs of those 6 give 3 output rows of width 20. The frame limit is 16777216
// values: 8 x 3000000 = 24000000 features go past it. In ffn_up, 40 outputs need ceil(40 / 32) = 2
// panels, but the pack kept the 1 panel that 24 outputs need. Type 7 is float32, as the post_norm
// message says.
INSTANTIATE_TEST_SUITE_P(
    Misfits, OmniAudioMisfitTest,
    ::testing::Values(
        Misfit{"MissingMelBins", [](json& m, json&) { m["params"].erase("mel_bins"); },
               "params.mel_bins must be an integer from 1 to 16777216, got nothing"},
        Misfit{"ChunkTooShortToPool", [](json& m, json&) { m["params"]["frames"] = 2; },
               "params.frames (2) must be at least 3: the pool averages pairs of the 1 frames "
               "after the stride-2 convolution"},
        Misfit{"ChunkOfTooManyFeatures", [](json& m, json&) { m["params"]["frames"] = 3000000; },
               "a chunk of 8 x 3000000 features exceeds 16777216 values"},
        Misfit{"OddWidth",
               [](json& m, json&) {
                 // The width is set to 15 and the heads to 5 together, so that 15 / 5 = 3 passes
                 // the head check and the odd width is the one thing refused.
                 m["params"]["hidden_size"] = 15;
                 m["params"]["num_heads"] = 5;
               },
               "params.hidden_size (15) must be even and at least 4: the sinusoidal positions "
               "are halves of sines and cosines"},
        Misfit{"HeadsNotDividingTheWidth", [](json& m, json&) { m["params"]["num_heads"] = 3; },
               "params.hidden_size (16) must be a multiple of params.num_heads (3)"},
        Misfit{"NoAttentionMask", [](json& m, json&) { m["inputs"].erase(2); },
               "the omni_audio kind takes three inputs (features, frame mask, attention mask) "
               "and gives one output (the embeddings); the model has 2 inputs and 1 outputs"},
        Misfit{"FeaturesOfAnotherChunk",
               [](json& m, json&) {
                 Shape(m["inputs"][0], {1, 8, 14});
               },
               "input 0 ('input_features') must have shape [1, 8, 12], has [1, 8, 14]"},
        Misfit{"RealFrameMask", [](json& m, json&) { m["inputs"][1]["dtype"] = 7; },
               "input 1 ('feature_mask') must hold integers, has element type 7"},
        Misfit{"AttentionMaskOfEveryFrame",
               [](json& m, json&) {
                 Shape(m["inputs"][2], {1, 12, 12});
               },
               "input 2 ('attention_mask') must have shape [1, 6, 6], has [1, 12, 12]"},
        Misfit{"AttentionMaskWithoutScale",
               [](json& m, json&) { m["inputs"][2]["scales"] = {0.0}; },
               "input 2 ('attention_mask') needs a positive quantisation scale, has 0"},
        Misfit{"OutputRowsOfEveryFrame",
               [](json& m, json&) {
                 Shape(m["outputs"][0], {6, 20});
               },
               "output 0 ('audio_embeds') must have shape [3, 20], has [6, 20]"},
        Misfit{"ConvolutionOverOtherBins",
               [](json&, json& w) {
                 ReshapeWeight(w, "conv1", {1, 48, 32});
               },
               "weight 'conv1' must be panels of shape [1, 24, 32] for 16 x 24, has [1, 48, 32]"},
        Misfit{"SecondConvolutionWithoutBias", [](json& m, json&) { DropWeight(m, "conv2.bias"); },
               "weight 'conv2.bias' is missing"},
        Misfit{"FeedForwardOfAnotherWidth", [](json& m, json&) { m["params"]["ffn_size"] = 40; },
               "weight 'blk.0.ffn_up' must be panels of shape [2, 16, 32] for 40 x 16, has [1, "
               "16, 32]"},
        Misfit{"PostNormOfAnotherWidth", [](json&, json& w) { ReshapeWeight(w, "post_norm", {8}); },
               "weight 'post_norm' must be float32 of shape [16], is type 7 of shape [8]"},
        Misfit{"ProjectionFromAnotherWidth",
               [](json&, json& w) {
                 ReshapeWeight(w, "proj", {1, 8, 32});
               },
               "weight 'proj' must be panels of shape [1, 16, 32] for 20 x 16, has [1, 8, 32]"}),
    [](const ::testing::TestParamInfo<Misfit>& info) { return std::string(info.param.name); });

// An additive mask with NaN or +infinity in a row has no largest finite value to measure its
// keys against: the run fails naming the row, and reads nothing past the mask.
TEST_F(OmniKindTest, AudioRunRefusesAnAttentionMaskWithoutALargestFiniteValue) {
  // Packs the small audio model. In the call below, 2 is the attention mask's input index, and the
  // faults are a NaN and two +infinity values at spread positions of the 6 x 6 mask.
  LoadedPack pack(Pack(kSmallAudio));
  const ModelTensors m = pack.Model("audio_tower");
  ExpectMaskFaultsFailTheRun(m, "audio_tower", 2, 6,
                             {{0, 0, kInfinity}, {5, 5, kInfinity}, {2, 3, kNaN}});
}

// Runs of one model on the four cores at once, each on its own memory with the same inputs,
// give the same bits.
TEST_F(OmniKindTest, ConcurrentVisionRunsOnSeveralCoresAgree) {
  // Packs the small vision model. The fill below must be deterministic, because the check compares
  // every core's bits with every other core's.
  LoadedPack pack(Pack(kSmallVision));
  const ModelTensors m = pack.Model("visual");
  ExpectRunsOnEveryCoreAgree(m, [&m](OwnTensors* t) {
    // 16 * 24 = 384 values, the whole [16, 24] patch input. (i % 37) / 9 - 2 runs from -2 up to 36
    // / 9 - 2 = 2.
    for (int64_t i = 0; i < 16 * 24; ++i) {
      StoreValue(m.inputs[0], t->In(0), i, static_cast<double>(i % 37) / 9 - 2);
    }
  });
}

TEST_F(OmniKindTest, ConcurrentAudioRunsOnSeveralCoresAgree) {
  // Packs the small audio model; all three of its inputs are filled, since the kind takes
  // features, frame mask and attention mask.
  LoadedPack pack(Pack(kSmallAudio));
  const ModelTensors m = pack.Model("audio_tower");
  ExpectRunsOnEveryCoreAgree(m, [&m](OwnTensors* t) {
    // 8 * 12 = 96 features, the whole [1, 8, 12] input, with values from -1 up to 28 / 11 - 1.
    for (int64_t i = 0; i < 8 * 12; ++i) {
      StoreValue(m.inputs[0], t->In(0), i, static_cast<double>(i % 29) / 11 - 1);
    }
    // The first 9 of the 12 frames are marked 1 and the last 3 are marked 0.
    for (int64_t f = 0; f < 12; ++f) StoreValue(m.inputs[1], t->In(1), f, f < 9 ? 1 : 0);
    for (int64_t i = 0; i < 36; ++i) {
      // Cell i is at row i / 6 and column i % 6. Rows and columns 0 to 4 are open at 0, and the
      // sixth row and column get -512: i = 28 (4, 4) is 0, while i = 29 (4, 5) is -512. Every
      // value is finite, so each row has a largest finite value.
      StoreValue(m.inputs[2], t->In(2), i, i / 6 < 5 && i % 6 < 5 ? 0.0 : -512.0);
    }
  });
}

}  // namespace
}  // namespace torv::testing
