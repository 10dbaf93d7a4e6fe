/*
 * Implements Jinja's built-in filters, looked up by name in the kFilters table. Each filter takes
 * the render's interpreter, the filtered value and the call's arguments. Most filters first bind
 * their arguments with Arguments, even those without parameters, so a stray argument raises;
 * strings they build go back through the interpreter's MakeString. Filters that loop over items
 * call the interpreter's Charge, so long inputs count against the render's step budget. map and
 * the select family call another filter or test for each item. GetAttributePath resolves dotted
 * attribute names for join, map, sort, sum, min, max, unique and the *attr filters.
 */
#include <chat_template/jinja/filters.h>

#include <chat_template/jinja/arguments.h>
#include <chat_template/jinja/error.h>
#include <chat_template/jinja/format.h>
#include <chat_template/jinja/interpreter.h>
#include <chat_template/jinja/operators.h>
#include <chat_template/jinja/tests.h>
#include <chat_template/jinja/text.h>
#include <chat_template/jinja/unicode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

namespace chat_template::jinja {
namespace {

// Strings pass through as they are; any other value is printed with ToStr, bounded by the render's
// output limit.
std::string Text(Interpreter& in, const Value& v) {
  return v.IsString() ? v.AsString() : ToStr(v, in.limits().max_output_bytes);
}

// Strings compare case-insensitively unless the filter is asked otherwise, as Jinja2 does.
Value CaseKey(const Value& v, bool case_sensitive) {
  // Only strings are folded, by Unicode lowering; numbers and other values keep their own
  // ordering.
  return !case_sensitive && v.IsString() ? Value(unicode::Lower(v.AsString())) : v;
}

// Always returns at least one part and keeps empty ones: 'a,,b' gives a, an empty part and b, and
// '' gives one empty part. When find fails, end - start is huge, so substr takes the rest of the
// string.
std::vector<std::string> SplitAttribute(const std::string& attribute, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = attribute.find(separator, start);
    parts.push_back(attribute.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

Value Abs(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("abs", args, {});
  if (const auto i = AsInteger(v)) {
    // The most negative int64 has no positive counterpart, so negating it would overflow. Bools
    // come through AsInteger and return 0 or 1 as ints.
    if (*i == std::numeric_limits<int64_t>::min()) throw TemplateError("integer overflow");
    return Value(*i < 0 ? -*i : *i);
  }
  if (v.IsFloat()) return Value(std::fabs(v.AsFloat()));
  throw TemplateError(std::string("bad operand type for abs(): '") + TypeName(v) + "'");
}

Value Attr(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("attr", args, {"name"});
  return GetAttr(v, a.String(0, ""));
}

// Items go into lists of linecount each, and a short last batch is padded with fill_with only when
// fill_with was given. For example, linecount 3 over 1..7 gives [1,2,3], [4,5,6], [7], or [7,x,x]
// with fill_with x.
Value Batch(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("batch", args, {"linecount", "fill_with"});
  const int64_t size = a.Int(0, 1);
  if (size <= 0) throw TemplateError("batch() linecount must be positive");
  std::vector<Value> batches;
  std::vector<Value> current;
  for (Value& item : in.Iterate(v)) {
    current.push_back(std::move(item));
    if (static_cast<int64_t>(current.size()) == size) {
      batches.push_back(Value::List(std::move(current)));
      current.clear();
    }
  }
  if (!current.empty()) {
    if (a.Has(1)) {
      while (static_cast<int64_t>(current.size()) < size) {
        // linecount alone decides how many padding items are added, so CheckItems sees the size
        // before each one is pushed.
        in.CheckItems(current.size());
        current.push_back(a.Get(1));
      }
    }
    batches.push_back(Value::List(std::move(current)));
  }
  return Value::List(std::move(batches));
}

Value Capitalize(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("capitalize", args, {});
  return in.MakeString(text::Capitalize(Text(in, v)));
}

Value Center(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("center", args, {"width"});
  return in.MakeString(text::Pad(in, Text(in, v), a.Int(0, 80), " ", text::Align::kCenter));
}

Value Default(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("default", args, {"default_value", "boolean"});
  // Undefined always takes the default, and with boolean true any falsy value does too: '' |
  // default('x', true) gives 'x'. With no default_value the result is an empty string.
  const bool use_default = v.IsUndefined() || (a.Bool(1, false) && !v.Truthy());
  if (!use_default) return v;
  return a.Has(0) ? a.Get(0) : Value("");
}

Value DictSort(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("dictsort", args, {"case_sensitive", "by", "reverse"});
  if (!v.IsDict()) throw TemplateError("You can only sort by either a mapping.");
  const bool case_sensitive = a.Bool(0, false);
  const std::string by = a.String(1, "key");
  if (by != "key" && by != "value")
    throw TemplateError("You can only sort by either 'key' or 'value'");
  // Which slot of each (key, value) tuple to sort on: 0 for the key, 1 for the value.
  const size_t index = by == "key" ? 0 : 1;
  std::vector<Value> pairs;
  for (const auto& [key, value] : v.AsDict().items())
    pairs.push_back(Value::List({key, value}, true));
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& x, const Value& y) {
    return Compare(CaseKey(x.AsList().items[index], case_sensitive),
                   CaseKey(y.AsList().items[index], case_sensitive)) < 0;
  });
  // Reversing after a stable sort also reverses the order of entries whose sort keys are equal.
  if (a.Bool(2, false)) std::reverse(pairs.begin(), pairs.end());
  return Value::List(std::move(pairs));
}

Value Escape(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("escape", args, {});
  std::string out;
  // Works byte by byte. No byte of a multi-byte UTF-8 character equals one of these ASCII
  // characters, so such characters pass through unchanged.
  for (char c : Text(in, v)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return in.MakeString(std::move(out));
}

Value First(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("first", args, {});
  // Iterate builds the whole sequence first, so a dict gives its first key and a string its first
  // character.
  const std::vector<Value> items = in.Iterate(v);
  if (items.empty()) return Value::Undefined("No first item, sequence was empty.");
  return items.front();
}

Value Last(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("last", args, {});
  const std::vector<Value> items = in.Iterate(v);
  if (items.empty()) return Value::Undefined("No last item, sequence was empty.");
  return items.back();
}

Value Float(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("float", args, {"default"});
  const Value fallback = a.Has(0) ? a.Get(0) : Value(0.0);
  // Bool and int widen to float. A string that does not parse, and any other type, gives the
  // default, which is 0.0 when none was given.
  if (v.IsNumber()) return Value(v.AsNumber());
  if (v.IsString()) {
    if (const auto f = text::ParseFloat(v.AsString())) return Value(*f);
  }
  return fallback;
}

Value Int(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("int", args, {"default", "base"});
  const Value fallback = a.Has(0) ? a.Get(0) : Value(int64_t{0});
  // Ints and bools come first, then floats truncate toward zero, then strings are tried as an
  // integer in the given base and then as a float. For example, '3.7' fails as an integer and
  // becomes 3 through ParseFloat.
  if (const auto i = AsInteger(v)) return Value(*i);
  if (v.IsFloat()) {
    const double f = std::trunc(v.AsFloat());
    // 9.2e18 is just below the int64 maximum of about 9.22e18, so the cast cannot overflow.
    // Infinities, NaN and larger values give the default.
    if (!std::isfinite(f) || std::fabs(f) >= 9.2e18) return fallback;
    return Value(static_cast<int64_t>(f));
  }
  if (v.IsString()) {
    if (const auto i = text::ParseInt(v.AsString(), static_cast<int>(a.Int(1, 10))))
      return Value(*i);
    if (const auto f = text::ParseFloat(v.AsString())) {
      if (std::isfinite(*f) && std::fabs(*f) < 9.2e18) return Value(static_cast<int64_t>(*f));
    }
  }
  return fallback;
}

Value Format(Interpreter& in, const Value& v, CallArgs& args) {
  // Keyword arguments become a dict for %(name)s conversions and positional arguments a tuple;
  // Python's % takes either one, but not both.
  if (!args.positional.empty() && !args.keywords.empty()) {
    throw TemplateError("can't handle positional and keyword arguments at the same time");
  }
  Value values;
  if (!args.keywords.empty()) {
    DictData dict;
    for (auto& [key, value] : args.keywords) dict.Set(Value(key), value);
    values = Value::Dict(std::move(dict));
  } else {
    values = Value::List(args.positional, true);
  }
  return in.MakeString(PercentFormat(Text(in, v), values));
}

Value Indent(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("indent", args, {"width", "first", "blank"});
  // A string width is used as the indentation text itself. A numeric width is clamped at 0 and
  // refused past the output limit, before a string of that many spaces is built.
  const int64_t width = a.Get(0).IsString() ? 0 : std::max<int64_t>(0, a.Int(0, 4));
  if (static_cast<uint64_t>(width) > in.limits().max_output_bytes) {
    throw TemplateError("indent() width " + std::to_string(width) + " exceeds the limit of " +
                        std::to_string(in.limits().max_output_bytes));
  }
  const std::string indentation =
      a.Get(0).IsString() ? a.Get(0).AsString() : std::string(static_cast<size_t>(width), ' ');
  // Jinja2 adds a newline first so that splitlines() keeps a trailing empty line.
  const std::vector<std::string> lines = text::SplitLines(in, Text(in, v) + "\n", false);
  std::string out;
  // The first line is not indented in the loop. Later lines are, unless they are empty and blank
  // is false: 'a\n\nb' with width 2 gives 'a\n\n  b'.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += "\n";
      if (a.Bool(2, false) || !lines[i].empty()) out += indentation;
    }
    out += lines[i];
    // Stops once the output passes the limit instead of joining the remaining lines.
    if (out.size() > in.limits().max_output_bytes) break;
  }
  // first=true indents the first line as well, after the loop.
  if (a.Bool(1, false)) out = indentation + out;
  return in.MakeString(std::move(out));
}

Value Items(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("items", args, {});
  // Undefined gives an empty list rather than an error.
  if (v.IsUndefined()) return Value::List({});
  if (!v.IsDict()) throw TemplateError("Can only get item pairs from a mapping.");
  std::vector<Value> pairs;
  for (const auto& [key, value] : v.AsDict().items())
    pairs.push_back(Value::List({key, value}, true));
  return Value::List(std::move(pairs));
}

Value Join(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("join", args, {"d", "attribute"});
  const std::string separator = a.Has(0) ? Text(in, a.Get(0)) : "";
  // An attribute of None counts as not given.
  const bool by_attribute = a.Has(1) && !a.Get(1).IsNone();
  std::string out;
  bool first = true;
  for (const Value& item : in.Iterate(v)) {
    if (!first) out += separator;
    first = false;
    out += Text(in, by_attribute ? GetAttributePath(item, ToStr(a.Get(1))) : item);
    // Stops early once the output passes the limit, as indent does.
    if (out.size() > in.limits().max_output_bytes) break;
  }
  return in.MakeString(std::move(out));
}

Value Length(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("length", args, {});
  switch (v.type()) {
    case Value::Type::kUndefined: return Value(int64_t{0});
    // Strings are measured in code points, so 'é' has length 1 though it takes two bytes.
    case Value::Type::kString: return Value(static_cast<int64_t>(unicode::Length(v.AsString())));
    case Value::Type::kList: return Value(static_cast<int64_t>(v.AsList().items.size()));
    case Value::Type::kDict: return Value(static_cast<int64_t>(v.AsDict().size()));
    // Numbers, None, bools and objects have no length and raise, as len() does in Python.
    default: throw TemplateError(std::string("object of type '") + TypeName(v) + "' has no len()");
  }
}

Value List(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("list", args, {});
  return Value::List(in.Iterate(v));
}

Value Lower(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("lower", args, {});
  return in.MakeString(unicode::Lower(Text(in, v)));
}

Value Upper(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("upper", args, {});
  return in.MakeString(unicode::Upper(Text(in, v)));
}

[[gnu::noinline]] FilterFn MapFilter(const Value& name) {
  if (!name.IsString()) throw TemplateError("map filter name must be a string");
  const FilterFn filter = FindFilter(name.AsString());
  if (filter == nullptr) throw TemplateError("No filter named '" + name.AsString() + "'.");
  return filter;
}

// map(attribute=...): the attribute of every item.
[[gnu::noinline]] Value MapAttribute(const std::vector<Value>& items, CallArgs& args) {
  Arguments a("map", args, {"attribute", "default"});
  if (!a.Has(0)) throw TemplateError("map requires a filter argument");
  const std::string attribute = ToStr(a.Get(0));
  std::vector<Value> out;
  for (const Value& item : items) {
    Value mapped = GetAttributePath(item, attribute);
    // The default replaces only undefined results; an attribute that is None is kept.
    if (mapped.IsUndefined() && a.Has(1)) mapped = a.Get(1);
    out.push_back(std::move(mapped));
  }
  return Value::List(std::move(out));
}

// One item through the filter that map applies.
[[gnu::noinline]] Value ApplyFilter(Interpreter& in, FilterFn filter, const Value& item,
                                    const CallArgs& rest) {
  // Each item costs one step, and holds one more level of the render's depth while its filter
  // runs.
  in.Charge();
  Interpreter::DepthGuard guard(in);
  // Each call gets its own copy, because a filter receives its arguments by non-const reference.
  CallArgs call = rest;
  return filter(in, item, call);
}

// map('map', 'map', ...) recurses once per argument, through Map and ApplyFilter: two levels of
// the render's depth, as a call through CallValue and CallMacro is, for about as much stack.
Value Map(Interpreter& in, const Value& v, CallArgs& args) {
  const std::vector<Value> items = in.Iterate(v);
  // Without a filter name, map works by attribute. It calls no filter then, so it takes no depth
  // guard.
  if (args.positional.empty()) return MapAttribute(items, args);
  Interpreter::DepthGuard guard(in);
  const FilterFn filter = MapFilter(args.positional[0]);
  // Everything after the filter name goes to that filter for each item: map('replace', 'a', 'b')
  // calls replace(item, 'a', 'b').
  const CallArgs rest{std::vector<Value>(args.positional.begin() + 1, args.positional.end()),
                      args.keywords};
  std::vector<Value> out;
  for (const Value& item : items) out.push_back(ApplyFilter(in, filter, item, rest));
  return Value::List(std::move(out));
}

Value MinMax(Interpreter& in, const Value& v, CallArgs& args, bool max) {
  Arguments a(max ? "max" : "min", args, {"case_sensitive", "attribute"});
  const std::vector<Value> items = in.Iterate(v);
  if (items.empty()) return Value::Undefined("No aggregated item, sequence was empty.");
  // The key is computed again for both sides of every comparison. Strings compare
  // case-insensitively unless case_sensitive is true.
  const auto key = [&](const Value& item) {
    return CaseKey(a.Has(1) ? GetAttributePath(item, ToStr(a.Get(1))) : item, a.Bool(0, false));
  };
  size_t best = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    const int c = Compare(key(items[i]), key(items[best]));
    // The strict comparison keeps the earliest of equal items: max of [1, 3, 3] returns the first
    // 3.
    if (max ? c > 0 : c < 0) best = i;
  }
  return items[best];
}

