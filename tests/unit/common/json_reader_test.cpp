// The depth-limited JSON reader: what it accepts equals the library's own parse, nesting past the
// limit is refused with its position before anything sees it, error lines stay one short line, and
// excerpts of values of any size or depth stay short.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/json_reader.h"
#include "support/json_nesting_counter.h"

namespace torv::common {
namespace {

using Json = nlohmann::json;

// Builds depth opening brackets and then as many closing ones, so Brackets(2) is "[[]]", an array
// nested depth levels. Brackets(kMaxJsonDepth) must parse, and one more level must be refused.
std::string Brackets(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct DocumentCase {
  const char* name;
  std::string text;
};
// Names the case in test output instead of printing its text, which can be long.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class JsonReaderDocuments : public ::testing::TestWithParam<DocumentCase> {};

// An accepted document must equal what nlohmann::json parses from the same text, and the error
// must stay empty.
TEST_P(JsonReaderDocuments, ParseAsTheLibraryDoes) {
  Json value;
  std::string error;
  ASSERT_TRUE(ParseJson(GetParam().text, value, error)) << error;
  EXPECT_EQ(value, Json::parse(GetParam().text));
  EXPECT_TRUE(error.empty());
}

// Covers escapes, an integer past the signed 64-bit range, and a repeated key, where the later
// member must win as it does in the library.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderDocuments,
    ::testing::Values(
        DocumentCase{"scalar", "42"}, DocumentCase{"string", "\"a\\u00e9\\\"b\""},
        DocumentCase{"config",
                     R"({"eos_token": {"content": "</s>", "lstrip": false}, "max": 1e3, "n": -2,
                         "big": 18446744073709551615, "list": [null, true, [], {}]})"},
        DocumentCase{"later_duplicate_member_wins", R"({"a": 1, "b": [2], "a": {"c": 3}})"},
        DocumentCase{"nested_to_the_limit", Brackets(kMaxJsonDepth)}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
  const char* name;
  std::string text;
  std::string error;  // the whole error line
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class JsonReaderRefusals : public ::testing::TestWithParam<RefusedCase> {};

// The value starts as 1, so the check that it is null shows a refusal resets it rather than
// leaving it as it was.
TEST_P(JsonReaderRefusals, SayWhatAndWhere) {
  Json value = 1;
  std::string error;
  EXPECT_FALSE(ParseJson(GetParam().text, value, error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_TRUE(value.is_null());
}

// The byte in each message is the offset of the bracket that would open the level past the limit.
// For Brackets(65) that is the 65th '[', at byte 64. In the string case the key and the "]]"
// string open nothing; the outer object and array make two levels, so the 63rd bracket of
// Brackets(64), at byte 17 + 62 = 79, is the 65th level.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderRefusals,
    ::testing::Values(
        RefusedCase{"one_level_past_the_limit", Brackets(kMaxJsonDepth + 1),
                    "nested deeper than 64 levels at byte 64"},
        RefusedCase{"brackets_in_strings_do_not_count",
                    "{\"[{\\\"[\": [\"]]\", " + Brackets(kMaxJsonDepth) + "]}",
                    "nested deeper than 64 levels at byte 79"},
        RefusedCase{"deep_past_any_stack", Brackets(1000000),
                    "nested deeper than 64 levels at byte 64"},
        RefusedCase{"syntax", "{\"a\": }",
                    "parse error at line 1, column 7: syntax error while parsing value - "
                    "unexpected '}'; expected '[', '{', or a literal"},
        RefusedCase{"empty", "",
                    "parse error at line 1, column 1: syntax error while parsing value - "
                    "unexpected end of input; expected '[', '{', or a literal"},
        RefusedCase{"trailing_text", "{} x",
                    "parse error at line 1, column 4: syntax error while parsing value - "
                    "invalid literal; last read: '{} x'; expected end of input"}),
    [](const auto& info) { return info.param.name; });

// The two leading bytes plus 100000 'x' put the control character at column 100003. However long
// the token, the error must stay within 203 bytes and on one line.
TEST(JsonReader, ErrorAboutALongTokenStaysOneShortLine) {
  const std::string text = "[\"" + std::string(100000, 'x') + "\x01\"]";
  Json value;
  std::string error;
  EXPECT_FALSE(ParseJson(text, value, error));
  EXPECT_EQ(error.rfind("parse error at line 1, column 100003: syntax error", 0), 0u) << error;
  EXPECT_LE(error.size(), 203u);
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

// With a limit of 10, the object is level 1, and the nine brackets at bytes 6 to 14 reach level
// 10. The bracket at byte 15 would open level 11, so the handler's deepest container is 10.
TEST(JsonReader, SaxHandlerNeverSeesAContainerPastTheLimit) {
  testing::JsonNestingCounter handler;
  std::string error;
  EXPECT_FALSE(SaxParse("{\"a\": " + Brackets(100) + "}", handler, error, 10));
  EXPECT_EQ(handler.deepest, 10u);
  EXPECT_EQ(error, "nested deeper than 10 levels at byte 15");
}

// When the handler itself refuses, SaxParse returns false and overwrites error with an empty
// string, leaving the reason to the handler.
TEST(JsonReader, HandlerRefusalLeavesTheErrorToTheHandler) {
  testing::JsonNestingCounter handler;
  handler.refuse_strings = true;
  std::string error = "stale";
  EXPECT_FALSE(SaxParse("[\"a\"]", handler, error));
  EXPECT_EQ(error, "");
}

struct ExcerptCase {
  const char* name;
  Json value;
  std::string excerpt;
};
void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }

class JsonExcerpts : public ::testing::TestWithParam<ExcerptCase> {};

// With a limit of 20, a quote and 19 'x' fill the 20 bytes. Each 'é' takes two bytes, so a quote
// and nine of them make 19 bytes, and a tenth would split a character. "[7,7,...,7" with ten 7s is
// exactly 20 bytes.
TEST_P(JsonExcerpts, AreShortWhateverTheValue) {
  EXPECT_EQ(Excerpt(GetParam().value, 20), GetParam().excerpt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonExcerpts,
    ::testing::Values(
        ExcerptCase{"number", 2.5, "2.5"}, ExcerptCase{"null", nullptr, "null"},
        ExcerptCase{"short_object", {{"a", {1, 2}}}, "{\"a\":[1,2]}"},
        ExcerptCase{"long_string", std::string(1000, 'x'), "\"xxxxxxxxxxxxxxxxxxx..."},
        ExcerptCase{"cut_inside_a_character",
                    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                    "\"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9..."},
        ExcerptCase{"wide_array", Json(std::vector<int>(100000, 7)), "[7,7,7,7,7,7,7,7,7,7..."}),
    [](const auto& info) { return info.param.name; });

TEST(JsonExcerpt, OfAValueNestedPastAnyStackShowsItsFirstLevels) {
  // Built and dropped without recursion; copying it, as a table row would, recurses.
  Json value;
  std::string error;
  // The explicit depth limit of 100000 lets this document through. Excerpt's own limit then shows
  // only the first four levels.
  ASSERT_TRUE(ParseJson(Brackets(100000), value, error, 100000)) << error;
  EXPECT_EQ(Excerpt(value), "[[[[...]]]]");
}

}  // namespace
}  // namespace torv::common
