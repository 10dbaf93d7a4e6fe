// The engine's tokenizer against the JavaScript tokenizer library (tokenizer_oracle.mjs under
// Node) on a corpus file: ids, decoded text, streamed text and batch encoding of every entry.
// Needs TORV_NODE_EXECUTABLE and TORV_REFERENCE_DIR defined by the test's target.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/tokenizer_reference.h"
#include "tokenizer/engine/utf8.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {

struct Expected {
  std::vector<int32_t> ids;
  std::string decoded;
};

// The library's ids and decoded text for each corpus entry, from tokenizer_oracle.mjs.
inline std::vector<Expected> ReferenceResults(const std::filesystem::path& tokenizer_dir,
                                              const std::filesystem::path& corpus_file) {
  std::vector<Expected> expected;
  EXPECT_STRNE(TORV_NODE_EXECUTABLE, "") << "node was not found: run scripts/setup.sh";
  const std::string command = ShellQuote(TORV_NODE_EXECUTABLE) + " " +
                              ShellQuote((ReferenceDir() / "tokenizer_oracle.mjs").string()) +
                              " corpus " + ShellQuote(tokenizer_dir.string()) + " " +
                              ShellQuote(corpus_file.string());
  const CommandResult result = RunCommand(command);
  EXPECT_EQ(result.exit_code, 0) << command;
  if (result.exit_code != 0) return expected;
  for (const auto& item : nlohmann::json::parse(result.out)) {
    expected.push_back(
        {item.at("ids").get<std::vector<int32_t>>(), item.at("decoded").get<std::string>()});
  }
  return expected;
}

inline std::string Show(const std::vector<int32_t>& ids) { return nlohmann::json(ids).dump(); }

// Compares the tokenizer in `dir` with the reference run on `reference_dir`.
inline void ExpectMatchesReference(const std::filesystem::path& dir,
                                   const std::filesystem::path& reference_dir,
                                   const std::filesystem::path& corpus_file = CorpusFile()) {
  const std::vector<CorpusEntry> corpus = testing::LoadCorpus(corpus_file);
  const std::vector<Expected> expected = ReferenceResults(reference_dir, corpus_file);
  ASSERT_EQ(expected.size(), corpus.size());
  const auto tokenizer = torv_components::Tokenizer::Create(dir.string());
  ASSERT_NE(tokenizer, nullptr);

  std::vector<std::string> texts;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const CorpusEntry& entry = corpus[i];
    texts.push_back(entry.bytes);
    const std::vector<int32_t> ids = tokenizer->Encode(entry.bytes);
    EXPECT_EQ(Show(ids), Show(expected[i].ids)) << "encoding '" << entry.name << "'";
    EXPECT_EQ(tokenizer->Decode(expected[i].ids), expected[i].decoded)
        << "decoding '" << entry.name << "'";

    torv_components::StreamDecoder stream(*tokenizer);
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

}  // namespace torv::testing
