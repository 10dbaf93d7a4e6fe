// Python's str operations that both filters and str methods need: padding, splitting, replacing,
// case of words, number parsing and rounding. Anything that can grow a string is bounded by the
// render's limits while it builds, not after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chat_template::jinja {

class Interpreter;

namespace text {

enum class Align { kLeft, kRight, kCenter };

// str.ljust / rjust / center with a one-character fill.
std::string Pad(Interpreter& in, const std::string& s, int64_t width, const std::string& fill,
                Align align);
// str.capitalize and str.title.
std::string Capitalize(const std::string& s);
std::string PyTitle(const std::string& s);
// str.isupper / str.islower: some cased character, and every cased one in that case.
bool IsCasedAs(const std::string& s, bool upper);
// Jinja's title filter: every word after -, whitespace, (, {, [ or < starts upper case.
std::string TitleWords(const std::string& s);

// str.replace; count < 0 replaces all.
std::string Replace(Interpreter& in, const std::string& s, const std::string& old,
                    const std::string& replacement, int64_t count);
// str.split / rsplit; an empty separator (not given) splits on runs of whitespace. Both raise
// TemplateError past max_items parts, before making more.
std::vector<std::string> Split(Interpreter& in, const std::string& s,
                               const std::optional<std::string>& sep, int64_t max_split,
                               bool from_right);
std::vector<std::string> SplitLines(Interpreter& in, const std::string& s, bool keep_ends);

// Python's float(str) and int(str, base); nullopt where Python raises ValueError.
std::optional<double> ParseFloat(const std::string& s);
std::optional<int64_t> ParseInt(const std::string& s, int base);
// round(x, ndigits) with Python's exact half-to-even rounding.
double RoundHalfEven(double x, int64_t ndigits);

}  // namespace text
}  // namespace chat_template::jinja
