/*
 * Converts between UTF-8 bytes and code points, and provides the character tests, case mappings
 * and stripping built on them. Next decodes one code point and Append writes one back. The higher
 * functions walk text through Next, so a malformed byte becomes one escaped code point and comes
 * back unchanged through Append. ASCII is answered directly, and other code points go to a C.UTF-8
 * locale created once; if that locale is missing, they count as uncased and as neither letters nor
 * digits.
 */
#include <chat_template/jinja/unicode.h>

#include <locale.h>
#include <wctype.h>

namespace chat_template::jinja::unicode {
namespace {

// Invalid bytes travel as lone low surrogates (U+DC80..U+DCFF), as Python's surrogateescape does,
// so that encoding writes back the original byte.
constexpr char32_t kEscapeBase = 0xDC00;

// Next only escapes bytes of 0x80 or more, so only this upper half of the range occurs; a stray
// 0xFF becomes 0xDCFF.
bool IsEscapedByte(char32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

// glibc's C.UTF-8 locale carries the full Unicode case and class tables; the *_l functions use it
// without touching the process locale, so this is safe on any thread.
locale_t Utf8Locale() {
  // Created once, under thread-safe static initialisation; the result may be null, and every
  // caller checks for that.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return locale;
}

}  // namespace

// Decodes the code point at pos, which must be below text.size(), and moves pos past it. Example:
// C3 A9 gives cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9, and pos moves by 2. On any failure only
// the lead byte is consumed and escaped, so decoding resumes at the next byte.
char32_t Next(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kEscapeBase + lead;
  }
  if (pos + extra >= text.size()) {
    ++pos;
    return kEscapeBase + lead;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return kEscapeBase + lead;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so the call returns
  // 0xDCC0 and advances by one.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kEscapeBase + lead;
  }
  pos += extra + 1;
  return cp;
}

// Escaped bytes are tested first; otherwise they would land in the three-byte branch and be
// written as an encoded surrogate.
void Append(char32_t cp, std::string& out) {
  if (IsEscapedByte(cp)) {
    out.push_back(static_cast<char>(cp - kEscapeBase));
  } else if (cp < 0x80) {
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

std::u32string Decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(Next(text, pos));
  return out;
}

std::string Encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) Append(cp, out);
  return out;
}

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Counts code points as Next splits them, so each invalid byte counts as one; ASCII text needs no
// decoding.
size_t Length(std::string_view text) {
  if (IsAscii(text)) return text.size();
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) Next(text, pos);
  return n;
}

// A fixed whitespace set, with U+2000..U+200A handled in the default branch; it needs no locale.
bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsAlpha(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const locale_t l = Utf8Locale();
  return !IsEscapedByte(cp) && l != nullptr && iswalpha_l(static_cast<wint_t>(cp), l);
}

bool IsDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const locale_t l = Utf8Locale();
  return !IsEscapedByte(cp) && l != nullptr && iswdigit_l(static_cast<wint_t>(cp), l);
}

// A character is upper case when lowering changes it, and lower case when upper-casing changes it;
// characters without case mappings are neither.
bool IsUpper(char32_t cp) { return ToLower(cp) != cp; }
bool IsLower(char32_t cp) { return ToUpper(cp) != cp; }

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  const locale_t l = Utf8Locale();
  if (IsEscapedByte(cp) || l == nullptr) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), l));
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const locale_t l = Utf8Locale();
  if (IsEscapedByte(cp) || l == nullptr) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), l));
}

