// The torv-pack program: refusals of contradictory options, of broken checkpoints and of outputs
// it must not replace, each with a message naming the problem and nothing written; writes that
// fail part-way or meet a leftover temporary file; deterministic random packs; a help text that
// documents every option.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dnn/pack_format.h"
#include "support/checkpoint_writer.h"
#include "support/decoder_harness.h"

namespace torv::testing {
namespace {

// A table test of named cases, each run with a scratch directory of its own.
template <typename Case>
class NamedCaseTest : public ::testing::TestWithParam<Case> {
 protected:
  // gtest builds a new fixture object for every parameter, so each case gets its own TempDir.
  // Whatever one case writes through dir_.Path can never satisfy or spoil the existence checks of
  // another case.
  TempDir dir_;
};

// Test names from the cases' names.
struct CaseName {
  // Passed as the last argument of INSTANTIATE_TEST_SUITE_P. gtest turns each case into a test
  // such as Options/OptionRefusalTest.RefusesWithAMessageAndWritesNothing/NoSource, so every case
  // name must be unique and made of letters, digits and underscores.
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    // The const char* name converts to the std::string gtest wants; a case whose name is null
    // cannot be named this way.
    return info.param.name;
  }
};

// One option refusal. args is the whole command line after the program name and may contain the
// placeholder OUT, which the test swaps for the scratch pack path.
struct Refusal {
  // Serves both as the gtest test name, through CaseName, and as what PrintTo shows when a case
  // fails.
  const char* name;
  std::string args;
  std::string message;  // part of the one line torv-pack prints
};

// gtest finds this overload by argument-dependent lookup in this namespace. A failure message then
// shows the case name instead of a byte dump of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

using OptionRefusalTest = NamedCaseTest<Refusal>;

// Option refusals exit with status 2. They must also leave behind neither the pack nor the
// PACK.tmp temporary the writer would use.
TEST_P(OptionRefusalTest, RefusesWithAMessageAndWritesNothing) {
  const Refusal& r = GetParam();
  std::string args = r.args;
  // Only the first OUT is replaced. Cases without it, such as NoOutput ("--random --hidden 64"),
  // run without naming any scratch path; the existence checks below still apply to them.
  const size_t at = args.find("OUT");
  // 3 is the length of "OUT", so exactly the placeholder is overwritten. For example, "--random
  // --output OUT" becomes "--random --output <dir>/model.zrm".
  if (at != std::string::npos) args.replace(at, 3, dir_.Path("model.zrm"));
  std::string output;
  // Status 2 marks an option refusal. Checkpoint problems, tested further down, exit with 1
  // instead.
  EXPECT_EQ(RunTorvPack(args, &output), 2) << output;
  // A substring search, so text before the prefix or after the message does not fail the case. The
  // message must directly follow "torv-pack: ".
  EXPECT_NE(output.find("torv-pack: " + r.message), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("model.zrm")));
  // The temporary is the output name plus ".tmp". Checking it too requires the refusal to happen
  // before any write begins, not just before the final rename.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("model.zrm.tmp")));
}

// Base command lines for the option cases. Each ends with a space so a case can append its extra
// options, and each carries OUT for the substitution above. kNet is a random decoder of width 64.
const char kNet[] = "--random --hidden 64 --output OUT ";
const char kVision[] = "--kind internvit --random --llm-hidden 64 --output OUT ";
// These tests never create the tokenizer directory "tok". The bundle cases built on kBundle are
// therefore refused on their options alone.
const char kBundle[] = "--bundle internvl --random --tokenizer tok --output OUT ";
// The omni encoder prefixes mirror kVision: a random source and the language width, which those
// kinds need, as the cases OmniVisionWithoutRandom and OmniAudioWithoutTheLanguageWidth show.
const char kOmniVision[] = "--kind omni_vision --random --llm-hidden 64 --output OUT ";
const char kOmniAudio[] = "--kind omni_audio --random --llm-hidden 64 --output OUT ";

