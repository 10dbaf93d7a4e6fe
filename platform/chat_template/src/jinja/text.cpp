/*
 * Implements the Python-style string helpers behind Jinja filters and tests: padding, casing,
 * replace, split, splitlines, number parsing and rounding. Text is walked as UTF-8 code points
 * through unicode::Next, with case and whitespace decided by the unicode helpers. Functions that
 * can grow output or build lists take the Interpreter to enforce its max_output_bytes and
 * max_items limits. The parsers return nullopt for malformed input and throw only on integer
 * overflow.
 */
#include <chat_template/jinja/text.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/interpreter.h>
#include <chat_template/jinja/unicode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace chat_template::jinja::text {
namespace {

void CheckLength(Interpreter& in, size_t size) {
  if (size > in.limits().max_output_bytes) {
    throw TemplateError("string of " + std::to_string(size) + " bytes exceeds the limit of " +
                        std::to_string(in.limits().max_output_bytes));
  }
}

bool IsLineBreak(char32_t cp) {
  // The same boundaries Python's str.splitlines recognises, beyond just \n and \r.
  return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D ||
         cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool IsCased(char32_t cp) { return unicode::IsUpper(cp) || unicode::IsLower(cp); }

// Digits with single underscores between them, as Python's number parsing accepts them.
bool ValidUnderscores(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') continue;
    // isxdigit lets hex digits qualify, so "ff_ff" passes while "1__0" and "_1" fail because an
    // underscore needs a digit on each side.
    const bool digit_before = i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1]));
    const bool digit_after =
        i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]));
    if (!digit_before || !digit_after) return false;
  }
  return true;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Pad(Interpreter& in, const std::string& s, int64_t width, const std::string& fill,
                Align align) {
  // Width is counted in code points, not bytes, so a two-byte "é" counts as one.
  const int64_t length = static_cast<int64_t>(unicode::Length(s));
  const int64_t margin = width - length;
  if (margin <= 0) return s;
  CheckLength(in, s.size() + static_cast<size_t>(margin) * fill.size());
  int64_t left = 0;
  if (align == Align::kRight) left = margin;
  // Python's center puts the odd space on the left only when the width is odd.
  if (align == Align::kCenter) left = margin / 2 + (margin & width & 1);
  // For width 5 and a 2-code-point string, margin 3 gives left 1 + (3&5&1) = 2; for width 6 and 3
  // code points, left is 1 + 0 = 1.
  std::string out;
  for (int64_t i = 0; i < left; ++i) out += fill;
  out += s;
  for (int64_t i = left; i < margin; ++i) out += fill;
  return out;
}

std::string Capitalize(const std::string& s) {
  std::string out;
  bool first = true;
  for (size_t pos = 0; pos < s.size();) {
    const char32_t cp = unicode::Next(s, pos);
    // Only the first code point is titlecased and every later one lowercased, so "hELLO" becomes
    // "Hello".
    first ? unicode::AppendTitle(cp, out) : unicode::AppendLower(cp, out);
    first = false;
  }
  return out;
}

std::string PyTitle(const std::string& s) {
  std::string out;
  bool previous_cased = false;
  for (size_t pos = 0; pos < s.size();) {
    const char32_t cp = unicode::Next(s, pos);
    // A code point after a cased one is lowercased, after an uncased one titlecased, so "they're
    // 2nd" becomes "They'Re 2Nd".
    previous_cased ? unicode::AppendLower(cp, out) : unicode::AppendTitle(cp, out);
    previous_cased = IsCased(cp);
  }
  return out;
}

bool IsCasedAs(const std::string& s, bool upper) {
  bool cased = false;
  for (size_t pos = 0; pos < s.size();) {
    const char32_t cp = unicode::Next(s, pos);
    if (upper ? unicode::IsLower(cp) : unicode::IsUpper(cp)) return false;
    cased = cased || IsCased(cp);
  }
  // A string with no cased characters, such as "123", is neither upper nor lower.
  return cased;
}

std::string TitleWords(const std::string& s) {
  std::string out;
  bool word_start = true;
  for (size_t pos = 0; pos < s.size();) {
    const char32_t cp = unicode::Next(s, pos);
    // A separator is copied unchanged and makes the next code point start a word, so "foo-bar"
    // becomes "Foo-Bar".
    const bool separator =
        cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || unicode::IsSpace(cp);
    if (separator) {
      unicode::Append(cp, out);
      word_start = true;
      continue;
    }
    word_start ? unicode::AppendUpper(cp, out) : unicode::AppendLower(cp, out);
    word_start = false;
  }
  return out;
}

