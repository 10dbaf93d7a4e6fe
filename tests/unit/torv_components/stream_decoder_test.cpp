// Streaming an answer token by token: pieces are always whole characters, byte pieces become
// their bytes, and the pieces with the final flush add up to the decode of the whole answer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/tokenizer_fixtures.h"
#include "tokenizer/engine/utf8.h"
#include "torv_components/stream_decoder.h"

namespace torv::torv_components {
namespace {

using testing::ByteFallbackDefinition;
using testing::ByteLevelDefinition;

// ByteToken(0x0A) gives 13 and ByteToken(0xFF) gives 258, so all 256 byte pieces fit in ids 3 to
// 258, just below kSpace.
int32_t ByteToken(unsigned char b) { return 3 + b; }  // <0xNN> in the byte-fallback fixture
// "▁" 259, "H" 260, "i" 261, "▁H" 262, "▁Hi" 263 in the byte-fallback fixture.
constexpr int32_t kSpace = 259, kH = 260, kSpaceHi = 263;

// Builds a tokenizer from one of two in-memory fixtures; the third constructor argument is
// "byte_fallback" for the fixture with the five extra pieces and empty for the byte-level one, and
// the byte-fallback cases depend on that type.
Tokenizer MakeTokenizer(bool byte_fallback) {
  const auto definition = byte_fallback
                              ? ByteFallbackDefinition({"\u2581", "H", "i", "\u2581H", "\u2581Hi"})
                              : ByteLevelDefinition();
  auto implementation = tokenizers::Tokenizer::FromBlobJSON(definition.dump());
  // A fixture the library rejects throws here, so a broken fixture fails the test at setup rather
  // than later on a null implementation.
  if (!implementation) throw std::runtime_error("fixture refused");
  return Tokenizer(std::move(implementation), "", byte_fallback ? "byte_fallback" : "");
}

// pieces lines up with ids index by index, and the pieces followed by rest must equal Decode of
// all the ids.
struct StreamCase {
  const char* name;
  bool byte_fallback;
  std::vector<int32_t> ids;
  std::vector<std::string> pieces;  // what each Push returns
  std::string rest;                 // what Flush returns
};
// Lets gtest print a failing case by its name instead of the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamDecoding : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamDecoding, HandsOutWholeCharactersThatAddUpToTheAnswer) {
  const StreamCase& c = GetParam();
  const Tokenizer tokenizer = MakeTokenizer(c.byte_fallback);
  StreamDecoder stream(tokenizer);
  std::vector<std::string> pieces;
  std::string streamed;
  for (int32_t id : c.ids) {
    // Each Push result is checked for valid UTF-8 on its own, so a piece that splits a multi-byte
    // character fails here even when the joined text is right.
    pieces.push_back(stream.Push(id));
    EXPECT_TRUE(tokenizers::engine::IsValidUtf8(pieces.back()));
    streamed += pieces.back();
  }
  EXPECT_EQ(pieces, c.pieces);
  // Flush returns what is still held; in the incomplete cases that is one U+FFFD for the
  // unfinished bytes.
  EXPECT_EQ(stream.Flush(), c.rest);
  EXPECT_EQ(streamed + c.rest, tokenizer.Decode(c.ids));
  // A second Flush must give nothing, so the first one has to clear the held bytes.
  EXPECT_EQ(stream.Flush(), "") << "a flush ends the answer";
}

// In the byte-level fixture the cases write raw bytes as ids, e.g. 0xE4 0xBD 0xA0, which must come
// out together as U+4F60 on the third Push.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamDecoding,
    ::testing::Values(
        StreamCase{"character_over_byte_tokens",
                   false,
                   {0xE4, 0xBD, 0xA0, 'a'},
                   {"", "", "\u4F60", "a"},
                   ""},
        StreamCase{"emoji_after_text",
                   false,
                   {'o', 'k', 0xF0, 0x9F, 0x98, 0x80},
                   {"o", "k", "", "", "", "\U0001F600"},
                   ""},
        StreamCase{"incomplete_at_the_end", false, {'a', 0xE4, 0xBD}, {"a", "", ""}, "\uFFFD"},
        StreamCase{"stray_byte_then_text",
                   false,
                   {0xFF, 'a'},
                   {"",
                    "\uFFFD"
                    "a"},
                   ""},
        StreamCase{"continuation_without_lead",
                   false,
                   {0xA0, 0xE4, 0xBD, 0xA0},
                   {"", "", "", "\uFFFD\u4F60"},
                   ""},
        StreamCase{"byte_pieces_become_their_bytes",
                   true,
                   {kSpaceHi, ByteToken(0xE4), ByteToken(0xBD), ByteToken(0xA0), kSpace, kH},
                   {"Hi", "", "", "\u4F60", " ", "H"},
                   ""},
        StreamCase{"newline_byte_piece",
                   true,
                   {kSpaceHi, ByteToken(0x0A), kSpaceHi},
                   {"Hi", "\n", " Hi"},
                   ""},
        StreamCase{"leading_space_stripped_once", true, {kSpace, kSpace, kH}, {"", " ", "H"}, ""},
        StreamCase{"incomplete_byte_pieces_at_the_end",
                   true,
                   {kSpaceHi, ByteToken(0xE4), ByteToken(0xBD)},
                   {"Hi", "", ""},
                   "\uFFFD"}),
    [](const auto& info) { return info.param.name; });

TEST(StreamDecoder, ResetForgetsTheAnswer) {
  const Tokenizer tokenizer = MakeTokenizer(false);
  StreamDecoder stream(tokenizer);
  EXPECT_EQ(stream.Push(0xE4), "");
  // Reset drops the pending 0xE4, so 'a' comes out alone and Flush has no U+FFFD left to give.
  stream.Reset();
  EXPECT_EQ(stream.Push('a'), "a");
  EXPECT_EQ(stream.Flush(), "");
}

}  // namespace
}  // namespace torv::torv_components