// The messages quote the limits they enforce. ZeroChunk is refused below the range 1 to 16777216,
// IdsTypeBelowTheVocabulary because uint8 stops at 255 while a vocabulary of 300 needs 299, and
// PositionsTypeBelowTheWindow because int8 stops at 127 while a window of 1024 needs 1023.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionRefusalTest,
    ::testing::Values(
        Refusal{"NoSource", "--output OUT", "give a source: --hf DIR, --llama2c FILE or --random"},
        Refusal{"TwoSources", "--random --llama2c x.bin --output OUT", "give one source"},
        Refusal{"NoOutput", "--random --hidden 64", "give the pack to write: --output PACK"},
        Refusal{"RandomWithoutHidden", "--random --output OUT", "--random needs --hidden"},
        Refusal{"DimensionForAnotherSource", "--hf dir --hidden 64 --output OUT",
                "--hidden sets a dimension of --random; this source brings its own"},
        Refusal{"UnknownOption", std::string(kNet) + "--bogus",
                "unknown option '--bogus' (see --help)"},
        Refusal{"GivenTwice", std::string(kNet) + "--chunk 8 --chunk 16", "--chunk is given twice"},
        Refusal{"ZeroChunk", std::string(kNet) + "--chunk 0",
                "--chunk takes a whole number from 1 to 16777216, not '0'"},
        Refusal{"UnknownLayout", std::string(kNet) + "--layout gpt",
                "--layout takes qwen, sliding or omni_text, not 'gpt'"},
        Refusal{"ChunkBeyondCache", std::string(kNet) + "--chunk 64 --cache 32",
                "--chunk 64 exceeds --cache 32: a run attends over its own rows within the window"},
        Refusal{"PaddingOutsideQwen", std::string(kNet) + "--layout sliding --logits-align 16",
                "--logits-align pads logits rows, which only the qwen layout reads padded"},
        Refusal{"EmbeddingsInputSliding", std::string(kNet) + "--layout sliding --embeddings-input",
                "--embeddings-input is a qwen option: the sliding layout takes token ids"},
        Refusal{"LmFlagOmni", std::string(kNet) + "--layout omni_text --lm-flag",
                "--lm-flag has no omni_text form: omni caches are two per layer"},
        Refusal{"RopeTypeQwen", std::string(kNet) + "--rope-type int16",
                "--rope-type and --rope-scale do not apply to this layout"},
        Refusal{"PositionsTypeOmni",
                std::string(kNet) + "--layout omni_text --positions-type int32",
                "--positions-type and --positions-scale do not apply to this layout"},
        Refusal{"FloatIds", std::string(kNet) + "--ids-type float16",
                "--ids-type must be an integer type"},
        Refusal{"ScaleOfAFloatType", std::string(kNet) + "--mask-scale 0.5",
                "--mask-scale applies to integer types; --mask-type is a float type"},
        Refusal{"UnsignedLogits", std::string(kNet) + "--logits-type uint16",
                "--logits-type uint16 cannot hold the negative values of this tensor"},
        Refusal{"BadWeightType", std::string(kNet) + "--weights int16",
                "--weights takes float32, float16 or int8"},
        Refusal{"BadScale", std::string(kNet) + "--layout sliding --mask-scale -1",
                "--mask-scale takes a positive number, not '-1'"},
        Refusal{"HeadsNotDividingHidden", "--random --hidden 60 --heads 7 --output OUT",
                "--hidden is not a multiple of --heads: give --head-dim"},
        Refusal{"KvHeadsNotDividingHeads", std::string(kNet) + "--heads 4 --kv-heads 3",
                "--random: head count 4 is not a multiple of the key-value head count 3"},
        Refusal{"IdsTypeBelowTheVocabulary", std::string(kNet) + "--vocab 300 --ids-type uint8",
                "--ids-type uint8 holds values up to 255, but the vocabulary of 300 needs ids up "
                "to 299"},
        Refusal{"PositionsTypeBelowTheWindow",
                std::string(kNet) + "--layout sliding --cache 1024 --positions-type int8",
                "--positions-type int8 holds values up to 127, but the cache window of 1024 needs "
                "positions up to 1023"},
        Refusal{"PaddingBeyondTheRowAlignment", std::string(kNet) + "--logits-align 65",
                "--logits-align takes a whole number from 1 to 64, not '65'"},
        Refusal{"UnknownKind", std::string(kNet) + "--kind gpt",
                "--kind takes decoder, internvit, omni_vision or omni_audio, not 'gpt'"},
        Refusal{"VisionOptionForTheDecoder", std::string(kNet) + "--patch 16",
                "--patch is an option of --kind internvit"},
        Refusal{"VisionWithoutRandom", "--kind internvit --llm-hidden 64 --output OUT",
                "--kind internvit has no checkpoint source: give --random"},
        Refusal{"VisionFromACheckpoint", "--kind internvit --hf dir --llm-hidden 64 --output OUT",
                "--hf is an option of the decoder kind"},
        Refusal{"VisionWithoutTheLanguageWidth", "--kind internvit --random --output OUT",
                "--kind internvit needs --llm-hidden, the language model's hidden size"},
        Refusal{"DecoderOptionForVision", std::string(kVision) + "--chunk 8",
                "--chunk is an option of the decoder kind"},
        Refusal{"DecoderTensorForVision", std::string(kVision) + "--logits-type int16",
                "--logits-type and --logits-scale are options of the decoder kind"},
        Refusal{"TileNotWholePatches", std::string(kVision) + "--image-size 450",
                "--kind internvit: the image size 450 is not a multiple of the patch 14"},
        Refusal{"OddGridOfPatches", std::string(kVision) + "--image-size 42",
                "--kind internvit: a tile of 3 x 3 patches cannot be pixel-shuffled: the image "
                "size over the patch must be even"},
        Refusal{"TileOfTooManyPatches", std::string(kVision) + "--image-size 8194 --patch 1",
                "--kind internvit: a tile of 8194 x 8194 patches exceeds the 16777216 patches a "
                "tile may have"},
        Refusal{"VisionHeadsNotDividingTheWidth", std::string(kVision) + "--vit-heads 3",
                "--kind internvit: the vision width 256 is not a multiple of its 3 heads"},
        Refusal{"IntegerPixels", std::string(kVision) + "--pixels-type int8",
                "--pixels-type must be float32 or float16: the engine writes the pixels unscaled"},
        Refusal{"UnsignedVisionOutput", std::string(kVision) + "--output-type uint8",
                "--output-type uint8 cannot hold the negative values of this tensor"},
        Refusal{"ScaleOfAFloatVisionOutput", std::string(kVision) + "--output-scale 0.01",
                "--output-scale applies to integer types; --output-type is a float type"},
        Refusal{"OmniVisionWithoutRandom", "--kind omni_vision --llm-hidden 64 --output OUT",
                "--kind omni_vision has no checkpoint source: give --random"},
        Refusal{"OmniAudioWithoutTheLanguageWidth", "--kind omni_audio --random --output OUT",
                "--kind omni_audio needs --llm-hidden, the language model's hidden size"},
        Refusal{"DecoderOptionForOmniAudio", std::string(kOmniAudio) + "--layers 3",
                "--layers is an option of the decoder kind"},
        Refusal{"OmniVisionOfAnotherTile", std::string(kOmniVision) + "--image-size 224",
                "--image-size is an option of --kind internvit"},
        Refusal{"OmniVisionOfAnotherOutputType", std::string(kOmniVision) + "--output-type int16",
                "--output-type is an option of --kind internvit"},
        Refusal{"AudioOptionForOmniVision", std::string(kOmniVision) + "--frames 100",
                "--frames is an option of --kind omni_audio"},
        Refusal{"VisionOptionForOmniAudio", std::string(kOmniAudio) + "--vit-hidden 32",
                "--vit-hidden is an option of --kind internvit or omni_vision"},
        Refusal{"GridForInternVit", std::string(kVision) + "--grid 16",
                "--grid is an option of --kind omni_vision"},
        Refusal{"AudioOptionForTheDecoder", std::string(kNet) + "--mel-bins 80",
                "--mel-bins is an option of --kind omni_audio"},
        Refusal{"AudioOptionForABundle", std::string(kBundle) + "--audio-layers 1",
                "--audio-layers is an option of --kind omni_audio"},
        Refusal{"OddOmniGrid", std::string(kOmniVision) + "--grid 31",
                "--kind omni_vision: a grid of 31 patches per edge cannot be merged: each 2 x 2 "
                "group of patches becomes one row"},
        Refusal{"OmniGridOfTooManyPatches", std::string(kOmniVision) + "--grid 4098",
                "--kind omni_vision: a grid of 4098 x 4098 patches exceeds the 16777216 patches "
                "a block may have"},
        Refusal{"OmniPatchOfTooManyValues", std::string(kOmniVision) + "--patch 2000",
                "--kind omni_vision: a patch of 2000 pixels exceeds 16777216 values"},
        Refusal{"OmniVisionHeadsNotDividingTheWidth", std::string(kOmniVision) + "--vit-heads 3",
                "--kind omni_vision: the vision width 64 is not a multiple of its 3 heads"},
        Refusal{"OmniVisionHeadsWithoutRowAndColumnQuarters",
                std::string(kOmniVision) + "--vit-hidden 24 --vit-heads 4",
                "--kind omni_vision: the vision head size 6 is not a multiple of 4"},
        Refusal{"AudioChunkTooShort", std::string(kOmniAudio) + "--frames 2",
                "--kind omni_audio: a chunk of 2 frames is too short"},
        Refusal{"AudioChunkOfTooManyFeatures", std::string(kOmniAudio) + "--frames 200000",
                "--kind omni_audio: a chunk of 128 x 200000 features exceeds 16777216 values"},
        Refusal{"OddAudioWidth", std::string(kOmniAudio) + "--audio-hidden 15 --audio-heads 5",
                "--kind omni_audio: the audio width 15 must be even and at least 4"},
        Refusal{"AudioHeadsNotDividingTheWidth", std::string(kOmniAudio) + "--audio-heads 3",
                "--kind omni_audio: the audio width 64 is not a multiple of its 3 heads"},
        Refusal{"UnknownBundle", "--bundle llava --random --output OUT",
                "--bundle takes internvl or omni, not 'llava'"},
        Refusal{"BundleOfOneKind", std::string(kBundle) + "--kind internvit",
                "--bundle writes packs of both kinds: leave out --kind"},
        Refusal{"BundleOptionForTheDecoder", std::string(kNet) + "--tokenizer tok",
                "--tokenizer is an option of --bundle internvl"},
        Refusal{"BundleOptionForVision", std::string(kVision) + "--force",
                "--force is an option of --bundle internvl"},
        Refusal{"BundleWithoutATokenizer", "--bundle internvl --random --output OUT",
                "--bundle internvl needs --tokenizer DIR, a Hugging Face tokenizer directory"},
        Refusal{"BundleWithoutADirectory", "--bundle internvl --random --tokenizer tok",
                "give the bundle's directory: --output DIR"},
        Refusal{"BundleInAnotherLayout", std::string(kBundle) + "--layout sliding",
                "--layout sliding: the InternVL model's language model reads the qwen layout"},
        Refusal{"BundleWithTheAuxiliaryCache", std::string(kBundle) + "--lm-flag",
                "--lm-flag: the InternVL model runs its language model with two cache tensors "
                "per layer"},
        Refusal{"BundleWithOtherModelNames", std::string(kBundle) + "--name vl",
                "--name: the packs of a bundle keep the model names the engine looks for"},
        Refusal{"BundleOfAnotherTile", std::string(kBundle) + "--image-size 224",
                "a bundle's tile is 448 pixels in patches of 14, not 224 in patches of 14: the "
                "engine merges 256 vision rows per picture"},
        Refusal{"BundleOfAnotherTemplate", std::string(kBundle) + "--vlm-model-type internvl3",
                "--vlm-model-type takes internvl2 or internvl2_5, not 'internvl3'"},
        Refusal{"CoreBeyondTheAccelerator", std::string(kBundle) + "--vit-cores 0,4",
                "--vit-cores takes core indices 0 to 3 separated by commas, not '0,4'"},
        Refusal{"EmptyCoreList", std::string(kBundle) + "--prefill-cores ,",
                "--prefill-cores takes core indices 0 to 3 separated by commas, not ','"},
        Refusal{"CoreListedTwice", std::string(kBundle) + "--decode-cores 1,1",
                "--decode-cores lists core 1 twice"},
        Refusal{"VisionTypeOtherThanTheEmbeddings",
                std::string(kBundle) + "--embeddings-type float16 --output-type float32",
                "--output-type float32 differs from the language model's --embeddings-type "
                "float16: the engine copies the vision rows into its embeddings input byte for "
                "byte"},
        Refusal{"VisionScaleOtherThanTheEmbeddings",
                std::string(kBundle) + "--embeddings-type int16 --output-scale 0.5",
                "--output-scale differs from the embeddings input's scale"},
        Refusal{"IdsTypeOfABundle", std::string(kBundle) + "--ids-type int16",
                "--ids-type and --ids-scale do not apply to this layout"}),
    CaseName());

