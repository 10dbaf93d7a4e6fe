/*
 * Turns template values into text in three forms: a Python-style repr, the plain str form, and
 * JSON. Repr and ToJson each start a recursive walk at depth 0 that appends every piece to one
 * shared output string. Each level of list, dict or namespace adds one to the depth, which is
 * checked against kMaxValueDepth. The text length is checked against the caller's limit after
 * every element. ToStr writes scalars directly and hands every container or object to Repr. Repr
 * also carries a ReprState holding the byte limit and the stack of namespaces currently being
 * written.
 */
#include <chat_template/jinja/format.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/unicode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace chat_template::jinja {
namespace {

// Writes the lowest `digits` nibbles of `value`, most significant first, with zeros on the left;
// for example 0x1F with 4 digits gives "001f".
void AppendHex(unsigned value, int digits, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

// Lists and dicts are at most kMaxValueDepth deep; deeper chains can only be made through
// namespaces, which hold values without counting as a level of them. Those are refused rather
// than walked on the stack (Python gives up on them too).
void CheckNesting(int depth) {
  if (depth > kMaxValueDepth) throw TemplateError("value nested too deeply to be written");
}

// Text forms are built piece by piece and stopped at the limit, so that a list holding one long
// string many times cannot make a huge text before anything checks its size.
void CheckLength(const std::string& out, size_t limit) {
  if (out.size() > limit) {
    throw TemplateError("text of a value exceeds the limit of " + std::to_string(limit) + " bytes");
  }
}

// Shared by one Repr walk, so the cycle check sees every namespace on the current path.
struct ReprState {
  size_t limit;
  // The attributes of the namespaces being written. A namespace that holds itself is written as
  // Python writes a dict it is already inside of: {...}.
  std::vector<const DictData*> open;
};

void AppendRepr(const Value& v, int depth, ReprState& state, std::string& out);

// Tuples use parentheses and lists use brackets. A one-item tuple gets a trailing comma, so (1,)
// is not read back as a bare parenthesised value.
void AppendSequence(const ListData& list, int depth, ReprState& state, std::string& out) {
  out.push_back(list.is_tuple ? '(' : '[');
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ", ";
    AppendRepr(list.items[i], depth + 1, state, out);
    CheckLength(out, state.limit);
  }
  if (list.is_tuple && list.items.size() == 1) out.push_back(',');
  out.push_back(list.is_tuple ? ')' : ']');
}

// Keys and values are both written in repr form, so a string key comes out quoted, as in {'a': 1}.
void AppendDict(const DictData& dict, int depth, ReprState& state, std::string& out) {
  out.push_back('{');
  for (size_t i = 0; i < dict.size(); ++i) {
    if (i > 0) out += ", ";
    AppendRepr(dict.items()[i].first, depth + 1, state, out);
    out += ": ";
    AppendRepr(dict.items()[i].second, depth + 1, state, out);
    CheckLength(out, state.limit);
  }
  out.push_back('}');
}

// Jinja2's Namespace writes itself as "<Namespace " + repr of its attribute dict + ">".
void AppendObject(const Object& object, int depth, ReprState& state, std::string& out) {
  const DictData* attributes = object.ReprAttributes();
  if (attributes == nullptr) {
    out += object.Repr();
    return;
  }
  out += "<Namespace ";
  // A namespace is pushed only while its attributes are being written and popped afterwards. Two
  // sibling namespaces that share one attribute dict are therefore both written in full, and only
  // a namespace found inside itself becomes {...}.
  if (std::find(state.open.begin(), state.open.end(), attributes) != state.open.end()) {
    out += "{...}";
  } else {
    state.open.push_back(attributes);
    AppendDict(*attributes, depth + 1, state, out);
    state.open.pop_back();
  }
  out.push_back('>');
}

// Undefined writes "Undefined" here, although ToStr gives it as empty text. Every type not handled
// here is a scalar, so the fallback to ToStr never comes back to Repr.
void AppendRepr(const Value& v, int depth, ReprState& state, std::string& out) {
  CheckNesting(depth);
  switch (v.type()) {
    case Value::Type::kUndefined: out += "Undefined"; break;
    case Value::Type::kString: out += StringRepr(v.AsString()); break;
    case Value::Type::kList: AppendSequence(v.AsList(), depth, state, out); break;
    case Value::Type::kDict: AppendDict(v.AsDict(), depth, state, out); break;
    case Value::Type::kObject: AppendObject(*v.AsObject(), depth, state, out); break;
    default: out += ToStr(v); break;
  }
}

void AppendJsonString(const std::string& s, bool ensure_ascii, std::string& out) {
  out.push_back('"');
  for (size_t pos = 0; pos < s.size();) {
    const char32_t cp = unicode::Next(s, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || (ensure_ascii && cp >= 0x80)) {
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        out += "\\u";
        AppendHex(0xD800 + (v >> 10), 4, out);
        out += "\\u";
        AppendHex(0xDC00 + (v & 0x3FF), 4, out);
      } else {
        out += "\\u";
        AppendHex(cp, 4, out);
      }
      continue;
    }
    unicode::Append(cp, out);
  }
  out.push_back('"');
}

