#include "tokenizer/engine/byte_level.h"

#include <array>

#include "tokenizer/engine/utf8.h"

namespace tokenizers::engine {
namespace {

// The highest code point of the alphabet: 256 + the 68 bytes that are not printable as such.
constexpr char32_t kAlphabetEnd = 256 + 68;

struct Alphabet {
  std::array<std::string, 256> chars;
  std::array<int, kAlphabetEnd> bytes;

  Alphabet() {
    bytes.fill(-1);
    // Printable Latin-1 bytes stand for themselves; the others are moved above U+00FF in order.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      const char32_t cp = printable ? static_cast<char32_t>(b) : next++;
      AppendUtf8(chars[b], cp);
      bytes[cp] = b;
    }
  }
};

const Alphabet& GetAlphabet() {
  static const Alphabet alphabet;
  return alphabet;
}

}  // namespace

const std::string& ByteLevelChar(unsigned char b) { return GetAlphabet().chars[b]; }

int ByteLevelByte(char32_t cp) { return cp < kAlphabetEnd ? GetAlphabet().bytes[cp] : -1; }

bool ByteLevelToBytes(std::string_view token, std::string& out) {
  const size_t mark = out.size();
  for (size_t pos = 0; pos < token.size(); pos += CharLength(token, pos)) {
    const int b = ByteLevelByte(DecodeChar(token, pos));
    if (b < 0) {
      out.resize(mark);
      return false;
    }
    out.push_back(static_cast<char>(b));
  }
  return true;
}

}  // namespace tokenizers::engine