// A small Llama checkpoint, broken by the case's edit of its tensors or configuration.
struct CheckpointCase {
  // The case name, used as the gtest name and by PrintTo.
  const char* name;
  // Receives mutable copies of the default Llama tensors and configuration. An empty lambda keeps
  // both valid, so the only fault left is the one set by dtype or options.
  std::function<void(std::map<std::string, CheckpointTensor>*, nlohmann::json*)> edit;
  std::string message;
  // The element type WriteSafetensors stores every tensor in. UnsupportedDtype keeps the edit
  // empty and sets this to I8.
  std::string dtype = "F32";
  // Appended after --output, so "--weights int8" turns the NaN and infinity cases into int8 packs.
  std::string options = "";  // of the target
};

// Names the failing case in gtest output, as for Refusal.
void PrintTo(const CheckpointCase& c, std::ostream* os) { *os << c.name; }

using CheckpointRefusalTest = NamedCaseTest<CheckpointCase>;

// Unlike option refusals, a broken checkpoint is found while reading the source, and the run exits
// with status 1.
TEST_P(CheckpointRefusalTest, RefusesNamingTheProblem) {
  const CheckpointCase& c = GetParam();
  // Local copies of the shared defaults, so one case's edit cannot leak into the next.
  std::map<std::string, CheckpointTensor> tensors = LlamaTensors();
  nlohmann::json config = LlamaConfig();
  c.edit(&tensors, &config);
  const std::string checkpoint = dir_.Path("checkpoint");
  std::filesystem::create_directories(checkpoint);
  WriteJson(checkpoint + "/config.json", config);
  // The tensors are written after the edit. An edit can therefore remove, replace or reshape any
  // tensor the file holds.
  WriteSafetensors(checkpoint + "/model.safetensors", tensors, c.dtype);
  std::string output;
  // c.options follows a space. An empty options string only leaves a trailing space on the command
  // line.
  EXPECT_EQ(
      RunTorvPack("--hf " + checkpoint + " --output " + dir_.Path("model.zrm") + " " + c.options,
                  &output),
      1)
      << output;
  // The message must name the exact tensor, shape, key or value the edit broke, right after the
  // "torv-pack: " prefix.
  EXPECT_NE(output.find("torv-pack: " + c.message), std::string::npos) << output;
  // Whatever the reading stage found, the pack must not appear under its final name.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("model.zrm")));
}