std::string Replace(Interpreter& in, const std::string& s, const std::string& old,
                    const std::string& replacement, int64_t count) {
  std::string out;
  int64_t done = 0;
  const auto limited = [&] { return count >= 0 && done >= count; };
  if (old.empty()) {
    // Python inserts the replacement before every character and at the end.
    size_t pos = 0;
    // With "ab", old "" and replacement "-", the result is "-a-b-"; a count of 2 gives "-a-b".
    while (true) {
      if (!limited()) {
        out += replacement;
        ++done;
      }
      // Checked each round because the result can grow by one replacement per character.
      CheckLength(in, out.size());
      if (pos >= s.size()) break;
      const size_t start = pos;
      unicode::Next(s, pos);
      out.append(s, start, pos - start);
    }
    return out;
  }
  size_t pos = 0;
  while (!limited()) {
    const size_t found = s.find(old, pos);
    if (found == std::string::npos) break;
    out.append(s, pos, found - pos);
    out += replacement;
    CheckLength(in, out.size());
    pos = found + old.size();
    ++done;
  }
  out.append(s, pos, std::string::npos);
  CheckLength(in, out.size());
  return out;
}

namespace {

std::vector<std::string> SplitParts(const std::string& s, const std::optional<std::string>& sep,
                                    int64_t max_split, bool from_right) {
  std::vector<std::string> parts;
  if (sep) {
    if (sep->empty()) throw TemplateError("empty separator");
    if (!from_right) {
      size_t pos = 0;
      // max_split caps the number of cuts, so the result holds at most max_split + 1 parts, the
      // last one unsplit.
      while (max_split < 0 || static_cast<int64_t>(parts.size()) < max_split) {
        const size_t found = s.find(*sep, pos);
        if (found == std::string::npos) break;
        parts.push_back(s.substr(pos, found - pos));
        pos = found + sep->size();
      }
      parts.push_back(s.substr(pos));
      return parts;
    }
    size_t end = s.size();
    while (max_split < 0 || static_cast<int64_t>(parts.size()) < max_split) {
      if (end < sep->size()) break;
      const size_t found = s.rfind(*sep, end - sep->size());
      if (found == std::string::npos) break;
      // Parts are collected right to left and reversed at the end: "a,b,c" with "," and max_split
      // 1 collects "c", then "a,b", and returns ["a,b", "c"].
      parts.push_back(s.substr(found + sep->size(), end - found - sep->size()));
      end = found;
    }
    parts.push_back(s.substr(0, end));
    std::reverse(parts.begin(), parts.end());
    return parts;
  }
  // Whitespace runs separate; leading and trailing whitespace make no empty parts.
  std::u32string text = unicode::Decode(s);
  // Splitting from the right reverses the code points, splits from the left, then reverses each
  // piece and the list back.
  if (from_right) std::reverse(text.begin(), text.end());
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && unicode::IsSpace(text[i])) ++i;
    if (i >= text.size()) break;
    if (max_split >= 0 && static_cast<int64_t>(parts.size()) >= max_split) {
      // Once the cut limit is reached, the rest becomes one part with trailing whitespace trimmed,
      // which in reversed text is the original's leading side.
      size_t end = text.size();
      while (end > i && unicode::IsSpace(text[end - 1])) --end;
      std::u32string rest = text.substr(i, end - i);
      if (from_right) std::reverse(rest.begin(), rest.end());
      parts.push_back(unicode::Encode(rest));
      break;
    }
    const size_t start = i;
    while (i < text.size() && !unicode::IsSpace(text[i])) ++i;
    std::u32string word = text.substr(start, i - start);
    if (from_right) std::reverse(word.begin(), word.end());
    parts.push_back(unicode::Encode(word));
  }
  if (from_right) std::reverse(parts.begin(), parts.end());
  return parts;
}

}  // namespace