// Non-finite numbers use the NaN and Infinity spellings that Python's json module writes, not the
// nan and inf of FloatRepr.
std::string JsonFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return FloatRepr(v);
}

// JSON object keys must be strings, so scalar keys are turned into text here and quoted by the
// caller. For example, the int key 3 becomes "3" and True becomes "true". Container keys are
// refused.
std::string JsonKey(const Value& key) {
  switch (key.type()) {
    case Value::Type::kString: return key.AsString();
    case Value::Type::kInt: return std::to_string(key.AsInt());
    case Value::Type::kFloat: return JsonFloat(key.AsFloat());
    case Value::Type::kBool: return key.AsBool() ? "true" : "false";
    case Value::Type::kNone: return "null";
    default:
      throw TemplateError(std::string("keys must be str, int, float, bool or None, not ") +
                          TypeName(key));
  }
}

void AppendJson(const Value& v, const JsonOptions& o, int depth, size_t limit, std::string& out);

// The line is indented by repeating indent_unit once per level of depth.
void AppendNewline(const JsonOptions& o, int depth, std::string& out) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out += o.indent_unit;
}

void AppendJsonList(const ListData& list, const JsonOptions& o, int depth, size_t limit,
                    std::string& out) {
  // An empty list stays "[]" even when indenting, without an inner newline.
  if (list.items.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += o.item_separator;
    if (o.indent) AppendNewline(o, depth + 1, out);
    AppendJson(list.items[i], o, depth + 1, limit, out);
    CheckLength(out, limit);
  }
  if (o.indent) AppendNewline(o, depth, out);
  out.push_back(']');
}

void AppendJsonDict(const DictData& dict, const JsonOptions& o, int depth, size_t limit,
                    std::string& out) {
  if (dict.empty()) {
    out += "{}";
    return;
  }
  // Pointers are sorted, not item copies, and the sort is stable, so keys that compare equal keep
  // their insertion order.
  std::vector<const DictData::Item*> items;
  for (const auto& item : dict.items()) items.push_back(&item);
  if (o.sort_keys) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto* a, const auto* b) { return Compare(a->first, b->first) < 0; });
  }
  out.push_back('{');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += o.item_separator;
    if (o.indent) AppendNewline(o, depth + 1, out);
    AppendJsonString(JsonKey(items[i]->first), o.ensure_ascii, out);
    out += o.key_separator;
    AppendJson(items[i]->second, o, depth + 1, limit, out);
    CheckLength(out, limit);
  }
  if (o.indent) AppendNewline(o, depth, out);
  out.push_back('}');
}