// In NanForInt8 the index 16 * 5 + 3 is row 5, column 3 of up_proj, whose rows are 16 wide. The
// refusal must name row 5 and the pack-side name blk.1.ffn_up, not the checkpoint's tensor name.
INSTANTIATE_TEST_SUITE_P(
    Checkpoints, CheckpointRefusalTest,
    ::testing::Values(
        CheckpointCase{"MissingTensor",
                       [](auto* t, auto*) { t->erase("model.layers.1.mlp.up_proj.weight"); },
                       "checkpoint has no tensor 'model.layers.1.mlp.up_proj.weight'"},
        CheckpointCase{
            "WrongShape",
            [](auto* t, auto*) {
              // A fresh generator with a fixed seed makes the replacement tensor the same in every
              // run. Only its 16 x 16 shape matters here, against the [8, 16] the configuration
              // implies.
              std::mt19937 rng(2);
              (*t)["model.layers.0.self_attn.k_proj.weight"] =
                  RandomTensor({16, 16}, "F32", &rng, 0.1f);
            },
            "tensor 'model.layers.0.self_attn.k_proj.weight' has shape [16, 16], expected [8, 16]"},
        CheckpointCase{"UnknownArchitecture",
                       [](auto*, auto* c) { (*c)["architectures"] = {"GPT2LMHeadModel"}; },
                       "unsupported architecture 'GPT2LMHeadModel' (supported: Qwen2ForCausalLM, "
                       "LlamaForCausalLM, InternLM2ForCausalLM)"},
        CheckpointCase{
            "UnsupportedDtype", [](auto*, auto*) {},
            "tensor 'model.embed_tokens.weight' has dtype I8 (supported: F32, F16, BF16)", "I8"},
        CheckpointCase{"MissingConfigKey", [](auto*, auto* c) { c->erase("intermediate_size"); },
                       "config.json: \"intermediate_size\" is missing or not an integer"},
        CheckpointCase{"RopeScaling",
                       [](auto*, auto* c) {
                         (*c)["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
                       },
                       "rope_scaling {\"factor\":2.0,\"type\":\"linear\"} is not supported"},
        CheckpointCase{"OtherActivation", [](auto*, auto* c) { (*c)["hidden_act"] = "gelu"; },
                       "hidden_act 'gelu' is not supported (only silu)"},
        CheckpointCase{"HeadsNotGrouping", [](auto*, auto* c) { (*c)["num_key_value_heads"] = 3; },
                       "config.json: head count 2 is not a multiple of the key-value head count 3"},
        CheckpointCase{"NanForInt8",
                       [](auto* t, auto*) {
                         (*t)["model.layers.1.mlp.up_proj.weight"].values[16 * 5 + 3] =
                             std::nanf("");
                       },
                       "the source of weight 'blk.1.ffn_up' failed: row 5 holds nan, which int8 "
                       "weights cannot store",
                       "F32", "--weights int8"},
        CheckpointCase{
            "InfinityForInt8",
            [](auto* t, auto*) { (*t)["model.embed_tokens.weight"].values[0] = -INFINITY; },
            "the source of weight 'token_embd' failed: row 0 holds -inf, which int8 weights "
            "cannot store",
            "F32", "--weights int8"}),
    CaseName());

// An int8 row comes back from the pack as the checkpoint held it, within half its scale,
// whatever the magnitude of its values.
TEST(TorvPackTest, Int8RowsComeBackAsTheCheckpointHeldThem) {
  // The smallest positive float, a denormal. A row made of it, zeros and its negation puts the
  // per-row scale at the bottom of the float range.
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The largest finite float. The cases keep every value finite, and -huge / (1 + c) gives
  // magnitudes that shrink across the row.
  const float huge = std::numeric_limits<float>::max();
  // Each case fills the 16 columns of a single row from its value function, called with the column
  // index.
  const struct {
    const char* name;
    std::function<float(int64_t column)> value;
  } cases[] = {
      {"values of the smallest float",
       [=](int64_t c) { return c % 3 == 0 ? 0.0f
                               : c % 2    ? tiny
                                          : -tiny; }},
      {"values near the largest float", [=](int64_t c) { return c % 2 ? huge : -huge / (1 + c); }},
      {"zeros", [](int64_t) { return 0.0f; }},
      {"ordinary values", [](int64_t c) { return 0.01f * static_cast<float>(c - 7); }},
  };
  // One scale float per row of blk.1.ffn_up, so the scale weight below must be 24 floats, and row
  // 5's scale sits 5 * 4 = 20 bytes in.
  constexpr int64_t kRow = 5;  // of blk.1.ffn_up, 24 rows of 16
  constexpr int64_t kCols = 16;
  // A fresh directory and checkpoint per case, so each pack is quantized from one case's row only.
  for (const auto& c : cases) {
    TempDir dir;
    std::map<std::string, CheckpointTensor> tensors = LlamaTensors();
    std::vector<float>& up = tensors["model.layers.1.mlp.up_proj.weight"].values;
    // Only row 5 is overwritten. Every other row keeps the values from LlamaTensors.
    for (int64_t k = 0; k < kCols; ++k) up[kRow * kCols + k] = c.value(k);
    WriteJson(dir.Path("config.json"), LlamaConfig());
    WriteSafetensors(dir.Path("model.safetensors"), tensors, "F32");
    std::string output;
    // dir.Path("") names the scratch directory itself. The config, the safetensors file and the
    // output m.zrm all sit at its top level.
    ASSERT_EQ(RunTorvPack("--hf " + dir.Path("") + " --weights int8 --output " + dir.Path("m.zrm"),
                          &output),
              0)
        << c.name << "\n"
        << output;
    const std::vector<uint8_t> pack = ReadBytes(dir.Path("m.zrm"));
    // The quantized weight and its ".scale" companion are read as raw bytes by their names in the
    // pack.
    const std::vector<uint8_t> panels = PackWeight(pack, "blk.1.ffn_up");
    const std::vector<uint8_t> scale_bytes = PackWeight(pack, "blk.1.ffn_up.scale");
    // ASSERT rather than EXPECT, because the memcpy below reads row 5's float from these bytes.
    ASSERT_EQ(scale_bytes.size(), 24 * sizeof(float)) << c.name;
    float scale = 0;
    std::memcpy(&scale, scale_bytes.data() + kRow * sizeof(float), sizeof(float));
    // The scale must be positive even for the all-zero row and for denormal rows. Otherwise the
    // half-scale bound below would demand exact values.
    EXPECT_GT(scale, 0.0f) << c.name;
    // With kRow 5 and 16 columns, column 3 lies at 0 * 16 * 32 + 3 * 32 + 5 = 101, since row 5 is
    // in panel 0.
    for (int64_t k = 0; k < kCols; ++k) {
      // Panels of 32 rows: element (row, k) at [row / 32][k][row % 32].
      const auto q = static_cast<int8_t>(panels[(kRow / 32) * kCols * 32 + k * 32 + kRow % 32]);
      // Dequantized in double, so q * scale near the largest float does not overflow as a float
      // product could.
      const double stored = static_cast<double>(q) * scale;
      // Rounding to the nearest step keeps each value within half a scale. The 1e-6 relative slack
      // absorbs the float rounding of the scale itself.
      EXPECT_LE(std::fabs(stored - up[kRow * kCols + k]), 0.5 * scale * (1 + 1e-6))
          << c.name << ", column " << k << ": " << stored << " for " << up[kRow * kCols + k];
    }
  }
}

// The directory is refused twice, first with nothing in it and then with only config.json. This
// pins the order of the checks: the configuration first, then the tensor files.
TEST(TorvPackTest, RefusesADirectoryWithoutCheckpointFiles) {
  TempDir dir;
  std::string output;
  // Status 1, because the problem is with the checkpoint, not with the options.
  EXPECT_EQ(RunTorvPack("--hf " + dir.Path("") + " --output " + dir.Path("m.zrm"), &output), 1);
  EXPECT_NE(output.find("has no config.json"), std::string::npos) << output;
  WriteJson(dir.Path("config.json"), LlamaConfig());
  // output is overwritten by the second run, so the search sees only that run's message.
  EXPECT_EQ(RunTorvPack("--hf " + dir.Path("") + " --output " + dir.Path("m.zrm"), &output), 1);
  EXPECT_NE(output.find("holds no *.safetensors file"), std::string::npos) << output;
}

TEST(TorvPackTest, RefusesATruncatedSafetensorsFile) {
  TempDir dir;
  WriteJson(dir.Path("config.json"), LlamaConfig());
  WriteSafetensors(dir.Path("model.safetensors"), LlamaTensors(), "F32");
  // Cutting the last 100 bytes keeps the header intact but leaves the data offsets pointing past
  // the end of the file.
  std::vector<uint8_t> bytes = ReadBytes(dir.Path("model.safetensors"));
  bytes.resize(bytes.size() - 100);
  WriteBytes(dir.Path("model.safetensors"), bytes);
  std::string output;
  EXPECT_EQ(RunTorvPack("--hf " + dir.Path("") + " --output " + dir.Path("m.zrm"), &output), 1);
  EXPECT_NE(output.find("do not fit the file or its shape"), std::string::npos) << output;
}

// The bytes of a legacy llama2.c header (dim, hidden, layers, heads, key-value heads, vocabulary,
// sequence length) followed by `weights` zero bytes.
std::vector<uint8_t> Llama2cHeader(std::vector<int32_t> params, size_t weights) {
  // Seven header ints make 28 bytes, followed by zeroed weights. memcpy writes the ints in the
  // machine's byte order.
  std::vector<uint8_t> bytes(params.size() * 4 + weights, 0);
  std::memcpy(bytes.data(), params.data(), params.size() * 4);
  return bytes;
}

// Each broken file is refused with a message, and the refusal of a small file stays small
// however large a network its header claims.
TEST(TorvPackTest, RefusesBrokenLlama2cFiles) {
  // 256 * 1024 kB, that is 256 MiB of peak memory. A refusal must not allocate the network a
  // header claims before comparing sizes.
  constexpr long kSmallRunKb = 256 * 1024;
  // For header {16, 24, 2, 2, 2, 32, 8}, a version 0 file holds 512 + 2 * 2208 + 16 + 64 = 5008
  // floats. That is 20032 bytes plus the 28-byte header, 20060. With 2^21 layers it is 28 + 4 *
  // (592 + 2^21 * 2208) = 18522048860.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"too few weights", Llama2cHeader({16, 24, 2, 2, 2, 32, 8}, 4000),
       "holds 4028 bytes; a version 0 checkpoint of this shape holds 20060"},
      // Version 2 (int8 groups) is recognised and refused.
      {"version 2", Llama2cHeader({0x616b3432, 2}, 248),
       "llama2.c checkpoint version 2 is not supported"},
      {"two million layers in 28 bytes", Llama2cHeader({16, 24, 1 << 21, 2, 2, 32, 8}, 0),
       "holds 28 bytes; a version 0 checkpoint of this shape holds 18522048860"},
      {"more floats than any file", Llama2cHeader({1 << 24, 1 << 24, 1 << 24, 1, 1, 32, 8}, 0),
       "holds 28 bytes; a version 0 checkpoint of this shape holds more than any file"},
  };
  // Each case gets its own directory, so a refused case cannot leave an m.zrm that a later case
  // would find.
  for (const auto& c : cases) {
    TempDir dir;
    WriteBytes(dir.Path("model.bin"), c.bytes);
    // RunInChild goes through a shell, so "2>&1" merges the messages into run.out. It also reports
    // the child's peak memory as peak_kb.
    const CommandResult run =
        RunInChild(std::string(TORV_PACK_TOOL) + " --quiet --llama2c " + dir.Path("model.bin") +
                   " --output " + dir.Path("m.zrm") + " 2>&1");
    EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.out;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.name << "\n" << run.out;
    // This holds even for the case whose header implies more floats than any file, where the
    // expected size itself is too large to print.
    EXPECT_LT(run.peak_kb, kSmallRunKb) << c.name;
  }
}