std::vector<std::string> Split(Interpreter& in, const std::string& s,
                               const std::optional<std::string>& sep, int64_t max_split,
                               bool from_right) {
  // Splitting stops one part past the limit, which CheckItems then refuses: a string of single
  // characters would otherwise become a list far larger than any list a template may build.
  const auto limit = static_cast<int64_t>(in.limits().max_items);
  if (max_split < 0 || max_split > limit) max_split = limit;
  std::vector<std::string> parts = SplitParts(s, sep, max_split, from_right);
  in.CheckItems(parts.size());
  return parts;
}

std::vector<std::string> SplitLines(Interpreter& in, const std::string& s, bool keep_ends) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t here = pos;
    const char32_t cp = unicode::Next(s, pos);
    if (!IsLineBreak(cp)) continue;
    // A \r directly followed by \n is one break, so "a\r\nb" gives ["a", "b"].
    if (cp == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
    lines.push_back(s.substr(start, (keep_ends ? pos : here) - start));
    in.CheckItems(lines.size());
    start = pos;
  }
  // Text after the last break becomes a final line; a trailing break adds no empty line, so "a\n"
  // gives ["a"] and "" gives [].
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::optional<double> ParseFloat(const std::string& s) {
  std::string t(unicode::Strip(s, "", true, true));
  if (t.empty() || !ValidUnderscores(t)) return std::nullopt;
  t = WithoutUnderscores(t);
  // body skips a leading sign so the inf/nan check sees only the word; the sign is then applied to
  // the special value.
  size_t body = t[0] == '+' || t[0] == '-' ? 1 : 0;
  std::string lower;
  for (size_t i = body; i < t.size(); ++i)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(t[i]))));
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    const double v = lower == "nan" ? NAN : INFINITY;
    return t[0] == '-' ? -v : v;
  }
  // strtod also reads hex floats and other forms Python refuses: accept only decimal digits.
  if (lower.empty() || lower.find_first_not_of("0123456789.e+-") != std::string::npos)
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The whole string must be consumed, so "1.2.3" or "1e" is rejected.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseInt(const std::string& s, int base) {
  std::string t(unicode::Strip(s, "", true, true));
  if (t.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') negative = t[i++] == '-';
  if (i + 1 < t.size() && t[i] == '0') {
    // OR with 0x20 lowercases an ASCII letter, so "0X1F" is read like "0x1f".
    const char p = static_cast<char>(t[i + 1] | 0x20);
    const int prefixed = p == 'x' ? 16 : (p == 'o' ? 8 : (p == 'b' ? 2 : 0));
    // A prefix is consumed only when base is 0 or matches it: with base 16, "0x10" is 16, while
    // with base 10 it fails later on the 'x'.
    if (prefixed != 0 && (base == 0 || base == prefixed)) {
      base = prefixed;
      i += 2;
      if (i < t.size() && t[i] == '_') ++i;
    }
  }
  if (base == 0) base = 10;
  if (base < 2 || base > 36) return std::nullopt;
  const std::string digits = t.substr(i);
  if (digits.empty() || digits.front() == '_' || !ValidUnderscores(digits)) return std::nullopt;
  const std::string clean = WithoutUnderscores(digits);
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(clean.c_str(), &end, base);
  if (end != clean.c_str() + clean.size() || clean[0] == '-' || clean[0] == '+')
    return std::nullopt;
  // The bound allows one more for negatives, so "-9223372036854775808" yields INT64_MIN while the
  // same digits without a sign overflow.
  if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX) + (negative ? 1 : 0)) {
    throw TemplateError("integer overflow");
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

double RoundHalfEven(double x, int64_t ndigits) {
  if (!std::isfinite(x)) return x;
  // nearbyint rounds ties to even under the default rounding mode, so 2.5 becomes 2.
  if (ndigits == 0) return std::nearbyint(x);
  // Beyond 300 decimals x is returned unchanged, which also keeps the snprintf output within buf.
  if (ndigits > 300) return x;
  if (ndigits < 0) {
    const double scale = std::pow(10.0, static_cast<double>(-ndigits));
    // Negative ndigits round to tens, hundreds and so on: 250 with -2 scales to 2.5, rounds to 2
    // and returns 200.
    return std::nearbyint(x / scale) * scale;
  }
  // printf rounds the exact binary value half to even, which is what Python's round does.
  char buf[700];  // 309 integer digits, 300 decimals, sign and point
  std::snprintf(buf, sizeof(buf), "%.*f", static_cast<int>(ndigits), x);
  return std::strtod(buf, nullptr);
}

}  // namespace chat_template::jinja::text
