// The engine's tokenizer against the JavaScript tokenizer library (tokenizer_oracle.mjs under
// Node) on a corpus file: ids, decoded text, streamed text and batch encoding of every entry.
// Needs TORV_NODE_EXECUTABLE and TORV_REFERENCE_DIR defined by the test's target.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tokenizer_library.h"
#include "support/tokenizer_reference.h"
#include "tokenizer/engine/utf8.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {

inline std::string Show(const std::vector<int32_t>& ids) { return nlohmann::json(ids).dump(); }

// Compares the tokenizer in `dir` with the reference run on `reference_dir`.
inline void ExpectMatchesReference(const std::filesystem::path& dir,
                                   const std::filesystem::path& reference_dir,
                                   const std::filesystem::path& corpus_file = CorpusFile()) {
  const std::vector<CorpusEntry> corpus = testing::LoadCorpus(corpus_file);
  const std::vector<LibraryResult> expected = LibraryResults(reference_dir, corpus_file);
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