Value Max(Interpreter& in, const Value& v, CallArgs& args) { return MinMax(in, v, args, true); }
Value Min(Interpreter& in, const Value& v, CallArgs& args) { return MinMax(in, v, args, false); }

// select, reject, selectattr and rejectattr: a test by name (or truth) on items or attributes.
Value SelectOrReject(Interpreter& in, const Value& v, CallArgs& args, bool select, bool attribute) {
  // For the *attr forms the first positional argument is the attribute path. The next one names
  // the test, and the rest, with all keywords, goes to the test. For example, selectattr('role',
  // 'equalto', 'user') checks equalto(item.role, 'user').
  size_t next = 0;
  std::string path;
  if (attribute) {
    if (args.positional.empty() || !args.positional[0].IsString()) {
      throw TemplateError("Missing parameter for attribute name");
    }
    path = args.positional[next++].AsString();
  }
  TestFn test = nullptr;
  if (next < args.positional.size()) {
    const Value& name = args.positional[next++];
    if (!name.IsString()) throw TemplateError("test name must be a string");
    test = FindTest(name.AsString());
    if (test == nullptr) throw TemplateError("No test named '" + name.AsString() + "'.");
  }
  CallArgs rest{
      std::vector<Value>(args.positional.begin() + static_cast<long>(next), args.positional.end()),
      args.keywords};
  std::vector<Value> out;
  for (const Value& item : in.Iterate(v)) {
    in.Charge();
    const Value subject = attribute ? GetAttributePath(item, path) : item;
    bool passed;
    if (test != nullptr) {
      CallArgs call = rest;
      passed = test(in, subject, call);
    } else {
      // With no test name, the truthiness of the subject decides.
      passed = subject.Truthy();
    }
    // The original item is kept, not the attribute that was tested.
    if (passed == select) out.push_back(item);
  }
  return Value::List(std::move(out));
}

