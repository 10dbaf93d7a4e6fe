// The tokenizer facade: finding and loading the three kinds of tokenizer definition, the end of
// sequence, the post-processing type, its messages, and the file readers it is built on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sentencepiece_model.h"
#include "support/temp_dir.h"
#include "support/tokenizer_fixtures.h"
#include "torv_components/tokenizer.h"

namespace torv::torv_components {
namespace {

using testing::ByteFallbackDefinition;
using testing::ByteLevelDefinition;
using ::testing::DoAll;
using testing::Json;
using testing::LogCapture;
using ::testing::Return;
using ::testing::SetArgReferee;
using testing::TempDir;

// Tag, levels and message texts that LogCapture::Has and HasFragment compare against what Create
// and GetPostprocType log.
constexpr const char* kTag = "tokenizer";
constexpr int32_t kWarning = 3;
constexpr int32_t kError = 4;
constexpr const char* kEosFailed = "Get EosToken Failed, please check tokenizer_config.json";
constexpr const char* kPostprocFailed = "Get PostprocType Failed, please check tokenizer.json";

// Llama-style tokens: "▁word" is 259, "▁" 260 (after <unk>, <s>, </s> and the 256 byte tokens).
// No merge rule makes "▁word", so "word" encodes as "▁" and the byte tokens of its letters.
const std::vector<std::string> kWords = {"\u2581word", "\u2581"};
// The id of "▁word" itself, so decoding that single id shows the ▁ turned into a space.
constexpr int32_t kWordId = 259;
// Follows the layout above: "▁" is 260 and each letter is 3 plus its byte, e.g. 'w' (0x77) gives
// 122.
const std::vector<int32_t> kWordIds = {260, 3 + 'w', 3 + 'o', 3 + 'r', 3 + 'd'};

// Writes the pair Create reads for a JSON definition: the definition and the config that supplies
// eos_token.
void WriteJsonDefinition(const TempDir& dir, const Json& definition, const Json& config) {
  dir.Write("tokenizer.json", definition.dump());
  dir.Write("tokenizer_config.json", config.dump());
}

// Trains a real BPE model on 100 near-identical sentences; byte_fallback lets it encode characters
// it never saw, such as U+4F60 below, and hard_vocab_limit=false lets training finish if the small
// corpus cannot fill 300 pieces.
std::string SentencePieceModel() {
  std::vector<std::string> sentences;
  for (int i = 0; i < 100; ++i) {
    sentences.push_back("the quick brown fox jumps over the lazy dog " + std::to_string(i));
  }
  return testing::TrainSentencePiece(
      sentences, "--model_type=bpe --vocab_size=300 --byte_fallback=true --hard_vocab_limit=false");
}

// An eos_token given as an AddedToken object is read through its content field; "</s>" is id 2 in
// the fixture layout.
TEST(TokenizerCreate, ByteFallbackDefinitionWithEosObject) {
  TempDir dir;
  WriteJsonDefinition(dir, ByteFallbackDefinition(kWords),
                      {{"eos_token", {{"__type", "AddedToken"}, {"content", "</s>"}}}});
  const auto tokenizer = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->postproc_type(), "byte_fallback");
  EXPECT_EQ(tokenizer->eos_id(), 2);
  EXPECT_TRUE(tokenizer->IsEos(2));
  EXPECT_FALSE(tokenizer->IsEos(kWordId));
  EXPECT_EQ(tokenizer->Decode(kWordId), " word");
  EXPECT_EQ(tokenizer->Decode(3 + 0x0A), "<0x0A>") << "one token alone stays as it is";
  EXPECT_EQ(tokenizer->Encode("word"), kWordIds);
}

// Create also takes the path of a file and reads tokenizer_config.json from that file's directory.
TEST(TokenizerCreate, PathOfAFileFindsTheFilesBesideIt) {
  TempDir dir;
  WriteJsonDefinition(dir, ByteFallbackDefinition(kWords), {{"eos_token", "</s>"}});
  const auto tokenizer = Tokenizer::Create((dir.path() / "tokenizer.json").string());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->eos_id(), 2);
  EXPECT_EQ(tokenizer->Encode("word"), kWordIds);
}

