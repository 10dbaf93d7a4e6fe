// The tokenizer engine's components and pipeline on small definitions built in memory; the
// oracle tests compare it with the reference library on real files.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/tokenizer_fixtures.h"
#include "tokenizer/engine/byte_level.h"
#include "tokenizer/engine/decoder.h"
#include "tokenizer/engine/json_fields.h"
#include "tokenizer/engine/normalizer.h"
#include "tokenizer/engine/pre_tokenizer.h"

namespace tokenizers::engine {
namespace {

using torv::testing::ByteFallbackDefinition;
using torv::testing::ByteLevelDefinition;
using torv::testing::Json;
using torv::testing::MakeEngine;
using Ids = std::vector<int32_t>;

// `depth` Sequences each holding the next, the innermost holding leaf.
Json NestedSequences(const char* list, const Json& leaf, int depth) {
  // Each pass wraps the current component as the only element of a Sequence whose step list is
  // named by `list`, so depth 0 returns the leaf itself and depth 2 gives
  // Sequence[Sequence[leaf]]; the nesting-bound cases call it with kMaxSequenceNesting and one
  // more.
  Json component = leaf;
  for (int i = 0; i < depth; ++i) {
    component = {{"type", "Sequence"}, {list, Json::array({component})}};
  }
  return component;
}

// Ids of the byte-fallback fixture: <0xNN> is 3 + NN; the named tokens follow from 259.
constexpr int32_t kUnk = 0, kBos = 1, kEos = 2;
// Bytes 0..255 take ids 3..258, so 0xE4 becomes 3 + 228 = 231, and the first free id after them is
// 259.
int32_t ByteToken(unsigned char b) { return 3 + b; }
// The constants below match these words taken in order from 259: "▁" 259, "H" 260, "i" 261, "▁H"
// 262, "▁Hi" 263, so kSpace + 3 names "▁H".
const std::vector<std::string> kWords = {"\u2581", "H", "i", "\u2581H", "\u2581Hi"};
constexpr int32_t kSpace = 259, kH = 260, kI = 261, kSpaceHi = 263;
// Merging "▁" with "H" and then "▁H" with "i" builds "▁Hi", which is how the text "Hi" (after the
// ▁ prefix) becomes the single id kSpaceHi.
const torv::testing::Rules kWordRules = {{"\u2581", "H"}, {"\u2581H", "i"}};

// Printable bytes keep their own character; the rest are numbered in order from U+0100, so
// 0x00..0x20 take U+0100..U+0120, 0x7F the next (U+0121), and 0x7F..0xA0 plus 0xAD follow to reach
// U+0143.
TEST(ByteLevelAlphabet, MapsBytesAsGpt2Does) {
  EXPECT_EQ(ByteLevelChar(' '), "\u0120");   // Ġ
  EXPECT_EQ(ByteLevelChar('\n'), "\u010A");  // Ċ
  EXPECT_EQ(ByteLevelChar('a'), "a");
  EXPECT_EQ(ByteLevelChar(0x7F), "\u0121");
  EXPECT_EQ(ByteLevelChar(0xAD), "\u0143");
  EXPECT_EQ(ByteLevelChar(0xE9), "\u00E9");
  for (int b = 0; b < 256; ++b) {
    std::string bytes;
    // Every one of the 256 bytes must map back to itself, so the alphabet loses no byte.
    ASSERT_TRUE(ByteLevelToBytes(ByteLevelChar(static_cast<unsigned char>(b)), bytes));
    EXPECT_EQ(bytes, std::string(1, static_cast<char>(b)));
  }
  // U+2581 is outside the alphabet, so the conversion fails, and the test requires that the output
  // stays empty rather than keeping the "<" already read.
  std::string bytes;
  EXPECT_FALSE(ByteLevelToBytes("<\u2581>", bytes));
  EXPECT_TRUE(bytes.empty());
}

// One merge case: the rules in rank order, the input text and the ids Encode must return.
struct EncodeCase {
  const char* name;
  torv::testing::Rules rules;
  std::string text;
  Ids ids;
};
// Lets gtest print a case by its name in failure messages instead of dumping its fields.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class BpeMerges : public ::testing::TestWithParam<EncodeCase> {};

// Merge rules apply lowest rank first, the leftmost pair among equals, never across pieces.
TEST_P(BpeMerges, EncodeByRankThenPosition) {
  // In this fixture a byte's id is its own value (the raw_bytes case gets 0xC3, 0xA9) and each
  // rule's result takes the next id from 256; false asks for no special tokens.
  const auto engine = MakeEngine(ByteLevelDefinition(GetParam().rules));
  EXPECT_EQ(engine->Encode(GetParam().text, false), GetParam().ids);
}

// Trace for "abc": the pairs are (a,b) rank 1 and (b,c) rank 0, so b+c merges first into 256, then
// a+bc by rank 2 gives 258 instead of {257, 'c'}.
const torv::testing::Rules kAbcRules = {{"b", "c"}, {"a", "b"}, {"a", "bc"}};  // 256, 257, 258

// With "bcb", bc becomes 256 and no rule joins it to the last b; with "aaa" the leftmost a+a
// merges first; "a b" is cut into "a" and " b" before merging, so the rule "a"+" " never sees its
// pair while " "+"b" does.
INSTANTIATE_TEST_SUITE_P(
    Cases, BpeMerges,
    ::testing::Values(EncodeCase{"rank_decides", kAbcRules, "abc", {258}},
                      EncodeCase{"one_rule", kAbcRules, "ab", {257}},
                      EncodeCase{"repeated_pair", kAbcRules, "abab", {257, 257}},
                      EncodeCase{"leftover_symbol", kAbcRules, "bcb", {256, 'b'}},
                      EncodeCase{"no_rule", kAbcRules, "cab", {'c', 257}},
                      EncodeCase{"leftmost_of_equals", {{"a", "a"}}, "aaa", {256, 'a'}},
                      EncodeCase{"pairs_of_equals", {{"a", "a"}}, "aaaa", {256, 256}},
                      EncodeCase{"pieces_bound_merges", {{"a", " "}}, "a b", {'a', ' ', 'b'}},
                      EncodeCase{"space_joins_word", {{" ", "b"}}, "a b", {'a', 256}},
                      EncodeCase{"raw_bytes", {}, "\u00E9", {0xC3, 0xA9}},
                      EncodeCase{"empty", {}, "", {}}),
    [](const auto& info) { return info.param.name; });

// The stray 0xFF is replaced by U+FFFD before encoding, so both texts must give the same ids.
TEST(ByteLevelBpe, RepairsIllFormedInputAndDecodesBytes) {
  const auto engine = MakeEngine(ByteLevelDefinition());
  EXPECT_EQ(engine->Encode("a\xFF"
                           "b",
                           false),
            engine->Encode("a\uFFFD"
                           "b",
                           false));
  EXPECT_EQ(engine->Decode({0xC3, 0xA9}, false), "\u00E9");
  // The two bytes start a three-byte character that never ends, so they become one replacement,
  // not two.
  EXPECT_EQ(engine->Decode({0xE4, 0xBD}, false), "\uFFFD");  // incomplete character
  // A continuation byte with no lead becomes one replacement and the 'a' after it survives.
  EXPECT_EQ(engine->Decode({0xA9, 'a'}, false),
            "\uFFFD"
            "a");
}

// With only the rule a+b, "abc" ends as {256, 'c'} and the vocabulary entry 300 is never reached;
// ignore_merges makes the engine look the whole piece up first.
TEST(ByteLevelBpe, IgnoreMergesTakesAWholePieceFromTheVocabulary) {
  Json definition = ByteLevelDefinition({{"a", "b"}});
  definition["model"]["vocab"]["abc"] = 300;  // reachable by no merge rule
  EXPECT_EQ(MakeEngine(definition)->Encode("abc", false), (Ids{256, 'c'}));
  definition["model"]["ignore_merges"] = true;
  EXPECT_EQ(MakeEngine(definition)->Encode("abc", false), (Ids{300}));
}

// One byte-fallback case: the text, its ids and the text Decode must rebuild from those ids.
struct ByteFallbackCase {
  const char* name;
  std::string text;
  Ids ids;
  std::string decoded;
};
void PrintTo(const ByteFallbackCase& c, std::ostream* os) { *os << c.name; }

class ByteFallbackBpe : public ::testing::TestWithParam<ByteFallbackCase> {};

TEST_P(ByteFallbackBpe, EncodesAndDecodes) {
  // Each case checks both directions: the text encodes to the ids and the ids decode back to the
  // expected text.
  const auto engine = MakeEngine(ByteFallbackDefinition(kWords, kWordRules));
  EXPECT_EQ(engine->Encode(GetParam().text, false), GetParam().ids);
  EXPECT_EQ(engine->Decode(GetParam().ids, false), GetParam().decoded);
}

// " Hi" becomes "▁▁Hi": the first ▁ finds no rule and stays 259, the rest merges to 263; "你" is
// not a word, so its UTF-8 bytes E4 BD A0 come out as byte tokens after the ▁; "</s>" is matched
// before normalisation and gets no ▁; in "<s>H" the text after <s> gets its own ▁, so "H" becomes
// "▁H" (262), which decodes as " H".
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteFallbackBpe,
    ::testing::Values(
        ByteFallbackCase{"word", "Hi", {kSpaceHi}, "Hi"},
        ByteFallbackCase{"two_words", "Hi Hi", {kSpaceHi, kSpaceHi}, "Hi Hi"},
        ByteFallbackCase{"leading_space", " Hi", {kSpace, kSpaceHi}, " Hi"},
        ByteFallbackCase{"unknown_character_as_bytes",
                         "\u4F60",
                         {kSpace, ByteToken(0xE4), ByteToken(0xBD), ByteToken(0xA0)},
                         "\u4F60"},
        ByteFallbackCase{"special_token_not_normalised", "Hi</s>", {kSpaceHi, kEos}, "Hi</s>"},
        ByteFallbackCase{"each_text_run_gets_the_prefix", "<s>H", {kBos, kSpace + 3}, "<s> H"},
        ByteFallbackCase{"empty", "", {}, ""}),
    [](const auto& info) { return info.param.name; });

// "你好H你" becomes ▁, then 你好 fused into one unknown, then H, then 你 as a second unknown; ▁ stays
// alone because no rule joins it to an unknown character.
TEST(ByteFallbackBpe, UnknownCharactersWithoutByteTokens) {
  Json definition = ByteFallbackDefinition(kWords, kWordRules);
  definition["model"]["byte_fallback"] = false;
  EXPECT_EQ(MakeEngine(definition)->Encode("\u4F60\u597DH\u4F60", false),
            (Ids{kSpace, kUnk, kH, kUnk}))
      << "unknown characters in a row fuse into one unknown token";
  // Without fusing, each unknown character gets its own kUnk.
  definition["model"]["fuse_unk"] = false;
  EXPECT_EQ(MakeEngine(definition)->Encode("\u4F60\u597D", false), (Ids{kSpace, kUnk, kUnk}));
  // With no unknown token, "你好i" keeps only ▁ and i.
  definition["model"]["unk_token"] = nullptr;
  EXPECT_EQ(MakeEngine(definition)->Encode("\u4F60\u597Di", false), (Ids{kSpace, kI}))
      << "without an unknown token they are dropped";
}

// Byte tokens are joined before repair, so the truncated E4 BD gives one replacement and a lone
// 0xFF between 'a' and 'b' gives one replacement between them.
TEST(ByteFallbackBpe, IllFormedBytePiecesBecomeOneReplacementPerSubpart) {
  const auto engine = MakeEngine(ByteFallbackDefinition(kWords, kWordRules));
  EXPECT_EQ(engine->Decode({ByteToken(0xE4), ByteToken(0xBD)}, false), "\uFFFD");
  EXPECT_EQ(engine->Decode({ByteToken('a'), ByteToken(0xFF), ByteToken('b')}, false),
            "a\uFFFD"
            "b")
      << "a stray byte must not erase the characters around it";
}

// The template adds kBos only when Encode is asked for special tokens.
TEST(PostProcessing, TemplateAddsSpecialTokensOnlyOnRequest) {
  const auto engine = MakeEngine(ByteFallbackDefinition(kWords, kWordRules));
  EXPECT_EQ(engine->Encode("Hi", true), (Ids{kBos, kSpaceHi}));
  EXPECT_EQ(engine->Encode("Hi", false), (Ids{kSpaceHi}));

  // A ByteLevel processor ahead of the template in a Sequence must leave the ids as they were,
  // with kBos still added.
  Json definition = ByteFallbackDefinition(kWords, kWordRules);
  definition["post_processor"] = {
      {"type", "Sequence"},
      {"processors",
       {{{"type", "ByteLevel"}, {"trim_offsets", false}}, definition["post_processor"]}}};
  EXPECT_EQ(MakeEngine(definition)->Encode("Hi", true), (Ids{kBos, kSpaceHi}));
}

struct AddedCase {
  const char* name;
  // Added token objects (ids from 300). A vector, not a Json: one braced element would make the
  // Json a copy of it under clang and an array holding it under gcc.
  std::vector<Json> tokens;
  // When set, it replaces the fixture's normalizer with one of this type.
  const char* normalizer;  // type, or null
  std::string text;
  Ids ids;
};
void PrintTo(const AddedCase& c, std::ostream* os) { *os << c.name; }

// All flags start false except special; update overwrites just the keys that flags holds, so a
// case names only the flags it turns on.
Json Added(int id, const char* content, Json flags = Json::object()) {
  Json token = {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
                {"rstrip", false}, {"normalized", false}, {"special", true}};
  token.update(flags);
  return token;
}

class AddedTokens : public ::testing::TestWithParam<AddedCase> {};

TEST_P(AddedTokens, AreFoundBeforeThePipeline) {
  Json definition = ByteLevelDefinition();
  // Json built from a vector is an array of the token objects.
  definition["added_tokens"] = Json(GetParam().tokens);
  if (GetParam().normalizer != nullptr) {
    definition["normalizer"] = {{"type", GetParam().normalizer}};
  }
  EXPECT_EQ(MakeEngine(definition)->Encode(GetParam().text, false), GetParam().ids);
}

// In "xabcd", both ab and abc start at 1 and the longer wins; in "abcd", ab starts at 0 and bcd at
// 1, so the earlier match wins over the longer one; lstrip and rstrip swallow the blanks beside
// the token; single_word matches only between blanks; a normalized token is matched in NFKC text,
// where "ﬁ" and its own content both become "fi", while a raw token is matched in the text as
// given.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddedTokens,
    ::testing::Values(
        AddedCase{"inside_a_word", {Added(300, "<x>")}, nullptr, "a<x>b", {'a', 300, 'b'}},
        AddedCase{"longest_at_a_place",
                  {Added(300, "ab"), Added(301, "abc")},
                  nullptr,
                  "xabcd",
                  {'x', 301, 'd'}},
        AddedCase{"leftmost_before_longer",
                  {Added(300, "bcd"), Added(301, "ab")},
                  nullptr,
                  "abcd",
                  {301, 'c', 'd'}},
        AddedCase{"spaces_stay_without_lstrip",
                  {Added(300, "<l>")},
                  nullptr,
                  "a  <l>b",
                  {'a', ' ', ' ', 300, 'b'}},
        AddedCase{"lstrip_takes_spaces_on_the_left",
                  {Added(300, "<l>", {{"lstrip", true}})},
                  nullptr,
                  "a  <l>b",
                  {'a', 300, 'b'}},
        AddedCase{"rstrip_takes_spaces_on_the_right",
                  {Added(300, "<r>", {{"rstrip", true}})},
                  nullptr,
                  "a<r> \t b",
                  {'a', 300, 'b'}},
        AddedCase{"single_word_inside_a_word",
                  {Added(300, "<w>", {{"single_word", true}})},
                  nullptr,
                  "a<w>b",
                  {'a', '<', 'w', '>', 'b'}},
        AddedCase{"single_word_alone",
                  {Added(300, "<w>", {{"single_word", true}})},
                  nullptr,
                  "a <w> b",
                  {'a', ' ', 300, ' ', 'b'}},
        AddedCase{"normalized_token_in_normalised_text",
                  {Added(300, "fi", {{"normalized", true}})},
                  "NFKC",
                  "\uFB01x",
                  {300, 'x'}},
        AddedCase{"normalized_token_content_is_normalised",
                  {Added(300, "\uFB01", {{"normalized", true}})},
                  "NFKC",
                  "fix",
                  {300, 'x'}},
        AddedCase{"raw_token_in_raw_text", {Added(300, "\uFB01")}, "NFKC", "\uFB01x", {300, 'x'}}),
    [](const auto& info) { return info.param.name; });

