// The omni reference (omni_reference.py), which the engine's omni model is checked against,
// checked where it can be without the engine: its greedy answers against the decoder reference
// run on inputs this test lays out itself (the embedding table's rows with the image, audio and
// video rows in their placeholders' places, three-axis rotary rows of the positions), its
// positions against the positions oracle and the rules' worked example, and its refusals of
// inputs that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/decoder/decoder_test_util.h"
#include "support/npy.h"
#include "support/omni_bundle.h"
#include "support/omni_prompt_blocks.h"
#include "support/omni_reference.h"
#include "support/temp_dir.h"

namespace torv::testing {
namespace {

constexpr int64_t kOmniHeadDim = 128;
constexpr int64_t kOmniSections[] = {16, 24, 24, 16, 24, 24};  // axis s mod 3 for section s
// The decoder reference here reads the int16 values this test stores, which differ from the
// omni reference's only where a value lies on a rounding boundary (it divides in float32):
// logits then agree far closer than this.
constexpr double kLogitTolerance = 1e-4;

// A ChatML prompt's opening and closing ids around the user's text, as Qwen's tokenizer gives
// them: "<|im_start|>user\n", "<|im_end|>\n<|im_start|>assistant\n".
const std::vector<int32_t> kTurnOpening = {151644, 872, 198};
const std::vector<int32_t> kTurnClosing = {151645, 198, 151644, 77091, 198};

std::vector<int32_t> Prompt(const std::vector<int32_t>& user) {
  std::vector<int32_t> ids = kTurnOpening;
  ids.insert(ids.end(), user.begin(), user.end());
  ids.insert(ids.end(), kTurnClosing.begin(), kTurnClosing.end());
  return ids;
}

// Text, then an image block of `rows` placeholders, then more text.
std::vector<int32_t> ImagePrompt(int rows) {
  std::vector<int32_t> user = {9707, 11, 1879, 0, kOmniVisionStart};
  user.insert(user.end(), static_cast<size_t>(rows), kOmniImagePad);
  user.insert(user.end(), {kOmniVisionEnd, 3838, 374, 419, 30});
  return Prompt(user);
}

class OmniReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    bundle_ = new OmniBundle(BuildOmniBundle(*dir_));
    LoadedPack pack(bundle_->text_pack);
    if (pack.ok()) {
      const ModelTensors prefill = pack.Model("text_model_prefill");
      inputs_ = new std::vector<zrDNNTensorProperties>(prefill.inputs);
      logits_ = new zrDNNTensorProperties(prefill.outputs.at(0));
    }
  }
  static void TearDownTestSuite() {
    delete logits_;
    delete inputs_;
    delete bundle_;
    delete dir_;
  }

  // Random rows of the text model's width, one per placeholder, written as .npy.
  static std::string WriteRandomRows(const std::string& name, int64_t rows, int64_t width) {
    std::mt19937 rng(static_cast<uint32_t>(rows * 7 + width));
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> values(static_cast<size_t>(rows * width));
    for (double& v : values) v = value(rng);
    const std::string path = dir_->Path(name);
    EXPECT_TRUE(WriteNpy<double>(path, {rows, width}, values));
    return path;
  }

  static TempDir* dir_;
  static OmniBundle* bundle_;
  // The text prefill model's inputs and logits: their element types and scales.
  static std::vector<zrDNNTensorProperties>* inputs_;
  static zrDNNTensorProperties* logits_;
};

TempDir* OmniReferenceTest::dir_ = nullptr;
OmniBundle* OmniReferenceTest::bundle_ = nullptr;
std::vector<zrDNNTensorProperties>* OmniReferenceTest::inputs_ = nullptr;
zrDNNTensorProperties* OmniReferenceTest::logits_ = nullptr;

// The embedding table's row of a token.
std::vector<double> TableRow(const std::string& table, int64_t width, int32_t id) {
  std::ifstream in(table, std::ios::binary);
  std::vector<float> row(static_cast<size_t>(width));
  in.seekg(static_cast<std::streamoff>(id) * width * static_cast<int64_t>(sizeof(float)));
  in.read(reinterpret_cast<char*>(row.data()), width * static_cast<int64_t>(sizeof(float)));
  EXPECT_TRUE(in) << "no row " << id << " in " << table;
  return std::vector<double>(row.begin(), row.end());
}