Value Select(Interpreter& in, const Value& v, CallArgs& args) {
  return SelectOrReject(in, v, args, true, false);
}
Value Reject(Interpreter& in, const Value& v, CallArgs& args) {
  return SelectOrReject(in, v, args, false, false);
}
Value SelectAttr(Interpreter& in, const Value& v, CallArgs& args) {
  return SelectOrReject(in, v, args, true, true);
}
Value RejectAttr(Interpreter& in, const Value& v, CallArgs& args) {
  return SelectOrReject(in, v, args, false, true);
}

Value Replace(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("replace", args, {"old", "new", "count"});
  // A count that is absent or None replaces every occurrence.
  const int64_t count = a.Has(2) && !a.Get(2).IsNone() ? a.Int(2, -1) : -1;
  return in.MakeString(
      text::Replace(in, Text(in, v), Text(in, a.Get(0)), Text(in, a.Get(1)), count));
}

Value Reverse(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("reverse", args, {});
  if (v.IsString()) {
    // Strings reverse by code point, so multi-byte characters stay intact.
    std::u32string chars = unicode::Decode(v.AsString());
    std::reverse(chars.begin(), chars.end());
    return in.MakeString(unicode::Encode(chars));
  }
  if (!v.IsList() && !v.IsDict()) throw TemplateError("argument to reverse() is not reversible");
  // A dict gives its keys in reverse order, since iterating a dict yields its keys.
  std::vector<Value> items = in.Iterate(v);
  std::reverse(items.begin(), items.end());
  return Value::List(std::move(items));
}