// One random net per kind, decoder, internvit, omni_vision and omni_audio, all with int8 weights.
// Each string ends in a space so the seed and output can follow.
TEST(TorvPackTest, RandomPacksDependOnlyOnTheirSeed) {
  for (const std::string net :
       {"--random --hidden 32 --layers 1 --vocab 40 --weights int8 --chunk 4 --cache 8 ",
        "--kind internvit --random --image-size 32 --patch 8 --vit-hidden 32 --llm-hidden 16 "
        "--weights int8 ",
        "--kind omni_vision --random --grid 4 --patch 2 --vit-hidden 16 --llm-hidden 16 "
        "--weights int8 ",
        "--kind omni_audio --random --mel-bins 8 --frames 12 --audio-hidden 16 --llm-hidden 16 "
        "--weights int8 "}) {
    SCOPED_TRACE(net);
    TempDir dir;
    std::string output;
    // Three packs from two seeds. a and b must match byte for byte, and c must differ, so the seed
    // actually reaches the weights.
    ASSERT_EQ(RunTorvPack(net + "--seed 5 --output " + dir.Path("a.zrm"), &output), 0) << output;
    ASSERT_EQ(RunTorvPack(net + "--seed 5 --output " + dir.Path("b.zrm"), &output), 0) << output;
    ASSERT_EQ(RunTorvPack(net + "--seed 6 --output " + dir.Path("c.zrm"), &output), 0) << output;
    EXPECT_EQ(ReadBytes(dir.Path("a.zrm")), ReadBytes(dir.Path("b.zrm")));
    EXPECT_NE(ReadBytes(dir.Path("a.zrm")), ReadBytes(dir.Path("c.zrm")));
    // The help names seed 0 as the default: giving it is the same as leaving it out.
    ASSERT_EQ(RunTorvPack(net + "--seed 0 --output " + dir.Path("d.zrm"), &output), 0) << output;
    ASSERT_EQ(RunTorvPack(net + "--output " + dir.Path("e.zrm"), &output), 0) << output;
    EXPECT_EQ(ReadBytes(dir.Path("d.zrm")), ReadBytes(dir.Path("e.zrm")));
  }
}