struct AnswerCase {
  const char* name;
  int image_rows;  // 0: no image
  std::array<int, 3> grid;
  int audio_rows = 0;                         // 0: no sound
  std::array<int, 3> video_grid = {0, 0, 0};  // {0, 0, 0}: no video
  bool audio_from_video = false;              // the sound is the video's, interleaved with it
};

// The case's prompt: text, then its image, sound and video blocks.
std::vector<int32_t> CasePrompt(const AnswerCase& c) {
  std::vector<int32_t> prompt =
      c.image_rows > 0 ? ImagePrompt(c.image_rows) : Prompt({9707, 11, 1879, 0});
  std::vector<std::vector<int32_t>> blocks;
  if (c.audio_rows > 0 && !c.audio_from_video) blocks.push_back(OmniAudioBlock(c.audio_rows));
  if (c.video_grid[0] > 0) {
    blocks.push_back(c.audio_from_video ? OmniVideoWithSoundBlock(c.video_grid, c.audio_rows)
                                        : OmniVideoBlock(c.video_grid));
  }
  return WithMediaBlocks(prompt, blocks);
}

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class OmniReferenceAnswerTest : public OmniReferenceTest,
                                public ::testing::WithParamInterface<AnswerCase> {};

// Every token of the answer is the decoder reference's choice after the prompt and the tokens
// before it, and its margin is the decoder reference's: run over the table's rows with the media's
// rows in their placeholders' places and rotary rows of three-axis positions (without an image or
// a video: every axis 0, 1, 2, ..., the decoder's ordinary rotary), each value stored in its int16
// input.
TEST_P(OmniReferenceAnswerTest, AnswerIsTheDecoderReferencesGreedyChoiceOverTheSameInputs) {
  const AnswerCase& c = GetParam();
  ASSERT_NE(inputs_, nullptr);
  const int64_t width = bundle_->options.hidden;
  const std::vector<int32_t> prompt = CasePrompt(c);
  OmniReferenceMedia media;
  media.audio_from_video = c.audio_from_video;
  if (c.image_rows > 0) {
    media.image_rows_npy = WriteRandomRows(std::string(c.name) + "_rows.npy", c.image_rows, width);
    media.image_grid = c.grid;
  }
  if (c.audio_rows > 0) {
    media.audio_rows_npy =
        WriteRandomRows(std::string(c.name) + "_audio_rows.npy", c.audio_rows, width);
  }
  if (c.video_grid[0] > 0) {
    media.video_grid = c.video_grid;
    media.video_rows_npy = WriteRandomRows(std::string(c.name) + "_video_rows.npy",
                                           static_cast<int64_t>(OmniGridRows(c.video_grid)), width);
  }
  constexpr int kSteps = 6;
  const OmniReferenceAnswer answer = ReferenceOmniAnswer(*bundle_, prompt, kSteps, media);
  ASSERT_EQ(answer.tokens.size(), answer.margins.size());
  ASSERT_FALSE(answer.tokens.empty());

  // The sequence of the last step: the prompt and every token but the last.
  std::vector<int32_t> sequence = prompt;
  sequence.insert(sequence.end(), answer.tokens.begin(), answer.tokens.end() - 1);
  const auto n = static_cast<int64_t>(sequence.size());
  // Each medium's rows, in order, in the places of its placeholders.
  struct Scattered {
    int32_t pad;
    std::vector<double> rows;
    int64_t next = 0;
  };
  std::vector<Scattered> scattered;
  for (const auto& [pad, path] : {std::pair(kOmniImagePad, &media.image_rows_npy),
                                  std::pair(kOmniAudioPad, &media.audio_rows_npy),
                                  std::pair(kOmniVideoPad, &media.video_rows_npy)}) {
    if (!path->empty()) scattered.push_back({pad, ReadNpy(*path).values});
  }
  std::vector<double> embeddings;
  for (const int32_t id : sequence) {
    auto medium = std::find_if(scattered.begin(), scattered.end(),
                               [id](const Scattered& m) { return m.pad == id; });
    std::vector<double> row;
    if (medium == scattered.end()) {
      row = TableRow(bundle_->embed_tokens, width, id);
    } else {
      const auto from = medium->rows.begin() + medium->next++ * width;
      row.assign(from, from + width);
    }
    for (const double v : row) embeddings.push_back(Stored((*inputs_)[0], v));
  }
  std::vector<std::vector<int64_t>> positions(3, std::vector<int64_t>(static_cast<size_t>(n)));
  if (c.image_rows > 0 || c.video_grid[0] > 0) {
    positions = ReferenceOmniPositions(prompt, static_cast<int>(answer.tokens.size()) - 1, media);
  } else {
    for (auto& axis : positions) std::iota(axis.begin(), axis.end(), 0);
  }
  ASSERT_EQ(positions.size(), 3u);
  ASSERT_EQ(static_cast<int64_t>(positions[0].size()), n);
  std::vector<double> cos_rows, sin_rows;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t axes[3] = {positions[0][k], positions[1][k], positions[2][k]};
    std::vector<double> cos, sin;
    ThreeAxisRotary(axes, kOmniHeadDim, bundle_->options.rope_theta, &cos, &sin, kOmniSections);
    for (const double v : cos) cos_rows.push_back(Stored((*inputs_)[2], v));
    for (const double v : sin) sin_rows.push_back(Stored((*inputs_)[3], v));
  }
  const std::string ref_dir = dir_->Path(std::string(c.name) + "_decoder");
  std::filesystem::create_directories(ref_dir + "/inputs");
  ASSERT_TRUE(WriteNpy<double>(ref_dir + "/inputs/embeddings.npy", {n, width}, embeddings));
  ASSERT_TRUE(WriteNpy<double>(ref_dir + "/inputs/cos.npy", {n, kOmniHeadDim}, cos_rows));
  ASSERT_TRUE(WriteNpy<double>(ref_dir + "/inputs/sin.npy", {n, kOmniHeadDim}, sin_rows));
  const Reference decoder =
      RunReference("pack " + bundle_->text_pack + " --model text_model_prefill", ref_dir);
  ASSERT_EQ(decoder.positions, n);

  // A margin beyond one step of the int16 logits decides the choice whatever their rounding.
  const double logit_step = logits_->scales[0];
  int decided = 0;
  for (size_t step = 0; step < answer.tokens.size(); ++step) {
    const int64_t row = static_cast<int64_t>(prompt.size() + step) - 1;
    int64_t best = 0;
    double second = -INFINITY;
    for (int64_t v = 1; v < decoder.vocab; ++v) {
      const double logit = decoder.Logit(row, v);
      if (logit > decoder.Logit(row, best)) {
        second = decoder.Logit(row, best);
        best = v;
      } else {
        second = std::max(second, logit);
      }
    }
    const double margin = decoder.Logit(row, best) - second;
    EXPECT_NEAR(answer.margins[step], margin, kLogitTolerance) << "step " << step;
    if (margin > logit_step + kLogitTolerance) {
      ++decided;
      EXPECT_EQ(answer.tokens[step], best) << "step " << step << ", margin " << margin;
    }
  }
  EXPECT_GT(decided, 0) << "every step was a near-tie: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, OmniReferenceAnswerTest,
    ::testing::Values(AnswerCase{"TextOnly", 0, {1, 8, 8}}, AnswerCase{"OneImage", 16, {1, 8, 8}},
                      AnswerCase{"TallImage", 12, {1, 12, 4}},
                      // Audio alone keeps the text's positions.
                      AnswerCase{"Sound", 0, {1, 8, 8}, 30},
                      AnswerCase{"ImageAndSound", 16, {1, 8, 8}, 20},
                      AnswerCase{"Video", 0, {1, 8, 8}, 0, {3, 4, 4}},
                      // Three stretches of video, two of sound.
                      AnswerCase{"VideoWithItsSound", 0, {1, 8, 8}, 70, {5, 4, 4}, true}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The worked example of the position rules: 10 text tokens, the vision start, a 32 x 32 grid's
// 256 placeholders, the vision end and 5 text tokens, then two generated tokens.
TEST(OmniReferencePositionsTest, ImagePromptPositionsAreThePositionsOraclesThenOnePastTheLast) {
  std::vector<int32_t> ids(10, 9707);
  ids.push_back(kOmniVisionStart);
  ids.insert(ids.end(), 256, kOmniImagePad);
  ids.push_back(kOmniVisionEnd);
  ids.insert(ids.end(), 5, 30);
  const std::vector<std::vector<int64_t>> positions =
      ReferenceOmniPositions(ids, 2, &kOmniImageGrid);
  ASSERT_EQ(positions.size(), 3u);
  ASSERT_EQ(positions[0].size(), ids.size() + 2);

  const nlohmann::json oracle_case = {{"ids", ids},
                                      {"image_grid", kOmniImageGrid},
                                      {"video_grid", nullptr},
                                      {"second_per_grid", 1.0},
                                      {"audio_tokens", 0},
                                      {"audio_from_video", false}};
  const TempDir dir;
  const std::string cases = dir.Path("positions_case.json");
  std::ofstream(cases) << nlohmann::json::array({oracle_case}).dump();
  const CommandResult oracle = RunCommand(ShellQuote(TORV_REFERENCE_PYTHON) + " " +
                                          ShellQuote(ReferencePath("omni_positions_reference.py")) +
                                          " < " + ShellQuote(cases));
  ASSERT_EQ(oracle.exit_code, 0);
  const auto expected =
      nlohmann::json::parse(oracle.out).at(0).get<std::vector<std::vector<int64_t>>>();
  for (size_t axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE("axis " + std::to_string(axis));
    EXPECT_EQ(std::vector<int64_t>(positions[axis].begin(), positions[axis].end() - 2),
              expected[axis]);
    EXPECT_EQ(positions[axis][9], 9);
    EXPECT_EQ(positions[axis][10], 10);              // the vision start
    EXPECT_EQ(positions[axis][ids.size() - 6], 27);  // the vision end: the grid's largest + 1
    EXPECT_EQ(positions[axis][ids.size() - 1], 32);
    EXPECT_EQ(positions[axis][ids.size()], 33);  // generated tokens: one past the last
    EXPECT_EQ(positions[axis][ids.size() + 1], 34);
  }
  // The last placeholder: time 11, row 11 + 15, column 11 + 15.
  EXPECT_EQ(positions[0][10 + 256], 11);
  EXPECT_EQ(positions[1][10 + 256], 26);
  EXPECT_EQ(positions[2][10 + 256], 26);
}

// The road of an image conversation's oracle: the vision encoder's 256 rows of a block of
// patches written over the placeholders of a prompt of about 280 ids, whose answer they decide.
TEST_F(OmniReferenceTest, ImageAnswerTakesTheVisionReferencesRowsOfABlock) {
  constexpr int64_t kPatches = 1024, kPatchValues = 1176;  // 32 x 32 patches of 3 x 2 x 14 x 14
  const std::string patches = dir_->Path("block_patches.npy");
  std::mt19937 rng(9);
  std::normal_distribution<double> pixel(0.0, 1.0);
  std::vector<double> values(static_cast<size_t>(kPatches * kPatchValues));
  for (double& v : values) v = pixel(rng);
  ASSERT_TRUE(WriteNpy<double>(patches, {kPatches, kPatchValues}, values));
  const std::string rows = dir_->Path("block_rows.npy");
  ASSERT_TRUE(ReferenceOmniVisionRows(*bundle_, patches, rows));
  EXPECT_EQ(ReadNpy(rows).shape, (std::vector<int64_t>{256, bundle_->options.hidden}));

  const std::vector<int32_t> prompt = ImagePrompt(256);
  constexpr int kSteps = 8;
  const OmniReferenceAnswer answer = ReferenceOmniAnswer(*bundle_, prompt, kSteps, rows);
  ASSERT_FALSE(answer.tokens.empty());
  EXPECT_TRUE(answer.tokens.size() == kSteps || answer.tokens.back() == kOmniTurnEnd);
  const OmniReferenceAnswer other = ReferenceOmniAnswer(
      *bundle_, prompt, kSteps, WriteRandomRows("other_rows.npy", 256, bundle_->options.hidden));
  ASSERT_FALSE(other.margins.empty());
  EXPECT_NE(answer.margins[0], other.margins[0]) << "the image rows did not change the answer";
}

struct Refusal {
  const char* name;
  int rows;   // rows in the .npy given
  int width;  // 0: the text model's
  std::string grid;
  std::vector<int32_t> ids;
  std::string message;         // part of the one line the reference prints
  const char* kind = "image";  // the medium of the rows and the grid
  bool audio_from_video = false;
};

// Text, then the block, then more text.
std::vector<int32_t> BlockPrompt(const std::vector<int32_t>& block) {
  return WithMediaBlocks(Prompt({9707, 11, 1879, 0}), {block});
}

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class OmniReferenceRefusalTest : public OmniReferenceTest,
                                 public ::testing::WithParamInterface<Refusal> {};

TEST_P(OmniReferenceRefusalTest, RefusesWithOneLineNamingTheProblem) {
  const Refusal& r = GetParam();
  std::string arguments =
      "greedy " + ShellQuote(bundle_->dir) + " --ids " + JoinIds(r.ids) + " --steps 1";
  const std::string kind = r.kind;
  if (r.rows > 0) {
    const int width = r.width > 0 ? r.width : bundle_->options.hidden;
    arguments += " --" + kind + "-rows " +
                 ShellQuote(WriteRandomRows(std::string(r.name) + ".npy", r.rows, width));
  }
  if (!r.grid.empty()) arguments += " --" + kind + "-grid " + r.grid;
  if (r.audio_from_video) arguments += " --audio-from-video";
  const CommandResult result = RunOmniReference(arguments, false);
  EXPECT_NE(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out.rfind("omni_reference: ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find(r.message), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "not one line:\n" << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, OmniReferenceRefusalTest,
    ::testing::Values(
        Refusal{"FewerRowsThanPlaceholders", 15, 0, "1,8,8", ImagePrompt(16),
                "15 image rows for 16 placeholders"},
        Refusal{"MoreRowsThanPlaceholders", 17, 0, "1,8,8", ImagePrompt(16),
                "17 image rows for 16 placeholders"},
        Refusal{"RowsWithoutPlaceholders", 16, 0, "1,8,8", Prompt({9707}),
                "16 image rows for 0 placeholders"},
        Refusal{"PlaceholdersWithoutRows", 0, 0, "", ImagePrompt(16),
                "16 image placeholders and no --image-rows"},
        Refusal{"GridOfOtherSize", 16, 0, "1,8,4", ImagePrompt(16),
                "grid 1,8,4 makes 8 rows, not the prompt's 16 placeholders"},
        Refusal{"RowsOfOtherWidth", 16, 32, "1,8,8", ImagePrompt(16),
                "image rows of 32 values for embeddings of 64"},
        Refusal{"IdOutsideTheTable", 0, 0, "", Prompt({200000}),
                "id 200000 is outside the embedding table"},
        Refusal{"FewerAudioRowsThanPlaceholders", 9, 0, "", BlockPrompt(OmniAudioBlock(10)),
                "9 audio rows for 10 placeholders", "audio"},
        Refusal{"AudioPlaceholdersWithoutRows", 0, 0, "", BlockPrompt(OmniAudioBlock(10)),
                "10 audio placeholders and no --audio-rows", "audio"},
        Refusal{"AudioRowsOfOtherWidth", 10, 32, "", BlockPrompt(OmniAudioBlock(10)),
                "audio rows of 32 values for embeddings of 64", "audio"},
        Refusal{"MoreVideoRowsThanPlaceholders", 17, 0, "1,8,8",
                BlockPrompt(OmniVideoBlock({1, 8, 8})), "17 video rows for 16 placeholders",
                "video"},
        Refusal{"VideoGridOfOtherSize", 16, 0, "2,8,8", BlockPrompt(OmniVideoBlock({1, 8, 8})),
                "grid 2,8,8 makes 32 rows, not the prompt's 16 placeholders", "video"},
        Refusal{"VideoPlaceholdersWithoutGrid", 16, 0, "", BlockPrompt(OmniVideoBlock({1, 8, 8})),
                "16 video placeholders and no --video-grid", "video"},
        Refusal{"SoundTrackWithoutVideo", 10, 0, "", BlockPrompt(OmniAudioBlock(10)),
                "--audio-from-video without a video block", "audio", true},
        Refusal{"SoundTrackWithoutAudioPlaceholders", 16, 0, "1,8,8",
                BlockPrompt(OmniVideoBlock({1, 8, 8})),
                "--audio-from-video without audio placeholders", "video", true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing
