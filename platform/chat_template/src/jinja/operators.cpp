/*
 * Gives the template language's operators Python-like meaning over Value: arithmetic, unary signs,
 * membership, attribute and item lookup, slicing, iteration and printf-style `%` formatting.
 * Arithmetic picks a path by operand types. Integer pairs (bools count as 0 and 1) use
 * overflow-checked 64-bit math, other number pairs use AsNumber, and strings and lists concatenate
 * or repeat. Every result that can grow is checked against the caller's size limit. Failed lookups
 * return an undefined value carrying a hint, and RequireDefined later turns that hint into the
 * error when an operator or slice uses the value. Slicing computes bounds with SliceIndices and
 * copies with TakeSlice, decoding non-ASCII strings so indices count code points.
 */
#include <chat_template/jinja/operators.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/format.h>
#include <chat_template/jinja/methods.h>
#include <chat_template/jinja/unicode.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace chat_template::jinja {
namespace {

std::string Quoted(const Value& v) { return std::string("'") + TypeName(v) + "'"; }

[[noreturn]] void Unsupported(const char* op, const Value& a, const Value& b) {
  // Always throws. The message names the operator and both operand types, and each operator case
  // in Arithmetic ends here when no type combination matched.
  throw TemplateError(std::string("unsupported operand type(s) for ") + op + ": " + Quoted(a) +
                      " and " + Quoted(b));
}

void CheckSize(size_t size, size_t limit) {
  // Strings are measured in bytes and lists in elements. Callers check before building the result,
  // except PercentFormat, which checks the finished string.
  if (size > limit) {
    throw TemplateError("result of " + std::to_string(size) +
                        " elements or bytes exceeds the limit of " + std::to_string(limit));
  }
}

// value is read after overflow is computed: it is the out-parameter of the same builtin call.
int64_t CheckedInt(bool overflow, const int64_t& value) {
  if (overflow) throw TemplateError("integer overflow");
  return value;
}

// Python's float floor division and modulo, which keep the sign of the divisor.
void FloatDivMod(double x, double y, double& div, double& mod) {
  // A zero divisor is rejected before fmod, which would give NaN.
  if (y == 0.0) throw TemplateError("float division by zero");
  mod = std::fmod(x, y);
  double d = (x - mod) / y;
  // fmod keeps the dividend's sign. A nonzero remainder whose sign differs from the divisor's
  // moves by one divisor, and the quotient drops by one. For -7 and 2: fmod gives -1 and d is -3,
  // then mod becomes 1 and d becomes -4.
  if (mod != 0.0) {
    if ((y < 0) != (mod < 0)) {
      mod += y;
      d -= 1.0;
    }
  } else {
    // A zero remainder takes the divisor's sign, so 4 and -2 give -0.0.
    mod = std::copysign(0.0, y);
  }
  // d is whole up to rounding error from the subtraction and division. Flooring it and then adding
  // one when the dropped part is above one half snaps it to the nearest integer.
  if (d != 0.0) {
    div = std::floor(d);
    if (d - div > 0.5) div += 1.0;
  } else {
    // A zero quotient keeps the sign of the true quotient, so 0.0 // -5.0 gives -0.0.
    div = std::copysign(0.0, x / y);
  }
}

// size * n, saturated rather than wrapped, for the size check before anything is built.
size_t RepeatedSize(size_t size, int64_t n) {
  const auto count = static_cast<size_t>(n);
  // Repeat returns early on empty input, so size is never zero here. When count exceeds SIZE_MAX /
  // size the product would wrap, so SIZE_MAX is returned and CheckSize rejects it.
  return count > SIZE_MAX / size ? SIZE_MAX : size * count;
}

Value Repeat(const Value& seq, int64_t n, size_t limit) {
  // Negative counts repeat zero times, so 'ab' * -2 gives ''.
  if (n < 0) n = 0;
  if (seq.IsString()) {
    const std::string& s = seq.AsString();
    // An empty sequence repeats to itself. Returning early also keeps RepeatedSize from dividing
    // by a zero size.
    if (s.empty()) return seq;
    CheckSize(RepeatedSize(s.size(), n), limit);
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out += s;
    return Value(std::move(out));
  }
  // Callers pass only strings or lists, so anything that is not a string is a list here.
  const auto& items = seq.AsList().items;
  if (items.empty()) return seq;
  CheckSize(RepeatedSize(items.size(), n), limit);
  std::vector<Value> out;
  out.reserve(items.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  // A repeated tuple stays a tuple.
  return Value::List(std::move(out), seq.IsTuple());
}

Value IntPow(int64_t base, int64_t exponent) {
  int64_t result = 1;
  // Square-and-multiply over the exponent's bits, each product overflow-checked. For 3 ** 5
  // (binary 101): result 3, base 9; the zero bit is skipped and base becomes 81; then result
  // becomes 243.
  while (exponent > 0) {
    if (exponent & 1) result = CheckedInt(__builtin_mul_overflow(result, base, &result), result);
    exponent >>= 1;
    // The square after the last bit is skipped because it is never used, and squaring a large base
    // there could overflow and throw even though the result fits.
    if (exponent > 0) base = CheckedInt(__builtin_mul_overflow(base, base, &base), base);
  }
  return Value(result);
}

// Python's slice.indices().
void SliceIndices(int64_t length, const Value& start_v, const Value& stop_v, const Value& step_v,
                  int64_t& start, int64_t& stop, int64_t& step) {
  const auto index = [](const Value& v, const char* what) -> std::optional<int64_t> {
    // None and undefined both mean the bound was left out. Bools pass as 0 and 1; floats and other
    // types are errors.
    if (v.IsNone() || v.IsUndefined()) return std::nullopt;
    const auto i = AsInteger(v);
    if (!i) {
      throw TemplateError(std::string("slice indices must be integers or None, not ") +
                          TypeName(v) + " (" + what + ")");
    }
    return i;
  };
  step = index(step_v, "step").value_or(1);
  if (step == 0) throw TemplateError("slice step cannot be zero");
  // Negative bounds count from the end, and out-of-range bounds clamp to the edge for the step's
  // direction. For length 5: -2 becomes 3; -9 becomes 0 forward or -1 backward; 99 becomes 5
  // forward or 4 backward.
  const auto adjust = [&](std::optional<int64_t> v, int64_t fallback) {
    if (!v) return fallback;
    int64_t i = *v;
    if (i < 0) {
      i += length;
      if (i < 0) i = step < 0 ? -1 : 0;
    } else if (i >= length) {
      i = step < 0 ? length - 1 : length;
    }
    return i;
  };
  // Omitted bounds take the fallback without adjusting. With length 5 and step -1 the defaults are
  // start 4 and stop -1, where -1 means past index 0 rather than counting from the end.
  start = adjust(index(start_v, "start"), step < 0 ? length - 1 : 0);
  stop = adjust(index(stop_v, "stop"), step < 0 ? -1 : length);
}

// Serves std::string, std::u32string and vectors alike. The bounds from SliceIndices keep every
// visited index inside [0, size), in either direction.
template <typename Seq>
Seq TakeSlice(const Seq& seq, int64_t start, int64_t stop, int64_t step) {
  Seq out;
  if (step > 0) {
    for (int64_t i = start; i < stop; i += step) out.push_back(seq[static_cast<size_t>(i)]);
  } else {
    for (int64_t i = start; i > stop; i += step) out.push_back(seq[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace

void RaiseUndefined(const Value& v) {
  const std::string& hint = v.UndefinedHint();
  // The hint is recorded where the value became undefined, such as a missing attribute or element.
  throw TemplateError(hint.empty() ? "value is undefined" : hint);
}

void RequireDefined(const Value& v) {
  if (v.IsUndefined()) RaiseUndefined(v);
}

std::optional<int64_t> AsInteger(const Value& v) {
  // Bools count as integers 0 and 1, so True + 1 is 2 and 'ab' * True is 'ab'. Floats are never
  // integers here.
  if (v.IsInt()) return v.AsInt();
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  return std::nullopt;
}

Value Arithmetic(BinaryOp op, const Value& a, const Value& b, size_t size_limit) {
  RequireDefined(a);
  RequireDefined(b);
  const auto x = AsInteger(a);
  const auto y = AsInteger(b);
  const bool numbers = a.IsNumber() && b.IsNumber();
  // Each case tries ints first, so two integers never fall through to the AsNumber path.
  const bool ints = x && y;
  int64_t r = 0;
  switch (op) {
    case BinaryOp::kAdd:
      // Overflow throws rather than wrapping, e.g. 9223372036854775807 + 1.
      if (ints) return Value(CheckedInt(__builtin_add_overflow(*x, *y, &r), r));
      if (numbers) return Value(a.AsNumber() + b.AsNumber());
      if (a.IsString() && b.IsString()) {
        CheckSize(a.AsString().size() + b.AsString().size(), size_limit);
        return Value(a.AsString() + b.AsString());
      }
      // A list and a tuple cannot be joined; the result keeps the shared kind.
      if (a.IsList() && b.IsList() && a.IsTuple() == b.IsTuple()) {
        CheckSize(a.AsList().items.size() + b.AsList().items.size(), size_limit);
        std::vector<Value> items = a.AsList().items;
        items.insert(items.end(), b.AsList().items.begin(), b.AsList().items.end());
        return Value::List(std::move(items), a.IsTuple());
      }
      if (a.IsString()) {
        throw TemplateError(std::string("can only concatenate str (not \"") + TypeName(b) +
                            "\") to str");
      }
      if (a.IsList()) {
        throw TemplateError(std::string("can only concatenate ") + TypeName(a) + " (not \"" +
                            TypeName(b) + "\") to " + TypeName(a));
      }
      Unsupported("+", a, b);
    case BinaryOp::kSub:
      if (ints) return Value(CheckedInt(__builtin_sub_overflow(*x, *y, &r), r));
      if (numbers) return Value(a.AsNumber() - b.AsNumber());
      Unsupported("-", a, b);
    case BinaryOp::kMul:
      if (ints) return Value(CheckedInt(__builtin_mul_overflow(*x, *y, &r), r));
      if (numbers) return Value(a.AsNumber() * b.AsNumber());
      // A string or list times an integer or bool repeats it, with the sequence on either side: 2
      // * 'ab' and 'ab' * 2 both give 'abab'.
      if ((a.IsString() || a.IsList()) && y) return Repeat(a, *y, size_limit);
      if ((b.IsString() || b.IsList()) && x) return Repeat(b, *x, size_limit);
      Unsupported("*", a, b);
    case BinaryOp::kDiv:
      if (numbers) {
        // A zero divisor is an error rather than an infinity or NaN.
        if (b.AsNumber() == 0.0) throw TemplateError("division by zero");
        return Value(a.AsNumber() / b.AsNumber());
      }
      Unsupported("/", a, b);
    case BinaryOp::kFloorDiv:
    case BinaryOp::kMod: {
      const bool div = op == BinaryOp::kFloorDiv;
      if (ints) {
        if (*y == 0) throw TemplateError("integer division or modulo by zero");
        // INT64_MIN / -1 does not fit in int64_t and is undefined behaviour in C++. Floor division
        // reports overflow, while the remainder is simply 0.
        if (*x == std::numeric_limits<int64_t>::min() && *y == -1) {
          if (div) throw TemplateError("integer overflow");
          return Value(int64_t{0});
        }
        // C++ truncates toward zero; a nonzero remainder with a sign different from the divisor's
        // is shifted to floor semantics. For -7 // 2: q is -3 and m is -1, then m becomes 1 and q
        // becomes -4.
        int64_t q = *x / *y;
        int64_t m = *x % *y;
        if (m != 0 && ((m < 0) != (*y < 0))) {
          m += *y;
          q -= 1;
        }
        return Value(div ? q : m);
      }
      if (numbers) {
        double q = 0;
        double m = 0;
        FloatDivMod(a.AsNumber(), b.AsNumber(), q, m);
        return Value(div ? q : m);
      }
      // A string on the left of `%` is printf-style formatting with the right operand as
      // arguments.
      if (!div && a.IsString()) {
        std::string out = PercentFormat(a.AsString(), b);
        CheckSize(out.size(), size_limit);
        return Value(std::move(out));
      }
      Unsupported(div ? "//" : "%", a, b);
    }
    case BinaryOp::kPow:
      // Negative integer exponents fall to the number path, so 2 ** -1 goes through std::pow.
      if (ints && *y >= 0) return IntPow(*x, *y);
      if (numbers) {
        // Zero to a negative power is an error instead of the infinity std::pow would return.
        if (a.AsNumber() == 0.0 && b.AsNumber() < 0) {
          throw TemplateError("0.0 cannot be raised to a negative power");
        }
        return Value(std::pow(a.AsNumber(), b.AsNumber()));
      }
      Unsupported("** or pow()", a, b);
  }
  // Reached only for an op value outside the cases above.
  Unsupported("?", a, b);
}

Value Negate(const Value& v, bool minus) {
  RequireDefined(v);
  if (const auto i = AsInteger(v)) {
    // Unary plus turns a bool into its integer, so +True is 1.
    if (!minus) return Value(*i);
    // -INT64_MIN is not representable in int64_t.
    if (*i == std::numeric_limits<int64_t>::min()) throw TemplateError("integer overflow");
    return Value(-*i);
  }
  if (v.IsFloat()) return Value(minus ? -v.AsFloat() : v.AsFloat());
  throw TemplateError(std::string("bad operand type for unary ") + (minus ? "-" : "+") + ": " +
                      Quoted(v));
}

bool Contains(const Value& container, const Value& item) {
  switch (container.type()) {
    // Membership in an undefined value is false rather than an error.
    case Value::Type::kUndefined: return false;
    case Value::Type::kString:
      if (!item.IsString()) {
        throw TemplateError(std::string("'in <string>' requires string as left operand, not ") +
                            TypeName(item));
      }
      // Substring search on the bytes; an empty item is always found.
      return container.AsString().find(item.AsString()) != std::string::npos;
    case Value::Type::kList:
      for (const Value& v : container.AsList().items) {
        // List membership compares each element with Equals, in order.
        if (Equals(v, item)) return true;
      }
      return false;
    // Dicts test their keys.
    case Value::Type::kDict: return container.AsDict().Find(item) != nullptr;
    default:
      throw TemplateError(std::string("argument of type ") + Quoted(container) +
                          " is not iterable");
  }
}

Value GetAttr(const Value& object, const std::string& name) {
  switch (object.type()) {
    // Reading an attribute of an undefined value raises with its hint.
    case Value::Type::kUndefined: RaiseUndefined(object);
    case Value::Type::kObject: return object.AsObject()->GetAttr(name);
    case Value::Type::kString:
    case Value::Type::kList:
    case Value::Type::kDict: {
      // Built-in methods come first, so for a dict with an 'items' key, d.items is the method
      // while d['items'] is the entry.
      Value method = FindMethod(object, name);
      if (!method.IsUndefined()) return method;
      if (object.IsDict()) {
        if (const Value* v = object.AsDict().Find(name)) return *v;
      }
      // A missing attribute yields an undefined value rather than an error; the message is kept as
      // its hint for when the value is used.
      return Value::Undefined("'" + std::string(TypeName(object)) + " object' has no attribute '" +
                              name + "'");
    }
    default: return Value::Undefined("'" + ToStr(object) + "' has no attribute '" + name + "'");
  }
}

Value GetItem(const Value& object, const Value& key) {
  switch (object.type()) {
    case Value::Type::kUndefined: RaiseUndefined(object);
    case Value::Type::kDict:
      if (const Value* v = object.AsDict().Find(key)) return *v;
      break;
    case Value::Type::kList:
      if (const auto i = AsInteger(key)) {
        const auto& items = object.AsList().items;
        const int64_t n = static_cast<int64_t>(items.size());
        // Negative indices count from the end: -1 is the last element. An index out of range
        // yields an undefined value, not an error.
        const int64_t index = *i < 0 ? *i + n : *i;
        if (index >= 0 && index < n) return items[static_cast<size_t>(index)];
        return Value::Undefined(std::string(TypeName(object)) + " object has no element " +
                                std::to_string(*i));
      }
      break;
    case Value::Type::kString:
      if (const auto i = AsInteger(key)) {
        // Strings index by code point: the whole string is decoded on each access, and the one
        // character is encoded back.
        const std::u32string text = unicode::Decode(object.AsString());
        const int64_t n = static_cast<int64_t>(text.size());
        const int64_t index = *i < 0 ? *i + n : *i;
        if (index >= 0 && index < n) {
          return Value(unicode::Encode(std::u32string(1, text[static_cast<size_t>(index)])));
        }
        return Value::Undefined("str object has no element " + std::to_string(*i));
      }
      break;
    default: break;
  }
  // Any other string key becomes an attribute lookup, so a dict key that is absent can still find
  // a method, and obj['name'] matches obj.name for objects.
  if (key.IsString()) return GetAttr(object, key.AsString());
  return Value::Undefined("'" + std::string(TypeName(object)) + " object' has no attribute " +
                          Repr(key));
}

Value Slice(const Value& object, const Value& start, const Value& stop, const Value& step) {
  RequireDefined(object);
  int64_t from = 0;
  int64_t to = 0;
  int64_t by = 1;
  if (object.IsString()) {
    const std::string& s = object.AsString();
    // Pure-ASCII strings are sliced by byte, one byte per character. Others are decoded so indices
    // count code points and no character is split.
    if (unicode::IsAscii(s)) {
      SliceIndices(static_cast<int64_t>(s.size()), start, stop, step, from, to, by);
      return Value(TakeSlice(s, from, to, by));
    }
    const std::u32string text = unicode::Decode(s);
    SliceIndices(static_cast<int64_t>(text.size()), start, stop, step, from, to, by);
    return Value(unicode::Encode(TakeSlice(text, from, to, by)));
  }
  if (object.IsList()) {
    const auto& items = object.AsList().items;
    SliceIndices(static_cast<int64_t>(items.size()), start, stop, step, from, to, by);
    return Value::List(TakeSlice(items, from, to, by), object.IsTuple());
  }
  // Slicing anything else yields an undefined value rather than throwing.
  return Value::Undefined("'" + std::string(TypeName(object)) + "' object is not subscriptable");
}

std::vector<Value> Iterate(const Value& v) {
  switch (v.type()) {
    // Iterating an undefined value yields nothing.
    case Value::Type::kUndefined: return {};
    case Value::Type::kList: return v.AsList().items;
    case Value::Type::kDict: {
      std::vector<Value> keys;
      keys.reserve(v.AsDict().size());
      // Dicts iterate over their keys in the dict's own item order.
      for (const auto& item : v.AsDict().items()) keys.push_back(item.first);
      return keys;
    }
    case Value::Type::kString: {
      std::vector<Value> chars;
      const std::string& s = v.AsString();
      for (size_t pos = 0; pos < s.size();) {
        const size_t begin = pos;
        // unicode::Next moves pos past one encoded character, so each element holds one
        // character's bytes.
        unicode::Next(s, pos);
        chars.emplace_back(s.substr(begin, pos - begin));
      }
      return chars;
    }
    default: throw TemplateError(std::string(Quoted(v)) + " object is not iterable");
  }
}

std::string PercentFormat(const std::string& format, const Value& args) {
  // A tuple supplies the positional arguments, and any other value is a single argument. A dict
  // also enables %(key)s lookups, and then its keys are the only source of values.
  std::vector<Value> values = args.IsTuple() ? args.AsList().items : std::vector<Value>{args};
  const Value* mapping = args.IsDict() ? &args : nullptr;
  size_t next = 0;
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    // A lone '%' at the end of the format is an error.
    if (++i >= format.size()) throw TemplateError("incomplete format");
    Value value;
    if (format[i] == '(' && mapping != nullptr) {
      // The key runs to the first ')', so '%(name)s' looks up 'name' and keys cannot contain ')'.
      const size_t close = format.find(')', i);
      if (close == std::string::npos) throw TemplateError("incomplete format key");
      const Value* v = mapping->AsDict().Find(format.substr(i + 1, close - i - 1));
      if (v == nullptr) throw TemplateError("format key not found");
      value = *v;
      // i now points just past ')', at the flags or the conversion.
      i = close + 1;
    }
    std::string spec = "%";
    // Flags, width and precision are copied into the printf spec. A '*' width or a length modifier
    // is not collected and is then read as the conversion character.
    while (i < format.size() &&
           std::string_view("-+ #0123456789.").find(format[i]) != std::string_view::npos) {
      spec.push_back(format[i++]);
    }
    if (i >= format.size()) throw TemplateError("incomplete format");
    const char conversion = format[i];
    // '%%' emits one percent sign and consumes no argument.
    if (conversion == '%') {
      out.push_back('%');
      continue;
    }
    if (value.IsUndefined() && mapping == nullptr) {
      if (next >= values.size()) throw TemplateError("not enough arguments for format string");
      value = values[next++];
    }
    char buf[512];
    switch (conversion) {
      case 's':
      case 'r': {
        const std::string text = conversion == 's' ? ToStr(value) : Repr(value);
        spec += "s";
        std::snprintf(buf, sizeof(buf), spec.c_str(), text.c_str());
        // A bare %s appends the text directly. With flags or width, the snprintf output is limited
        // to the buffer's size.
        out += spec == "%s" ? text : std::string(buf);
        break;
      }
      case 'd':
      case 'i':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        if (!value.IsNumber()) {
          throw TemplateError(std::string("%") + conversion +
                              " format: a number is required, not " + TypeName(value));
        }
        // Floats are truncated toward zero, so '%d' % 3.9 gives '3'.
        const long long n = value.IsFloat() ? static_cast<long long>(value.AsFloat())
                                            : static_cast<long long>(*AsInteger(value));
        if (conversion == 'c') {
          // %c appends the character whose code point is n.
          unicode::Append(static_cast<char32_t>(n), out);
          break;
        }
        // The ll modifier matches the long long argument, and %i is printed as %d.
        spec += "ll";
        spec.push_back(conversion == 'i' ? 'd' : conversion);
        std::snprintf(buf, sizeof(buf), spec.c_str(), n);
        out += buf;
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!value.IsNumber()) {
          throw TemplateError(std::string("must be real number, not ") + TypeName(value));
        }
        spec.push_back(conversion);
        std::snprintf(buf, sizeof(buf), spec.c_str(), value.AsNumber());
        out += buf;
        break;
      }
      default:
        throw TemplateError(std::string("unsupported format character '") + conversion + "'");
    }
  }
  // Positional arguments left unused are an error, as in '%s' % (1, 2).
  if (mapping == nullptr && next < values.size() && !(values.size() == 1 && values[0].IsDict())) {
    throw TemplateError("not all arguments converted during string formatting");
  }
  return out;
}

}  // namespace chat_template::jinja