TEST(TokenizerCreate, ByteLevelBpeFiles) {
  TempDir dir;
  dir.Write("vocab.json", Json{{"a", 0}, {"b", 1}, {"ab", 2}, {"\u0120", 3}}.dump());
  dir.Write("merges.txt", "#version: 0.2\na b\n\n");
  dir.Write("added_tokens.json", Json{{"<|end|>", 4}}.dump());
  dir.Write("tokenizer_config.json", Json{{"eos_token", "<|end|>"}}.dump());
  const auto tokenizer = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->postproc_type(), "byte_level");
  EXPECT_EQ(tokenizer->eos_id(), 4);
  // "ab" merges by the one rule "a b", the space becomes 3, and <|end|> from added_tokens.json is
  // matched whole rather than split into characters.
  EXPECT_EQ(tokenizer->Encode("ab ab<|end|>"), std::vector<int32_t>({2, 3, 2, 4}));
  EXPECT_EQ(tokenizer->Decode({2, 3, 2, 4}), "ab ab<|end|>");
}

TEST(TokenizerCreate, SentencePieceModel) {
  TempDir dir;
  dir.Write("tokenizer.model", SentencePieceModel());
  dir.Write("tokenizer_config.json", Json{{"eos_token", "</s>"}}.dump());
  const auto tokenizer = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->postproc_type(), "byte_fallback");
  EXPECT_EQ(tokenizer->eos_id(), 2);
  // Only the round trip is checked, as the ids depend on training.
  const std::vector<int32_t> ids = tokenizer->Encode("the lazy fox \u4F60");
  EXPECT_FALSE(ids.empty());
  EXPECT_EQ(tokenizer->Decode(ids), "the lazy fox \u4F60");
  // Ids below zero or past the vocabulary give an empty text rather than failing.
  EXPECT_EQ(tokenizer->IdToToken(-1), "");
  EXPECT_EQ(tokenizer->IdToToken(1 << 20), "");
  EXPECT_EQ(tokenizer->TokenToId("not-a-piece"), -1)
      << "an unknown text must not map to the unknown piece";
}

// An eos_token missing from the vocabulary leaves eos_id at -1 rather than failing Create, and
// IsEos must then not match piece 0.
TEST(TokenizerCreate, EosTextMissingFromASentencePieceModelMatchesNoId) {
  TempDir dir;
  dir.Write("tokenizer.model", SentencePieceModel());
  dir.Write("tokenizer_config.json", Json{{"eos_token", "<|not in the model|>"}}.dump());
  const auto tokenizer = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->eos_id(), -1);
  EXPECT_FALSE(tokenizer->IsEos(0)) << "0 is the unknown piece";
}

// With both files present tokenizer.json is used: the type comes out empty as for the byte-level
// JSON fixture, the junk tokenizer.model is never parsed, and eos "a" resolves to 97.
TEST(TokenizerCreate, TokenizerJsonComesBeforeTokenizerModel) {
  TempDir dir;
  WriteJsonDefinition(dir, ByteLevelDefinition(), {{"eos_token", "a"}});
  dir.Write("tokenizer.model", "not read");
  const auto tokenizer = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->postproc_type(), "");
  EXPECT_EQ(tokenizer->eos_id(), 'a');
}

struct EosCase {
  const char* name;
  std::string config;
  bool created;
  int32_t eos_id;
  // When set, the text must appear directly before the config file's path in some log line.
  const char* message;  // error line expected besides the Create failure, or null
};
void PrintTo(const EosCase& c, std::ostream* os) { *os << c.name; }

class EosToken : public ::testing::TestWithParam<EosCase> {};

TEST_P(EosToken, ComesFromTheConfigInEveryForm) {
  const EosCase& c = GetParam();
  TempDir dir;
  dir.Write("tokenizer.json", ByteFallbackDefinition(kWords).dump());
  dir.Write("tokenizer_config.json", c.config);
  LogCapture log;
  const auto tokenizer = Tokenizer::Create(dir.path().string());
  ASSERT_EQ(tokenizer != nullptr, c.created) << log.Dump();
  if (c.created) {
    EXPECT_EQ(tokenizer->eos_id(), c.eos_id);
    // The sweep starts at -1, so in the cases with eos_id -1 it also requires IsEos(-1) to be
    // true, and no other id may match.
    for (int32_t id = -1; id < 300; ++id) EXPECT_EQ(tokenizer->IsEos(id), id == c.eos_id);
  } else {
    // Every failed Create must log the end-token failure under the tokenizer tag at the error
    // level.
    EXPECT_TRUE(log.Has(kEosFailed, kTag, kError)) << log.Dump();
  }
  if (c.message != nullptr) {
    const std::string path = (dir.path() / "tokenizer_config.json").string();
    EXPECT_TRUE(log.HasFragment(std::string(c.message) + path)) << log.Dump();
  }
}