namespace {

// Python's str.upper, title and lower follow Unicode's SpecialCasing: a few characters map to
// several. These are its unconditional entries outside the Greek iota-subscript block.
struct SpecialCase {
  char32_t cp;
  const char* upper;
  const char* title;
};

// Sorted by code point with 0x00DF the smallest, which lets FindSpecialCase return early for lower
// code points before its linear scan.
constexpr SpecialCase kSpecialCases[] = {
    {0x00DF, "SS", "Ss"},
    {0x0149, "\u02BCN", "\u02BCN"},
    {0x01F0, "J\u030C", "J\u030C"},
    {0x0390, "\u0399\u0308\u0301", "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301", "\u03A5\u0308\u0301"},
    {0x0587, "\u0535\u0552", "\u0535\u0582"},
    {0x1E96, "H\u0331", "H\u0331"},
    {0x1E97, "T\u0308", "T\u0308"},
    {0x1E98, "W\u030A", "W\u030A"},
    {0x1E99, "Y\u030A", "Y\u030A"},
    {0x1E9A, "A\u02BE", "A\u02BE"},
    {0xFB00, "FF", "Ff"},
    {0xFB01, "FI", "Fi"},
    {0xFB02, "FL", "Fl"},
    {0xFB03, "FFI", "Ffi"},
    {0xFB04, "FFL", "Ffl"},
    {0xFB05, "ST", "St"},
    {0xFB06, "ST", "St"},
    {0xFB13, "\u0544\u0546", "\u0544\u0576"},
    {0xFB14, "\u0544\u0535", "\u0544\u0565"},
    {0xFB15, "\u0544\u053B", "\u0544\u056B"},
    {0xFB16, "\u054E\u0546", "\u054E\u0576"},
    {0xFB17, "\u0544\u053D", "\u0544\u056D"},
};

const SpecialCase* FindSpecialCase(char32_t cp) {
  if (cp < 0xDF) return nullptr;
  for (const SpecialCase& special : kSpecialCases) {
    if (special.cp == cp) return &special;
  }
  return nullptr;
}

bool IsCased(char32_t cp) { return IsUpper(cp) || IsLower(cp); }

}  // namespace

// Special entries win over the locale mapping, so ß expands to SS.
void AppendUpper(char32_t cp, std::string& out) {
  if (const SpecialCase* special = FindSpecialCase(cp)) {
    out += special->upper;
  } else {
    Append(ToUpper(cp), out);
  }
}

// Only special entries differ from upper case, as U+FB01 gives Fi; all other characters use
// ToUpper.
void AppendTitle(char32_t cp, std::string& out) {
  if (const SpecialCase* special = FindSpecialCase(cp)) {
    out += special->title;
  } else {
    Append(ToUpper(cp), out);
  }
}

void AppendLower(char32_t cp, std::string& out) {
  if (cp == 0x0130) {
    out += "i\u0307";  // capital I with dot keeps its dot as a combining mark
  } else {
    Append(ToLower(cp), out);
  }
}

std::string Upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) AppendUpper(Next(text, pos), out);
  return out;
}

// Decodes first because the final-sigma rule needs both neighbours of a character. Example: ΟΔΟΣ
// lowers to οδος ending in ς, while a lone Σ, with nothing cased before it, becomes σ.
std::string Lower(std::string_view text) {
  const std::u32string points = Decode(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // Capital sigma ending a word becomes the final form, as Python lowers it.
    if (points[i] == 0x03A3 && i > 0 && IsCased(points[i - 1]) &&
        (i + 1 == points.size() || !IsCased(points[i + 1]))) {
      Append(0x03C2, out);
      continue;
    }
    AppendLower(points[i], out);
  }
  return out;
}

// Returns a view into text, valid only as long as text's storage lives. Empty chars means
// whitespace; otherwise each end drops code points found in the decoded chars.
std::string_view Strip(std::string_view text, std::string_view chars, bool left, bool right) {
  const std::u32string set = Decode(chars);
  const auto strip = [&](char32_t cp) {
    return chars.empty() ? IsSpace(cp) : set.find(cp) != std::u32string::npos;
  };
  // Byte offset where each code point starts, so both ends can be walked by code point.
  std::vector<size_t> starts;
  std::u32string points;
  for (size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    points.push_back(Next(text, pos));
  }
  starts.push_back(text.size());
  size_t begin = 0;
  size_t end = points.size();
  if (left) {
    while (begin < end && strip(points[begin])) ++begin;
  }
  if (right) {
    while (end > begin && strip(points[end - 1])) --end;
  }
  // Example: "  ab " stripped on both sides has starts 0..5, begin stops at 2 and end at 4, giving
  // substr(2, 2) = "ab".
  return text.substr(starts[begin], starts[end] - starts[begin]);
}

bool IsWhitespaceOnly(std::string_view text) {
  // Empty text is not whitespace-only.
  if (text.empty()) return false;
  for (size_t pos = 0; pos < text.size();) {
    if (!IsSpace(Next(text, pos))) return false;
  }
  return true;
}

}  // namespace chat_template::jinja::unicode