Value Round(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("round", args, {"precision", "method"});
  const int64_t precision = a.Int(0, 0);
  const std::string method = a.String(1, "common");
  if (!v.IsNumber())
    throw TemplateError(std::string("type ") + TypeName(v) + " doesn't define __round__ method");
  const double x = v.AsNumber();
  // Common rounding is half to even, so round(2.5) is 2.0. The result is always a float.
  if (method == "common") return Value(text::RoundHalfEven(x, precision));
  if (method != "ceil" && method != "floor") {
    throw TemplateError("method must be common, ceil or floor");
  }
  // For example, 2.341 with precision 2 and ceil: ceil(234.1) is 235, and 235 divided by 100 gives
  // 2.35.
  const double scale = std::pow(10.0, static_cast<double>(precision));
  return Value((method == "ceil" ? std::ceil(x * scale) : std::floor(x * scale)) / scale);
}

Value Safe(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("safe", args, {});
  // Only converts the value to a string; no safe marker is kept on the result.
  return in.MakeString(Text(in, v));
}

Value Sort(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("sort", args, {"reverse", "case_sensitive", "attribute"});
  std::vector<Value> items = in.Iterate(v);
  const bool case_sensitive = a.Bool(1, false);
  std::vector<std::string> attributes;
  // Several comma-separated attributes make the key a list, compared element by element, so
  // attribute='a,b' sorts by a, then by b.
  if (a.Has(2) && !a.Get(2).IsNone()) attributes = SplitAttribute(ToStr(a.Get(2)), ',');
  const auto key = [&](const Value& item) {
    if (attributes.empty()) return CaseKey(item, case_sensitive);
    std::vector<Value> keys;
    for (const std::string& path : attributes) {
      keys.push_back(CaseKey(GetAttributePath(item, path), case_sensitive));
    }
    return keys.size() == 1 ? keys[0] : Value::List(std::move(keys));
  };
  std::vector<std::pair<Value, Value>> keyed;
  // Keys are computed once per item before sorting, not inside each comparison.
  for (Value& item : items) keyed.emplace_back(key(item), std::move(item));
  const bool reverse = a.Bool(0, false);
  std::stable_sort(keyed.begin(), keyed.end(), [reverse](const auto& x, const auto& y) {
    // reverse swaps the comparison instead of reversing the result, so items with equal keys keep
    // their input order either way.
    return reverse ? Compare(y.first, x.first) < 0 : Compare(x.first, y.first) < 0;
  });
  std::vector<Value> out;
  for (auto& [k, item] : keyed) out.push_back(std::move(item));
  return Value::List(std::move(out));
}

