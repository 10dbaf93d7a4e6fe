// The InternVL model's roads through the C interface: a question whose picture cannot be read is
// answered from its text, a decode step embeds the token it sampled (not its text), every failing
// step gives its embeddings back, bundles whose parts disagree are refused at initialisation, and
// the core lists decide where steps run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "dnn/zr_testing.h"
#include "internvl_engine.h"
#include "internvl_reference.h"
#include "support/log_capture.h"
#include "support/qwen_engine.h"

namespace torv::testing {
namespace {

// TextOnlyReference asks the reference for kSteps greedy steps, and Ask stops each answer after
// kSteps pieces, so the two lists compare one to one.
constexpr size_t kSteps = 5;
constexpr const char* kQuestion = "Tell me a story.";

class InternVlEngineTest : public InternVlBundleSuite {
 protected:
  // Resets after every test, so a fault armed by a test that failed early cannot reach the next
  // test.
  void TearDown() override { zr::testing::ResetFaults(); }

  // The reference's greedy tokens for the question alone, in InternVL2.5's template.
  static std::vector<int32_t> TextOnlyReference() {
    // The question is wrapped in InternVL2.5's head and tail template and encoded with the
    // bundle's own tokenizer, so the reference sees exactly the ids the engine builds for a
    // text-only question.
    auto tokenizer = torv_components::Tokenizer::Create(bundle_->dir + "tokenizer");
    const std::vector<int32_t> ids =
        tokenizer->Encode(std::string(kHead2_5) + kQuestion + kTail2_5);
    const nlohmann::json tokens =
        RunReference("greedy", bundle_->language_pack,
                     "--ids " + JoinIds(ids) + " --steps " + std::to_string(kSteps) + " --eos " +
                         std::to_string(bundle_->im_end_id));
    // A reference output that is not an array gives an empty list, so the comparisons fail instead
    // of get<> throwing.
    return tokens.is_array() ? tokens.get<std::vector<int32_t>>() : std::vector<int32_t>{};
  }