// "a" is already id 97 in the byte model, so adding it changes no count: the vocabulary is 256
// bytes plus <x>; a name or id found nowhere gives -1 or an empty string.
TEST(AddedTokens, TakePrecedenceInTheIdMapsAndCountOnceInTheVocabulary) {
  Json definition = ByteLevelDefinition();
  definition["added_tokens"] = {Added(300, "<x>", {{"special", true}}), Added(97, "a")};
  const auto engine = MakeEngine(definition);
  EXPECT_EQ(engine->TokenToId("<x>"), 300);
  EXPECT_EQ(engine->IdToToken(300), "<x>");
  EXPECT_EQ(engine->TokenToId("a"), 97);
  EXPECT_EQ(engine->TokenToId("<y>"), -1);
  EXPECT_EQ(engine->IdToToken(299), "");
  EXPECT_EQ(engine->GetVocabSize(), 257u) << "256 bytes and <x>; a is in the model already";
}

TEST(Decoding, SkipsUnknownIdsAndOptionallySpecialTokens) {
  Json definition = ByteLevelDefinition();
  definition["added_tokens"] = Json::array({Added(300, "<x>")});
  const auto engine = MakeEngine(definition);
  size_t unknown = 0;
  // 5000 and -1 match no token, so they are left out and counted: two unknowns.
  EXPECT_EQ(engine->Decode({'a', 300, 5000, -1, 'b'}, false, &unknown), "a<x>b");
  EXPECT_EQ(unknown, 2u);
  // With special tokens skipped, <x> drops out too.
  EXPECT_EQ(engine->Decode({'a', 300, 'b'}, true), "ab");
  definition["decoder"] = nullptr;
  EXPECT_EQ(MakeEngine(definition)->Decode({'a', 'b'}, false), "a b")
      << "without a decoder, token texts are joined by spaces";
}

