/*
 * Provides the functions a template can call by name without passing them in: range, dict,
 * namespace, joiner, raise_exception and strftime_now. Each one takes the running Interpreter and
 * the call's arguments, checks the argument count and types, and throws TemplateError on misuse.
 * range is bounded by the interpreter's max_range limit, and range, dict and namespace report the
 * memory they build through Charge. FindGlobal builds the table of these functions on its first
 * call and looks names up in it.
 */
#include <chat_template/jinja/globals.h>

#include <chat_template/jinja/arguments.h>
#include <chat_template/jinja/error.h>
#include <chat_template/jinja/format.h>
#include <chat_template/jinja/interpreter.h>
#include <chat_template/jinja/objects.h>
#include <chat_template/jinja/operators.h>

#include <ctime>
#include <string_view>

namespace chat_template::jinja {
namespace {

Value Range(Interpreter& in, CallArgs& args) {
  if (!args.keywords.empty()) throw TemplateError("range() takes no keyword arguments");
  const size_t n = args.positional.size();
  if (n < 1 || n > 3)
    throw TemplateError("range expected 1 to 3 arguments, got " + std::to_string(n));
  int64_t bounds[3] = {0, 0, 1};
  for (size_t i = 0; i < n; ++i) {
    const auto v = AsInteger(args.positional[i]);
    if (!v) {
      throw TemplateError(std::string("'") + TypeName(args.positional[i]) +
                          "' object cannot be interpreted as an integer");
    }
    // A single argument is the stop, so range(5) gives bounds {0, 5, 1}. With two or three
    // arguments they fill start, stop and step in that order.
    bounds[n == 1 ? 1 : i] = *v;
  }
  const int64_t start = bounds[0];
  const int64_t stop = bounds[1];
  const int64_t step = bounds[2];
  if (step == 0) throw TemplateError("range() arg 3 must not be zero");
  // Counted in 128 bits so that extreme bounds cannot overflow.
  const __int128 span = static_cast<__int128>(stop) - start;
  __int128 count = 0;
  // This is a ceiling division of the span by the step. For example, range(2, 10, 3) has span 8
  // and count (8+2)/3 = 3, giving 2, 5, 8. A span of the wrong sign leaves the count at 0.
  if (step > 0 && span > 0) count = (span + step - 1) / step;
  // This is the same ceiling for negative steps. For example, range(10, 0, -3) has span -10 and
  // count (-10-3+1)/-3 = 4, giving 10, 7, 4, 1.
  if (step < 0 && span < 0) count = (span + step + 1) / step;
  // The count is checked before any item is built, so an oversized range allocates nothing.
  if (count > in.limits().max_range) {
    throw TemplateError("Range too big. The sandbox blocks ranges larger than MAX_RANGE (" +
                        std::to_string(in.limits().max_range) + ").");
  }
  std::vector<Value> items;
  for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) items.emplace_back(start + i * step);
  in.Charge(items.size() * 16);
  return Value::List(std::move(items));
}

DictData KeywordDict(Interpreter& in, const Value* initial, CallArgs& args, const char* function) {
  DictData dict;
  if (initial != nullptr) {
    if (!initial->IsDict()) {
      throw TemplateError(std::string(function) + "() positional argument must be a mapping");
    }
    // A template that grows a dict by copying it, dict(d, k=v) in a loop, pays for each copy.
    in.Charge(initial->AsDict().size() * 16);
    dict = initial->AsDict();
  }
  // Keywords are applied after the mapping is copied, so a keyword is set after any copied entry
  // with the same key.
  for (auto& [key, value] : args.keywords) dict.Set(Value(key), value);
  return dict;
}

Value Dict(Interpreter& in, CallArgs& args) {
  if (args.positional.size() > 1) throw TemplateError("dict expected at most 1 argument");
  return Value::Dict(
      KeywordDict(in, args.positional.empty() ? nullptr : &args.positional[0], args, "dict"));
}

Value MakeNamespace(Interpreter& in, CallArgs& args) {
  if (args.positional.size() > 1) throw TemplateError("namespace expected at most 1 argument");
  return Value(in.MakeObject<Namespace>(
      KeywordDict(in, args.positional.empty() ? nullptr : &args.positional[0], args, "namespace")));
}

Value Joiner(Interpreter&, CallArgs& args) {
  Arguments a("joiner", args, {"sep"});
  const std::string separator = a.Has(0) ? ToStr(a.Get(0)) : ", ";
  // The flag is shared by the returned function's copies and made fresh for each joiner() call.
  // For example, with joiner("|") the first call gives "" and every later call gives "|".
  auto used = std::make_shared<bool>(false);
  return Value(std::make_shared<Function>("joiner", [separator, used](Interpreter&, CallArgs&) {
    if (!*used) {
      *used = true;
      return Value("");
    }
    return Value(separator);
  }));
}

// Hugging Face's global: a template refuses a conversation it cannot render.
Value RaiseException(Interpreter&, CallArgs& args) {
  Arguments a("raise_exception", args, {"message"});
  // Always throws. The message argument is converted with ToStr, so a non-string message shows in
  // its str form.
  throw TemplateError(ToStr(a.Get(0)));
}

// Hugging Face's global: the current local time, for templates that print today's date.
Value StrftimeNow(Interpreter& in, CallArgs& args) {
  Arguments a("strftime_now", args, {"format"});
  const std::string format = a.String(0, "");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The buffer allows 256 bytes plus 8 per format byte. strftime returns 0 when its output does
  // not fit, and then the result is empty text.
  std::string out(256 + format.size() * 8, '\0');
  // An empty format skips strftime and gives empty text.
  const size_t n =
      format.empty() ? 0 : std::strftime(out.data(), out.size(), format.c_str(), &local);
  out.resize(n);
  return in.MakeString(std::move(out));
}

// Pairs a global's name with its function for the table built in FindGlobal.
struct GlobalEntry {
  std::string_view name;
  Function::Fn fn;
};

}  // namespace

Value FindGlobal(const std::string& name) {
  // Built once and shared by every render; functions hold no state of their own.
  static const std::vector<std::pair<std::string, Value>> kGlobals = [] {
    const GlobalEntry entries[] = {
        {"range", Range},
        {"dict", Dict},
        {"namespace", MakeNamespace},
        {"joiner", Joiner},
        {"raise_exception", RaiseException},
        {"strftime_now", StrftimeNow},
    };
    std::vector<std::pair<std::string, Value>> globals;
    for (const GlobalEntry& e : entries) {
      globals.emplace_back(std::string(e.name),
                           Value(std::make_shared<Function>(std::string(e.name), e.fn)));
    }
    return globals;
  }();
  // The search is a linear scan of six names. An unknown name gives a default-constructed Value.
  for (const auto& [key, value] : kGlobals) {
    if (key == name) return value;
  }
  return Value();
}

}  // namespace chat_template::jinja
