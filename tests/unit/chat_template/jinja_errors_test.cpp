// Templates that do not parse, fail while rendering, or would run away: each ends in a failure
// result with a message that names the fault and, where it has one, its line and column.
#include <chat_template/jinja/template.h>
#include <chat_template/jinja/value.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using chat_template::jinja::DictData;
using chat_template::jinja::Limits;
using chat_template::jinja::Template;
using chat_template::jinja::Value;

// Builds the deep-nesting sources by repeating a piece n times.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The render context holds one user message, "hi". So messages[0] exists, and messages[3] is out
// of range.
Value Context() {
  DictData message;
  message.Set(Value("role"), Value("user"));
  message.Set(Value("content"), Value("hi"));
  DictData context;
  context.Set(Value("messages"), Value::List({Value::Dict(message)}));
  return Value::Dict(context);
}

struct ParseCase {
  const char* name;
  std::string source;
  std::string message;  // the whole error message
};

class ParseErrorTest : public ::testing::TestWithParam<ParseCase> {};

// Parse returns null and writes the error. The whole message is compared, so any change to the
// position or the wording fails the case.
TEST_P(ParseErrorTest, RefusedWithLineAndColumn) {
  const ParseCase& c = GetParam();
  std::string error;
  EXPECT_EQ(Template::Parse(c.source, &error), nullptr);
  EXPECT_EQ(error, c.message);
}