struct PiecesCase {
  const char* name;
  Json config;
  std::string text;
  std::vector<std::string> pieces;
};
void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

// Builds a Split on a literal string with the given behavior name; invert makes the non-matching
// text the part the behavior treats as separators.
Json SplitOn(const char* literal, const char* behavior, bool invert = false) {
  return {{"type", "Split"},
          {"pattern", {{"String", literal}}},
          {"behavior", behavior},
          {"invert", invert}};
}

class PreTokenizers : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(PreTokenizers, CutTextIntoPieces) {
  bool byte_level = false;
  // MakePreTokenizer reports through byte_level whether a ByteLevel step is present; this test
  // does not check it.
  const auto pre_tokenizer = MakePreTokenizer(GetParam().config, &byte_level);
  // The text starts as one piece covering all of it; PreTokenize replaces the list with [begin,
  // end) byte offsets into text.text.
  PreTokenizedText text{GetParam().text, {{0, GetParam().text.size()}}};
  pre_tokenizer->PreTokenize(text);
  std::vector<std::string> pieces;
  for (const auto& [begin, end] : text.pieces)
    pieces.push_back(text.text.substr(begin, end - begin));
  EXPECT_EQ(pieces, GetParam().pieces);
}

// For "a-b--c": Removed drops each "-"; Isolated keeps each as its own piece; the Merged behaviors
// glue each "-" to the neighbouring text, leaving the middle "-" alone; Contiguous keeps "--"
// whole; inverted Removed keeps only the dashes. "x*" also matches empty text at a and b, yet
// empty matches yield no pieces; \p{N}{1,3} cuts 1234 into 123 and 4. The ByteLevel regex keeps a
// space with the word after it, so the second of two spaces joins "there"; add_prefix_space adds a
// space to "a" but none to " b", which has one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreTokenizers,
    ::testing::Values(
        PiecesCase{"removed", SplitOn("-", "Removed"), "a-b--c", {"a", "b", "c"}},
        PiecesCase{"isolated", SplitOn("-", "Isolated"), "a-b--c", {"a", "-", "b", "-", "-", "c"}},
        PiecesCase{"merged_with_previous",
                   SplitOn("-", "MergedWithPrevious"),
                   "a-b--c",
                   {"a-", "b-", "-", "c"}},
        PiecesCase{
            "merged_with_next", SplitOn("-", "MergedWithNext"), "a-b--c", {"a", "-b", "-", "-c"}},
        PiecesCase{"contiguous", SplitOn("-", "Contiguous"), "a-b--c", {"a", "-", "b", "--", "c"}},
        PiecesCase{"inverted_removed", SplitOn("-", "Removed", true), "a-b--c", {"-", "-", "-"}},
        PiecesCase{"regex_empty_matches",
                   {{"type", "Split"},
                    {"pattern", {{"Regex", "x*"}}},
                    {"behavior", "Isolated"},
                    {"invert", false}},
                   "axxb",
                   {"a", "xx", "b"}},
        PiecesCase{"regex_unicode_classes",
                   {{"type", "Split"},
                    {"pattern", {{"Regex", "\\p{N}{1,3}"}}},
                    {"behavior", "Isolated"},
                    {"invert", false}},
                   "ab1234\u4E00",
                   {"ab", "123", "4", "\u4E00"}},
        PiecesCase{"regex_case_insensitive_group",
                   {{"type", "Split"},
                    {"pattern", {{"Regex", "(?i:'s|'ll)"}}},
                    {"behavior", "Isolated"},
                    {"invert", false}},
                   "IT'S WE'LL",
                   {"IT", "'S", " WE", "'LL"}},
        PiecesCase{"byte_level_words",
                   {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}},
                   "Hi  there's 42!\n",
                   {"Hi", " ", " there", "'s", " 42", "!", "\n"}},
        PiecesCase{"byte_level_prefix_space_per_piece",
                   {{"type", "Sequence"},
                    {"pretokenizers",
                     {SplitOn("-", "Removed"),
                      {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", false}}}}},
                   "a- b",
                   {" a", " b"}}),
    [](const auto& info) { return info.param.name; });

struct NormalizeCase {
  const char* name;
  Json config;
  std::string text;
  std::string normalized;
};
void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }

class Normalizers : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(Normalizers, RewriteText) {
  const auto normalizer = MakeNormalizer(GetParam().config);
  std::string text = GetParam().text;
  // Normalize rewrites the string in place.
  normalizer->Normalize(text);
  EXPECT_EQ(text, GetParam().normalized);
}

// NFC composes e with U+0301 into é and A with U+030A into Å, and also maps the Angstrom sign
// U+212B to Å; NFKC folds ﬁ to "fi", ① to "1" and fullwidth Ａ to "A"; Prepend adds nothing to
// empty text; the regex Replace collapses " \t\n " into one space; the Sequence runs its steps in
// order, so "a b" becomes "▁a b" and then "▁a▁b".
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalizers,
    ::testing::Values(
        NormalizeCase{
            "nfc_composes", {{"type", "NFC"}}, "e\u0301 A\u030A \u212B", "\u00E9 \u00C5 \u00C5"},
        NormalizeCase{"nfc_keeps_composed", {{"type", "NFC"}}, "\u00E9\u4F60", "\u00E9\u4F60"},
        NormalizeCase{"nfd_decomposes", {{"type", "NFD"}}, "\u00E9", "e\u0301"},
        NormalizeCase{"nfkc_folds_compatibility", {{"type", "NFKC"}}, "\uFB01\u2460\uFF21", "fi1A"},
        NormalizeCase{"nfkd_folds_and_decomposes", {{"type", "NFKD"}}, "\uFB01\u00E9", "fie\u0301"},
        NormalizeCase{"prepend", {{"type", "Prepend"}, {"prepend", "\u2581"}}, "a", "\u2581a"},
        NormalizeCase{
            "prepend_leaves_empty_text", {{"type", "Prepend"}, {"prepend", "\u2581"}}, "", ""},
        NormalizeCase{"replace_literal",
                      {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}},
                      " a b ",
                      "\u2581a\u2581b\u2581"},
        NormalizeCase{"replace_regex",
                      {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
                      "a \t\n b",
                      "a b"},
        NormalizeCase{"sequence_nested_to_the_bound",
                      NestedSequences("normalizers", {{"type", "Prepend"}, {"prepend", "\u2581"}},
                                      kMaxSequenceNesting),
                      "a", "\u2581a"},
        NormalizeCase{
            "sequence_in_order",
            {{"type", "Sequence"},
             {"normalizers",
              {{{"type", "Prepend"}, {"prepend", "\u2581"}},
               {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}}}}},
            "a b",
            "\u2581a\u2581b"}),
    [](const auto& info) { return info.param.name; });