Value String(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("string", args, {});
  return in.MakeString(Text(in, v));
}

Value Sum(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("sum", args, {"attribute", "start"});
  // start defaults to 0, and each item is added with Python's +. The output limit bounds any
  // string or list that the additions build.
  Value total = a.Has(1) ? a.Get(1) : Value(int64_t{0});
  for (const Value& item : in.Iterate(v)) {
    in.Charge();
    total =
        Arithmetic(BinaryOp::kAdd, total,
                   a.Has(0) && !a.Get(0).IsNone() ? GetAttributePath(item, ToStr(a.Get(0))) : item,
                   in.limits().max_output_bytes);
  }
  return total;
}

Value Title(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("title", args, {});
  return in.MakeString(text::TitleWords(Text(in, v)));
}

// Hugging Face's tojson: json.dumps with ensure_ascii off and no HTML escaping.
Value ToJsonFilter(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("tojson", args, {"ensure_ascii", "indent", "separators", "sort_keys"});
  JsonOptions options;
  options.ensure_ascii = a.Bool(0, false);
  const Value& indent = a.Get(1);
  if (indent.IsString()) {
    options.indent = true;
    options.indent_unit = indent.AsString();
  } else if (const auto n = AsInteger(indent)) {
    options.indent = true;
    // An integer indent becomes that many spaces, clamped to 0..64; a string indent is used as
    // given.
    options.indent_unit = std::string(static_cast<size_t>(std::clamp<int64_t>(*n, 0, 64)), ' ');
  } else if (!indent.IsNone() && !indent.IsUndefined()) {
    throw TemplateError("tojson() indent must be an integer or a string");
  }
  // With an indent, the default item separator loses its trailing space, as in json.dumps;
  // explicit separators override both defaults.
  if (options.indent) options.item_separator = ",";
  const Value& separators = a.Get(2);
  if (separators.IsList()) {
    const auto& parts = separators.AsList().items;
    if (parts.size() != 2 || !parts[0].IsString() || !parts[1].IsString()) {
      throw TemplateError("tojson() separators must be two strings");
    }
    options.item_separator = parts[0].AsString();
    options.key_separator = parts[1].AsString();
  }
  options.sort_keys = a.Bool(3, false);
  return in.MakeString(ToJson(v, options, in.limits().max_output_bytes));
}