// Columns count characters, not bytes. In "日本語 {{ ) }}" the ')' is at column 8, although three
// multi-byte characters come before it. In "{{ 1 + }}" the '}}' sits at column 8. DeepParentheses
// stops at column 54, which is the 51st '('. The parser therefore gives up long before the 5000th
// '('.
INSTANTIATE_TEST_SUITE_P(
    Jinja, ParseErrorTest,
    ::testing::Values(
        ParseCase{"MissingOperand", "{{ 1 + }}",
                  "line 1, column 8: unexpected 'end of print statement'"},
        ParseCase{"UnclosedIf", "Hello\n{% if x %}\nno end",
                  "line 3, column 7: unexpected end of template: expected 'elif' or 'else' or "
                  "'endif' to close the 'if' block at line 2"},
        ParseCase{"WrongEndTag", "{% for x in y %}\n  {% endif %}",
                  "line 2, column 6: encountered unknown tag 'endif'"},
        ParseCase{"UnknownFilter", "{{ messages | shout }}",
                  "line 1, column 15: no filter named 'shout'"},
        ParseCase{"UnknownTest", "{{ x is shouting }}",
                  "line 1, column 9: no test named 'shouting'"},
        ParseCase{"UnterminatedString", "ok\n  {{ 'open }}",
                  "line 2, column 6: unexpected char '''"},
        ParseCase{"UnclosedComment", "a {# never closed",
                  "line 1, column 3: missing end of comment tag"},
        ParseCase{"BreakOutsideLoop", "{% break %}", "line 1, column 4: 'break' outside loop"},
        ParseCase{"MismatchedBracket", "{{ (1 }}",
                  "line 1, column 7: unexpected '}', expected ')'"},
        ParseCase{"UnsupportedTag", "{% include 'other.jinja' %}",
                  "line 1, column 4: the 'include' tag is not supported in chat templates"},
        ParseCase{"NamedEscape", "{{ '\\N{BULLET}' }}",
                  "line 1, column 5: \\N{...} character escapes are not supported"},
        ParseCase{"HugeInteger", "{{ 99999999999999999999 }}",
                  "line 1, column 4: integer literal too large"},
        ParseCase{"NonAsciiColumn", "日本語 {{ ) }}", "line 1, column 8: unexpected ')'"},
        ParseCase{"DeepParentheses", "{{ " + Repeat("(", 5000) + "1" + Repeat(")", 5000) + " }}",
                  "line 1, column 54: template nested too deeply"},
        ParseCase{"DeepBlocks", Repeat("{% if true %}", 1000) + "x" + Repeat("{% endif %}", 1000),
                  "line 1, column 1281: template nested too deeply"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RenderCase {
  const char* name;
  std::string source;
  std::string message;
};

class RenderErrorTest : public ::testing::TestWithParam<RenderCase> {};

// Every source here parses, so the failure must come from Render. Render returns false and sets
// the exact message.
TEST_P(RenderErrorTest, FailsWithMessage) {
  const RenderCase& c = GetParam();
  std::string error;
  const auto tmpl = Template::Parse(c.source, &error);
  ASSERT_NE(tmpl, nullptr) << error;
  std::string out = "untouched";
  EXPECT_FALSE(tmpl->Render(Context(), &out, &error));
  EXPECT_EQ(error, c.message);
}

// Positions point at the operator or access that failed. In "{{ 1 / 0 }}" it is the '/' at column
// 6, and in StrPlusInt it is the '+' at column 24. Messages follow Python's wording, such as "can
// only concatenate str".
INSTANTIATE_TEST_SUITE_P(
    Jinja, RenderErrorTest,
    ::testing::Values(
        RenderCase{"RaiseException", "ok\n{{ raise_exception('Roles must alternate') }}",
                   "line 2, column 4: Roles must alternate"},
        RenderCase{"StrPlusInt", "{{ messages[0].content + 1 }}",
                   "line 1, column 24: can only concatenate str (not \"int\") to str"},
        RenderCase{"AttributeOfUndefined", "{{ nothing.role }}",
                   "line 1, column 11: 'nothing' is undefined"},
        RenderCase{"MissingMessage", "{{ messages[3].role }}",
                   "line 1, column 15: list object has no element 3"},
        RenderCase{"DivisionByZero", "{{ 1 / 0 }}", "line 1, column 6: division by zero"},
        RenderCase{"SetOnNonNamespace", "{% set x = 1 %}{% set x.y = 2 %}",
                   "line 1, column 19: cannot assign attribute on non-namespace object"},
        RenderCase{"LengthOfNone", "{{ none | length }}",
                   "line 1, column 11: object of type 'NoneType' has no len()"},
        RenderCase{"IterateNumber", "{% for x in 5 %}{% endfor %}",
                   "line 1, column 4: 'int' object is not iterable"},
        RenderCase{"MutatingMethod", "{{ messages.append(1) }}",
                   "line 1, column 12: access to attribute 'append' of 'list' object is unsafe."},
        RenderCase{"TooManyMacroArguments", "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}",
                   "line 1, column 34: macro 'm' takes not more than 1 argument(s)"},
        RenderCase{"IntegerOverflow", "{{ 9223372036854775807 + 1 }}",
                   "line 1, column 24: integer overflow"},
        RenderCase{"MixedComparison", "{{ 1 < 'a' }}",
                   "line 1, column 4: '<' not supported between instances of 'int' and 'str'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Hostile templates end with a failure under the default limits instead of hanging, growing
// without bound or overflowing the stack.
struct LimitCase {
  const char* name;
  std::string source;
  std::string fragment;
};

class RenderLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The error is matched by a fragment of its text, not the whole message.
TEST_P(RenderLimitTest, StopsWithClearFailure) {
  const LimitCase& c = GetParam();
  std::string error;
  const auto tmpl = Template::Parse(c.source, &error);
  ASSERT_NE(tmpl, nullptr) << error;
  std::string out;
  EXPECT_FALSE(tmpl->Render(Context(), &out, &error));
  EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
}

// The default limits appear in the expected texts: 400 levels of macro recursion, ranges of at
// most 100000, 20000000 steps, 16777216 bytes for one value, for the output and for a value's
// text, and 100 levels of value nesting. NestedLoops uses two legal ranges, but their iterations
// multiply, so the step count stops it. DoublingString passes the byte limit long before its 40
// doublings end, since 2^25 already exceeds 16777216. In HugeRepr each element is within the
// limits, but the text of the list is not.
INSTANTIATE_TEST_SUITE_P(
    Jinja, RenderLimitTest,
    ::testing::Values(
        LimitCase{"EndlessMacroRecursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
                  "template recursion is deeper than 400 levels"},
        LimitCase{"RangeTooBig", "{% for i in range(100001) %}{% endfor %}",
                  "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000)."},
        LimitCase{
            "NestedLoops",
            "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
            "template took more than 20000000 steps"},
        LimitCase{"HugeRepeat", "{{ 'x' * 1000000000 }}",
                  "result of 1000000000 elements or bytes exceeds the limit of 16777216"},
        LimitCase{
            "DoublingString",
            "{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s "
            "%}{% endfor %}",
            "bytes exceeds the limit of 16777216"},
        LimitCase{"LongOutput", "{% for i in range(100000) %}{{ 'y' * 1000 }}{% endfor %}",
                  "rendered text exceeds 16777216 bytes"},
        LimitCase{"HugeRepr", "{% set big = 'x' * 1000000 %}{{ [big] * 1000 }}",
                  "text of a value exceeds the limit of 16777216 bytes"},
        LimitCase{"DeepValue",
                  "{% set ns = namespace(v=[]) %}{% for i in range(2000) %}{% set ns.v = [ns.v] "
                  "%}{% endfor %}{{ ns.v | tojson }}",
                  "value nested deeper than 100 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderLimits, StepLimitIsConfigurable) {
  // Limits given to Parse apply to renders of that template. Here max_steps of 1000 stops a loop
  // of 10000 iterations that the default limits would let through.
  Limits limits;
  limits.max_steps = 1000;
  std::string error;
  const auto tmpl =
      Template::Parse("{% for i in range(10000) %}{{ i }}{% endfor %}", &error, limits);
  ASSERT_NE(tmpl, nullptr) << error;
  std::string out;
  EXPECT_FALSE(tmpl->Render(Context(), &out, &error));
  EXPECT_NE(error.find("template took more than 1000 steps"), std::string::npos) << error;
}

// A namespace that holds itself, and a macro kept in the scope it closes over, are cycles that
// must not outlive the render (the address sanitizer's leak check watches this test).
TEST(RenderLimits, ReferenceCyclesAreReleased) {
  std::string error;
  // "m is defined" inside m prints True because m finds itself in the scope it closes over.
  // "ns.self.self is defined" prints True through the cycle that runs back to ns.
  const auto tmpl = Template::Parse(
      "{% set ns = namespace() %}{% set ns.self = ns %}{% macro m() %}{{ m is defined }}"
      "{% endmacro %}{% set ns.m = m %}{{ ns.self.self is defined }}{{ ns.m() }}",
      &error);
  ASSERT_NE(tmpl, nullptr) << error;
  std::string out;
  ASSERT_TRUE(tmpl->Render(Context(), &out, &error)) << error;
  EXPECT_EQ(out, "TrueTrue");
}

}  // namespace