struct DecodeCase {
  const char* name;
  Json config;
  std::vector<std::string> tokens;
  std::string text;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decoders : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoders, TurnTokensIntoText) {
  std::vector<std::string> tokens = GetParam().tokens;
  // Decode rewrites the token texts in place; the test then joins them as they are.
  MakeDecoder(GetParam().config)->Decode(tokens);
  std::string text;
  for (const auto& token : tokens) text += token;
  EXPECT_EQ(text, GetParam().text);
}

// ByteLevel turns Ġ and Ċ back into a space and a newline, and passes through unchanged a token
// holding characters outside its alphabet; ByteFallback accepts lower-case hex and leaves "<0xZZ>"
// and the unclosed "<0x41" as text; Strip removes up to start leading and stop trailing copies of
// content from each token, so "  a  " with 2 and 1 becomes "a " and " " becomes empty; Fuse first
// joins " a b" into one token, so Strip removes only its first space.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decoders,
    ::testing::Values(
        DecodeCase{"byte_level", {{"type", "ByteLevel"}}, {"\u0120hello", "\u010A"}, " hello\n"},
        DecodeCase{"byte_level_keeps_foreign_tokens",
                   {{"type", "ByteLevel"}},
                   {"a", "<\uFF5Cx\uFF5C>", "b"},
                   "a<\uFF5Cx\uFF5C>b"},
        DecodeCase{"byte_fallback_character",
                   {{"type", "ByteFallback"}},
                   {"<0xE4>", "<0xbd>", "<0xA0>", "x"},
                   "\u4F60x"},
        DecodeCase{"byte_fallback_not_a_byte_token",
                   {{"type", "ByteFallback"}},
                   {"<0xZZ>", "<0x41"},
                   "<0xZZ><0x41"},
        DecodeCase{"strip_start",
                   {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}},
                   {"  a "},
                   " a "},
        DecodeCase{"strip_both",
                   {{"type", "Strip"}, {"content", " "}, {"start", 2}, {"stop", 1}},
                   {"  a  ", " "},
                   "a "},
        DecodeCase{"replace",
                   {{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
                   {"\u2581a", "\u2581\u2581b"},
                   " a  b"},
        DecodeCase{"fuse_then_strip",
                   {{"type", "Sequence"},
                    {"decoders",
                     {{{"type", "Fuse"}},
                      {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}},
                   {" a", " b"},
                   "a b"}),
    [](const auto& info) { return info.param.name; });

// message is a fragment that the exception text must contain.
struct RefusedCase {
  const char* name;
  std::string json;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

std::string Patched(const Json& patch) {
  Json definition = ByteLevelDefinition({{"a", "b"}});
  // merge_patch merges objects member by member, replaces arrays and scalars, and deletes a member
  // patched to null, so "vocab": null removes the vocabulary.
  definition.merge_patch(patch);
  return definition.dump();
}

class RefusedDefinitions : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDefinitions, NameWhatIsWrong) {
  // Parsing and construction are both inside the try, so a refusal from either passes; an
  // exception of another type is not caught and fails the test.
  try {
    TokenizerEngine engine(ReadTokenizerJson(GetParam().json));
    FAIL() << "the definition was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// The base has the rule a+b, so the rule "a q" needs "aq" in the vocabulary; the nesting case goes
// one level past kMaxSequenceNesting; the vocab entries add "zz" with a negative or string id.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDefinitions,
    ::testing::Values(
        RefusedCase{"malformed_json", "{\"model\": ", "tokenizer.json is not valid JSON"},
        RefusedCase{"not_an_object", "[1, 2]", "not a JSON object"},
        RefusedCase{"no_model", "{\"normalizer\": null}", "no model object"},
        RefusedCase{"normalizer", Patched({{"normalizer", {{"type", "Lowercase"}}}}),
                    "unsupported normalizer type 'Lowercase'"},
        RefusedCase{"pre_tokenizer", Patched({{"pre_tokenizer", {{"type", "Metaspace"}}}}),
                    "unsupported pre_tokenizer type 'Metaspace'"},
        RefusedCase{"model", Patched({{"model", {{"type", "WordPiece"}}}}),
                    "unsupported model type 'WordPiece'"},
        RefusedCase{"decoder", Patched({{"decoder", {{"type", "Metaspace"}}}}),
                    "unsupported decoder type 'Metaspace'"},
        RefusedCase{"post_processor",
                    Patched({{"post_processor", {{"type", "RobertaProcessing"}}}}),
                    "unsupported post_processor type 'RobertaProcessing'"},
        RefusedCase{
            "step_after_byte_level",
            Patched({{"pre_tokenizer",
                      {{"type", "Sequence"},
                       {"pretokenizers", {{{"type", "ByteLevel"}}, SplitOn("-", "Removed")}}}}}),
            "after ByteLevel"},
        RefusedCase{"truncation", Patched({{"truncation", {{"max_length", 8}}}}),
                    "truncation is not supported"},
        RefusedCase{"dropout", Patched({{"model", {{"dropout", 0.1}}}}),
                    "'dropout' is not supported"},
        RefusedCase{"subword_prefix", Patched({{"model", {{"continuing_subword_prefix", "##"}}}}),
                    "'continuing_subword_prefix' is not supported"},
        RefusedCase{"bad_regex",
                    Patched({{"pre_tokenizer",
                              {{"type", "Split"},
                               {"pattern", {{"Regex", "(a"}}},
                               {"behavior", "Isolated"},
                               {"invert", false}}}}),
                    "does not compile"},
        RefusedCase{"bad_behavior", Patched({{"pre_tokenizer", SplitOn("-", "Sideways")}}),
                    "unknown behavior 'Sideways'"},
        RefusedCase{"merge_outside_vocabulary", Patched({{"model", {{"merges", {"a q"}}}}}),
                    "needs 'aq', which is not in the vocabulary"},
        RefusedCase{"merge_not_two_tokens", Patched({{"model", {{"merges", {"ab"}}}}}),
                    "rule 'ab' is not two tokens"},
        RefusedCase{"merges_as_a_string", Patched({{"model", {{"merges", "a b"}}}}),
                    "model.merges must be a list of merge rules, not a string"},
        RefusedCase{"merges_as_an_object", Patched({{"model", {{"merges", {{"a", "b"}}}}}}),
                    "model.merges must be a list of merge rules, not an object"},
        RefusedCase{"sequence_nested_past_the_bound",
                    Patched({{"normalizer", NestedSequences("normalizers", {{"type", "NFC"}},
                                                            kMaxSequenceNesting + 1)}}),
                    "normalizer: Sequence nested deeper than 16 levels"},
        RefusedCase{"unknown_token_missing", Patched({{"model", {{"unk_token", "<nope>"}}}}),
                    "model.unk_token '<nope>' is not in the vocabulary"},
        RefusedCase{"empty_vocabulary",
                    Patched({{"model", {{"vocab", nullptr}, {"merges", nullptr}}}}),
                    "size > 0 does not hold"},
        RefusedCase{"negative_id", Patched({{"model", {{"vocab", {{"zz", -1}}}}}}), "out of range"},
        RefusedCase{"id_not_integer", Patched({{"model", {{"vocab", {{"zz", "1"}}}}}}),
                    "the id of 'zz' is not an integer"},
        RefusedCase{"added_token_without_content", Patched({{"added_tokens", {{{"id", 400}}}}}),
                    "member 'content' must be a string"},
        RefusedCase{"strip_of_two_characters",
                    Patched({{"decoder",
                              {{"type", "Strip"}, {"content", "ab"}, {"start", 1}, {"stop", 0}}}}),
                    "must be one character"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tokenizers::engine