Value Trim(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("trim", args, {"chars"});
  // chars given as None counts as not given, so whitespace is stripped.
  const bool custom = a.Has(0) && !a.Get(0).IsNone();
  const std::string s = Text(in, v);
  // Python's strip('') strips nothing, while strip() strips whitespace.
  if (custom && Text(in, a.Get(0)).empty()) return in.MakeString(s);
  return in.MakeString(
      std::string(unicode::Strip(s, custom ? Text(in, a.Get(0)) : "", true, true)));
}

Value Unique(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("unique", args, {"case_sensitive", "attribute"});
  std::vector<Value> seen;
  std::vector<Value> out;
  for (const Value& item : in.Iterate(v)) {
    // Each item is compared with every key kept so far, which makes the work quadratic; charging
    // seen.size() puts that cost on the step budget.
    in.Charge(seen.size());
    Value key =
        CaseKey(a.Has(1) ? GetAttributePath(item, ToStr(a.Get(1))) : item, a.Bool(0, false));
    // The first occurrence wins, and keys are compared with Python's ==, so 1 and 1.0 count as
    // duplicates. The output holds the items themselves, not their keys.
    if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) { return Equals(s, key); })) {
      continue;
    }
    seen.push_back(std::move(key));
    out.push_back(item);
  }
  return Value::List(std::move(out));
}