// Only None, bool, int, float, string, list and dict can be written. Undefined, namespaces and
// functions all throw.
void AppendJson(const Value& v, const JsonOptions& o, int depth, size_t limit, std::string& out) {
  CheckNesting(depth);
  switch (v.type()) {
    case Value::Type::kNone: out += "null"; break;
    case Value::Type::kBool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Type::kInt: out += std::to_string(v.AsInt()); break;
    case Value::Type::kFloat: out += JsonFloat(v.AsFloat()); break;
    case Value::Type::kString: AppendJsonString(v.AsString(), o.ensure_ascii, out); break;
    case Value::Type::kList: AppendJsonList(v.AsList(), o, depth, limit, out); break;
    case Value::Type::kDict: AppendJsonDict(v.AsDict(), o, depth, limit, out); break;
    default:
      throw TemplateError(std::string("Object of type ") + TypeName(v) +
                          " is not JSON serializable");
  }
}

}  // namespace

// Gives Python's float repr. Examples: 1.5 becomes "1.5", 100.0 becomes "100.0", 1e16 becomes
// "1e+16" and 1e-5 becomes "1e-05".
std::string FloatRepr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits that read back as the same double, as Python's repr chooses them.
  char buf[40];
  // Tries 1 to 17 significant digits and keeps the first that reads back as exactly v. For
  // example, 0.1 already round-trips at precision 0 as "1e-01". If no shorter form matches, the
  // loop ends with 17 digits, which always read back exactly for a double.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof(buf), "%.*e", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string text(buf);
  std::string out;
  size_t i = 0;
  if (text[0] == '-') out.push_back('-'), i = 1;
  const size_t e_pos = text.find('e');
  std::string digits;
  for (size_t k = i; k < e_pos; ++k) {
    if (text[k] != '.') digits.push_back(text[k]);
  }
  const int exponent = std::atoi(text.c_str() + e_pos + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Positional notation is used for decimal exponents -4 through 15, as Python does; anything else
  // is written in scientific form.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      // When the digits fit in the integer part, the rest is padded with zeros and given ".0". For
      // example, digits "1" with exponent 2 give "100.0".
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // A negative exponent puts -exponent-1 zeros after the point. For example, digits "25" with
      // exponent -3 give "0.0025".
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof(exp_buf), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out + exp_buf;
}

std::string StringRepr(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  // Single quotes are the default. Double quotes are used only when the text contains a single
  // quote and no double quote, so "it's" needs no escape.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t pos = 0; pos < s.size();) {
    const char32_t cp = unicode::Next(s, pos);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xDC80 && cp <= 0xDCFF)) {
      out += "\\x";
      AppendHex(cp >= 0xDC80 ? cp - 0xDC00 : cp, 2, out);
    } else {
      unicode::Append(cp, out);
    }
  }
  out.push_back(quote);
  return out;
}

// Strings come back unquoted and Undefined comes back empty. Only containers and objects go
// through Repr, so the limit applies only to them.
std::string ToStr(const Value& v, size_t limit) {
  switch (v.type()) {
    case Value::Type::kUndefined: return "";
    case Value::Type::kNone: return "None";
    case Value::Type::kBool: return v.AsBool() ? "True" : "False";
    case Value::Type::kInt: return std::to_string(v.AsInt());
    case Value::Type::kFloat: return FloatRepr(v.AsFloat());
    case Value::Type::kString: return v.AsString();
    default: return Repr(v, limit);
  }
}

std::string Repr(const Value& v, size_t limit) {
  ReprState state{limit, {}};
  std::string out;
  AppendRepr(v, 0, state, out);
  return out;
}

// Options control indentation, separators, key sorting and ASCII escaping. Nothing is returned on
// failure: any refused value or size breach throws a TemplateError.
std::string ToJson(const Value& v, const JsonOptions& options, size_t limit) {
  std::string out;
  AppendJson(v, options, 0, limit, out);
  return out;
}

}  // namespace chat_template::jinja
