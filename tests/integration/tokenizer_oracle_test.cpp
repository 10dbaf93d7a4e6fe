// The engine against the JavaScript tokenizer library on real tokenizer files: every corpus
// entry must encode to the library's ids and decode back to the library's text, and streaming
// the ids must give the same text without ever handing out a broken character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_reference.h"
#include "tokenizer/engine/utf8.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"

namespace torv::torv_components {
namespace {

using testing::CorpusEntry;
using testing::MissingAsset;
using testing::ReferenceDir;
using testing::RunCommand;
using testing::ShellQuote;

struct Expected {
  std::vector<int32_t> ids;
  std::string decoded;
};

// The library's ids and decoded text for each corpus entry, from tokenizer_oracle.mjs.
std::vector<Expected> ReferenceResults(const std::filesystem::path& tokenizer_dir) {
  std::vector<Expected> expected;
  EXPECT_STRNE(TORV_NODE_EXECUTABLE, "") << "node was not found: run scripts/setup.sh";
  const std::string command = ShellQuote(TORV_NODE_EXECUTABLE) + " " +
                              ShellQuote((ReferenceDir() / "tokenizer_oracle.mjs").string()) +
                              " corpus " + ShellQuote(tokenizer_dir.string()) + " " +
                              ShellQuote((ReferenceDir() / "tokenizer_corpus.json").string());
  const testing::CommandResult result = RunCommand(command);
  EXPECT_EQ(result.exit_code, 0) << command;
  if (result.exit_code != 0) return expected;
  for (const auto& item : nlohmann::json::parse(result.out)) {
    expected.push_back(
        {item.at("ids").get<std::vector<int32_t>>(), item.at("decoded").get<std::string>()});
  }
  return expected;
}

std::string Show(const std::vector<int32_t>& ids) { return nlohmann::json(ids).dump(); }

// Compares the tokenizer in `dir` with the reference run on `reference_dir`.
void ExpectMatchesReference(const std::filesystem::path& dir,
                            const std::filesystem::path& reference_dir) {
  const std::vector<CorpusEntry> corpus = testing::LoadCorpus();
  const std::vector<Expected> expected = ReferenceResults(reference_dir);
  ASSERT_EQ(expected.size(), corpus.size());
  const auto tokenizer = Tokenizer::Create(dir.string());
  ASSERT_NE(tokenizer, nullptr);

  std::vector<std::string> texts;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const CorpusEntry& entry = corpus[i];
    texts.push_back(entry.bytes);
    const std::vector<int32_t> ids = tokenizer->Encode(entry.bytes);
    EXPECT_EQ(Show(ids), Show(expected[i].ids)) << "encoding '" << entry.name << "'";
    EXPECT_EQ(tokenizer->Decode(expected[i].ids), expected[i].decoded)
        << "decoding '" << entry.name << "'";

    StreamDecoder stream(*tokenizer);
    std::string streamed;
    for (int32_t id : expected[i].ids) {
      const std::string piece = stream.Push(id);
      EXPECT_TRUE(tokenizers::engine::IsValidUtf8(piece))
          << "streaming '" << entry.name << "' handed out a broken character";
      streamed += piece;
    }
    streamed += stream.Flush();
    EXPECT_EQ(streamed, expected[i].decoded) << "streaming '" << entry.name << "'";
  }

  const auto batch = tokenizer->EncodeBatch(texts);
  ASSERT_EQ(batch.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    EXPECT_EQ(Show(batch[i]), Show(expected[i].ids)) << "batch-encoding '" << corpus[i].name << "'";
  }
}

class NpmTokenizerOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(NpmTokenizerOracle, EncodesAndDecodesAsTheJavaScriptLibrary) {
  const auto dir = testing::NpmTokenizerDir(GetParam());
  ASSERT_EQ(MissingAsset(dir / "tokenizer.json"), "");
  ExpectMatchesReference(dir, dir);
}

INSTANTIATE_TEST_SUITE_P(RealTokenizers, NpmTokenizerOracle,
                         ::testing::Values("qwen3", "deepseek_v3", "llama2"));

// vocab.json + merges.txt + added_tokens.json made from Qwen's vocabulary must tokenize as a
// GPT-2 style byte-level BPE over the same vocabulary does in the reference library.
TEST(ByteLevelBpeOracle, EncodesAndDecodesAsTheJavaScriptLibrary) {
  const auto source = testing::NpmTokenizerDir("qwen3") / "tokenizer.json";
  ASSERT_EQ(MissingAsset(source), "");
  const auto qwen = nlohmann::json::parse(testing::ReadFileBytes(source));

  std::string merges = "#version: 0.2\n";
  for (const auto& rule : qwen["model"]["merges"]) {
    merges += rule[0].get<std::string>() + " " + rule[1].get<std::string>() + "\n";
  }
  nlohmann::json added = nlohmann::json::object();
  nlohmann::json reference_added = nlohmann::json::array();
  for (const auto& token : qwen["added_tokens"]) {
    added[token["content"].get<std::string>()] = token["id"];
    reference_added.push_back({{"id", token["id"]},
                               {"content", token["content"]},
                               {"special", true},
                               {"single_word", false},
                               {"lstrip", false},
                               {"rstrip", false},
                               {"normalized", false}});
  }
  const nlohmann::json config = {{"eos_token", "<|im_end|>"}};

  testing::TempDir files;
  files.Write("vocab.json", qwen["model"]["vocab"].dump());
  files.Write("merges.txt", merges);
  files.Write("added_tokens.json", added.dump());
  files.Write("tokenizer_config.json", config.dump());

  const nlohmann::json byte_level = {{"type", "ByteLevel"},
                                     {"add_prefix_space", false},
                                     {"trim_offsets", false},
                                     {"use_regex", true}};
  const nlohmann::json reference_definition = {
      {"version", "1.0"},
      {"added_tokens", reference_added},
      {"normalizer", nullptr},
      {"pre_tokenizer", byte_level},
      {"post_processor", nullptr},
      {"decoder", byte_level},
      {"model",
       {{"type", "BPE"}, {"vocab", qwen["model"]["vocab"]}, {"merges", qwen["model"]["merges"]}}}};
  testing::TempDir reference;
  reference.Write("tokenizer.json", reference_definition.dump());
  reference.Write("tokenizer_config.json", config.dump());

  ExpectMatchesReference(files.path(), reference.path());
}

}  // namespace
}  // namespace torv::torv_components