  // One image request on a fresh engine of the configuration; the answer's first kSteps pieces.
  static Answer Ask(const std::string& config_path, const std::string& picture) {
    // A null handle records a failure through EXPECT_NE and returns an empty Answer, which the
    // caller's comparisons then reject.
    Answers answers;
    answers.stop_after = kSteps;
    torv_handle_t handle = OpenInternVl(config_path, &Answers::Callback);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return {};
    answers.handle = handle;
    ImageRequest request(0, picture, kQuestion);
    torv_input_s input{1, &request.request};
    EXPECT_EQ(torv_infer(handle, &input, &answers), 0);
    torv_destroy(&handle);
    return answers.by_request[0];
  }
};

TEST_F(InternVlEngineTest, UnreadablePictureIsAnsweredFromTheQuestionAlone) {
  ASSERT_FALSE(HasFailure());
  LogCapture log;
  // The picture file does not exist, so the engine warns twice (TorvImpl, then embed) and should
  // answer as if the question came alone.
  const Answer answer = Ask(bundle_->config_path, dir_->Path("no-such-picture.png"));
  EXPECT_TRUE(log.Has("image is empty!", "TorvImpl", morak::mlog::kLevelWarning));
  EXPECT_TRUE(log.Has("image_rgb is empty!", "embed", morak::mlog::kLevelWarning));
  auto tokenizer = torv_components::Tokenizer::Create(bundle_->dir + "tokenizer");
  EXPECT_EQ(answer.pieces, StreamedPieces(*tokenizer, TextOnlyReference()));
  EXPECT_TRUE(answer.EndedWith(TORV_STATE_FINISH));
}

// The model reads the question of an image request; a prompt request has none for it.
TEST_F(InternVlEngineTest, PromptRequestEndsInAnErrorNamingTheMissingQuestion) {
  ASSERT_FALSE(HasFailure());
  torv_handle_t handle = OpenInternVl(bundle_->config_path, &Answers::Callback);
  ASSERT_NE(handle, nullptr);
  Answers answers;
  answers.handle = handle;
  torv_request_s request{};
  request.input_type = TORV_INPUT_PROMPT;
  request.prompt = kQuestion;
  torv_input_s input{1, &request};
  LogCapture log;
  EXPECT_EQ(torv_infer(handle, &input, &answers), 0);
  EXPECT_TRUE(answers.by_request[0].EndedWith(TORV_STATE_ERROR));
  // An image request carries the question; a prompt request leaves the model's question empty,
  // which the embed step reports as an error.
  EXPECT_TRUE(log.Has("text_prompt is empty!", "embed", morak::mlog::kLevelError));
  torv_destroy(&handle);
}

// The first answer token decodes to a lone lead byte, which the stream holds back: its piece is
// empty, and embedding the piece's text instead of the token would end the answer there.
TEST_F(InternVlEngineTest, DecodeEmbedsTheSampledTokenEvenWhenItsPieceIsHeldBack) {
  ASSERT_FALSE(HasFailure());
  const std::vector<int32_t> tokens = TextOnlyReference();
  ASSERT_EQ(tokens.size(), kSteps);
  // The copied tokenizer decodes tokens[0] as a lone lead byte; the ASSERT below checks that the
  // prompt still encodes the same, so only the answer's streamed text differs.
  CopyTokenizerWithLeadByte(*bundle_, "tokenizer_lead", tokens[0]);
  auto lead = torv_components::Tokenizer::Create(bundle_->dir + "tokenizer_lead");
  auto plain = torv_components::Tokenizer::Create(bundle_->dir + "tokenizer");
  const std::string prompt = std::string(kHead2_5) + kQuestion + kTail2_5;
  ASSERT_EQ(lead->Encode(prompt), plain->Encode(prompt)) << "the swap must not touch the prompt";
  const std::vector<std::string> pieces = StreamedPieces(*lead, tokens);
  // The stream holds the lead byte back, so the first piece is empty. If the engine embedded this
  // empty text instead of the token, the answer would end here.
  ASSERT_EQ(pieces[0], "");

  // Only vocabulary_path changes, and the unreadable picture keeps the question text-only, so the
  // reference tokens still apply.
  const Answer answer =
      Ask(bundle_->WriteConfig({{"vocabulary_path", "tokenizer_lead"}}, "lead.json"),
          dir_->Path("no-such-picture.png"));
  EXPECT_EQ(answer.pieces, pieces);
}

// The language pack takes embeddings: the Qwen road, which feeds token ids, refuses it at the
// first prefill, and torv-kvcache asks for the bundle's configuration, which embeds the prefix.
TEST_F(InternVlEngineTest, TokenIdsAreNeverFedToTheEmbeddingsPack) {
  ASSERT_FALSE(HasFailure());
  // The bundle's language pack takes embeddings of 64 values per token, while the Qwen road feeds
  // one token id per token, hence the 1 and 64 in the expected line.
  torv_handle_t handle = OpenGreedyQwen(bundle_->language_pack, bundle_->dir + "tokenizer");
  ASSERT_NE(handle, nullptr);
  Answer answer;
  answer.handle = handle;
  torv_request_s request{};
  request.input_type = TORV_INPUT_PROMPT;
  request.prompt = kQuestion;
  torv_input_s input{1, &request};
  LogCapture log;
  EXPECT_EQ(torv_infer(handle, &input, &answer), 0);
  EXPECT_TRUE(answer.EndedWith(TORV_STATE_ERROR));
  EXPECT_TRUE(log.Has("the prompt gives 1 values per token, the pack's prefill takes 64: token ids "
                      "need a pack without embeddings input, embeddings one of their width",
                      "QwenModel", morak::mlog::kLevelError));
  torv_destroy(&handle);

  // Both torv-kvcache runs must stop with exit code 2 before writing: the first gives the
  // embeddings pack with a tokenizer, the second mixes --internvl with -m.
  const std::string tool = std::string(TORV_KVCACHE_TOOL) + " --prefix Hello --output " +
                           bundle_->dir + "refused.kv ";
  const std::pair<std::string, std::string> refusals[] = {
      {"-m " + bundle_->language_pack + " -t " + bundle_->dir + "tokenizer",
       "torv-kvcache: the pack takes embeddings of 64 values per token, not token ids: for an "
       "InternVL bundle give its configuration with --internvl"},
      {"--internvl " + bundle_->config_path + " -m " + bundle_->language_pack,
       "torv-kvcache: --internvl names the pack and tokenizer: --model, --tokenizer and "
       "--lm-flag go without it"}};
  for (const auto& [options, message] : refusals) {
    const CommandResult run = RunCommand(tool + options + " 2>&1");
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_NE(run.out.find(message), std::string::npos) << run.out;
  }
  // The refusal leaves no output file behind.
  EXPECT_FALSE(std::filesystem::exists(bundle_->dir + "refused.kv"));
}

// Each failure ends the request with ERROR after the step released its embeddings tensor: the
// live accelerator allocations are those of the engine alone afterwards.
struct StepFailure {
  const char* name;
  // Called with the number of the first decode task, so a row can aim its fault at it.
  std::function<void(int32_t first_decode_task)> arm;
  std::string message;  // a line of the InternVL model
};

void PrintTo(const StepFailure& c, std::ostream* out) { *out << c.name; }

class StepFailureTest : public InternVlEngineTest,
                        public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StepFailureTest, EndsTheRequestAndReleasesTheEmbeddings) {
  ASSERT_FALSE(HasFailure());
  const std::string picture = WritePicture(*dir_, PhotoLikePicture(320, 240, 4), "faults.png");
  Answers answers;
  answers.stop_after = kSteps;
  torv_handle_t handle = OpenInternVl(bundle_->config_path, &Answers::Callback);
  ASSERT_NE(handle, nullptr);
  answers.handle = handle;
  // Allocations live before the request; after the failure the count must be back to this, showing
  // the step released its embeddings tensor.
  const uint64_t live = zr::testing::ReadMemoryCounters().allocations_live;
  // Tasks in order: the vision run, the prefill's chunks, then one per decode step.
  auto tokenizer = torv_components::Tokenizer::Create(bundle_->dir + "tokenizer");
  // Counts the prompt's tokens to find how many prefill chunks, and so tasks, come before the
  // first decode.
  const auto tokens = static_cast<int32_t>(tokenizer->Encode(ImagePrompt(kQuestion)).size());
  const int32_t chunk = BundleOptions{}.chunk;
  LogCapture log;
  // Task 1 is the vision run, then one task per chunk of the prefill (rounded up), then the first
  // decode. With 70 tokens and chunks of 32: 1 + 3 + 1 = 5.
  GetParam().arm(1 + (tokens + chunk - 1) / chunk + 1);
  ImageRequest request(0, picture, kQuestion);
  torv_input_s input{1, &request.request};
  EXPECT_EQ(torv_infer(handle, &input, &answers), 0);
  // Faults are cleared before the checks and torv_destroy, so the release of the engine itself
  // runs without them.
  zr::testing::ResetFaults();
  EXPECT_TRUE(answers.by_request[0].EndedWith(TORV_STATE_ERROR));
  // The line must come from InternVlModel at error level, which ties the failure to the step named
  // by the row.
  EXPECT_TRUE(log.Has(GetParam().message, "InternVlModel", morak::mlog::kLevelError));
  EXPECT_EQ(zr::testing::ReadMemoryCounters().allocations_live, live);
  torv_destroy(&handle);
}

// Task 1 is the vision run and task 2 the first prefill chunk. The last row makes the first
// kDTXFree call fail instead of a task.
INSTANTIATE_TEST_SUITE_P(
    Failures, StepFailureTest,
    ::testing::Values(
        StepFailure{"VisionRun", [](int32_t) { zr::testing::FailTask(1, 10); },
                    "Failed to vit embedding"},
        StepFailure{"LanguagePrefill", [](int32_t) { zr::testing::FailTask(2, 10); },
                    "Failed to llm prefill"},
        StepFailure{"FirstDecode", [](int32_t task) { zr::testing::FailTask(task, 10); },
                    "Failed to llm decode"},
        StepFailure{"ReleaseOfThePrefillEmbeddings",
                    [](int32_t) { zr::testing::FailCall(zr::testing::Call::kDTXFree, 1, 3); },
                    "free embeds_tensors failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bundles whose parts disagree are refused by torv_init with the line that names the mismatch.
struct Mismatch {
  const char* name;
  std::string pack_options;  // a further pack torv-pack writes, and the key that names it
  std::string file;
  std::string key;
  std::string message;
};

void PrintTo(const Mismatch& c, std::ostream* out) { *out << c.name; }

class MismatchTest : public InternVlEngineTest, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(MismatchTest, InitRefusesTheBundle) {
  ASSERT_FALSE(HasFailure());
  const Mismatch& c = GetParam();
  // torv-pack writes the mismatching pack into the bundle's directory under c.file. The
  // configuration then names it under c.key, with every other part unchanged.
  const CommandResult pack = RunCommand(std::string(TORV_PACK_TOOL) + " --quiet " + c.pack_options +
                                        " --output " + bundle_->dir + c.file + " 2>&1");
  ASSERT_EQ(pack.exit_code, 0) << pack.out;
  const std::string config = bundle_->WriteConfig({{c.key, c.file}}, c.file + ".json");
  LogCapture log;
  torv_handle_t handle = OpenInternVl(config, &Answers::Callback);
  EXPECT_EQ(handle, nullptr);
  if (handle != nullptr) torv_destroy(&handle);
  bool found = false;
  // Each line is compared whole, not by fragment, so the message must match exactly.
  for (const CapturedLine& line : log.Lines()) found |= line.message == c.message;
  EXPECT_TRUE(found) << c.name << ": no line \"" << c.message << "\"";
}

// The width row gives 256 rows of 48 = 12288 values where the merge needs width 64. The tile row's
// input is 3 x 224 x 224 = 150528 elements, which no multiple of 3 x 448 x 448 = 602112 can fill.
INSTANTIATE_TEST_SUITE_P(
    Bundles, MismatchTest,
    ::testing::Values(
        Mismatch{"LanguageModelOfAnotherWidth",
                 "--random --hidden 32 --heads 2 --kv-heads 1 --tied --vocab 4099 --layers 1 "
                 "--chunk 32 --cache 512 --embeddings-input --name model",
                 "narrow.zrm", "llm_model_file",
                 "the language model takes inputs of 32 values per token, embed_dim is 64: it "
                 "must be a pack with embeddings input of that width"},
        Mismatch{"LanguageModelOfTokenIds",
                 "--random --hidden 64 --heads 4 --kv-heads 2 --tied --vocab 4099 --layers 1 "
                 "--chunk 32 --cache 512 --name model",
                 "ids.zrm", "llm_model_file",
                 "the language model takes inputs of 1 values per token, embed_dim is 64: it "
                 "must be a pack with embeddings input of that width"},
        Mismatch{"VisionRowsInHalfPrecision",
                 "--kind internvit --random --vit-hidden 32 --vit-heads 2 --vit-layers 1 "
                 "--llm-hidden 64 --output-type float16",
                 "half.zrm", "vit_model_file",
                 "the vision output has element type 4, the language model's prefill and decode "
                 "inputs 7 and 7: they must be the same"},
        Mismatch{"VisionRowsOfAnotherWidth",
                 "--kind internvit --random --vit-hidden 32 --vit-heads 2 --vit-layers 1 "
                 "--llm-hidden 48",
                 "wide.zrm", "vit_model_file",
                 "the vision output has 12288 values in rows of 48; the merge needs 256 rows of "
                 "embed_dim 64"},
        Mismatch{"VisionTileOfAnotherSize",
                 "--kind internvit --random --image-size 224 --vit-hidden 32 --vit-heads 2 "
                 "--vit-layers 1 --llm-hidden 64",
                 "small.zrm", "vit_model_file",
                 "the vision input of 150528 elements holds no whole number of tiles of "
                 "image_size 448 (3 x 448 x 448 values each)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InternVlEngineTest, SeveralCoresForAStepRefuseABatchButServeOneRequest) {
  ASSERT_FALSE(HasFailure());
  const std::string picture = WritePicture(*dir_, PhotoLikePicture(320, 240, 5), "cores.png");
  // Two cores for the prefill step: the engine still opens with this configuration.
  const std::string config = bundle_->WriteConfig({{"prefill_acx_core", {0, 1}}}, "two_cores.json");
  torv_handle_t handle = OpenInternVl(config, &Answers::Callback);
  ASSERT_NE(handle, nullptr);

  Answers batch;
  batch.handle = handle;
  batch.stop_after = kSteps;
  ImageRequest first(0, picture, kQuestion);
  ImageRequest second(1, picture, kQuestion);
  std::vector<torv_request_s> requests = {first.request, second.request};
  torv_input_s two{2, requests.data()};
  LogCapture log;
  EXPECT_EQ(torv_infer(handle, &two, &batch), 0);
  // Each of the two requests is refused once, so the line appears twice and both requests end in
  // ERROR.
  EXPECT_EQ(log.Count("multi core not support multi batch now", "InternVlModel"), 2u);
  EXPECT_TRUE(batch.by_request[0].EndedWith(TORV_STATE_ERROR));
  EXPECT_TRUE(batch.by_request[1].EndedWith(TORV_STATE_ERROR));

  Answers one;
  one.handle = handle;
  one.stop_after = kSteps;
  torv_input_s single{1, &first.request};
  // With the same configuration, a call with one request runs to kSteps pieces and ends in FINISH.
  EXPECT_EQ(torv_infer(handle, &single, &one), 0);
  EXPECT_EQ(one.by_request[0].pieces.size(), kSteps);
  EXPECT_TRUE(one.by_request[0].EndedWith(TORV_STATE_FINISH));
  torv_destroy(&handle);
}

}  // namespace
}  // namespace torv::testing
