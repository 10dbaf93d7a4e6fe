// The multimodal embedding on the smallest parts (multimodal_fixture.h): where the vision rows land
// in the prompt, what a picture with more tiles than the vision input holds becomes, the checks of
// Init against the vision pack and the shared table, and every failure road of a prefill, each
// ending with the worker joined and no exception.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

#include "dnn/zr_testing.h"
#include "lm_model/internvl_model/embeddings_tensor.h"
#include "multimodal_fixture.h"
#include "support/log_capture.h"
#include "torv_components/image_preprocessor.h"
#include "torv_components/multimodal_embedding.h"

namespace torv::testing {
namespace {

using torv_components::MultiModalEmbedding;

constexpr const char* kHead2_5 =
    "<|im_start|>system\n你是书生·万象，英文名是InternVL，是由上海人工智能实验室、清华大学及多家"
    "合作单位联合开发的多模态大语言模型。<|im_end|>\n<|im_start|>user\n";
constexpr const char* kTail2_5 = "<|im_end|>\n<|im_start|>assistant\n";

// The block holds 256 placeholders, one for each output row of the copy vision pack (SmallParts
// rows 256). Process requires exactly 256 placeholder ids in the prompt. Each "<IMG_CONTEXT>" is
// an added token, so each one becomes a single kImgContext id.
std::string ImageBlock() {
  std::string block = "<img>";
  for (int i = 0; i < 256; ++i) block += "<IMG_CONTEXT>";
  return block + "</img>\n";
}

// A picture whose pixels vary in both directions and all three channels.
cv::Mat Picture(int width, int height) {
  // cv::Mat takes rows (height) first, so a picture twice as wide as high is built as Picture(2 *
  // kTile, kTile).
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each value is cast to uint8_t, so it wraps modulo 256. For example, x = 40, y = 0 gives
      // 280 in the first channel, stored as 24. Because the three channels follow different rules,
      // a transposed or channel-swapped tile would give other rows.
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 3),
                    static_cast<uint8_t>((x ^ y) & 0xFF));
    }
  }
  return picture;
}

// The planar tiles the preprocessor makes of the picture: what the copy pack gives back as rows.
std::vector<cv::Mat> Tiles(const cv::Mat& picture, const torv_components::InterVitParams& params) {
  std::vector<cv::Mat> tiles;
  // EXPECT rather than ASSERT is used here because ASSERT_* can only appear in a function that
  // returns void.
  EXPECT_EQ(torv_components::ImagePreprocessor::DynamicProcessImage(picture, params, tiles), 0);
  return tiles;
}

// Default backends let Process choose its own core for the vision run.
utils::InferParam AnyCore() {
  utils::InferParam param;
  param.backends = {utils::kBackendDefault};
  return param;
}

// The row width comes from valid_shape[1], and the buffer is read as float. For example, row 2 at
// width 2352 starts at element 4704. This only fits tensors whose elements are floats.
const float* Row(zrDNNTensor& tensor, int64_t row) {
  return static_cast<const float*>(tensor.mem.virt_addr) + row * tensor.props.valid_shape[1];
}

class MultiModalEmbeddingTest : public ::testing::Test {
 protected:
  // Faults armed by FailCall or FailTask in one test would otherwise still be armed in the next
  // test.
  void TearDown() override { zr::testing::ResetFaults(); }

  // The rows of the prompt: text rows from the table, the 256 placeholders from the tile.
  void ExpectPromptRows(zrDNNTensor& tensor, const std::string& prompt, const cv::Mat& tile,
                        int64_t image_rows = 256) {
    std::vector<int32_t> ids;
    // The expected prompt is tokenised by the embedding's own encoder, so the expected ids are the
    // ones Process would produce from the same text.
    ASSERT_EQ(embedding_.GetEncode(prompt, ids), 0);
    ASSERT_EQ(tensor.props.valid_shape_num, 2u);
    // One row per prompt id. A prompt that differs by a single byte from the one Process builds
    // fails here.
    ASSERT_EQ(tensor.props.valid_shape[0], ids.size());
    ASSERT_EQ(tensor.props.valid_shape[1], static_cast<uint32_t>(kCopyWidth));
    // The copy pack hands back the tile's floats unchanged, in order. Image row i, column c is
    // therefore pixels[i * 2352 + c].
    const auto* pixels = tile.ptr<float>();
    int64_t image_row = 0;
    for (size_t r = 0; r < ids.size(); ++r) {
      const float* row = Row(tensor, static_cast<int64_t>(r));
      // Only every 97th column is checked: columns 0, 97, …, 2328, which is 25 of the 2352. This
      // keeps the check cheap while still covering the whole width.
      for (int32_t c = 0; c < kCopyWidth; c += 97) {
        const float want =
            ids[r] == kImgContext ? pixels[image_row * kCopyWidth + c] : TableValue(ids[r], c);
        ASSERT_EQ(row[c], want) << "row " << r << " (id " << ids[r] << ") column " << c;
      }
      // Placeholders consume successive tile rows in prompt order, so the k-th placeholder must
      // hold row k.
      if (ids[r] == kImgContext) ++image_row;
    }
    // This checks that every image row was placed, no more and no fewer. It is 0 when no picture
    // was given; in that case the empty tile is never indexed.
    EXPECT_EQ(image_row, image_rows);
  }

