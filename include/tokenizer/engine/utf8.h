// UTF-8 helpers of the tokenizer engine. Text reaches the engine as bytes that may be malformed;
// the engine works on valid UTF-8 only and repairs the rest the way WHATWG and Unicode recommend
// (one U+FFFD per maximal ill-formed subpart), so the repair matches what Python's
// errors="replace", JavaScript's TextDecoder and Rust's from_utf8_lossy give.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tokenizers::engine {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

bool IsValidUtf8(std::string_view bytes);

// Valid UTF-8 with every maximal ill-formed subpart replaced by U+FFFD.
std::string ToValidUtf8(std::string_view bytes);

// Length in bytes of the character starting at text[pos] (text is valid UTF-8).
inline size_t CharLength(std::string_view text, size_t pos) {
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Code point of the character starting at text[pos] (text is valid UTF-8).
char32_t DecodeChar(std::string_view text, size_t pos);

// Code point of the last character of text (valid, not empty), and its start in *start.
char32_t DecodeLastChar(std::string_view text, size_t* start);

void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace tokenizers::engine
