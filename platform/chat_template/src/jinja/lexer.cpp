/*
 * Turns template source into a flat vector of tokens. Lexer first normalizes line endings, then
 * alternates between plain text and the three tag forms, applying whitespace control ("-", "+",
 * lstrip, and a block end eating one newline) to the text around each tag, skipping comments and
 * passing raw blocks through as text. Inside a tag it reads numbers, names, string literals and
 * operators, tracking open brackets so a closing brace inside a dict does not end the tag. Each
 * token gets a 1-based line and code-point column from line_starts_ and an incremental cursor; any
 * lexing error throws TemplateError at its place.
 */
#include <chat_template/jinja/lexer.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/unicode.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace chat_template::jinja {
namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Expects a hex digit. Setting bit 0x20 lower-cases an ASCII letter, so 'F' and 'f' both give 15.
char32_t HexValue(char c) {
  if (IsAsciiDigit(c)) return static_cast<char32_t>(c - '0');
  return static_cast<char32_t>((c | 0x20) - 'a' + 10);
}

// Operators, longest first so that "//" wins over "/".
constexpr std::string_view kOperators[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/",
                                           "*",  "%",  "~",  "[",  "]",  "(",  ")", "{", "}",
                                           ">",  "<",  "=",  ".",  ":",  "|",  ",", ";"};

