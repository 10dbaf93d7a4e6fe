/*
 * Resolves attribute names on strings, dicts and lists to callable Python-style methods for the
 * template interpreter. FindMethod picks one of three static name-to-function tables by the
 * receiver's type, then wraps the found function in a Function that captures the receiver, charges
 * the interpreter for string searches and forwards the call. Each method reads its arguments
 * through Arguments, which names the method for error messages, and most string results go back
 * through Interpreter::MakeString. Mutating list and dict names resolve to a function that throws
 * when called, and any other name yields a default-constructed Value.
 */
#include <chat_template/jinja/methods.h>

#include <chat_template/jinja/arguments.h>
#include <chat_template/jinja/error.h>
#include <chat_template/jinja/format.h>
#include <chat_template/jinja/interpreter.h>
#include <chat_template/jinja/objects.h>
#include <chat_template/jinja/operators.h>
#include <chat_template/jinja/text.h>
#include <chat_template/jinja/unicode.h>

#include <algorithm>
#include <string_view>

namespace chat_template::jinja {
namespace {

using MethodFn = Value (*)(Interpreter&, const Value& self, CallArgs& args);

// One row of a method table: the Python method name, matched exactly by Lookup, and the plain
// function to call with the receiver.
struct MethodEntry {
  std::string_view name;
  MethodFn fn;
};

// Python's optional start/end arguments, which count code points.
std::string Window(const std::string& s, const Arguments& a, size_t start_index) {
  // Skips the slice when neither bound was passed; otherwise the string is cut by Slice with a
  // None step, so the bounds follow the same rules as s[start:end].
  if (!a.Has(start_index) && !a.Has(start_index + 1)) return s;
  return Slice(Value(s), a.Get(start_index), a.Get(start_index + 1), Value::None()).AsString();
}

bool AffixMatch(const Value& self, CallArgs& args, bool prefix) {
  // Only the affix is required; start and end narrow the text before comparing, so startswith('b',
  // 1) on 'abc' checks 'bc'.
  Arguments a(prefix ? "startswith" : "endswith", args, {"affix", "start", "end"});
  const std::string s = Window(self.AsString(), a, 1);
  const auto matches = [&](const Value& affix) {
    // Each candidate is type-checked on its own, so a tuple holding a non-string throws only if
    // any_of reaches that element before a match.
    if (!affix.IsString()) {
      throw TemplateError(std::string(prefix ? "startswith" : "endswith") +
                          " first arg must be str or a tuple of str, not " + TypeName(affix));
    }
    const std::string& x = affix.AsString();
    // An affix longer than the windowed text can't match; this also keeps s.size() - x.size()
    // below from wrapping around.
    if (x.size() > s.size()) return false;
    return prefix ? s.compare(0, x.size(), x) == 0
                  : s.compare(s.size() - x.size(), x.size(), x) == 0;
  };
  const Value& affix = a.Get(0);
  // A tuple matches when any element does; a list is not treated as a tuple and reaches the string
  // check, which throws.
  if (affix.IsTuple()) {
    return std::any_of(affix.AsList().items.begin(), affix.AsList().items.end(), matches);
  }
  return matches(affix);
}

Value StartsWith(Interpreter&, const Value& self, CallArgs& args) {
  return Value(AffixMatch(self, args, true));
}
Value EndsWith(Interpreter&, const Value& self, CallArgs& args) {
  return Value(AffixMatch(self, args, false));
}

// Builds a list Value from owned strings, moving each one in.
Value Strings(std::vector<std::string> parts) {
  std::vector<Value> items;
  items.reserve(parts.size());
  for (std::string& part : parts) items.emplace_back(std::move(part));
  return Value::List(std::move(items));
}

Value SplitMethod(Interpreter& in, const Value& self, CallArgs& args, bool from_right) {
  Arguments a(from_right ? "rsplit" : "split", args, {"sep", "maxsplit"});
  std::optional<std::string> sep;
  // An omitted or None sep stays nullopt for text::Split, while an explicit empty string is passed
  // on as a value; maxsplit defaults to -1.
  if (a.Has(0) && !a.Get(0).IsNone()) sep = a.String(0, "");
  return Strings(text::Split(in, self.AsString(), sep, a.Int(1, -1), from_right));
}

Value Split(Interpreter& in, const Value& self, CallArgs& args) {
  return SplitMethod(in, self, args, false);
}
Value RSplit(Interpreter& in, const Value& self, CallArgs& args) {
  return SplitMethod(in, self, args, true);
}

Value SplitLines(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("splitlines", args, {"keepends"});
  return Strings(text::SplitLines(in, self.AsString(), a.Bool(0, false)));
}

Value StripMethod(Interpreter& in, const Value& self, CallArgs& args, bool left, bool right) {
  Arguments a("strip", args, {"chars"});
  // None counts as omitted. An explicit empty chars returns the receiver untouched, which keeps it
  // apart from the omitted case, where unicode::Strip also receives an empty string.
  const bool custom = a.Has(0) && !a.Get(0).IsNone();
  const std::string chars = custom ? a.String(0, "") : "";
  if (custom && chars.empty()) return self;
  return in.MakeString(std::string(unicode::Strip(self.AsString(), chars, left, right)));
}

Value Strip(Interpreter& in, const Value& self, CallArgs& args) {
  return StripMethod(in, self, args, true, true);
}
Value LStrip(Interpreter& in, const Value& self, CallArgs& args) {
  return StripMethod(in, self, args, true, false);
}
Value RStrip(Interpreter& in, const Value& self, CallArgs& args) {
  return StripMethod(in, self, args, false, true);
}

// Shared body for lower, upper and casefold, with the conversion chosen at compile time; casefold
// uses the same unicode::Lower as lower.
template <std::string (*Fn)(std::string_view)>
Value CaseMethod(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("case", args, {});
  return in.MakeString(Fn(self.AsString()));
}

Value Title(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("title", args, {});
  return in.MakeString(text::PyTitle(self.AsString()));
}

Value Capitalize(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("capitalize", args, {});
  return in.MakeString(text::Capitalize(self.AsString()));
}

Value Replace(Interpreter& in, const Value& self, CallArgs& args) {
  // count defaults to -1 when omitted; old and new are read as strings and handed to text::Replace
  // together with the interpreter.
  Arguments a("replace", args, {"old", "new", "count"});
  return in.MakeString(
      text::Replace(in, self.AsString(), a.String(0, ""), a.String(1, ""), a.Int(2, -1)));
}

// find, rfind, index and rindex, in code points as Python counts them.
Value FindIn(const Value& self, CallArgs& args, bool from_right, bool raise) {
  Arguments a(from_right ? "rfind" : "find", args, {"sub", "start", "end"});
  // Both strings are decoded to UTF-32 so the start and end bounds and the returned index count
  // code points, not bytes.
  const std::u32string s = unicode::Decode(self.AsString());
  const std::u32string sub = unicode::Decode(a.String(0, ""));
  const int64_t n = static_cast<int64_t>(s.size());
  // Python's slice-bound clamping: with n = 5, -2 becomes 3, -9 becomes 0 and 9 becomes 5.
  const auto clamp = [n](int64_t i) {
    return i < 0 ? std::max<int64_t>(0, i + n) : std::min(i, n);
  };
  // None for start or end means the default of 0 or n.
  const int64_t start = clamp(a.Has(1) && !a.Get(1).IsNone() ? a.Int(1, 0) : 0);
  const int64_t end = clamp(a.Has(2) && !a.Get(2).IsNone() ? a.Int(2, n) : n);
  int64_t found = -1;
  // A window shorter than sub can't contain it, and start > end makes the difference negative,
  // which also skips the search. An empty sub in a valid window matches at start for find and at
  // end for rfind.
  if (end - start >= static_cast<int64_t>(sub.size())) {
    const std::u32string_view window(s.data() + start, static_cast<size_t>(end - start));
    const size_t at = from_right ? window.rfind(sub) : window.find(sub);
    // The window-relative hit is shifted by start so the result indexes the whole string.
    if (at != std::u32string_view::npos) found = start + static_cast<int64_t>(at);
  }
  // index and rindex raise where find and rfind return -1.
  if (found < 0 && raise) throw TemplateError("substring not found");
  return Value(found);
}

Value Find(Interpreter&, const Value& self, CallArgs& args) {
  return FindIn(self, args, false, false);
}
Value RFind(Interpreter&, const Value& self, CallArgs& args) {
  return FindIn(self, args, true, false);
}
Value Index(Interpreter&, const Value& self, CallArgs& args) {
  return FindIn(self, args, false, true);
}
Value RIndex(Interpreter&, const Value& self, CallArgs& args) {
  return FindIn(self, args, true, true);
}

Value Count(Interpreter&, const Value& self, CallArgs& args) {
  Arguments a("count", args, {"sub"});
  const std::string& s = self.AsString();
  const std::string sub = a.String(0, "");
  // An empty sub counts every gap between code points, len(s) + 1, so 'ab' gives 3.
  if (sub.empty()) return Value(static_cast<int64_t>(unicode::Length(s) + 1));
  int64_t count = 0;
  // Each search resumes after the previous match, so occurrences don't overlap: 'aa' in 'aaaa'
  // counts 2.
  for (size_t pos = s.find(sub); pos != std::string::npos; pos = s.find(sub, pos + sub.size()))
    ++count;
  return Value(count);
}

Value Join(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("join", args, {"iterable"});
  std::string out;
  size_t i = 0;
  for (const Value& item : in.Iterate(a.Get(0))) {
    // Items are not converted, so a number in the iterable throws with its position, in Python's
    // wording.
    if (!item.IsString()) {
      throw TemplateError("sequence item " + std::to_string(i) + ": expected str instance, " +
                          TypeName(item) + " found");
    }
    // The separator goes before every item except the first.
    if (i++ > 0) out += self.AsString();
    out += item.AsString();
    // Stops appending once the text passes the configured output byte limit, so a huge join stays
    // bounded.
    if (out.size() > in.limits().max_output_bytes) break;
  }
  return in.MakeString(std::move(out));
}

// str.format for the plain fields templates write: {}, {0}, {name}, with !s or !r.
Value FormatMethod(Interpreter& in, const Value& self, CallArgs& args) {
  const std::string& f = self.AsString();
  std::string out;
  // Next positional index for empty {} fields; numbered fields like {0} don't advance it.
  size_t automatic = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    // Doubled braces are literal: '{{x}}' outputs '{x}'.
    if ((c == '{' || c == '}') && i + 1 < f.size() && f[i + 1] == c) {
      out.push_back(c);
      ++i;
      continue;
    }
    // A lone '}' that isn't part of '}}' is an error, as in Python.
    if (c == '}') throw TemplateError("Single '}' encountered in format string");
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    // The field runs to the first '}', so braces nested inside a field are not parsed.
    const size_t close = f.find('}', i);
    if (close == std::string::npos) throw TemplateError("Single '{' encountered in format string");
    std::string field = f.substr(i + 1, close - i - 1);
    char conversion = 's';
    // Only the character after '!' is read; an empty conversion falls back to 's', and any letter
    // other than 'r' renders with ToStr.
    if (const size_t bang = field.find('!'); bang != std::string::npos) {
      conversion = bang + 1 < field.size() ? field[bang + 1] : 's';
      field.resize(bang);
    }
    // A ':' anywhere in the field, before or after '!', is rejected.
    if (field.find(':') != std::string::npos) throw TemplateError("format specs are not supported");
    Value value;
    if (field.empty()) {
      if (automatic >= args.positional.size())
        throw TemplateError("Replacement index out of range");
      value = args.positional[automatic++];
    } else if (std::all_of(field.begin(), field.end(),
                           [](char d) { return d >= '0' && d <= '9'; })) {
      // A field made only of digits is a positional index, so '{1}' picks the second positional
      // argument.
      const size_t index = static_cast<size_t>(std::stoul(field));
      if (index >= args.positional.size()) throw TemplateError("Replacement index out of range");
      value = args.positional[index];
    } else {
      auto it = std::find_if(args.keywords.begin(), args.keywords.end(),
                             [&](const auto& kw) { return kw.first == field; });
      // A missing keyword throws with just the quoted name, as Python's KeyError text does.
      if (it == args.keywords.end()) throw TemplateError("'" + field + "'");
      value = it->second;
    }
    // Both conversions are given the output byte limit along with the value.
    out += conversion == 'r' ? Repr(value, in.limits().max_output_bytes)
                             : ToStr(value, in.limits().max_output_bytes);
    // Once past the limit, later fields are not rendered.
    if (out.size() > in.limits().max_output_bytes) break;
    // Jumps to the closing brace; the loop's ++i then steps past it.
    i = close;
  }
  return in.MakeString(std::move(out));
}

// Shared body for the is* predicates: unicode::Next decodes one code point and advances pos, and
// the first rejected code point returns false; an empty string is false, as in Python.
template <bool (*Pred)(char32_t)>
Value ClassMethod(Interpreter&, const Value& self, CallArgs& args) {
  Arguments a("is", args, {});
  const std::string& s = self.AsString();
  if (s.empty()) return Value(false);
  for (size_t pos = 0; pos < s.size();) {
    if (!Pred(unicode::Next(s, pos))) return Value(false);
  }
  return Value(true);
}

// A code point counts as alphanumeric when it is a letter or a digit under the unicode helpers.
bool IsAlnum(char32_t cp) { return unicode::IsAlpha(cp) || unicode::IsDigit(cp); }

// islower and isupper delegate to text::IsCasedAs with the wanted case fixed at compile time.
template <bool upper>
Value CaseClassMethod(Interpreter&, const Value& self, CallArgs& args) {
  Arguments a(upper ? "isupper" : "islower", args, {});
  return Value(text::IsCasedAs(self.AsString(), upper));
}

// Shared by ljust, rjust and center; fillchar defaults to a space and must be one code point,
// though it may span several bytes.
Value PadMethod(Interpreter& in, const Value& self, CallArgs& args, text::Align align) {
  Arguments a("pad", args, {"width", "fillchar"});
  const std::string fill = a.String(1, " ");
  if (unicode::Length(fill) != 1) {
    throw TemplateError("The fill character must be exactly one character long");
  }
  return in.MakeString(text::Pad(in, self.AsString(), a.Int(0, 0), fill, align));
}

Value LJust(Interpreter& in, const Value& self, CallArgs& args) {
  return PadMethod(in, self, args, text::Align::kLeft);
}
Value RJust(Interpreter& in, const Value& self, CallArgs& args) {
  return PadMethod(in, self, args, text::Align::kRight);
}
Value Center(Interpreter& in, const Value& self, CallArgs& args) {
  return PadMethod(in, self, args, text::Align::kCenter);
}

Value ZFill(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("zfill", args, {"width"});
  const std::string& s = self.AsString();
  // A leading sign stays in front of the zeros: zfill(5) on '-42' pads '42' to width 4, giving
  // '-0042'.
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  std::string padded =
      text::Pad(in, sign ? s.substr(1) : s, a.Int(0, 0) - (sign ? 1 : 0), "0", text::Align::kRight);
  return in.MakeString(sign ? s.substr(0, 1) + padded : padded);
}

Value RemoveAffix(Interpreter& in, const Value& self, CallArgs& args, bool prefix) {
  Arguments a(prefix ? "removeprefix" : "removesuffix", args, {"affix"});
  const std::string& s = self.AsString();
  const std::string affix = a.String(0, "");
  // An affix longer than the string can't match; the check also keeps s.size() - affix.size() from
  // wrapping in the suffix case.
  if (affix.size() > s.size()) return self;
  // An empty affix matches, returning a copy of the whole string through MakeString.
  if (prefix && s.compare(0, affix.size(), affix) == 0)
    return in.MakeString(s.substr(affix.size()));
  if (!prefix && s.compare(s.size() - affix.size(), affix.size(), affix) == 0) {
    return in.MakeString(s.substr(0, s.size() - affix.size()));
  }
  // With no match the receiver itself comes back instead of a new string.
  return self;
}

Value RemovePrefix(Interpreter& in, const Value& self, CallArgs& args) {
  return RemoveAffix(in, self, args, true);
}
Value RemoveSuffix(Interpreter& in, const Value& self, CallArgs& args) {
  return RemoveAffix(in, self, args, false);
}

Value Partition(const Value& self, CallArgs& args, bool from_right) {
  Arguments a(from_right ? "rpartition" : "partition", args, {"sep"});
  const std::string& s = self.AsString();
  const std::string sep = a.String(0, "");
  // An empty separator is an error, as in Python.
  if (sep.empty()) throw TemplateError("empty separator");
  const size_t at = from_right ? s.rfind(sep) : s.find(sep);
  // No match still yields three parts, with the whole string first for partition and last for
  // rpartition: 'abc'.rpartition('x') gives ('', '', 'abc').
  if (at == std::string::npos) {
    return from_right ? Value::List({Value(""), Value(""), self}, true)
                      : Value::List({self, Value(""), Value("")}, true);
  }
  // Splits around the first match, or the last for rpartition, with the separator as the middle
  // part.
  return Value::List({Value(s.substr(0, at)), Value(sep), Value(s.substr(at + sep.size()))}, true);
}

Value PartitionMethod(Interpreter&, const Value& self, CallArgs& args) {
  return Partition(self, args, false);
}
Value RPartitionMethod(Interpreter&, const Value& self, CallArgs& args) {
  return Partition(self, args, true);
}

// Lookup scans this table linearly by exact name; isdecimal, isdigit and isnumeric all share
// unicode::IsDigit.
constexpr MethodEntry kStringMethods[] = {
    {"capitalize", Capitalize},
    {"casefold", CaseMethod<unicode::Lower>},
    {"center", Center},
    {"count", Count},
    {"endswith", EndsWith},
    {"find", Find},
    {"format", FormatMethod},
    {"index", Index},
    {"isalnum", ClassMethod<IsAlnum>},
    {"isalpha", ClassMethod<unicode::IsAlpha>},
    {"isdecimal", ClassMethod<unicode::IsDigit>},
    {"isdigit", ClassMethod<unicode::IsDigit>},
    {"islower", CaseClassMethod<false>},
    {"isnumeric", ClassMethod<unicode::IsDigit>},
    {"isspace", ClassMethod<unicode::IsSpace>},
    {"isupper", CaseClassMethod<true>},
    {"join", Join},
    {"ljust", LJust},
    {"lower", CaseMethod<unicode::Lower>},
    {"lstrip", LStrip},
    {"partition", PartitionMethod},
    {"removeprefix", RemovePrefix},
    {"removesuffix", RemoveSuffix},
    {"replace", Replace},
    {"rfind", RFind},
    {"rindex", RIndex},
    {"rjust", RJust},
    {"rpartition", RPartitionMethod},
    {"rsplit", RSplit},
    {"rstrip", RStrip},
    {"split", Split},
    {"splitlines", SplitLines},
    {"startswith", StartsWith},
    {"strip", Strip},
    {"title", Title},
    {"upper", CaseMethod<unicode::Upper>},
    {"zfill", ZFill},
};

Value DictGet(Interpreter&, const Value& self, CallArgs& args) {
  Arguments a("get", args, {"key", "default"});
  // A missing key gives the passed default, or None when no default was given.
  if (const Value* v = self.AsDict().Find(a.Get(0))) return *v;
  return a.Has(1) ? a.Get(1) : Value::None();
}

Value DictItems(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("items", args, {});
  // Charges the interpreter 16 per entry before any pair is built.
  in.Charge(self.AsDict().size() * 16);
  std::vector<Value> pairs;
  for (const auto& [key, value] : self.AsDict().items())
    pairs.push_back(Value::List({key, value}, true));
  return Value::List(std::move(pairs));
}

Value DictKeys(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("keys", args, {});
  // The keys are whatever Interpreter::Iterate yields for the dict, collected into a list.
  return Value::List(in.Iterate(self));
}

Value DictValues(Interpreter& in, const Value& self, CallArgs& args) {
  Arguments a("values", args, {});
  in.Charge(self.AsDict().size() * 16);
  std::vector<Value> values;
  for (const auto& item : self.AsDict().items()) values.push_back(item.second);
  return Value::List(std::move(values));
}

Value Copy(Interpreter&, const Value& self, CallArgs& args) {
  Arguments a("copy", args, {});
  return self;
}

constexpr MethodEntry kDictMethods[] = {
    {"copy", Copy},     {"get", DictGet},       {"items", DictItems},
    {"keys", DictKeys}, {"values", DictValues},
};

Value ListIndex(Interpreter&, const Value& self, CallArgs& args) {
  Arguments a("index", args, {"value"});
  const auto& items = self.AsList().items;
  for (size_t i = 0; i < items.size(); ++i) {
    // Linear scan with the template Equals, returning the first matching position.
    if (Equals(items[i], a.Get(0))) return Value(static_cast<int64_t>(i));
  }
  // A missing value throws with its repr, in Python's ValueError wording.
  throw TemplateError(Repr(a.Get(0)) + " is not in list");
}

Value ListCount(Interpreter&, const Value& self, CallArgs& args) {
  Arguments a("count", args, {"value"});
  const auto& items = self.AsList().items;
  return Value(static_cast<int64_t>(std::count_if(
      items.begin(), items.end(), [&](const Value& v) { return Equals(v, a.Get(0)); })));
}

constexpr MethodEntry kListMethods[] = {{"copy", Copy}, {"count", ListCount}, {"index", ListIndex}};

// Methods that change a value; the immutable sandbox Hugging Face renders in refuses them.
constexpr std::string_view kMutating[] = {"append",     "clear",   "extend", "insert",
                                          "pop",        "popitem", "remove", "reverse",
                                          "setdefault", "sort",    "update"};

// Works on any of the fixed-size tables; a miss returns nullptr, which FindMethod treats as no
// method for that type.
template <size_t N>
MethodFn Lookup(const MethodEntry (&table)[N], const std::string& name) {
  for (const MethodEntry& entry : table) {
    if (entry.name == name) return entry.fn;
  }
  return nullptr;
}

}  // namespace

