/*
 * Checks, repairs and converts UTF-8 by the well-formedness table. Leads C2–DF, E0–EF and F0–F4
 * take narrowed first continuation ranges that exclude overlong forms, surrogates and code points
 * above U+10FFFF. ToValidUtf8 turns each maximal ill-formed subpart into one U+FFFD. A truncated
 * three-byte sequence therefore becomes one replacement, while each stray continuation byte
 * becomes its own. DecodeChar, DecodeLastChar and AppendUtf8 assume well-formed input and check
 * nothing.
 */
#include "tokenizer/engine/utf8.h"

#include <cstdint>

namespace tokenizers::engine {
namespace {

// Length of the well-formed sequence at bytes[pos], or 0 when it is ill-formed. On 0, *bad_end
// is the end of the maximal ill-formed subpart (at least pos + 1), which becomes one U+FFFD.
size_t WellFormedLength(std::string_view bytes, size_t pos, size_t* bad_end) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(pos);
  // For ASCII, bad_end is left untouched.
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint8_t lower = 0x80;
  uint8_t upper = 0xBF;
  // C0, C1, F5–FF and lone continuation bytes 80–BF all fall to the final branch and are
  // ill-formed by themselves.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    *bad_end = pos + 1;
    return 0;
  }
  size_t end = pos + 1;
  for (size_t k = 0; k < need; ++k, ++end) {
    if (end >= bytes.size() || at(end) < lower || at(end) > upper) {
      *bad_end = end;
      return 0;
    }
    // Only the first continuation byte has a narrowed range; the later ones take 80–BF.
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  size_t pos = 0;
  size_t bad_end = 0;
  while (pos < bytes.size()) {
    // ASCII bytes skip the table lookup.
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t length = WellFormedLength(bytes, pos, &bad_end);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string ToValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  size_t bad_end = 0;
  while (pos < bytes.size()) {
    const size_t length = WellFormedLength(bytes, pos, &bad_end);
    if (length == 0) {
      out.append(kReplacementChar);
      pos = bad_end;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

char32_t DecodeChar(std::string_view text, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(text[i])); };
  // Any length other than 1 to 3 is decoded as four bytes.
  switch (CharLength(text, pos)) {
    case 1: return at(pos);
    case 2: return ((at(pos) & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    case 3: return ((at(pos) & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    default:
      return ((at(pos) & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
             (at(pos + 3) & 0x3F);
  }
}

char32_t DecodeLastChar(std::string_view text, size_t* start) {
  // The text must not be empty.
  size_t pos = text.size() - 1;
  while (pos > 0 && (static_cast<uint8_t>(text[pos]) & 0xC0) == 0x80) --pos;
  *start = pos;
  // The scan steps back over continuation bytes and stops at the first lead byte, or at position
  // 0.
  return DecodeChar(text, pos);
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Example: U+00E9 is below 0x800, so it becomes C3 A9 (0xC0 | 3, 0x80 | 0x29).
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tokenizers::engine