  TempDir dir_;
  // This relies on declaration order: dir_ must already be constructed when WriteSmallParts writes
  // into it.
  lm_model::MultiModelConfig config_ = WriteSmallParts(dir_);
  // The embedding stays uninitialised until each test has adjusted config_ and called Init.
  MultiModalEmbedding embedding_;
};

struct Layout {
  const char* name;
  bool pre_cache;
};

class PromptLayoutTest : public MultiModalEmbeddingTest,
                         public ::testing::WithParamInterface<Layout> {};

TEST_P(PromptLayoutTest, VisionRowsReplaceThePlaceholdersAndTextRowsComeFromTheTable) {
  // The layout flag must be set before Init, which reads the configuration.
  config_.pre_cache_enable = GetParam().pre_cache;
  ASSERT_EQ(embedding_.Init(config_), 0);
  const cv::Mat picture = Picture(kTile, kTile);
  lm_model::VlmInput input;
  input.image_ = picture;
  input.prompt_ = "what is this?";
  // Process writes the prompt's rows into this tensor. Row() then reads them as floats.
  lm_model::EmbeddingsTensor embeddings(7);
  ASSERT_EQ(embedding_.Process(input, embeddings.tensor(), AnyCore()), 0);
  // With pre-cache enabled, the question comes before the image block. Otherwise the image block
  // comes straight after the head.
  const std::string prompt = GetParam().pre_cache
                                 ? kHead2_5 + input.prompt_ + ImageBlock() + kTail2_5
                                 : kHead2_5 + ImageBlock() + input.prompt_ + kTail2_5;
  // A kTile-square picture with max_num 1 yields exactly one tile. That tile fills the 256
  // placeholders.
  ExpectPromptRows(embeddings.tensor(), prompt, Tiles(picture, config_.vit_params)[0]);
}

