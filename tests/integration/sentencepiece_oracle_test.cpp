// SentencePiece models trained at test time by Python SentencePiece: the engine's tokenizer.model
// path must encode every corpus entry to the ids Python gives, decode them to Python's text,
// and stream them to the same text in whole characters.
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

using testing::ShellQuote;

TEST(SentencePieceOracle, EncodesAndDecodesAsPythonSentencePiece) {
  testing::TempDir models;
  const std::string command =
      ShellQuote(TORV_REFERENCE_PYTHON) + " " +
      ShellQuote((testing::ReferenceDir() / "sentencepiece_oracle.py").string()) + " " +
      ShellQuote(models.path().string()) + " " +
      ShellQuote((testing::ReferenceDir() / "tokenizer_corpus.json").string());
  // The script trains its models under the temporary directory and prints, on standard output, the
  // JSON that the checks below compare against.
  const testing::CommandResult result = testing::RunCommand(command);
  ASSERT_EQ(result.exit_code, 0) << command
                                 << " failed: scripts/setup.sh installs python3-sentencepiece";
  const auto reference = nlohmann::json::parse(result.out);
  const std::vector<testing::CorpusEntry> corpus = testing::LoadCorpus();

  // The reference holds exactly two entries, each keyed by a model kind that also names the
  // subdirectory holding that model.
  ASSERT_EQ(reference.size(), 2u);
  for (const auto& [kind, expected] : reference.items()) {
    SCOPED_TRACE(kind);
    // Each model directory gets a tokenizer_config.json naming "</s>" as the end token, which
    // Create reads and which eos_id must then report as 2.
    models.Write(kind + "/tokenizer_config.json", R"({"eos_token": "</s>"})");
    const auto tokenizer = Tokenizer::Create((models.path() / kind).string());
    ASSERT_NE(tokenizer, nullptr);
    EXPECT_EQ(tokenizer->postproc_type(), "byte_fallback");
    EXPECT_EQ(tokenizer->eos_id(), 2);
    // The expected results line up with the corpus by index, so both must have the same length.
    ASSERT_EQ(expected.size(), corpus.size());
    for (size_t i = 0; i < corpus.size(); ++i) {
      const auto ids = expected[i].at("ids").get<std::vector<int32_t>>();
      const auto decoded = expected[i].at("decoded").get<std::string>();
      // Comparing JSON dumps makes a mismatch print both id lists as readable text.
      EXPECT_EQ(nlohmann::json(tokenizer->Encode(corpus[i].bytes)).dump(),
                nlohmann::json(ids).dump())
          << "encoding '" << corpus[i].name << "'";
      EXPECT_EQ(tokenizer->Decode(ids), decoded) << "decoding '" << corpus[i].name << "'";

      // A fresh decoder for each entry, so no bytes held back from one entry leak into the next.
      StreamDecoder stream(*tokenizer);
      std::string streamed;
      for (int32_t id : ids) {
        const std::string piece = stream.Push(id);
        // Each pushed piece must be whole UTF-8 characters; an incomplete character's bytes stay
        // held until it completes.
        EXPECT_TRUE(tokenizers::engine::IsValidUtf8(piece)) << corpus[i].name;
        streamed += piece;
      }
      // Flush returns whatever is still held, so the pieces plus the flush must rebuild the full
      // decoded text.
      EXPECT_EQ(streamed + stream.Flush(), decoded) << "streaming '" << corpus[i].name << "'";
    }
  }
}

}  // namespace
}  // namespace torv::torv_components
