// Repair of ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart, as Unicode recommends
// and as Python's errors="replace" and JavaScript's TextDecoder do.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tokenizer/engine/utf8.h"

namespace tokenizers::engine {
namespace {

struct RepairCase {
  const char* name;
  std::string bytes;
  std::string repaired;
};
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class Utf8Repair : public ::testing::TestWithParam<RepairCase> {};

// Three checks per case: the repair, that IsValidUtf8 holds exactly when repair changes nothing,
// and that repaired output is always valid.
TEST_P(Utf8Repair, ReplacesMaximalSubparts) {
  const RepairCase& c = GetParam();
  EXPECT_EQ(ToValidUtf8(c.bytes), c.repaired);
  EXPECT_EQ(IsValidUtf8(c.bytes), c.bytes == c.repaired);
  EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.bytes)));
}

const std::string R = "\uFFFD";

// A truncated sequence is one subpart (E4 BD gives one R), but a byte that can start no valid
// sequence, or a second byte outside the range its lead allows (E0 needs A0..BF, ED needs 80..9F,
// F4 needs 80..8F), ends the subpart at once, so each byte after it counts alone: C0 AF gives two,
// ED A0 80 three and F4 90 80 80 four; a new lead byte ends the unfinished one, so E4 E4 BD A0
// gives R then 你.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Repair,
    ::testing::Values(RepairCase{"ascii", "abc", "abc"},
                      RepairCase{"all_lengths", "a\u00E9\u4F60\U0001F600",
                                 "a\u00E9\u4F60\U0001F600"},
                      RepairCase{"lone_continuation",
                                 "a\x80"
                                 "b",
                                 "a" + R + "b"},
                      RepairCase{"two_continuations", "\x80\xBF", R + R},
                      RepairCase{"truncated_three_byte", "\xE4\xBD", R},
                      RepairCase{"truncated_then_ascii",
                                 "\xE4\xBD"
                                 "a",
                                 R + "a"},
                      RepairCase{"truncated_four_byte", "\xF0\x9F\x98", R},
                      RepairCase{"overlong_two_byte", "\xC0\xAF", R + R},
                      RepairCase{"overlong_three_byte", "\xE0\x80\xAF", R + R + R},
                      RepairCase{"surrogate", "\xED\xA0\x80", R + R + R},
                      RepairCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                      RepairCase{"invalid_lead_bytes", "\xF5\xFF\xFE", R + R + R},
                      RepairCase{"lead_then_new_lead", "\xE4\xE4\xBD\xA0", R + "\u4F60"},
                      RepairCase{"nul_is_valid", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return info.param.name; });

// The four characters take 1, 2, 3 and 4 bytes, so pos walks 0, 1, 3, 6 and each slice must equal
// the code point encoded anew.
TEST(Utf8, DecodesAndEncodesCodePoints) {
  const std::string text = "a\u00E9\u4F60\U0001F600";
  size_t pos = 0;
  for (char32_t expected : {U'a', U'\u00E9', U'\u4F60', U'\U0001F600'}) {
    EXPECT_EQ(DecodeChar(text, pos), expected);
    std::string encoded;
    AppendUtf8(encoded, expected);
    EXPECT_EQ(text.substr(pos, CharLength(text, pos)), encoded);
    pos += CharLength(text, pos);
  }
  size_t start = 0;
  // DecodeLastChar reads the final character and reports where it starts: 4 bytes before the end
  // for U+1F600.
  EXPECT_EQ(DecodeLastChar(text, &start), U'\U0001F600');
  EXPECT_EQ(start, text.size() - 4);
}

}  // namespace
}  // namespace tokenizers::engine
