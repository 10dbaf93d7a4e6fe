/*
 * Implements attribute access and calls for interpreter objects: a namespace backed by a writable
 * dict, the loop variable of a for loop, and macros. Loop answers attribute names from its stored
 * copy of the items and its index, and hands out cycle and changed as closures that capture the
 * current index or a shared last-value cell. Calling a recursive loop re-enters
 * Interpreter::RenderLoop one level deeper. Release drops the items and scope, and a Macro refuses
 * calls once its closure is gone.
 */
#include <chat_template/jinja/objects.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/format.h>

namespace chat_template::jinja {

Value Namespace::GetAttr(const std::string& name) const {
  if (const Value* v = attributes_.Find(name)) return *v;
  return Object::GetAttr(name);
}

bool Namespace::SetAttr(const std::string& name, Value value) {
  // Any name is accepted and stored, replacing an earlier value.
  attributes_.Set(Value(name), std::move(value));
  return true;
}

Value Loop::GetAttr(const std::string& name) const {
  const int64_t n = static_cast<int64_t>(items_.size());
  const int64_t i = static_cast<int64_t>(index_);
  if (name == "index") return Value(i + 1);
  if (name == "index0") return Value(i);
  if (name == "revindex") return Value(n - i);
  // With 3 items at index 0, revindex is 3 and revindex0 is 2.
  if (name == "revindex0") return Value(n - i - 1);
  if (name == "first") return Value(i == 0);
  if (name == "last") return Value(i == n - 1);
  if (name == "length") return Value(n);
  if (name == "depth") return Value(static_cast<int64_t>(depth_ + 1));
  if (name == "depth0") return Value(static_cast<int64_t>(depth_));
  if (name == "previtem") {
    return i > 0 ? items_[index_ - 1] : Value::Undefined("there is no previous item");
  }
  if (name == "nextitem") {
    return i + 1 < n ? items_[index_ + 1] : Value::Undefined("there is no next item");
  }
  if (name == "cycle") {
    // Captures the index at lookup time, so loop.cycle('a', 'b') on the third item returns 'a'.
    const size_t index = index_;
    return Value(std::make_shared<Function>("cycle", [index](Interpreter&, CallArgs& args) {
      if (args.positional.empty()) throw TemplateError("no items for cycling given");
      return args.positional[index % args.positional.size()];
    }));
  }
  if (name == "changed") {
    auto last = last_changed_;
    return Value(std::make_shared<Function>("changed", [last](Interpreter&, CallArgs& args) {
      Value current = Value::List(args.positional);
      // The cell is shared by every lookup of loop.changed, so each call compares its arguments
      // with those of the previous call.
      if (!last->IsUndefined() && Equals(*last, current)) return Value(false);
      *last = std::move(current);
      return Value(true);
    }));
  }
  return Object::GetAttr(name);
}

Value Loop::Call(Interpreter& interpreter, CallArgs& args) {
  if (!stmt_.recursive) {
    throw TemplateError(
        "Tried to call non recursive loop. Maybe you forgot the 'recursive' modifier.");
  }
  if (args.positional.size() != 1 || !args.keywords.empty()) {
    throw TemplateError("loop() takes exactly one argument");
  }
  // Renders the given iterable with the same loop statement and scope, returning the text as a
  // string.
  return interpreter.MakeString(
      interpreter.RenderLoop(stmt_, args.positional[0], scope_, depth_ + 1));
}

std::string Loop::Repr() const {
  return "<LoopContext " + std::to_string(index_ + 1) + "/" + std::to_string(items_.size()) + ">";
}

void Loop::Release() {
  std::vector<Value>().swap(items_);  // frees the copy of the items, which clear() would keep
  scope_.reset();
  *last_changed_ = Value();
}

Value Macro::Call(Interpreter& interpreter, CallArgs& args) {
  if (!closure_) throw TemplateError("macro '" + name_ + "' called after its render ended");
  return interpreter.CallMacro(name_, signature_, body_, closure_, args);
}

}  // namespace chat_template::jinja