// Single use: Run moves the tokens out, and every offset is into the normalized src_, not into the
// caller's source.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(Normalize(source)) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  // Lexes text and tags until the input is used up, then adds an end-of-file token at the end
  // offset.
  std::vector<Token> Run() {
    while (pos_ < src_.size()) LexRoot();
    Emit(TokenType::kEof, "", src_.size());
    return std::move(tokens_);
  }

 private:
  // "\r\n" and "\r" become "\n"; a single trailing newline goes, as Jinja2 drops it by default.
  static std::string Normalize(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        out.push_back('\n');
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        out.push_back(source[i]);
      }
    }
    // Only one newline is removed: "a\n\n" becomes "a\n".
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  [[noreturn]] void Fail(const std::string& message, size_t offset) const {
    int line = 0;
    int column = 0;
    Place(offset, line, column);
    throw TemplateError(message, line, column);
  }

  // Columns count code points from the line's start. Tokens come in source order, so each one's
  // column is counted on from the one before on the same line: counting every token from its
  // line's start made a template written on one long line quadratic to lex.
  void Place(size_t offset, int& line, int& column) const {
    // upper_bound finds the first line start after offset, so the line is the one before it: with
    // starts {0, 10}, offset 14 is line index 1.
    const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const size_t line_index = static_cast<size_t>(it - line_starts_.begin()) - 1;
    // The cursor is reused only for a later offset on the same line; moving back, as Fail can, or
    // to another line restarts at the line start with column 1. Offset 14 on a line starting at
    // 10, in ASCII text, gets column 1 + 4 = 5.
    if (line_index != place_.line_index || offset < place_.offset) {
      place_ = {line_index, line_starts_[line_index], 1};
    }
    place_.column +=
        unicode::Length(std::string_view(src_).substr(place_.offset, offset - place_.offset));
    place_.offset = offset;
    line = static_cast<int>(line_index) + 1;
    column = static_cast<int>(place_.column);
  }

  // The returned reference lets LexNumber set the token's value; it is valid only until the next
  // Emit.
  Token& Emit(TokenType type, std::string text, size_t offset) {
    Token token{type, std::move(text)};
    Place(offset, token.line, token.column);
    tokens_.push_back(std::move(token));
    return tokens_.back();
  }

  bool At(size_t pos, std::string_view s) const { return src_.compare(pos, s.size(), s) == 0; }

  // Whitespace is judged per decoded code point, so Unicode spaces are skipped too.
  size_t SkipSpace(size_t pos) const {
    while (pos < src_.size()) {
      size_t next = pos;
      if (!unicode::IsSpace(unicode::Next(src_, next))) break;
      pos = next;
    }
    return pos;
  }

  // Text before a tag, after the tag's whitespace control: "-" strips all whitespace before it;
  // otherwise lstrip_blocks drops the indentation of a block or comment tag alone on its line.
  void EmitData(size_t begin, size_t end, char sign, bool is_variable) {
    // sign belongs to the tag that follows the text, so `{%-` strips the text before it.
    std::string_view text(src_.data() + begin, end - begin);
    if (sign == '-') {
      text = unicode::Strip(text, "", false, true);
    } else if (sign != '+' && !is_variable) {
      const size_t newline = text.rfind('\n');
      const size_t line_pos = newline == std::string_view::npos ? 0 : newline + 1;
      if ((line_pos > 0 || line_starting_) && unicode::IsWhitespaceOnly(text.substr(line_pos))) {
        text = text.substr(0, line_pos);
      }
    }
    // Text that stripping emptied produces no token.
    if (!text.empty()) Emit(TokenType::kData, std::string(text), begin);
  }

  void LexRoot() {
    size_t tag = std::string::npos;
    // Only a '{' followed by '%', '{' or '#' opens a tag; a '{' as the last character stays text.
    for (size_t i = src_.find('{', pos_); i != std::string::npos && i + 1 < src_.size();
         i = src_.find('{', i + 1)) {
      const char c = src_[i + 1];
      if (c == '%' || c == '{' || c == '#') {
        tag = i;
        break;
      }
    }
    if (tag == std::string::npos) {
      // With no tag left, the rest of the template is one data token.
      Emit(TokenType::kData, src_.substr(pos_), pos_);
      pos_ = src_.size();
      return;
    }
    const char kind = src_[tag + 1];
    size_t after = tag + 2;
    // An optional "-" or "+" right after the opener is the tag's whitespace-control sign.
    const char sign =
        after < src_.size() && (src_[after] == '-' || src_[after] == '+') ? src_[after] : 0;
    if (sign != 0) ++after;
    size_t raw_end = 0;
    const bool raw = kind == '%' && MatchRawBegin(after, raw_end);
    EmitData(pos_, tag, sign, kind == '{');
    if (raw) {
      pos_ = raw_end;
      // line_starting_ records whether the next text begins a line, which EmitData needs for
      // lstrip; it is taken from the last character consumed.
      line_starting_ = src_[pos_ - 1] == '\n';
      LexRaw(tag);
      return;
    }
    pos_ = after;
    line_starting_ = false;
    // Comments produce no tokens; block and variable tags go to LexTag.
    if (kind == '#') {
      LexComment(tag);
    } else {
      LexTag(kind == '%', tag);
    }
  }

  // "{% raw %}": the block end after "raw" takes no trailing newline, as in Jinja2.
  bool MatchRawBegin(size_t pos, size_t& end) const {
    // Spaces may surround raw; only "-%}" and "%}" close this opening tag.
    pos = SkipSpace(pos);
    if (!At(pos, "raw")) return false;
    pos = SkipSpace(pos + 3);
    if (At(pos, "-%}")) {
      end = SkipSpace(pos + 3);
      return true;
    }
    if (At(pos, "%}")) {
      end = pos + 2;
      return true;
    }
    return false;
  }

  void LexRaw(size_t begin) {
    // Only an endraw block tag, with any sign and spacing, ends the block, so other tags inside
    // stay text; the endraw tag's sign strips the raw text before it.
    for (size_t p = src_.find("{%", pos_); p != std::string::npos; p = src_.find("{%", p + 1)) {
      size_t q = p + 2;
      const char sign = q < src_.size() && (src_[q] == '-' || src_[q] == '+') ? src_[q] : 0;
      if (sign != 0) ++q;
      q = SkipSpace(q);
      if (!At(q, "endraw")) continue;
      q = SkipSpace(q + 6);
      size_t end = 0;
      if (!MatchBlockEnd(q, end)) continue;
      EmitData(pos_, p, sign, false);
      pos_ = end;
      line_starting_ = src_[end - 1] == '\n';
      return;
    }
    // Reported at the opening raw tag.
    Fail("missing end of raw directive", begin);
  }

  // "+%}" keeps what follows; "-%}" eats the whitespace after it; "%}" eats one newline.
  bool MatchBlockEnd(size_t pos, size_t& end) const {
    if (At(pos, "+%}")) {
      end = pos + 3;
    } else if (At(pos, "-%}")) {
      end = SkipSpace(pos + 3);
    } else if (At(pos, "%}")) {
      end = pos + 2;
      if (end < src_.size() && src_[end] == '\n') ++end;
    } else {
      return false;
    }
    return true;
  }

  void LexComment(size_t begin) {
    for (size_t p = pos_; p < src_.size(); ++p) {
      size_t end = 0;
      // Only '#', '-' and '+' can start a closer; a '-' or '+' not followed by "#}" is passed
      // over.
      if (src_[p] == '#' || src_[p] == '-' || src_[p] == '+') {
        if (At(p, "+#}")) {
          end = p + 3;
        } else if (At(p, "-#}")) {
          end = SkipSpace(p + 3);
        } else if (At(p, "#}")) {
          end = p + 2;
          if (end < src_.size() && src_[end] == '\n') ++end;
        } else {
          continue;
        }
        pos_ = end;
        line_starting_ = src_[end - 1] == '\n';
        return;
      }
    }
    // Reported at the comment's opening.
    Fail("missing end of comment tag", begin);
  }

  void LexTag(bool block, size_t begin) {
    Emit(block ? TokenType::kBlockBegin : TokenType::kVariableBegin, "", begin);
    // Each tag starts with no open brackets, and a tag end counts only while none are open, so in
    // `{{ {'a': 1}}}` the first '}' closes the dict and the next two end the tag.
    balance_.clear();
    while (true) {
      // Running out of input inside a tag fails at the end offset.
      if (pos_ >= src_.size()) {
        Fail(block ? "unexpected end of template, expected '%}'"
                   : "unexpected end of template, expected '}}'",
             src_.size());
      }
      if (balance_.empty() && LexTagEnd(block)) return;
      const size_t start = pos_;
      size_t next = pos_;
      const char32_t cp = unicode::Next(src_, next);
      if (unicode::IsSpace(cp)) {
        pos_ = SkipSpace(pos_);
      } else if (LexNumber()) {
      } else if (cp == '_' || unicode::IsAlpha(cp)) {
        LexName();
      } else if (cp == '\'' || cp == '"') {
        LexString();
      } else {
        LexOperator(start);
      }
      line_starting_ = src_[pos_ - 1] == '\n';
    }
  }

  bool LexTagEnd(bool block) {
    size_t end = 0;
    if (block) {
      if (!MatchBlockEnd(pos_, end)) return false;
      // The end token is placed at the closer's start, before pos_ moves past it.
      Emit(TokenType::kBlockEnd, "", pos_);
    } else {
      // "-}}" eats all whitespace after it; a plain "}}" keeps a following newline, unlike a block
      // tag's "%}".
      if (At(pos_, "-}}")) {
        end = SkipSpace(pos_ + 3);
      } else if (At(pos_, "}}")) {
        end = pos_ + 2;
      } else {
        return false;
      }
      Emit(TokenType::kVariableEnd, "", pos_);
    }
    pos_ = end;
    line_starting_ = src_[end - 1] == '\n';
    return true;
  }

  // Digits with single underscores between them, as Python writes numbers.
  size_t ScanDigits(size_t pos, bool (*digit)(char)) const {
    // A single underscore must sit between two digits: "1_000" scans 5 characters, while "1__0"
    // and "1_" scan only 1, leaving the underscores.
    if (pos >= src_.size() || !digit(src_[pos])) return 0;
    size_t p = pos + 1;
    while (p < src_.size()) {
      if (digit(src_[p])) {
        ++p;
      } else if (src_[p] == '_' && p + 1 < src_.size() && digit(src_[p + 1])) {
        p += 2;
      } else {
        break;
      }
    }
    return p - pos;
  }

  size_t ScanFloat() const {
    // No float is read right after a '.', so `x.0.1` lexes as x . 0 . 1 rather than x . 0.1,
    // keeping chained numeric attributes apart.
    if (pos_ > 0 && src_[pos_ - 1] == '.') return 0;
    const size_t int_len = ScanDigits(pos_, IsAsciiDigit);
    if (int_len == 0) return 0;
    size_t p = pos_ + int_len;
    size_t fraction_end = p;
    if (p < src_.size() && src_[p] == '.') {
      const size_t frac = ScanDigits(p + 1, IsAsciiDigit);
      if (frac > 0) fraction_end = p + 1 + frac;
    }
    size_t e = fraction_end;
    if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
      ++e;
      if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
      const size_t exp = ScanDigits(e, IsAsciiDigit);
      if (exp > 0) return e + exp - pos_;
    }
    // A float needs a fraction or an exponent: "1.5" and "1e5" are floats, "1." and "1" return 0
    // and lex as integers, and in "1.5e" the 'e' is left over, giving length 3.
    return fraction_end > p ? fraction_end - pos_ : 0;
  }

  bool LexNumber() {
    if (!IsAsciiDigit(src_[pos_])) return false;
    const size_t start = pos_;
    std::string digits;
    // Underscores are dropped before strtod, which would stop at them.
    if (const size_t len = ScanFloat(); len > 0) {
      for (size_t i = start; i < start + len; ++i) {
        if (src_[i] != '_') digits.push_back(src_[i]);
      }
      Emit(TokenType::kFloat, digits, start).float_value = std::strtod(digits.c_str(), nullptr);
      pos_ = start + len;
      return true;
    }
    int base = 10;
    size_t len = 0;
    // OR-ing 0x20 makes the prefix letter case-insensitive, so "0X1F" reads like "0x1f".
    const char prefix = start + 1 < src_.size() ? static_cast<char>(src_[start + 1] | 0x20) : 0;
    if (src_[start] == '0' && (prefix == 'b' || prefix == 'o' || prefix == 'x')) {
      base = prefix == 'b' ? 2 : (prefix == 'o' ? 8 : 16);
      // Python allows one underscore right after the prefix: 0x_ff.
      size_t p = start + 2;
      if (p < src_.size() && src_[p] == '_') ++p;
      auto digit = base == 2 ? +[](char c) { return c == '0' || c == '1'; }
                   : base == 8
                       ? +[](char c) { return c >= '0' && c <= '7'; }
                       : +[](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
      const size_t n = ScanDigits(p, digit);
      if (n > 0) len = p + n - start;
    }
    // A prefix with no digits after it falls back to decimal.
    if (len == 0) {
      base = 10;
      // A decimal starting with 0 takes only zeros and "_0" pairs: "0_00" is one token, "012"
      // yields 0 and then a separate 12, and "0x" yields 0 followed by a name starting with x.
      if (src_[start] == '0') {
        len = 1;
        while (start + len < src_.size() &&
               (src_[start + len] == '0' ||
                (src_[start + len] == '_' && start + len + 1 < src_.size() &&
                 src_[start + len + 1] == '0'))) {
          len += src_[start + len] == '_' ? 2 : 1;
        }
      } else {
        len = ScanDigits(start, IsAsciiDigit);
      }
    }
    // The two prefix characters are skipped for bases other than 10, and underscores everywhere.
    for (size_t i = start + (base == 10 ? 0 : 2); i < start + len; ++i) {
      if (src_[i] != '_') digits.push_back(src_[i]);
    }
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, base);
    // Values above INT64_MAX are refused even though strtoull can hold them, since the token
    // stores an int64_t.
    if (errno == ERANGE || value > static_cast<unsigned long long>(INT64_MAX)) {
      Fail("integer literal too large", start);
    }
    // The token's text is the source slice, prefix and underscores included; int_value holds the
    // parsed number.
    Emit(TokenType::kInteger, src_.substr(start, len), start).int_value =
        static_cast<int64_t>(value);
    pos_ = start + len;
    return true;
  }

  void LexName() {
    const size_t start = pos_;
    while (pos_ < src_.size()) {
      size_t next = pos_;
      const char32_t cp = unicode::Next(src_, next);
      // Later characters may be Unicode letters, digits or '_'; LexTag only sends here a first
      // character that is '_' or a letter.
      if (cp != '_' && !unicode::IsAlpha(cp) && !unicode::IsDigit(cp)) break;
      pos_ = next;
    }
    Emit(TokenType::kName, src_.substr(start, pos_ - start), start);
  }

  void LexString() {
    const size_t start = pos_;
    const char quote = src_[pos_];
    size_t p = pos_ + 1;
    while (p < src_.size() && src_[p] != quote) p += src_[p] == '\\' ? 2 : 1;
    if (p >= src_.size()) Fail(std::string("unexpected char '") + quote + "'", start);
    // The token holds the decoded text without its quotes.
    Emit(TokenType::kString, Unescape(start + 1, p), start);
    pos_ = p + 1;
  }

  // Python's unicode-escape decoding, which Jinja applies to string literals.
  std::string Unescape(size_t begin, size_t end) const {
    std::string out;
    for (size_t p = begin; p < end;) {
      if (src_[p] != '\\') {
        out.push_back(src_[p++]);
        continue;
      }
      // LexString's scan makes every backslash inside the literal be followed by a character
      // before end, so c always lies within it.
      const char c = src_[p + 1];
      p += 2;
      switch (c) {
        // Backslash-newline is a line continuation and adds nothing.
        case '\n': break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case 'N':
          // Named characters would need Unicode's name table; refuse rather than guess.
          Fail("\\N{...} character escapes are not supported", p - 2);
        case 'x':
        case 'u':
        case 'U': {
          const size_t digits = c == 'x' ? 2 : (c == 'u' ? 4 : 8);
          char32_t cp = 0;
          // Exactly 2, 4 or 8 hex digits are required: "\x4f" gives 4 * 16 + 15 = 79.
          for (size_t i = 0; i < digits; ++i, ++p) {
            if (p >= end || !std::isxdigit(static_cast<unsigned char>(src_[p]))) {
              // The reported offset is that of the backslash.
              Fail(std::string("truncated \\") + c + " escape", p - i - 2);
            }
            cp = cp * 16 + HexValue(src_[p]);
          }
          // Code points above the Unicode range fail; others are appended through unicode::Append.
          if (cp > 0x10FFFF) Fail("illegal Unicode character", p);
          unicode::Append(cp, out);
          break;
        }
        default:
          // Octal takes at most three digits: "\101" gives 1 * 64 + 0 * 8 + 1 = 65, and in "\1019"
          // the 9 is left as text.
          if (c >= '0' && c <= '7') {
            char32_t cp = static_cast<char32_t>(c - '0');
            for (int i = 0; i < 2 && p < end && src_[p] >= '0' && src_[p] <= '7'; ++i, ++p) {
              cp = cp * 8 + static_cast<char32_t>(src_[p] - '0');
            }
            unicode::Append(cp, out);
          } else {
            // Python keeps unknown escapes as written.
            out.push_back('\\');
            out.push_back(c);
          }
      }
    }
    return out;
  }

  void LexOperator(size_t start) {
    // The first match wins, which is why two-character operators are listed first.
    for (std::string_view op : kOperators) {
      if (!At(pos_, op)) continue;
      const char c = op[0];
      if (op.size() == 1 && (c == '{' || c == '(' || c == '[')) {
        // An opening bracket pushes the closer it expects; a closer must match the top of
        // balance_, so `(]` fails with a message naming ')'.
        balance_.push_back(c == '{' ? '}' : (c == '(' ? ')' : ']'));
      } else if (op.size() == 1 && (c == '}' || c == ')' || c == ']')) {
        if (balance_.empty()) Fail(std::string("unexpected '") + c + "'", start);
        if (balance_.back() != c) {
          Fail(std::string("unexpected '") + c + "', expected '" + balance_.back() + "'", start);
        }
        balance_.pop_back();
      }
      Emit(TokenType::kOperator, std::string(op), start);
      pos_ += op.size();
      return;
    }
    // No operator matched: the whole code point, not a single byte, is quoted in the error.
    size_t next = pos_;
    unicode::Next(src_, next);
    Fail("unexpected char '" + src_.substr(pos_, next - pos_) + "'", start);
  }

  // The last place given out: its line, its offset and its column there.
  struct PlaceCursor {
    size_t line_index = 0;
    size_t offset = 0;
    size_t column = 1;
  };

  const std::string src_;
  std::vector<size_t> line_starts_;
  // Mutable because Place is const yet advances the cursor.
  mutable PlaceCursor place_;
  size_t pos_ = 0;
  // True at the start, so text at the template's beginning counts as beginning a line for lstrip.
  bool line_starting_ = true;
  // Closers still expected inside the current tag, innermost last.
  std::vector<char> balance_;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> Tokenize(std::string_view source) { return Lexer(source).Run(); }

}  // namespace chat_template::jinja