Value WordCount(Interpreter& in, const Value& v, CallArgs& args) {
  Arguments a("wordcount", args, {});
  int64_t words = 0;
  bool in_word = false;
  const std::string s = Text(in, v);
  for (size_t pos = 0; pos < s.size();) {
    const char32_t cp = unicode::Next(s, pos);
    // A word is a run of letters, digits and underscores: 'hi, there_2 you' counts 3.
    const bool word_char = cp == '_' || unicode::IsAlpha(cp) || unicode::IsDigit(cp);
    if (word_char && !in_word) ++words;
    in_word = word_char;
  }
  return Value(words);
}

struct FilterEntry {
  std::string_view name;
  FilterFn fn;
};

// Aliases share one function: count and length, d and default, and e, escape and forceescape.
constexpr FilterEntry kFilters[] = {
    {"abs", Abs},
    {"attr", Attr},
    {"batch", Batch},
    {"capitalize", Capitalize},
    {"center", Center},
    {"count", Length},
    {"d", Default},
    {"default", Default},
    {"dictsort", DictSort},
    {"e", Escape},
    {"escape", Escape},
    {"first", First},
    {"float", Float},
    {"forceescape", Escape},
    {"format", Format},
    {"indent", Indent},
    {"int", Int},
    {"items", Items},
    {"join", Join},
    {"last", Last},
    {"length", Length},
    {"list", List},
    {"lower", Lower},
    {"map", Map},
    {"max", Max},
    {"min", Min},
    {"reject", Reject},
    {"rejectattr", RejectAttr},
    {"replace", Replace},
    {"reverse", Reverse},
    {"round", Round},
    {"safe", Safe},
    {"select", Select},
    {"selectattr", SelectAttr},
    {"sort", Sort},
    {"string", String},
    {"sum", Sum},
    {"title", Title},
    {"tojson", ToJsonFilter},
    {"trim", Trim},
    {"unique", Unique},
    {"upper", Upper},
    {"wordcount", WordCount},
};

}  // namespace

// A linear scan of the table; returns null for an unknown name.
FilterFn FindFilter(std::string_view name) {
  for (const FilterEntry& entry : kFilters) {
    if (entry.name == name) return entry.fn;
  }
  return nullptr;
}

// Each dot-separated part is looked up with GetItem, and a part made only of digits is used as an
// integer key. For example, 'tool_calls.0.name' takes item 0 of tool_calls, then its 'name'. An
// empty part is looked up as the empty string.
Value GetAttributePath(const Value& value, const std::string& path) {
  Value current = value;
  for (const std::string& part : SplitAttribute(path, '.')) {
    const bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    current = digits ? GetItem(current,
                               Value(static_cast<int64_t>(std::strtoll(part.c_str(), nullptr, 10))))
                     : GetItem(current, Value(part));
  }
  return current;
}

}  // namespace chat_template::jinja