// The vision pack the engine's InternVL model takes by default: its first model (the one the
// engine runs) takes one 448 x 448 tile of float32 pixels and gives the 256 rows the engine
// merges into the prompt, in the language model's width.
TEST(TorvPackTest, DefaultVisionPackTakesTheEnginesTileAndGivesItsRows) {
  // Only --llm-hidden is given. Every other vision setting is torv-pack's default, which the
  // shapes below must equal.
  TempDir dir;
  std::string output;
  ASSERT_EQ(
      RunTorvPack("--kind internvit --random --llm-hidden 896 --output " + dir.Path("vit.zrm"),
                  &output),
      0)
      << output;
  LoadedPack pack(dir.Path("vit.zrm"));
  ASSERT_TRUE(pack.ok());
  const ModelTensors m = pack.Model("internvit");
  ASSERT_EQ(m.inputs.size(), 1u);
  ASSERT_EQ(m.outputs.size(), 1u);
  // Only the first four dimensions of the input are compared: one tile of 3 x 448 x 448.
  EXPECT_EQ(std::vector<uint32_t>(m.inputs[0].valid_shape, m.inputs[0].valid_shape + 4),
            (std::vector<uint32_t>{1, 3, 448, 448}));
  EXPECT_EQ(m.inputs[0].data_type, zr::pack::kFloat32);
  // The rows must be 256 x 896, the width given by --llm-hidden. valid_shape_num must be 2, so no
  // extra dimension trails them.
  EXPECT_EQ(std::vector<uint32_t>(m.outputs[0].valid_shape, m.outputs[0].valid_shape + 2),
            (std::vector<uint32_t>{256, 896}));
  EXPECT_EQ(m.outputs[0].valid_shape_num, 2u);
}

// The omni encoders the engine's omni model looks up by name, in the shapes and element types it
// copies its buffers in and reads the rows out with.
TEST(TorvPackTest, DefaultOmniEncodersTakeTheEnginesShapes) {
  // One directory holds both encoders, each named by its kind, so the two packs never collide.
  TempDir dir;
  struct Expected {
    const char* kind;
    const char* model;
    std::vector<std::vector<uint32_t>> inputs;
    std::vector<int32_t> input_types;
    std::vector<uint32_t> output;
  };
  // With --llm-hidden 2048, the vision model "visual" gives 256 rows and the audio model
  // "audio_tower" 50, both 2048 wide. The audio model takes three inputs: float32, then int32,
  // then float32.
  const Expected encoders[] = {
      {"omni_vision", "visual", {{1024, 1176}}, {zr::pack::kFloat32}, {256, 2048}},
      {"omni_audio",
       "audio_tower",
       {{1, 128, 200}, {1, 1, 200}, {1, 100, 100}},
       {zr::pack::kFloat32, zr::pack::kInt32, zr::pack::kFloat32},
       {50, 2048}}};
  for (const Expected& e : encoders) {
    SCOPED_TRACE(e.kind);
    const std::string path = dir.Path(std::string(e.kind) + ".zrm");
    std::string output;
    ASSERT_EQ(RunTorvPack(
                  std::string("--kind ") + e.kind + " --random --llm-hidden 2048 --output " + path,
                  &output),
              0)
        << output;
    LoadedPack pack(path);
    ASSERT_TRUE(pack.ok());
    const ModelTensors m = pack.Model(e.model);
    // ASSERT on the count before indexing, so a pack with fewer inputs fails here rather than
    // reading past the end of m.inputs.
    ASSERT_EQ(m.inputs.size(), e.inputs.size());
    for (size_t i = 0; i < e.inputs.size(); ++i) {
      EXPECT_EQ(std::vector<uint32_t>(m.inputs[i].valid_shape,
                                      m.inputs[i].valid_shape + m.inputs[i].valid_shape_num),
                e.inputs[i])
          << i;
      EXPECT_EQ(m.inputs[i].data_type, e.input_types[i]) << i;
    }
    ASSERT_EQ(m.outputs.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(m.outputs[0].valid_shape,
                                    m.outputs[0].valid_shape + m.outputs[0].valid_shape_num),
              e.output);
    // Both encoders give float32 rows, whatever the input types.
    EXPECT_EQ(m.outputs[0].data_type, zr::pack::kFloat32);
  }
}

// The engine copies the vision rows into the language model's embeddings input byte for byte, so
// an integer output must have the scale of that input: the defaults of both agree.
TEST(TorvPackTest, VisionOutputScaleIsTheEmbeddingsInputsByDefault) {
  // Both element types reuse the same two file names. Each iteration overwrites vit.zrm and
  // llm.zrm before loading them.
  TempDir dir;
  for (const char* type : {"int8", "int16"}) {
    std::string output;
    ASSERT_EQ(RunTorvPack(std::string("--kind internvit --random --image-size 32 --patch 8 "
                                      "--vit-hidden 32 --llm-hidden 32 --output-type ") +
                              type + " --output " + dir.Path("vit.zrm"),
                          &output),
              0)
        << output;
    // A decoder taking embeddings of the same integer type, so its first prefill input has a scale
    // to compare with.
    ASSERT_EQ(RunTorvPack(std::string("--random --hidden 32 --layers 1 --chunk 4 --cache 8 "
                                      "--embeddings-input --embeddings-type ") +
                              type + " --output " + dir.Path("llm.zrm"),
                          &output),
              0)
        << output;
    LoadedPack vision(dir.Path("vit.zrm")), language(dir.Path("llm.zrm"));
    ASSERT_TRUE(vision.ok() && language.ok());
    // Only the first scale of each tensor is compared: the vision output's against the embeddings
    // input of model_prefill.
    EXPECT_EQ(vision.Model("internvit").outputs[0].scales[0],
              language.Model("model_prefill").inputs[0].scales[0])
        << type;
  }
}

