/*
 * Implements the Jinja tests used after "is". Each takes the interpreter, the tested value and the
 * call arguments, and returns a bool. Each test first binds its arguments through Arguments under
 * its own name, then inspects the value. kTests maps every accepted name, including aliases such
 * as "eq", "equalto" and "==", to one of these functions, and FindTest looks a name up by linear
 * scan.
 */
#include <chat_template/jinja/tests.h>

#include <chat_template/jinja/arguments.h>
#include <chat_template/jinja/error.h>
#include <chat_template/jinja/filters.h>
#include <chat_template/jinja/format.h>
#include <chat_template/jinja/operators.h>
#include <chat_template/jinja/text.h>

#include <string_view>

namespace chat_template::jinja {
namespace {

bool Defined(Interpreter&, const Value& v, CallArgs& args) {
  // No value is read from this Arguments object; it is built with an empty parameter list only for
  // what its construction does with args.
  Arguments a("defined", args, {});
  return !v.IsUndefined();
}
bool UndefinedTest(Interpreter& in, const Value& v, CallArgs& args) {
  // Reuses Defined, so its arguments are bound under the name "defined".
  return !Defined(in, v, args);
}

bool NoneTest(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("none", args, {});
  return v.IsNone();
}
bool Boolean(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("boolean", args, {});
  return v.IsBool();
}
bool False(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("false", args, {});
  return v.IsBool() && !v.AsBool();
}
bool True(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("true", args, {});
  return v.IsBool() && v.AsBool();
}
bool Integer(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("integer", args, {});
  return v.IsInt();
}
bool FloatTest(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("float", args, {});
  return v.IsFloat();
}
bool Number(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("number", args, {});
  return v.IsNumber();
}
bool String(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("string", args, {});
  return v.IsString();
}
bool Mapping(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("mapping", args, {});
  return v.IsDict();
}
// Jinja's undefined can be iterated (it yields nothing), so it counts as iterable and sequence.
bool Iterable(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("iterable", args, {});
  return v.IsString() || v.IsList() || v.IsDict() || v.IsUndefined();
}
// Delegates to Iterable, so strings, lists, dicts and undefined all count, and arguments are bound
// as "iterable".
bool Sequence(Interpreter& in, const Value& v, CallArgs& args) { return Iterable(in, v, args); }
bool Callable(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("callable", args, {});
  return v.IsCallable();
}
bool Escaped(Interpreter&, const Value&, CallArgs& args) {
  Arguments a("escaped", args, {});
  return false;
}
bool SameAs(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("sameas", args, {"other"});
  return v.SameAs(a.Get(0));
}
bool In(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("in", args, {"seq"});
  return Contains(a.Get(0), v);
}

// AsInteger yields no value for non-integer input; the error then names the test and the type, as
// in "the 'odd' test needs an integer, not " followed by the type name.
int64_t RequireInteger(const Value& v, const char* test) {
  const auto i = AsInteger(v);
  if (!i)
    throw TemplateError(std::string("the '") + test + "' test needs an integer, not " +
                        TypeName(v));
  return *i;
}

bool DivisibleBy(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("divisibleby", args, {"num"});
  // The divisor is checked before the tested value, so a zero divisor fails with the division
  // message even when the value is not an integer.
  const int64_t n = RequireInteger(a.Get(0), "divisibleby");
  if (n == 0) throw TemplateError("integer division or modulo by zero");
  return RequireInteger(v, "divisibleby") % n == 0;
}
bool Odd(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("odd", args, {});
  // C++ % keeps the sign of the dividend, so -3 % 2 is -1; comparing with != 0 still reports -3 as
  // odd.
  return RequireInteger(v, "odd") % 2 != 0;
}
bool Even(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("even", args, {});
  return RequireInteger(v, "even") % 2 == 0;
}

bool Lower(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("lower", args, {});
  return text::IsCasedAs(ToStr(v), false);
}
bool Upper(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("upper", args, {});
  return text::IsCasedAs(ToStr(v), true);
}

template <CompareOp op>
bool Comparison(Interpreter&, const Value& v, CallArgs& args) {
  // Every comparison operator binds its argument under the one name "compare"; the default branch
  // serves kGe.
  Arguments a("compare", args, {"other"});
  const Value& other = a.Get(0);
  switch (op) {
    case CompareOp::kEq: return Equals(v, other);
    case CompareOp::kNe: return !Equals(v, other);
    case CompareOp::kLt: return Compare(v, other) < 0;
    case CompareOp::kLe: return Compare(v, other) <= 0;
    case CompareOp::kGt: return Compare(v, other) > 0;
    default: return Compare(v, other) >= 0;
  }
}

bool FilterTest(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("filter", args, {});
  // Non-string values are never filter names, so they test false without a lookup.
  return v.IsString() && FindFilter(v.AsString()) != nullptr;
}
bool TestTest(Interpreter&, const Value& v, CallArgs& args) {
  Arguments a("test", args, {});
  return v.IsString() && FindTest(v.AsString()) != nullptr;
}

struct TestEntry {
  std::string_view name;
  TestFn fn;
};

// Several names share one function, e.g. "gt", "greaterthan" and ">" all map to Comparison<kGt>;
// FindTest scans linearly, so the order of entries does not affect lookup.
constexpr TestEntry kTests[] = {
    {"boolean", Boolean},
    {"callable", Callable},
    {"defined", Defined},
    {"divisibleby", DivisibleBy},
    {"eq", Comparison<CompareOp::kEq>},
    {"equalto", Comparison<CompareOp::kEq>},
    {"==", Comparison<CompareOp::kEq>},
    {"escaped", Escaped},
    {"even", Even},
    {"false", False},
    {"filter", FilterTest},
    {"float", FloatTest},
    {"ge", Comparison<CompareOp::kGe>},
    {">=", Comparison<CompareOp::kGe>},
    {"gt", Comparison<CompareOp::kGt>},
    {"greaterthan", Comparison<CompareOp::kGt>},
    {">", Comparison<CompareOp::kGt>},
    {"in", In},
    {"integer", Integer},
    {"iterable", Iterable},
    {"le", Comparison<CompareOp::kLe>},
    {"<=", Comparison<CompareOp::kLe>},
    {"lower", Lower},
    {"lt", Comparison<CompareOp::kLt>},
    {"lessthan", Comparison<CompareOp::kLt>},
    {"<", Comparison<CompareOp::kLt>},
    {"mapping", Mapping},
    {"ne", Comparison<CompareOp::kNe>},
    {"!=", Comparison<CompareOp::kNe>},
    {"none", NoneTest},
    {"number", Number},
    {"odd", Odd},
    {"sameas", SameAs},
    {"sequence", Sequence},
    {"string", String},
    {"test", TestTest},
    {"true", True},
    {"undefined", UndefinedTest},
    {"upper", Upper},
};

}  // namespace

TestFn FindTest(std::string_view name) {
  for (const TestEntry& entry : kTests) {
    if (entry.name == name) return entry.fn;
  }
  // Unknown names yield nullptr, which TestTest relies on to report whether a test name exists.
  return nullptr;
}

}  // namespace chat_template::jinja