// A config that is no object, or lacks eos_token, still loads with no end token; a number, null or
// an object without text content fails; null, {} and [] fail with a parse message, and broken JSON
// with one naming the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, EosToken,
    ::testing::Values(
        EosCase{"string", R"({"eos_token": "</s>"})", true, 2, nullptr},
        EosCase{"object_content", R"({"eos_token": {"content": "<s>"}})", true, 1, nullptr},
        EosCase{"absent", R"({"bos_token": "<s>"})", true, -1, nullptr},
        EosCase{"not_an_object", R"([1, 2])", true, -1, nullptr},
        EosCase{"scalar_document", R"("text")", true, -1, nullptr},
        EosCase{"unknown_text", R"({"eos_token": "<nope>"})", true, -1, nullptr},
        EosCase{"number", R"({"eos_token": 2})", false, -1, nullptr},
        EosCase{"null_eos", R"({"eos_token": null})", false, -1, nullptr},
        EosCase{"object_without_content", R"({"eos_token": {"id": 2}})", false, -1, nullptr},
        EosCase{"content_not_text", R"({"eos_token": {"content": 2}})", false, -1, nullptr},
        EosCase{"null_document", "null", false, -1, "Parse config file failed: '"},
        EosCase{"empty_object", "{}", false, -1, "Parse config file failed: '"},
        EosCase{"empty_array", "[]", false, -1, "Parse config file failed: '"},
        EosCase{"malformed", R"({"eos_token": )", false, -1, "Config file '"}),
    [](const auto& info) { return info.param.name; });

// Real configurations name a token of their vocabulary; one that does not still loads, as a
// configuration without an end token does, but says so.
TEST(EosToken, TextThatIsNoTokenIsWarnedAbout) {
  TempDir dir;
  WriteJsonDefinition(dir, ByteFallbackDefinition(kWords), {{"eos_token", "<nope>"}});
  LogCapture log;
  ASSERT_NE(Tokenizer::Create(dir.path().string()), nullptr);
  EXPECT_TRUE(
      log.Has("end-of-sequence token '<nope>' is no token of the tokenizer", kTag, kWarning))
      << log.Dump();

  // The same directory rewritten without eos_token must not warn, so the warning is tied to an
  // unknown text rather than a missing end token.
  WriteJsonDefinition(dir, ByteFallbackDefinition(kWords), {{"bos_token", "<s>"}});
  LogCapture quiet;
  ASSERT_NE(Tokenizer::Create(dir.path().string()), nullptr);
  EXPECT_FALSE(quiet.HasFragment("end-of-sequence")) << quiet.Dump();
}

// Without tokenizer_config.json Create fails although the definition is fine, logging the
// unreadable path and the end-token failure.
TEST(EosToken, MissingConfigFails) {
  TempDir dir;
  dir.Write("tokenizer.json", ByteFallbackDefinition(kWords).dump());
  LogCapture log;
  EXPECT_EQ(Tokenizer::Create(dir.path().string()), nullptr);
  EXPECT_TRUE(
      log.Has("Read file failed: " + (dir.path() / "tokenizer_config.json").string() + " !!!"))
      << log.Dump();
  EXPECT_TRUE(log.Has(kEosFailed, kTag, kError));
}

struct PostprocCase {
  const char* name;
  std::string json;
  bool ok;
  std::string type;
};
void PrintTo(const PostprocCase& c, std::ostream* os) { *os << c.name; }

class PostprocType : public ::testing::TestWithParam<PostprocCase> {};

// Calls GetPostprocType directly; type must match the case, empty on failure, and a failure logs
// exactly one line.
TEST_P(PostprocType, FollowsTheModelObject) {
  TempDir dir;
  const auto path = dir.Write("tokenizer.json", GetParam().json).string();
  std::string type;
  LogCapture log;
  EXPECT_EQ(GetPostprocType(path, type), GetParam().ok) << log.Dump();
  EXPECT_EQ(type, GetParam().type);
  if (!GetParam().ok) {
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
  }
}