// The largest id of the vocabulary and the largest position of the window fit these types
// exactly, and the runtime loads the pack.
TEST(TorvPackTest, IdAndPositionTypesThatHoldTheLargestValueAreAccepted) {
  // These are the boundary cases of the refusals above. A vocabulary of 256 needs ids up to 255,
  // uint8's largest value. A window of 128 needs positions up to 127, int8's largest value.
  TempDir dir;
  std::string output;
  ASSERT_EQ(RunTorvPack("--random --hidden 32 --layers 1 --vocab 256 --chunk 16 --cache 128 "
                        "--ids-type uint8 --positions-type int8 --output " +
                            dir.Path("m.zrm"),
                        &output),
            0)
      << output;
  const std::string path = dir.Path("m.zrm");
  const char* paths[] = {path.c_str()};
  zrDNNPackHandle pack = nullptr;
  // Passing the pack to the runtime checks that the narrow types load, not just that torv-pack
  // accepted them.
  ASSERT_EQ(zrDNNInitializeFromFiles(&pack, paths, 1), ZR_OK);
  // The handle is released so the runtime's resources do not outlive the test.
  EXPECT_EQ(zrDNNRelease(pack), ZR_OK);
}

// A small Llama checkpoint directory "checkpoint" in dir.
std::string WriteLlamaCheckpoint(const TempDir& dir) {
  // The same small Llama checkpoint the refusal cases start from, unedited, so only the output
  // path can be refused.
  const std::string checkpoint = dir.Path("checkpoint");
  std::filesystem::create_directories(checkpoint);
  WriteJson(checkpoint + "/config.json", LlamaConfig());
  WriteSafetensors(checkpoint + "/model.safetensors", LlamaTensors(), "F32");
  return checkpoint;
}

// A legacy llama2.c checkpoint of zeros: dim 16, hidden 24, 2 layers, 2 heads, 2 key-value
// heads, a vocabulary of 32 sharing the classifier, sequence length 8.
void WriteZeroLlama2c(const std::string& path) {
  // Dim, hidden, layers, heads, key-value heads, vocabulary and sequence length, in the order
  // Llama2cHeader documents.
  const int32_t header[7] = {16, 24, 2, 2, 2, 32, 8};
  // Embeddings, per layer two norms, four 16 x 16 and three 24 x 16 matrices, the final norm and
  // the old rotary tables (8 positions x head size 8).
  const size_t floats = 32 * 16 + 2 * (2 * 16 + 4 * 16 * 16 + 3 * 24 * 16) + 16 + 8 * 8;
  // 28 header bytes plus 5008 zero floats, the 20060 bytes the size check accepts for this shape.
  std::vector<uint8_t> bytes(sizeof(header) + floats * sizeof(float), 0);
  std::memcpy(bytes.data(), header, sizeof(header));
  WriteBytes(path, bytes);
}

// One output refusal: an output path that torv-pack must not replace or write through.
struct OutputCase {
  const char* name;
  // Lays out what the case needs in dir; returns torv-pack's arguments, or "" to skip the case
  // where the machine does not allow the set-up.
  std::function<std::string(const TempDir& dir)> prepare;
  // Matched anywhere in the output. The test separately requires the output to begin with
  // "torv-pack: refusing to ".
  std::string message;  // part of the refusal, after the path it names
};

// Names the failing case, as for the other tables.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

using OutputRefusalTest = NamedCaseTest<OutputCase>;