Value FindMethod(const Value& self, const std::string& name) {
  MethodFn fn = nullptr;
  if (self.IsString()) fn = Lookup(kStringMethods, name);
  if (self.IsDict()) fn = Lookup(kDictMethods, name);
  if (self.IsList()) fn = Lookup(kListMethods, name);
  if (fn != nullptr) {
    // Every str method may walk its text, searching it for its argument (find, count, split,
    // strip, ...), and pays for that against the step limit, as a filter does; list methods
    // count what they compare.
    return Value(std::make_shared<Function>(
        name,
        [self, fn](Interpreter& in, CallArgs& args) {
          // FirstText takes the search text from the call's arguments, and the charge is paid
          // before the method itself runs.
          if (self.IsString()) in.ChargeSearch(self.AsString(), Interpreter::FirstText(args));
          return fn(in, self, args);
        },
        Depth(self) + 1));
  }
  // A mutating name still resolves to a callable, so merely naming list.append doesn't fail; the
  // error appears only when it is called.
  if ((self.IsList() || self.IsDict()) &&
      std::find(std::begin(kMutating), std::end(kMutating), name) != std::end(kMutating)) {
    const std::string message =
        "access to attribute '" + name + "' of '" + TypeName(self) + "' object is unsafe.";
    return Value(std::make_shared<Function>(
        name, [message](Interpreter&, CallArgs&) -> Value { throw TemplateError(message); }));
  }
  // Any other name gives a default-constructed Value, left to the caller to handle.
  return Value();
}

}  // namespace chat_template::jinja