// byte_fallback counts only as the boolean true directly inside model; a model object without it
// gives an empty type; no model object gives "byte_level"; with duplicate keys the later model is
// read; null, {} and [] fail like broken JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostprocType,
    ::testing::Values(
        PostprocCase{"byte_fallback", R"({"model": {"byte_fallback": true}})", true,
                     "byte_fallback"},
        PostprocCase{"byte_fallback_false", R"({"model": {"byte_fallback": false}})", true, ""},
        PostprocCase{"byte_fallback_not_boolean", R"({"model": {"byte_fallback": 1}})", true, ""},
        PostprocCase{"byte_fallback_nested_deeper",
                     R"({"model": {"inner": {"byte_fallback": true}}})", true, ""},
        PostprocCase{"model_without_flag", R"({"model": {"type": "BPE"}})", true, ""},
        PostprocCase{"later_model_wins",
                     R"({"model": {"byte_fallback": true}, "model": {"type": "BPE"}})", true, ""},
        PostprocCase{"model_not_an_object", R"({"model": 3})", true, "byte_level"},
        PostprocCase{"no_model", R"({"decoder": null})", true, "byte_level"},
        PostprocCase{"array", "[1]", true, "byte_level"},
        PostprocCase{"string", R"("text")", true, "byte_level"},
        PostprocCase{"number", "5", true, "byte_level"}, PostprocCase{"null", "null", false, ""},
        PostprocCase{"empty_object", "{}", false, ""}, PostprocCase{"empty_array", "[]", false, ""},
        PostprocCase{"malformed", R"({"model": {)", false, ""}),
    [](const auto& info) { return info.param.name; });

TEST(PostprocType, UnreadableFileFails) {
  std::string type;
  LogCapture log;
  EXPECT_FALSE(GetPostprocType("/nonexistent/tokenizer.json", type));
  // A missing file fails with the read message logged under the tag at the error level.
  EXPECT_TRUE(log.Has("Read file failed: /nonexistent/tokenizer.json !!!", kTag, kError));
}

struct FailureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::vector<std::string> messages;                       // each must appear in some error line
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CreateFailure : public ::testing::TestWithParam<FailureCase> {};

// Create must return null in every case, and each listed message must appear as a fragment of some
// log line.
TEST_P(CreateFailure, GivesNullWithAMessage) {
  TempDir dir;
  for (const auto& [name, content] : GetParam().files) dir.Write(name, content);
  LogCapture log;
  EXPECT_EQ(Tokenizer::Create(dir.path().string()), nullptr);
  for (const std::string& message : GetParam().messages) {
    EXPECT_TRUE(log.HasFragment(message)) << "missing '" << message << "' in\n" << log.Dump();
  }
}

// A valid config shared by all failure cases, so each failure comes from the definition files
// alone.
const std::pair<std::string, std::string> kConfig = {"tokenizer_config.json",
                                                     R"({"eos_token": "</s>"})"};

// The byte-level set needs added_tokens.json too: without it Create gives the generic load
// failure, while with it a bad merges line is reported by its number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFailure,
    ::testing::Values(FailureCase{"no_definition", {kConfig}, {"Load tokenizer failed!!!"}},
                      FailureCase{"malformed_tokenizer_json",
                                  {kConfig, {"tokenizer.json", R"({"model": )"}},
                                  {"is not valid JSON", kPostprocFailed}},
                      FailureCase{"empty_tokenizer_json",
                                  {kConfig, {"tokenizer.json", "{}"}},
                                  {"Parse config file failed", kPostprocFailed}},
                      FailureCase{"unsupported_component",
                                  {kConfig,
                                   {"tokenizer.json",
                                    R"({"model": {"type": "Unigram", "vocab": [["a", 0.0]]}})"}},
                                  {"unsupported model type 'Unigram'", "Load tokenizer from "}},
                      FailureCase{"not_a_tokenizer_definition",
                                  {kConfig, {"tokenizer.json", "[1]"}},
                                  {"not a JSON object", "Load tokenizer from "}},
                      FailureCase{"corrupt_sentencepiece_model",
                                  {kConfig, {"tokenizer.model", "corrupt bytes"}},
                                  {"Loading tokenizer.model failed", "Load tokenizer from "}},
                      FailureCase{"byte_level_bpe_missing_a_file",
                                  {kConfig, {"vocab.json", R"({"a": 0})"}, {"merges.txt", ""}},
                                  {"Load tokenizer failed!!!"}},
                      FailureCase{"byte_level_bpe_bad_merges",
                                  {kConfig,
                                   {"vocab.json", R"({"a": 0})"},
                                   {"merges.txt", "a\n"},
                                   {"added_tokens.json", "{}"}},
                                  {"merges.txt line 1 is not two tokens", "Load tokenizer from "}}),
    [](const auto& info) { return info.param.name; });