// The name lambda turns each Layout's name into the test's parameter name.
INSTANTIATE_TEST_SUITE_P(Layouts, PromptLayoutTest,
                         ::testing::Values(Layout{"ImageBeforeQuestion", false},
                                           Layout{"ImageAfterQuestionWithPreCache", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultiModalEmbeddingTest, PictureWithMoreTilesThanTheInputKeepsTheFirstAndWarns) {
  // max_num 6 with a thumbnail lets the preprocessor emit more tiles than the vision input's
  // single slot.
  config_.vit_params.max_num = 6;
  config_.vit_params.use_thumbnail = true;
  ASSERT_EQ(embedding_.Init(config_), 0);
  // Twice as wide as high: a 2 x 1 grid and a thumbnail, three tiles for a one-tile input.
  const cv::Mat picture = Picture(2 * kTile, kTile);
  // The tiles are computed here with the same parameters, so the test knows which tile Process
  // keeps.
  const std::vector<cv::Mat> tiles = Tiles(picture, config_.vit_params);
  ASSERT_EQ(tiles.size(), 3u);
  lm_model::VlmInput input;
  input.image_ = picture;
  input.prompt_ = "left?";
  lm_model::EmbeddingsTensor embeddings(7);
  // The capture must exist before Process to record its warning.
  LogCapture log;
  ASSERT_EQ(embedding_.Process(input, embeddings.tensor(), AnyCore()), 0);
  // This checks the exact text, the module "embed" and the warning level.
  EXPECT_TRUE(
      log.Has("the picture makes 3 tiles and the vision input holds 1: only the first 1 "
              "are encoded (image_max_num 6 with use_thumbnail true fits this vision "
              "pack only with at most 1 tiles)",
              "embed", morak::mlog::kLevelWarning));
  // Only tiles[0] lands in the placeholder rows. The second grid tile and the thumbnail are
  // dropped, and the prompt still holds one image block.
  ExpectPromptRows(embeddings.tensor(), kHead2_5 + ImageBlock() + input.prompt_ + kTail2_5,
                   tiles[0]);
}

TEST_F(MultiModalEmbeddingTest, EmptyPictureGivesTheTextRowsAloneWithoutAVisionRun) {
  ASSERT_EQ(embedding_.Init(config_), 0);
  lm_model::VlmInput input;
  // image_ is left empty; only a question is given.
  input.prompt_ = "hello";
  lm_model::EmbeddingsTensor embeddings(7);
  // A snapshot of the task counter. An unchanged count afterwards shows that no vision task was
  // created.
  const uint64_t tasks = zr::testing::ReadTaskCounters().tasks_created;
  LogCapture log;
  ASSERT_EQ(embedding_.Process(input, embeddings.tensor(), AnyCore()), 0);
  EXPECT_TRUE(log.Has("image_rgb is empty!", "embed", morak::mlog::kLevelWarning));
  EXPECT_EQ(zr::testing::ReadTaskCounters().tasks_created, tasks);
  // With no picture there is no image block in the prompt, and no image rows are expected.
  ExpectPromptRows(embeddings.tensor(), kHead2_5 + input.prompt_ + kTail2_5, cv::Mat(), 0);
}

// Each failure of a prefill with a picture fails the call with its line, after the worker was
// joined: the test would end the process (a joinable thread destroyed) or hang otherwise.
struct PrefillFailure {
  const char* name;
  // The question passed to Process alongside a valid picture.
  std::string prompt;
  // The token limit, written into the configuration before Init.
  int32_t max_tokens;
  // This arms a fault. Empty means the failure comes from the input alone.
  std::function<void()> arm;
  // The start of the log line the failure must produce.
  std::string message;
};

class PrefillFailureTest : public MultiModalEmbeddingTest,
                           public ::testing::WithParamInterface<PrefillFailure> {};

TEST_P(PrefillFailureTest, FailsWithItsLineAndJoinsTheWorker) {
  const PrefillFailure& c = GetParam();
  // Set before Init, so the limit is in force for this Process call.
  config_.text_encoder_max_token_size = c.max_tokens;
  ASSERT_EQ(embedding_.Init(config_), 0);
  lm_model::VlmInput input;
  input.image_ = Picture(kTile, kTile);
  input.prompt_ = c.prompt;
  lm_model::EmbeddingsTensor embeddings(7);
  LogCapture log;
  // Arming after Init means its own calls cannot use up the armed fault; only calls made during
  // Process meet it.
  if (c.arm) c.arm();
  // Any non-zero result counts as failure; the line below tells which road was taken.
  EXPECT_NE(embedding_.Process(input, embeddings.tensor(), AnyCore()), 0);
  bool found = false;
  for (const CapturedLine& line : log.Lines()) {
    // rfind(message, 0) == 0 is a prefix test. It lets lines with details appended, such as the
    // token size, still match.
    found |= line.module == "embed" && line.message.rfind(c.message, 0) == 0;
  }
  EXPECT_TRUE(found) << c.name << ": no line \"" << c.message << "\"";
  // The tensor must still release cleanly after a failed Process.
  EXPECT_EQ(embeddings.Release(), 0);
}

// Worked numbers: with a 300-token limit, the image block alone is 256 placeholders plus "<img>",
// "</img>" and a newline byte, 259 ids. The byte-level head and tail then push the prompt past
// 300. "QuestionHoldsAPlaceholder" adds one more kImgContext id to the 256.
INSTANTIATE_TEST_SUITE_P(
    Failures, PrefillFailureTest,
    ::testing::Values(
        PrefillFailure{"EmptyQuestion", "", 4096, {}, "text_prompt is empty!"},
        PrefillFailure{"PromptOverTheTokenLimit", "q", 300, {}, "Tokenize failed! Token size: "},
        PrefillFailure{"TextRowsCannotBeAllocated", "q", 4096,
                       [] { zr::testing::FailCall(zr::testing::Call::kDTXMallocCached, 1, 2); },
                       "text embeds zrDTXMallocCached failed!"},
        PrefillFailure{"VisionRunFails", "q", 4096, [] { zr::testing::FailTask(1, 10); },
                       "DnnModelInfer internvit failed"},
        // The question's own placeholder makes 257.
        PrefillFailure{
            "QuestionHoldsAPlaceholder", "<IMG_CONTEXT>", 4096, {}, "selected.count() != 256"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultiModalEmbeddingTest, NegativeTokenLimitAdmitsEveryPrompt) {
  // A negative limit disables the token-size check.
  config_.text_encoder_max_token_size = -1;
  ASSERT_EQ(embedding_.Init(config_), 0);
  lm_model::EmbeddingsTensor embeddings(7);
  // This is the text-only overload. With the byte-level tokenizer, each 'a' is one id.
  EXPECT_EQ(embedding_.Process(std::string(5000, 'a'), embeddings.tensor(), {}), 0);
  // 5000 rows for 5000 bytes shows this overload adds no head or tail.
  EXPECT_EQ(embeddings.tensor().props.valid_shape[0], 5000u);
}

TEST_F(MultiModalEmbeddingTest, IdOutsideTheTableFailsTheLookup) {
  ASSERT_EQ(embedding_.Init(config_), 0);
  // Both ids fall outside the table. -1 is negative, and kSmallVocab (261) is one past the last
  // row, 260.
  for (const int32_t id : {-1, kSmallVocab}) {
    std::vector<const float*> rows;
    // The valid id 1 comes before the bad one, yet no rows are returned. The lookup yields nothing
    // partial.
    EXPECT_EQ(embedding_.ProcessText({1, id}, rows), 1) << id;
    EXPECT_TRUE(rows.empty()) << id;
    lm_model::EmbeddingsTensor embeddings(7);
    // The tensor overload fails with the same code.
    EXPECT_EQ(embedding_.Process(std::vector<int32_t>{id}, embeddings.tensor()), 1) << id;
  }
}

TEST_F(MultiModalEmbeddingTest, IdsAreEmbeddedInTheTensorsElementType) {
  ASSERT_EQ(embedding_.Init(config_), 0);
  lm_model::EmbeddingsTensor embeddings(4);  // float16
  // The ids 3 and 200 give a 2 × kCopyWidth tensor of half floats.
  ASSERT_EQ(embedding_.Process(std::vector<int32_t>{3, 200}, embeddings.tensor()), 0);
  const auto* values = static_cast<const Eigen::half*>(embeddings.tensor().mem.virt_addr);
  // The expected value is rounded through Eigen::half the same way. Between 128 and 256, half
  // floats are 0.125 apart, so TableValue(200, 5) = 200.0005 is stored as 200.
  EXPECT_EQ(static_cast<float>(values[0]), static_cast<float>(Eigen::half(TableValue(3, 0))));
  // Element kCopyWidth + 5 is row 1, column 5.
  EXPECT_EQ(static_cast<float>(values[kCopyWidth + 5]),
            static_cast<float>(Eigen::half(TableValue(200, 5))));
}

// Init refuses a pack or table that disagrees with the configuration, with its line.
struct Refusal {
  const char* name;
  // Changes the parts before they are written to the directory.
  std::function<void(SmallParts&)> parts;
  // Changes the configuration after WriteSmallParts has filled it in.
  std::function<void(lm_model::MultiModelConfig&)> edit;
  std::string message;
};

// This is not the fixture: each case writes its own parts into its own directory.
class InitRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(InitRefusalTest, RefusesWithItsLine) {
  const Refusal& c = GetParam();
  TempDir dir;
  SmallParts parts;
  if (c.parts) c.parts(parts);
  lm_model::MultiModelConfig config = WriteSmallParts(dir, parts);
  if (c.edit) c.edit(config);
  MultiModalEmbedding embedding;
  LogCapture log;
  // Init reports a refusal with 1.
  EXPECT_EQ(embedding.Init(config), 1);
  bool found = false;
  // Unlike the prefill test, the refusal line must match exactly.
  for (const CapturedLine& line : log.Lines()) found |= line.message == c.message;
  EXPECT_TRUE(found) << c.name << ": no line \"" << c.message << "\"";
}

// Worked numbers: tile 224 gives an input of 3 × 224 × 224 = 150528 values, which is not a whole
// number of 602112-value tiles. With 512 output rows, 602112 / 512 = 1176 values per row. The
// string "ab" encodes to two byte ids, not one. A 200-row table file does not match vocab_size
// 261.
INSTANTIATE_TEST_SUITE_P(
    Refusals, InitRefusalTest,
    ::testing::Values(
        Refusal{"ContextTokenOfTwoIds",
                [](SmallParts& p) { p.image_context = "ab"; },
                {},
                "Image context tokenizer encode failed !"},
        Refusal{"UnknownTemplate",
                {},
                [](auto& c) { c.vlm_model_type = "internvl3"; },
                "vlm_model_type config error!!! list[\"internvl2\",\"internvl2_5\"]"},
        Refusal{"VisionInputOfAnotherTileSize",
                [](SmallParts& p) {
                  // With 64 rows, the output rows hold 150528 / 64 = 2352 values, the usual width.
                  // Only the input's tile size differs.
                  p.tile = 224;
                  p.rows = 64;
                },
                {},
                "the vision input of 150528 elements holds no whole number of tiles of "
                "image_size 448 (3 x 448 x 448 values each)"},
        Refusal{"VisionOutputOfOtherRows",
                [](SmallParts& p) { p.rows = 512; },
                {},
                "the vision output has 602112 values in rows of 1176; the merge needs 256 rows "
                "of embed_dim 2352"},
        Refusal{"EmbedDimOtherThanTheVisionRows",
                {},
                [](auto& c) { c.embed_dim = 1176; },
                "the vision output has 602112 values in rows of 2352; the merge needs 256 rows "
                "of embed_dim 1176"},
        Refusal{"TableFileOfOtherRows",
                [](SmallParts& p) { p.vocab = 200; },
                {},
                "Init cpu embedding failed !, error code: 1"},
        Refusal{"MissingVisionPack",
                {},
                [](auto& c) { c.vit_model_file = "none.zrm"; },
                "Init visual feature extraction model failed !, error code: -1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Instances that share a table must agree on its dimensions. A failed Init leaves the shared rows
// untouched, and a successful one reloads them from its own file.
TEST(SharedTableTest, SecondInstanceReloadsTheTableAndAnotherWidthIsRefused) {
  TempDir dir;
  lm_model::MultiModelConfig config = WriteSmallParts(dir);
  MultiModalEmbedding first;
  ASSERT_EQ(first.Init(config), 0);

  // A short file fails the second Init and leaves the shared rows as they were.
  const std::string short_file = dir.Path("short.bin");
  // One row short, with every value shifted by 0.5. If this file were loaded, the shift would
  // show.
  WriteTable(short_file, kSmallVocab - 1, kCopyWidth, 0.5f);
  lm_model::MultiModelConfig shorter = config;
  shorter.embed_weight_file_path = "short.bin";
  MultiModalEmbedding failing;
  EXPECT_EQ(failing.Init(shorter), 1);
  std::vector<const float*> rows;
  // The first instance still reads the original value, 7.0003.
  ASSERT_EQ(first.ProcessText({7}, rows), 0);
  EXPECT_EQ(rows[0][3], TableValue(7, 3));

  // Other dimensions under the same vision pack would read the rows wrongly.
  WriteTable(dir.Path("longer.bin"), kSmallVocab + 10, kCopyWidth);
  lm_model::MultiModelConfig longer = config;
  // vocab_size is raised to match the longer file, so only the disagreement with the shared
  // table's dimensions can cause the refusal.
  longer.vocab_size = kSmallVocab + 10;
  longer.embed_weight_file_path = "longer.bin";
  MultiModalEmbedding refused;
  LogCapture log;
  EXPECT_EQ(refused.Init(longer), 1);
  bool named = false;
  for (const CapturedLine& line : log.Lines()) {
    // The line is matched by substring, since its full text is not fixed here.
    named |= line.message.find("cannot share it") != std::string::npos;
  }
  EXPECT_TRUE(named);

  // The same dimensions share the table, reloaded from the second instance's own file.
  WriteTable(dir.Path("shifted.bin"), kSmallVocab, kCopyWidth, 0.5f);
  lm_model::MultiModelConfig shifted = config;
  // Same dimensions as the first table, but every value is 0.5 higher.
  shifted.embed_weight_file_path = "shifted.bin";
  MultiModalEmbedding second;
  ASSERT_EQ(second.Init(shifted), 0);
  // Cleared so that rows[0] is the new lookup, whichever way ProcessText fills the vector.
  rows.clear();
  ASSERT_EQ(first.ProcessText({7}, rows), 0);
  // The first instance now reads 7.5003, from the second instance's file. Its rows point into the
  // shared table.
  EXPECT_EQ(rows[0][3], TableValue(7, 3) + 0.5f);
}

}  // namespace
}  // namespace torv::testing