// Snapshot compares the whole directory, so a refusal must leave the FIFO, the link target and the
// checkpoint files all exactly as prepare left them.
TEST_P(OutputRefusalTest, RefusesAndLeavesEverythingAsItWas) {
  const OutputCase& c = GetParam();
  const std::string args = c.prepare(dir_);
  // An empty args string means prepare could not build the set-up. Only the Device case returns
  // one, when mknod fails.
  if (args.empty()) GTEST_SKIP() << "this machine does not allow the set-up";
  const std::map<std::string, std::string> before = Snapshot(dir_.path());
  std::string output;
  // Status 2, as for option refusals: the output is refused before any input is read.
  EXPECT_EQ(RunTorvPack(args, &output), 2) << output;
  EXPECT_EQ(output.rfind("torv-pack: refusing to ", 0), 0u) << output;
  EXPECT_NE(output.find(c.message), std::string::npos) << output;
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// Ends in --output, so each case appends its output path directly.
const char kSmallNet[] = "--random --hidden 32 --layers 1 --output ";

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputRefusalTest,
    ::testing::Values(
        OutputCase{"Fifo",
                   [](const TempDir& d) {
                     // A failed mkfifo fails the case right away, since the refusal would then be
                     // about something else.
                     EXPECT_EQ(mkfifo(d.Path("out.zrm").c_str(), 0600), 0);
                     return kSmallNet + d.Path("out.zrm");
                   },
                   "', a FIFO: the output must be a regular file or a new name"},
        OutputCase{"Directory",
                   [](const TempDir& d) {
                     std::filesystem::create_directory(d.Path("out.zrm"));
                     return kSmallNet + d.Path("out.zrm");
                   },
                   "', a directory: the output must be a regular file or a new name"},
        OutputCase{"SymbolicLink",
                   [](const TempDir& d) {
                     // The link's target holds known text. Through Snapshot, the test checks that
                     // refusing the link leaves that text unchanged.
                     d.Write("victim", "not a pack");
                     std::filesystem::create_symlink(d.Path("victim"), d.Path("out.zrm"));
                     return kSmallNet + d.Path("out.zrm");
                   },
                   "', a symbolic link: the output must be"},
        OutputCase{"Device",
                   [](const TempDir& d) {
                     // A node of the null device's kind, inside the scratch directory.
                     const bool made =
                         mknod(d.Path("out.zrm").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
                     // Creating a character device usually needs privilege. Without it the case is
                     // skipped instead of failed.
                     return made ? kSmallNet + d.Path("out.zrm") : std::string();
                   },
                   "', a device: the output must be"},
        OutputCase{"TheCheckpointsTensors",
                   [](const TempDir& d) {
                     const std::string checkpoint = WriteLlamaCheckpoint(d);
                     // The output is the very safetensors file given as input. Replacing it would
                     // destroy the source.
                     return "--hf " + checkpoint + " --output " + checkpoint + "/model.safetensors";
                   },
                   "model.safetensors': it is the input '"},
        OutputCase{"TheCheckpointsConfiguration",
                   [](const TempDir& d) {
                     const std::string checkpoint = WriteLlamaCheckpoint(d);
                     return "--hf " + checkpoint + " --output " + checkpoint + "/config.json";
                   },
                   "/config.json': it is the input '"},
        OutputCase{"AnotherNameOfTheCheckpoint",
                   [](const TempDir& d) {
                     const std::string checkpoint = WriteLlamaCheckpoint(d);
                     // The hard link is the checkpoint's tensor file under another name. The
                     // refusal therefore has to compare files, not path strings, and names
                     // out.zrm.
                     std::filesystem::create_hard_link(checkpoint + "/model.safetensors",
                                                       d.Path("out.zrm"));
                     return "--hf " + checkpoint + " --output " + d.Path("out.zrm");
                   },
                   "out.zrm': it is the input '"},
        OutputCase{"TheLlama2cCheckpoint",
                   [](const TempDir& d) {
                     WriteZeroLlama2c(d.Path("model.bin"));
                     // A llama2.c input is guarded the same way as the --hf files.
                     return "--llama2c " + d.Path("model.bin") + " --output " + d.Path("model.bin");
                   },
                   "model.bin': it is the input '"},
        OutputCase{"ATemporaryThatIsTheCheckpoint",
                   [](const TempDir& d) {
                     // The input is model.zrm.tmp, which is exactly the temporary name for the
                     // output model.zrm. Writing the temporary would overwrite the input.
                     WriteZeroLlama2c(d.Path("model.zrm.tmp"));
                     return "--llama2c " + d.Path("model.zrm.tmp") + " --output " +
                            d.Path("model.zrm");
                   },
                   "model.zrm.tmp': it is the input '"}),
    CaseName());

// A PACK.tmp that a killed run left behind is replaced by the next run, never written through.
TEST(TorvPackTest, ALeftOverTemporaryIsReplaced) {
  // One leftover is a regular file with stale contents. The other is a symbolic link to a file
  // that writing through it would overwrite.
  const std::function<void(const TempDir&)> leftovers[] = {
      [](const TempDir& d) { d.Write("out.zrm.tmp", "half a pack"); },
      [](const TempDir& d) {
        d.Write("victim", "not a pack");
        std::filesystem::create_symlink(d.Path("victim"), d.Path("out.zrm.tmp"));
      },
  };
  for (const auto& leave : leftovers) {
    TempDir dir;
    leave(dir);
    std::string output;
    // Unlike the output refusals, a leftover temporary is no reason to refuse: the run must
    // succeed.
    ASSERT_EQ(RunTorvPack(kSmallNet + dir.Path("out.zrm"), &output), 0) << output;
    // symlink_status does not follow links. If the link was renamed into place, out.zrm would show
    // up as a symbolic link and fail here.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.Path("out.zrm"))));
    const std::vector<uint8_t> pack = ReadBytes(dir.Path("out.zrm"));
    // The first 7 bytes must be the pack's "ZRMPACK" signature, not the leftover's text.
    EXPECT_EQ(std::string(pack.begin(), pack.begin() + 7), "ZRMPACK");
    // symlink_status counts a dangling link as existing, so a leftover link must really be gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.Path("out.zrm.tmp"))));
    // The victim exists only in the link case. There its contents must be unchanged, proving the
    // link was not written through.
    if (std::filesystem::exists(dir.Path("victim"))) {
      const std::vector<uint8_t> victim = ReadBytes(dir.Path("victim"));
      EXPECT_EQ(std::string(victim.begin(), victim.end()), "not a pack");
    }
  }
}

// A write that fails part-way (a full disk, here a file-size limit) fails the run with a message
// and leaves the old pack in place and no temporary file.
TEST(TorvPackTest, AFailedWriteKeepsTheOldPack) {
  // A limit of 0 fails the first write, and 4096 fails part-way through. The second value of
  // RunInChild is the file-size limit the comment above names.
  for (const uint64_t limit : {uint64_t{0}, uint64_t{4096}}) {
    TempDir dir;
    dir.Write("out.zrm", "the old pack");
    const CommandResult run = RunInChild(
        std::string(TORV_PACK_TOOL) + " --quiet " + kSmallNet + dir.Path("out.zrm") + " 2>&1",
        limit);
    EXPECT_EQ(run.exit_code, 1) << limit << "\n" << run.out;
    // "File too large" is the system's message for a write past the file-size limit. It must name
    // the temporary, the file actually being written.
    EXPECT_NE(
        run.out.find("torv-pack: cannot write '" + dir.Path("out.zrm.tmp") + "': File too large"),
        std::string::npos)
        << run.out;
    const std::vector<uint8_t> old = ReadBytes(dir.Path("out.zrm"));
    // The old pack under the final name is untouched, because only the temporary was written.
    EXPECT_EQ(std::string(old.begin(), old.end()), "the old pack") << limit;
    // The failed temporary is removed, so no partial pack is left beside the old one.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("out.zrm.tmp"))) << limit;
  }
}

// Every option torv-pack parses must be listed here. A new option added without a help line fails
// this test.
TEST(TorvPackTest, HelpDocumentsEveryOption) {
  std::string help;
  ASSERT_EQ(RunTorvPack("--help", &help), 0);
  for (const char* flag : {"--hf",
                           "--llama2c",
                           "--random",
                           "--hidden",
                           "--layers",
                           "--heads",
                           "--kv-heads",
                           "--head-dim",
                           "--ffn",
                           "--vocab",
                           "--seed",
                           "--tied",
                           "--qkv-bias",
                           "--output-bias",
                           "--rope-theta",
                           "--norm-eps",
                           "--output",
                           "--layout",
                           "--chunk",
                           "--cache",
                           "--weights",
                           "--name",
                           "--embeddings-input",
                           "--lm-flag",
                           "--logits-align",
                           "--ids-type",
                           "--positions-type",
                           "--mask-type",
                           "--cache-type",
                           "--logits-type",
                           "--embeddings-type",
                           "--rope-type",
                           "--mask-scale",
                           "--logits-scale",
                           "--embeddings-scale",
                           "--rope-scale",
                           "--cache-scale",
                           "--kind",
                           "--llm-hidden",
                           "--image-size",
                           "--patch",
                           "--vit-hidden",
                           "--vit-layers",
                           "--vit-heads",
                           "--vit-ffn",
                           "--pixels-type",
                           "--output-type",
                           "--output-scale",
                           "--grid",
                           "--mel-bins",
                           "--frames",
                           "--audio-hidden",
                           "--audio-layers",
                           "--audio-heads",
                           "--audio-ffn",
                           "--bundle",
                           "--tokenizer",
                           "--vlm-model-type",
                           "--vit-cores",
                           "--prefill-cores",
                           "--decode-cores",
                           "--workdir",
                           "--force",
                           "--quiet",
                           "--help"}) {
    // Two spaces before the flag and a space after it match an option line such as "  --hf DIR". A
    // mere mention in prose does not match, and because of the trailing space "--output-type" does
    // not count for "--output".
    EXPECT_NE(help.find(std::string("  ") + flag + " "), std::string::npos)
        << flag << " is not documented";
  }
}

}  // namespace
}  // namespace torv::testing