struct EncodeFailureCase {
  const char* name;
  Json definition;
  std::string text;
};
void PrintTo(const EncodeFailureCase& c, std::ostream* os) { *os << c.name; }

class EncodeFailure : public ::testing::TestWithParam<EncodeFailureCase> {};

// An encode that fails is a failure, never an empty prompt; the same tokenizer still encodes
// other text.
TEST_P(EncodeFailure, IsReportedAndLeavesNoIds) {
  TempDir dir;
  WriteJsonDefinition(dir, GetParam().definition, {{"eos_token", "!"}});
  const auto tokenizer = Tokenizer::Create(dir.path().string());
  ASSERT_NE(tokenizer, nullptr);
  LogCapture log;
  // ids starts non-empty so the test sees a failed Encode clear it rather than leave old ids
  // behind.
  std::vector<int32_t> ids = {7};
  // -1 marks failure here and 0 success, as the call on "aa!" shows.
  EXPECT_EQ(tokenizer->Encode(GetParam().text, ids), -1);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(log.HasFragment("Encode failed: regular expression '(a+)+b' gave up on the text"))
      << log.Dump();
  // The same tokenizer must still encode afterwards, so the failure left no state behind.
  EXPECT_EQ(tokenizer->Encode("aa!", ids), 0);
  EXPECT_EQ(ids, std::vector<int32_t>({0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeFailure,
    ::testing::Values(EncodeFailureCase{"split_pattern_gives_up", testing::GiveUpInSplit(),
                                        testing::kGiveUpText},
                      EncodeFailureCase{"replace_pattern_gives_up", testing::GiveUpInReplace(),
                                        testing::kGiveUpText}),
    [](const auto& info) { return info.param.name; });

// A path that does not exist is reported on standard error; rfind(..., 0) == 0 requires the
// message to start the captured output.
TEST(TokenizerCreate, MissingPathIsReportedOnStandardError) {
  LogCapture log;
  ::testing::internal::CaptureStderr();
  const auto tokenizer = Tokenizer::Create("/nonexistent/tokenizer-dir");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tokenizer, nullptr);
  EXPECT_EQ(err.rfind("Cannot find tokenizer via path: /nonexistent/tokenizer-dir", 0), 0u) << err;
  // The end-token failure is logged as well, since no config can be read from the missing path.
  EXPECT_TRUE(log.Has(kEosFailed, kTag, kError));
}

// Mocks the implementation so facade tests can count which methods are called; the using
// declaration keeps the base's other Encode overloads visible beside the mocked one.
class MockImplementation : public tokenizers::Tokenizer {
 public:
  using tokenizers::Tokenizer::Encode;
  MOCK_METHOD(int32_t, Encode, (const std::string&, std::vector<int32_t>&), (const, override));
  MOCK_METHOD(std::string, Decode, (const std::vector<int32_t>&), (const, override));
  MOCK_METHOD(size_t, GetVocabSize, (), (const, override));
  MOCK_METHOD(std::string, IdToToken, (int32_t), (const, override));
  MOCK_METHOD(int32_t, TokenToId, (const std::string&), (const, override));
};

// With an empty eos text the facade never asks the implementation, eos_id is -1, and TokenToId("")
// gives -1 directly.
TEST(TokenizerFacade, EmptyTextIsNoTokenWithoutAskingTheImplementation) {
  auto implementation = std::make_unique<MockImplementation>();
  EXPECT_CALL(*implementation, TokenToId(::testing::_)).Times(0);
  const Tokenizer tokenizer(std::move(implementation), "", "");
  EXPECT_EQ(tokenizer.eos_id(), -1);
  EXPECT_EQ(tokenizer.TokenToId(""), -1);
}

// The eos text is resolved at construction through TokenToId; with "byte_level" one id is decoded
// by the implementation's Decode.
TEST(TokenizerFacade, DecodeOfOneIdAsksTheImplementationUnlessByteFallback) {
  auto implementation = std::make_unique<MockImplementation>();
  EXPECT_CALL(*implementation, TokenToId("<eos>")).WillOnce(Return(7));
  EXPECT_CALL(*implementation, Decode(std::vector<int32_t>{42})).WillOnce(Return(" piece"));
  const Tokenizer byte_level(std::move(implementation), "<eos>", "byte_level");
  EXPECT_EQ(byte_level.eos_id(), 7);
  EXPECT_EQ(byte_level.Decode(42), " piece");

  implementation = std::make_unique<MockImplementation>();
  EXPECT_CALL(*implementation, Decode(::testing::_)).Times(0);
  // With "byte_fallback" Decode is never called; the piece from IdToToken has every ▁ turned into
  // a space, so "▁a▁b" becomes " a b".
  EXPECT_CALL(*implementation, IdToToken(42)).WillOnce(Return("\u2581a\u2581b"));
  const Tokenizer byte_fallback(std::move(implementation), "", "byte_fallback");
  EXPECT_EQ(byte_fallback.Decode(42), " a b");
}

// The base EncodeBatch calls Encode once per text, in input order as InSequence enforces, and
// keeps each result in its text's position.
TEST(TokenizerFacade, BaseBatchEncodesEachTextInOrder) {
  auto implementation = std::make_unique<MockImplementation>();
  {
    ::testing::InSequence in_order;
    EXPECT_CALL(*implementation, Encode("x", ::testing::_))
        .WillOnce(DoAll(SetArgReferee<1>(std::vector<int32_t>{1}), Return(0)));
    EXPECT_CALL(*implementation, Encode("y", ::testing::_))
        .WillOnce(DoAll(SetArgReferee<1>(std::vector<int32_t>{2, 3}), Return(0)));
  }
  const Tokenizer tokenizer(std::move(implementation), "", "");
  EXPECT_EQ(tokenizer.EncodeBatch({"x", "y"}), (std::vector<std::vector<int32_t>>{{1}, {2, 3}}));
}

struct SpaceCase {
  const char* name;
  std::string text;
  std::string replaced;
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class SpaceReplacer : public ::testing::TestWithParam<SpaceCase> {};

// Only the full three bytes E2 96 81 (U+2581) become a space; a cut-off E2 96 stays as it is even
// before a full one, and byte pieces are not expanded.
TEST_P(SpaceReplacer, TurnsLowerOneEighthBlocksIntoSpaces) {
  EXPECT_EQ(SpaceReplacerDecoder(GetParam().text), GetParam().replaced);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpaceReplacer,
                         ::testing::Values(SpaceCase{"between_letters", "a\u2581b\u2581", "a b "},
                                           SpaceCase{"partial_sequence", "\xE2\x96", "\xE2\x96"},
                                           SpaceCase{"partial_then_full", "\xE2\x96\xE2\x96\x81",
                                                     "\xE2\x96 "},
                                           SpaceCase{"byte_piece_unchanged", "<0x0A>", "<0x0A>"},
                                           SpaceCase{"empty", "", ""}),
                         [](const auto& info) { return info.param.name; });

// The six bytes include NUL, CR LF and 0xFF, so the read must keep every byte and not stop at the
// NUL.
TEST(LoadBytesFromFile, ReadsEveryByte) {
  TempDir dir;
  const std::string bytes("a\0b\r\n\xFF", 6);
  EXPECT_EQ(LoadBytesFromFile(dir.Write("blob", bytes).string()), bytes);
  LogCapture log;
  // A missing file gives an empty string and logs the read failure rather than throwing.
  EXPECT_EQ(LoadBytesFromFile((dir.path() / "missing").string()), "");
  EXPECT_TRUE(log.HasFragment("Read file failed: ")) << log.Dump();
}

}  // namespace
}  // namespace torv::torv_components
