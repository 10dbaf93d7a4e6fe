/*
 * Walks a parsed template tree and renders it to text. Exec and ExecStmt run statements, Eval and
 * EvalExpr compute expressions, and CallValue, CallMacro and BindArguments carry calls into macros
 * and other callable objects, each writing into a std::string passed down by reference. Variables
 * live in chains of Scope objects, each linked to its parent; loops, with blocks, macros and call
 * blocks create child scopes. Statements and expressions pass through DepthGuard and Charge, calls
 * through DepthGuard and output through Append, so nesting, steps, items and output bytes are
 * checked as the render goes and a breach throws TemplateError. Break and continue travel back up
 * as Flow values, not exceptions.
 */
#include <chat_template/jinja/interpreter.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/format.h>
#include <chat_template/jinja/globals.h>
#include <chat_template/jinja/objects.h>
#include <chat_template/jinja/operators.h>
#include <chat_template/jinja/unicode.h>

#include <algorithm>

namespace chat_template::jinja {

// Returns the slot of name in vars_, or vars_.size() when it is absent. Below kIndexedSize entries
// index_ stays empty and a linear scan is used; from then on index_ maps every name to its slot.
size_t Scope::Position(const std::string& name) const {
  if (index_.empty()) {
    for (size_t i = 0; i < vars_.size(); ++i) {
      if (vars_[i].first == name) return i;
    }
    return vars_.size();
  }
  const auto it = index_.find(name);
  return it == index_.end() ? vars_.size() : it->second;
}

// Walks this scope and then each parent in turn, so an inner binding hides an outer one of the
// same name. The pointer points into vars_ and stays valid only until that scope's vars_ grows or
// is cleared.
const Value* Scope::Find(const std::string& name) const {
  for (const Scope* s = this; s != nullptr; s = s->parent_.get()) {
    const size_t i = s->Position(name);
    if (i < s->vars_.size()) return &s->vars_[i].second;
  }
  return nullptr;
}

// Only this scope is written, never a parent, so setting a name inside a loop body shadows the
// outer name rather than changing it.
void Scope::Set(const std::string& name, Value value) {
  const size_t i = Position(name);
  if (i < vars_.size()) {
    vars_[i].second = std::move(value);
    return;
  }
  // Once index_ exists, each new name gets its slot recorded before the pair is appended.
  if (!index_.empty()) index_.emplace(name, vars_.size());
  vars_.emplace_back(name, std::move(value));
  // When the count first reaches kIndexedSize the whole index is built at once; if it were 8, the
  // 8th Set would fill index_ with all 8 names and later lookups would stop scanning.
  if (vars_.size() == kIndexedSize) {
    for (size_t k = 0; k < vars_.size(); ++k) index_.emplace(vars_[k].first, k);
  }
}

// Clearing index_ too puts the scope back into linear-scan mode, matching the empty vars_.
void Scope::Clear() {
  vars_.clear();
  index_.clear();
}

// Counts one level of nesting while the guard lives; on overflow the count is undone before
// throwing, because the destructor of an object whose constructor throws never runs.
Interpreter::DepthGuard::DepthGuard(Interpreter& in) : in_(in) {
  if (++in_.depth_ > in_.limits_.max_depth) {
    --in_.depth_;
    throw TemplateError("template recursion is deeper than " +
                        std::to_string(in_.limits_.max_depth) + " levels");
  }
}

// Every object still recorded gets Release, including those kept alive only by reference cycles,
// such as a macro stored in the very scope it closes over.
Interpreter::~Interpreter() {
  for (const auto& object : releasables_) object->Release();
}

// An object that only releasables_ still holds can no longer take part in a cycle: it is dropped
// now, so that a template making namespaces or loops in a loop does not keep every one of them
// (and the items each loop copied) until the render ends.
void Interpreter::Prune() {
  // Compacts in place: survivors are swapped forward in order and the tail is cut off. prune_at_
  // becomes twice the survivors with a floor of 64, so 100 survivors give 200 and 10 survivors
  // give 64.
  size_t kept = 0;
  for (auto& object : releasables_) {
    if (object.use_count() > 1) releasables_[kept++].swap(object);
  }
  releasables_.resize(kept);
  prune_at_ = std::max<size_t>(64, 2 * kept);
}

// Renders a whole body into a fresh string; a break or continue flow reaching the top level is
// dropped.
std::string Interpreter::Render(const Body& body, const ScopePtr& scope) {
  std::string out;
  Exec(body, scope, out);
  return out;
}

// Each call costs one step plus one per 16 bytes, so charging 100 bytes adds 1 + 6 = 7 steps. The
// limit is checked after adding, so the step that crosses max_steps is the one that throws.
void Interpreter::Charge(size_t bytes) {
  steps_ += 1 + static_cast<int64_t>(bytes / 16);
  if (steps_ > limits_.max_steps) {
    throw TemplateError("template took more than " + std::to_string(limits_.max_steps) + " steps");
  }
}

// Treats a search as walking the text once per 16 bytes of pattern: a 1000-byte text and a 40-byte
// pattern charge 1000 * 3 = 3000 bytes, which is 188 steps.
void Interpreter::ChargeSearch(const std::string& text, const std::string& pattern) {
  Charge(text.size() * (1 + pattern.size() / 16));
}

// Picks the first string argument, positional before keyword, which ChargeSearch then treats as
// the pattern. The static fallback keeps the returned reference valid when no argument is a
// string.
const std::string& Interpreter::FirstText(const CallArgs& args) {
  static const std::string kNone;
  for (const Value& v : args.positional) {
    if (v.IsString()) return v.AsString();
  }
  for (const auto& keyword : args.keywords) {
    if (keyword.second.IsString()) return keyword.second.AsString();
  }
  return kNone;
}

std::vector<Value> Interpreter::Iterate(const Value& v) {
  // A string becomes a list of its characters: refuse a long one before building that list.
  const size_t count = v.IsString() ? unicode::Length(v.AsString())
                       : v.IsList() ? v.AsList().items.size()
                       : v.IsDict() ? v.AsDict().size()
                                    : 0;
  // Values of other kinds count as 0 here; each counted item costs one step (16 bytes) before
  // jinja::Iterate builds the vector.
  CheckItems(count);
  Charge(count * 16);
  return jinja::Iterate(v);
}

Value Interpreter::MakeString(std::string text) {
  // The size is checked before charging, so an oversized string fails with its own message rather
  // than as a step overrun.
  if (text.size() > limits_.max_output_bytes) {
    throw TemplateError("string of " + std::to_string(text.size()) +
                        " bytes exceeds the limit of " + std::to_string(limits_.max_output_bytes));
  }
  Charge(text.size());
  return Value(std::move(text));
}

void Interpreter::CheckItems(size_t count) const {
  if (count > limits_.max_items) {
    throw TemplateError("list of " + std::to_string(count) + " items exceeds the limit of " +
                        std::to_string(limits_.max_items));
  }
}

void Interpreter::Append(std::string& out, const std::string& text) {
  // Checks the total the buffer would reach, not just the new piece; out is whichever buffer the
  // caller renders into, so set blocks and macro bodies are limited on their own as well.
  if (out.size() + text.size() > limits_.max_output_bytes) {
    throw TemplateError("rendered text exceeds " + std::to_string(limits_.max_output_bytes) +
                        " bytes");
  }
  Charge(text.size());
  out += text;
}

// The render recurses through ExecStmt, Eval and EvalExpr once per level of the template, and
// through CallValue and CallMacro once per call. Those keep to dispatching: every case with locals
// of its own (values, argument lists, scopes, the texts of error messages) lives in a function of
// its own, kept out of line, so that a level costs a few hundred bytes of stack and max_depth
// levels fit a small thread's stack. Inlined, a compiler folds them all into one frame per level.

Interpreter::Flow Interpreter::Exec(const Body& body, const ScopePtr& scope, std::string& out) {
  // Stops at the first statement that returns break or continue and hands that flow back, which
  // lets it pass out through if, with and scope bodies up to the enclosing loop.
  for (const StmtPtr& stmt : body) {
    const Flow flow = ExecStmt(*stmt, scope, out);
    if (flow != Flow::kNormal) return flow;
  }
  return Flow::kNormal;
}

Interpreter::Flow Interpreter::ExecStmt(const Stmt& stmt, const ScopePtr& scope, std::string& out) {
  // Every statement takes a depth level and a step, even plain text.
  DepthGuard guard(*this);
  Charge();
  try {
    switch (stmt.kind) {
      case StmtKind::kText: Append(out, static_cast<const TextStmt&>(stmt).text); break;
      case StmtKind::kPrint: ExecPrint(static_cast<const PrintStmt&>(stmt), scope, out); break;
      case StmtKind::kIf: return ExecIf(static_cast<const IfStmt&>(stmt), scope, out);
      case StmtKind::kFor: ExecForStmt(static_cast<const ForStmt&>(stmt), scope, out); break;
      case StmtKind::kSet: ExecSet(static_cast<const SetStmt&>(stmt), scope); break;
      case StmtKind::kSetBlock: ExecSetBlock(static_cast<const SetBlockStmt&>(stmt), scope); break;
      case StmtKind::kMacro: ExecMacro(static_cast<const MacroStmt&>(stmt), scope); break;
      case StmtKind::kCallBlock:
        ExecCallBlock(static_cast<const CallBlockStmt&>(stmt), scope, out);
        break;
      case StmtKind::kFilterBlock:
        ExecFilterBlock(static_cast<const FilterBlockStmt&>(stmt), scope, out);
        break;
      case StmtKind::kWith: return ExecWith(static_cast<const WithStmt&>(stmt), scope, out);
      // A scope statement runs its body in the same scope, adding no new one.
      case StmtKind::kScope: return Exec(static_cast<const ScopeStmt&>(stmt).body, scope, out);
      case StmtKind::kBreak: return Flow::kBreak;
      case StmtKind::kContinue: return Flow::kContinue;
    }
  } catch (TemplateError& e) {
    e.SetPlace(stmt.line, stmt.column);
    throw;
  }
  return Flow::kNormal;
}

[[gnu::noinline]] void Interpreter::ExecPrint(const PrintStmt& stmt, const ScopePtr& scope,
                                              std::string& out) {
  // A string result is appended as is; other values go through ToStr, which is given the output
  // limit.
  const Value v = Eval(*stmt.expr, scope);
  Append(out, v.IsString() ? v.AsString() : ToStr(v, limits_.max_output_bytes));
}

Interpreter::Flow Interpreter::ExecIf(const IfStmt& stmt, const ScopePtr& scope, std::string& out) {
  // Branches are tried in order and only the first true one runs; its flow is returned so a break
  // inside an if still ends the loop around it. No scope is created, so a set in a branch binds in
  // the enclosing scope.
  for (const auto& [test, body] : stmt.branches) {
    if (Test(*test, scope)) return Exec(body, scope, out);
  }
  return Exec(stmt.otherwise, scope, out);
}

[[gnu::noinline]] bool Interpreter::Test(const Expr& expr, const ScopePtr& scope) {
  return Eval(expr, scope).Truthy();
}

[[gnu::noinline]] void Interpreter::ExecForStmt(const ForStmt& stmt, const ScopePtr& scope,
                                                std::string& out) {
  // The iterable is evaluated once, before any loop state exists; a loop started from a statement
  // starts at depth 0.
  ExecFor(stmt, Eval(*stmt.iterable, scope), scope, 0, out);
}

[[gnu::noinline]] void Interpreter::ExecSet(const SetStmt& stmt, const ScopePtr& scope) {
  Assign(stmt.target, Eval(*stmt.value, scope), scope);
}

[[gnu::noinline]] void Interpreter::ExecSetBlock(const SetBlockStmt& stmt, const ScopePtr& scope) {
  std::string text;
  // The body renders into its own buffer, not into any output, and that text becomes a string
  // value for the target.
  Exec(stmt.body, scope, text);
  Value value(std::move(text));
  // A filter on the block has no subject of its own, so the rendered text reaches it through
  // block_text.
  if (stmt.filter) value = EvalFilter(static_cast<const FilterExpr&>(*stmt.filter), scope, &value);
  Assign(stmt.target, value, scope);
}

[[gnu::noinline]] void Interpreter::ExecMacro(const MacroStmt& stmt, const ScopePtr& scope) {
  // The macro keeps the scope it was defined in as its closure and is bound in that same scope,
  // which lets its body call it by name.
  scope->Set(stmt.name, Value(MakeObject<Macro>(stmt.name, stmt.signature, stmt.body, scope)));
}

[[gnu::noinline]] void Interpreter::ExecFilterBlock(const FilterBlockStmt& stmt,
                                                    const ScopePtr& scope, std::string& out) {
  std::string text;
  // As with a set block, the body renders apart; here the filtered result is converted and
  // appended to out.
  Exec(stmt.body, scope, text);
  const Value body_text(std::move(text));
  const Value v = EvalFilter(static_cast<const FilterExpr&>(*stmt.filter), scope, &body_text);
  Append(out, ToStr(v, limits_.max_output_bytes));
}

[[gnu::noinline]] Interpreter::Flow Interpreter::ExecWith(const WithStmt& stmt,
                                                          const ScopePtr& scope, std::string& out) {
  // Each value is evaluated in the outer scope, so in `with a = 1, b = a` the b sees the outer a,
  // not the new one. Bindings go into the child scope, which only the body uses.
  auto inner = std::make_shared<Scope>(scope);
  for (const auto& [target, expr] : stmt.assignments) Assign(target, Eval(*expr, scope), inner);
  return Exec(stmt.body, inner, out);
}

void Interpreter::ExecFor(const ForStmt& stmt, const Value& iterable, const ScopePtr& scope,
                          int depth, std::string& out) {
  // A null loop means there were no items or none passed the filter; the else body then runs
  // instead.
  const std::shared_ptr<Loop> loop = StartLoop(stmt, iterable, scope, depth);
  if (!loop) {
    ExecElse(stmt, scope, out);
    return;
  }
  // RunLoop's own hold on the loop value ends when it returns, so only this pointer and the
  // releasables_ entry count in the check below.
  RunLoop(stmt, loop, scope, out);
  // A loop that nothing kept (no namespace or macro holds its `loop`) drops its copy of the
  // items now rather than when the render ends: here and in releasables_ are its only holders.
  if (loop.use_count() == 2) loop->Release();
}

void Interpreter::RunLoop(const ForStmt& stmt, const std::shared_ptr<Loop>& loop,
                          const ScopePtr& scope, std::string& out) {
  // One Value wraps the loop for every turn, so each iteration's `loop` variable is the same
  // object whose index set_index moves on.
  const Value loop_value(loop);
  ScopePtr iteration;
  for (size_t i = 0; i < loop->size(); ++i) {
    // A step is charged per turn even when the body is empty.
    Charge();
    loop->set_index(i);
    // Each turn starts from a fresh scope; one that nothing kept a hold of is reused.
    if (iteration && iteration.use_count() == 1) {
      iteration->Clear();
    } else {
      iteration = std::make_shared<Scope>(scope);
    }
    // The target is bound before `loop`, so a target named loop is overwritten by the loop object.
    Assign(stmt.target, loop->item(i), iteration);
    iteration->Set("loop", loop_value);
    // Continue only ends this turn's Exec; break ends the whole loop and is not passed further up.
    if (Exec(stmt.body, iteration, out) == Flow::kBreak) break;
  }
}

// The loop over the items that pass the loop's filter; null when none do.
[[gnu::noinline]] std::shared_ptr<Loop> Interpreter::StartLoop(const ForStmt& stmt,
                                                               const Value& iterable,
                                                               const ScopePtr& scope, int depth) {
  // Items are copied out once here; the filter then moves each kept item into its own vector.
  std::vector<Value> items = Iterate(iterable);
  if (stmt.filter) {
    std::vector<Value> kept;
    // The filter sees only the target bound over the outer scope, with no `loop` variable yet. One
    // probe scope is cleared and reused for each item.
    auto probe = std::make_shared<Scope>(scope);
    for (Value& item : items) {
      Charge();
      probe->Clear();
      Assign(stmt.target, item, probe);
      if (Eval(*stmt.filter, probe).Truthy()) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  if (items.empty()) return nullptr;
  // The Loop takes the filtered items, the defining scope and the depth.
  return MakeObject<Loop>(stmt, std::move(items), scope, depth);
}

[[gnu::noinline]] void Interpreter::ExecElse(const ForStmt& stmt, const ScopePtr& scope,
                                             std::string& out) {
  // The else body gets its own child scope, so its sets do not reach the enclosing scope.
  Exec(stmt.otherwise, std::make_shared<Scope>(scope), out);
}

std::string Interpreter::RenderLoop(const ForStmt& stmt, const Value& iterable,
                                    const ScopePtr& scope, int depth) {
  // Renders a loop into a fresh string at a given depth outside any Exec call; the guard counts
  // this extra level of nesting.
  DepthGuard guard(*this);
  std::string out;
  ExecFor(stmt, iterable, scope, depth, out);
  return out;
}

[[gnu::noinline]] void Interpreter::ExecCallBlock(const CallBlockStmt& stmt, const ScopePtr& scope,
                                                  std::string& out) {
  // The call tag's expression is taken apart so that callee and arguments are evaluated here and
  // caller can be added as a keyword.
  const auto& call = static_cast<const CallExpr&>(*stmt.call);
  const Value callee = Eval(*call.callee, scope);
  CallArgs args = EvalArgs(call.args, scope);
  // caller is a macro over the call block's body and signature, closing over the current scope, so
  // calling it inside the called macro renders the block with the caller's variables.
  args.keywords.emplace_back("caller",
                             Value(MakeObject<Macro>("caller", stmt.signature, stmt.body, scope)));
  Append(out, ToStr(CallValue(callee, args), limits_.max_output_bytes));
}

void Interpreter::Assign(const AssignTarget& target, const Value& value, const ScopePtr& scope) {
  // An attribute target such as `ns.count` needs names[0] to hold an object whose SetAttr accepts
  // the name; anything else, an unknown name included, is an error.
  if (!target.attribute.empty()) {
    const Value* ns = scope->Find(target.names[0]);
    if (ns == nullptr || !ns->IsObject() || !ns->AsObject()->SetAttr(target.attribute, value)) {
      throw TemplateError("cannot assign attribute on non-namespace object");
    }
    return;
  }
  // A plain target binds a single name in the given scope.
  if (!target.unpack) {
    scope->Set(target.names[0], value);
    return;
  }
  // Only lists, strings, dicts and undefined may be unpacked; in `for a, b in [[1, 2], [3, 4]]`
  // each item must unpack to exactly two values.
  if (!value.IsList() && !value.IsString() && !value.IsDict() && !value.IsUndefined()) {
    throw TemplateError(std::string("cannot unpack non-iterable ") + TypeName(value) + " object");
  }
  // Iterate checks and charges the size; a string splits into characters, so `set a, b = 'xy'`
  // binds 'x' and 'y'.
  const std::vector<Value> items = Iterate(value);
  const size_t expected = target.names.size();
  if (items.size() > expected) {
    throw TemplateError("too many values to unpack (expected " + std::to_string(expected) + ")");
  }
  if (items.size() < expected) {
    throw TemplateError("not enough values to unpack (expected " + std::to_string(expected) +
                        ", got " + std::to_string(items.size()) + ")");
  }
  for (size_t i = 0; i < expected; ++i) scope->Set(target.names[i], items[i]);
}

Value Interpreter::CallValue(const Value& callee, CallArgs& args) {
  // The callability check comes before the guard, so a non-callable value is reported without
  // taking a depth level.
  if (!callee.IsCallable()) RaiseNotCallable(callee);
  DepthGuard guard(*this);
  return callee.AsObject()->Call(*this, args);
}

[[gnu::noinline]] void Interpreter::RaiseNotCallable(const Value& callee) {
  // An undefined callee goes to RaiseUndefined; any other value fails with its type name.
  if (callee.IsUndefined()) RaiseUndefined(callee);
  throw TemplateError(std::string("'") + TypeName(callee) + "' object is not callable");
}

Value Interpreter::CallMacro(const std::string& name, const Signature& signature, const Body& body,
                             const ScopePtr& closure, CallArgs& args) {
  // A macro call takes a level here on top of the one CallValue took. The body renders into its
  // own string, which becomes the call's result, so a macro's output reaches the page only where
  // the call is printed.
  DepthGuard guard(*this);
  const ScopePtr scope = BindArguments(name, signature, closure, args);
  std::string out;
  Exec(body, scope, out);
  return Value(std::move(out));
}

[[gnu::noinline]] ScopePtr Interpreter::BindArguments(const std::string& name,
                                                      const Signature& signature,
                                                      const ScopePtr& closure, CallArgs& args) {
  // Arguments bind in a child of the macro's closure, not of the caller's scope, so the body sees
  // the variables where the macro was defined.
  auto scope = std::make_shared<Scope>(closure);
  const std::vector<std::string>& params = signature.params;
  // Extra positional arguments are an error unless signature.uses_varargs is set.
  if (args.positional.size() > params.size() && !signature.uses_varargs) {
    throw TemplateError("macro '" + name + "' takes not more than " +
                        std::to_string(params.size()) + " argument(s)");
  }
  std::vector<bool> bound(params.size(), false);
  // Positional arguments fill parameters left to right.
  for (size_t i = 0; i < params.size() && i < args.positional.size(); ++i) {
    scope->Set(params[i], args.positional[i]);
    bound[i] = true;
  }
  DictData kwargs;
  // Each keyword is matched by a linear search over params; a parameter already filled,
  // positionally or by an earlier keyword, raises the multiple-values error.
  for (auto& [key, value] : args.keywords) {
    size_t i = 0;
    while (i < params.size() && params[i] != key) ++i;
    if (i < params.size()) {
      if (bound[i]) {
        throw TemplateError("macro '" + name + "' got multiple values for argument '" + key + "'");
      }
      scope->Set(key, value);
      bound[i] = true;
    } else if (key == "caller" && signature.uses_caller) {
      scope->Set(key, value);
    } else if (signature.uses_kwargs) {
      kwargs.Set(Value(key), value);
    } else {
      throw TemplateError("macro '" + name + "' takes no keyword argument '" + key + "'");
    }
  }
  // Defaults belong to the last parameters: with params (a, b, c) and one default, first_default
  // is 2, so only c can take it, from defaults[0].
  const size_t first_default = params.size() - signature.defaults.size();
  for (size_t i = 0; i < params.size(); ++i) {
    if (bound[i]) continue;
    // Defaults are evaluated in the new scope, so a default can use an earlier parameter or the
    // closure; a parameter with neither value nor default becomes an undefined value, not an
    // error.
    scope->Set(params[i], i >= first_default
                              ? Eval(*signature.defaults[i - first_default], scope)
                              : Value::Undefined("parameter '" + params[i] + "' was not provided"));
  }
  // varargs holds the positionals beyond params as a tuple: with params (a) and a call m(1, 2, 3)
  // it is (2, 3).
  if (signature.uses_varargs) {
    std::vector<Value> extra;
    for (size_t i = params.size(); i < args.positional.size(); ++i)
      extra.push_back(args.positional[i]);
    scope->Set("varargs", Value::List(std::move(extra), true));
  }
  if (signature.uses_kwargs) scope->Set("kwargs", Value::Dict(std::move(kwargs)));
  return scope;
}

Value Interpreter::Eval(const Expr& expr, const ScopePtr& scope) {
  // Each expression node takes a depth level and a step, and errors raised below it get this
  // node's place.
  DepthGuard guard(*this);
  Charge();
  try {
    return EvalExpr(expr, scope);
  } catch (TemplateError& e) {
    e.SetPlace(expr.line, expr.column);
    throw;
  }
}

Value Interpreter::EvalExpr(const Expr& expr, const ScopePtr& scope) {
  switch (expr.kind) {
    case ExprKind::kConst: return static_cast<const ConstExpr&>(expr).value;
    case ExprKind::kName: return EvalName(static_cast<const NameExpr&>(expr), scope);
    case ExprKind::kGetAttr: return EvalGetAttr(static_cast<const GetAttrExpr&>(expr), scope);
    case ExprKind::kGetItem: return EvalGetItem(static_cast<const GetItemExpr&>(expr), scope);
    // A slice node is only valid as a GetItem index, which EvalGetItem handles without passing it
    // through Eval.
    case ExprKind::kSlice: throw TemplateError("a slice is only allowed inside []");
    case ExprKind::kCall: return EvalCall(static_cast<const CallExpr&>(expr), scope);
    case ExprKind::kFilter: return EvalFilter(static_cast<const FilterExpr&>(expr), scope, nullptr);
    case ExprKind::kTest: return EvalTest(static_cast<const TestExpr&>(expr), scope);
    case ExprKind::kNeg:
    case ExprKind::kPos:
    case ExprKind::kNot: return EvalUnary(static_cast<const UnaryExpr&>(expr), scope);
    case ExprKind::kBinary: return EvalBinary(static_cast<const BinaryExpr&>(expr), scope);
    case ExprKind::kAnd:
    case ExprKind::kOr: return EvalLogical(static_cast<const LogicalExpr&>(expr), scope);
    case ExprKind::kCompare: return EvalCompare(static_cast<const CompareExpr&>(expr), scope);
    case ExprKind::kConcat: return EvalConcat(static_cast<const ConcatExpr&>(expr), scope);
    case ExprKind::kCondition: return EvalCondition(static_cast<const ConditionExpr&>(expr), scope);
    case ExprKind::kList:
    case ExprKind::kTuple: return EvalSequence(static_cast<const SequenceExpr&>(expr), scope);
    case ExprKind::kDict: return EvalDict(static_cast<const DictExpr&>(expr), scope);
  }
  // Reached only for a kind value outside the listed cases.
  throw TemplateError("unknown expression");
}

[[gnu::noinline]] Value Interpreter::EvalName(const NameExpr& expr, const ScopePtr& scope) {
  // Local scopes win over globals; a name found in neither yields an undefined value that carries
  // the message.
  if (const Value* v = scope->Find(expr.name)) return *v;
  Value global = FindGlobal(expr.name);
  if (!global.IsUndefined()) return global;
  return Value::Undefined("'" + expr.name + "' is undefined");
}

[[gnu::noinline]] Value Interpreter::EvalGetAttr(const GetAttrExpr& expr, const ScopePtr& scope) {
  return GetAttr(Eval(*expr.object, scope), expr.name);
}

[[gnu::noinline]] Value Interpreter::EvalGetItem(const GetItemExpr& expr, const ScopePtr& scope) {
  const Value object = Eval(*expr.object, scope);
  // Indexing a string counts code points from its start, and slicing copies: both walk it.
  if (object.IsString()) Charge(object.AsString().size());
  if (expr.index->kind == ExprKind::kSlice) {
    // Slicing a list costs one step per item, as Iterate charges.
    if (object.IsList()) Charge(object.AsList().items.size() * 16);
    const auto& slice = static_cast<const SliceExpr&>(*expr.index);
    // Missing bounds become None, so `s[::2]` hands None, None and 2 to Slice.
    const auto bound = [&](const ExprPtr& e) { return e ? Eval(*e, scope) : Value::None(); };
    const Value start = bound(slice.start);
    const Value stop = bound(slice.stop);
    const Value step = bound(slice.step);
    return Slice(object, start, stop, step);
  }
  return GetItem(object, Eval(*expr.index, scope));
}

[[gnu::noinline]] Value Interpreter::EvalCall(const CallExpr& expr, const ScopePtr& scope) {
  const Value callee = Eval(*expr.callee, scope);
  // The callee is evaluated before its arguments.
  CallArgs args = EvalArgs(expr.args, scope);
  return CallValue(callee, args);
}

[[gnu::noinline]] CallArgs Interpreter::EvalArgs(const ArgsExpr& args, const ScopePtr& scope) {
  CallArgs out;
  // Explicit positionals come first, then the *args items, then explicit keywords, then the **
  // entries, so m(1, *[2, 3], x=4, **{'y': 5}) gives positionals (1, 2, 3) and keywords x then y.
  for (const ExprPtr& e : args.positional) out.positional.push_back(Eval(*e, scope));
  if (args.star_args) {
    for (Value& v : Iterate(Eval(*args.star_args, scope))) out.positional.push_back(std::move(v));
  }
  for (const auto& [key, e] : args.keywords) out.keywords.emplace_back(key, Eval(*e, scope));
  if (args.star_kwargs) {
    const Value extra = Eval(*args.star_kwargs, scope);
    // Only a dict may follow **, and each of its keys must be a string; its entries are charged
    // one step each.
    if (!extra.IsDict()) throw TemplateError("argument after ** must be a mapping");
    Charge(extra.AsDict().size() * 16);
    for (const auto& [key, value] : extra.AsDict().items()) {
      if (!key.IsString()) throw TemplateError("keywords must be strings");
      out.keywords.emplace_back(key.AsString(), value);
    }
  }
  return out;
}

[[gnu::noinline]] Value Interpreter::EvalFilter(const FilterExpr& expr, const ScopePtr& scope,
                                                const Value* block_text) {
  Value subject;
  // Without a subject the filter heads a filter or set block and works on the rendered text. In a
  // chain such as `filter trim|upper` the subject is itself a filter, so the text is passed down
  // the chain; that recursion skips Eval, hence its own DepthGuard.
  if (!expr.subject) {
    subject = *block_text;
  } else if (block_text != nullptr && expr.subject->kind == ExprKind::kFilter) {
    DepthGuard guard(*this);
    subject = EvalFilter(static_cast<const FilterExpr&>(*expr.subject), scope, block_text);
  } else {
    subject = Eval(*expr.subject, scope);
  }
  CallArgs args = EvalArgs(expr.args, scope);
  // A filter may walk the text it is given (length, wordcount, replace, ...), and pays for that;
  // filters that walk lists pay through Iterate.
  if (subject.IsString()) ChargeSearch(subject.AsString(), FirstText(args));
  // The filter function is called with the interpreter, the subject and the evaluated arguments.
  return expr.fn(*this, subject, args);
}

[[gnu::noinline]] Value Interpreter::EvalTest(const TestExpr& expr, const ScopePtr& scope) {
  const Value subject = Eval(*expr.subject, scope);
  CallArgs args = EvalArgs(expr.args, scope);
  // Text given to a test is charged as for filters; the test function's bool is wrapped as a
  // Value.
  if (subject.IsString()) ChargeSearch(subject.AsString(), FirstText(args));
  return Value(expr.fn(*this, subject, args));
}

[[gnu::noinline]] Value Interpreter::EvalUnary(const UnaryExpr& expr, const ScopePtr& scope) {
  const Value operand = Eval(*expr.operand, scope);
  // not yields a bool; minus and plus both go to Negate, whose flag tells them apart.
  if (expr.kind == ExprKind::kNot) return Value(!operand.Truthy());
  return Negate(operand, expr.kind == ExprKind::kNeg);
}

[[gnu::noinline]] Value Interpreter::EvalBinary(const BinaryExpr& expr, const ScopePtr& scope) {
  const Value left = Eval(*expr.left, scope);
  const Value right = Eval(*expr.right, scope);
  // The limit handed to Arithmetic is max_items when either operand is a list and max_output_bytes
  // otherwise; the result is then charged by its size.
  Value result =
      Arithmetic(expr.op, left, right,
                 left.IsList() || right.IsList() ? limits_.max_items : limits_.max_output_bytes);
  if (result.IsString()) Charge(result.AsString().size());
  if (result.IsList()) Charge(result.AsList().items.size() * 16);
  return result;
}

[[gnu::noinline]] Value Interpreter::EvalLogical(const LogicalExpr& expr, const ScopePtr& scope) {
  Value left = Eval(*expr.left, scope);
  // An operand is returned, not a bool, as in Python: `or` stops at a truthy left and `and` at a
  // falsy one, so `'' or 'x'` gives 'x' and `0 and f()` gives 0 without calling f.
  if (left.Truthy() == (expr.kind == ExprKind::kOr)) return left;
  return Eval(*expr.right, scope);
}

[[gnu::noinline]] Value Interpreter::EvalCompare(const CompareExpr& expr, const ScopePtr& scope) {
  // Chains work as in Python: `a < b < c` tests a < b, then b < c with b evaluated once, and stops
  // at the first false without evaluating later operands.
  Value left = Eval(*expr.first, scope);
  for (const auto& [op, e] : expr.rest) {
    Value right = Eval(*e, scope);
    // Comparisons count the values they walk (WalkBudget); searching a text is paid here.
    if ((op == CompareOp::kIn || op == CompareOp::kNotIn) && right.IsString() && left.IsString()) {
      ChargeSearch(right.AsString(), left.AsString());
    }
    bool ok = false;
    switch (op) {
      case CompareOp::kEq: ok = Equals(left, right); break;
      case CompareOp::kNe: ok = !Equals(left, right); break;
      case CompareOp::kLt: ok = Compare(left, right) < 0; break;
      case CompareOp::kLe: ok = Compare(left, right) <= 0; break;
      case CompareOp::kGt: ok = Compare(left, right) > 0; break;
      case CompareOp::kGe: ok = Compare(left, right) >= 0; break;
      // For `in` the container is the right operand, so Contains takes right first.
      case CompareOp::kIn: ok = Contains(right, left); break;
      case CompareOp::kNotIn: ok = !Contains(right, left); break;
    }
    if (!ok) return Value(false);
    left = std::move(right);
  }
  return Value(true);
}

[[gnu::noinline]] Value Interpreter::EvalConcat(const ConcatExpr& expr, const ScopePtr& scope) {
  std::string out;
  for (const ExprPtr& part : expr.parts) {
    const Value v = Eval(*part, scope);
    out += v.IsString() ? v.AsString() : ToStr(v, limits_.max_output_bytes);
    // Stopping early sends the oversized string to MakeString, which throws, so later parts are
    // never evaluated.
    if (out.size() > limits_.max_output_bytes) return MakeString(std::move(out));
  }
  return MakeString(std::move(out));
}

[[gnu::noinline]] Value Interpreter::EvalCondition(const ConditionExpr& expr,
                                                   const ScopePtr& scope) {
  if (Test(*expr.test, scope)) return Eval(*expr.then, scope);
  if (expr.otherwise) return Eval(*expr.otherwise, scope);
  // With no else, the result is an undefined value whose message gives the expression's line.
  return Value::Undefined("the inline if-expression on line " + std::to_string(expr.line) +
                          " evaluated to false and no else section was defined.");
}

[[gnu::noinline]] Value Interpreter::EvalSequence(const SequenceExpr& expr, const ScopePtr& scope) {
  std::vector<Value> items;
  // Items are evaluated left to right; the node's kind decides whether the list is marked as a
  // tuple.
  for (const ExprPtr& item : expr.items) items.push_back(Eval(*item, scope));
  return Value::List(std::move(items), expr.kind == ExprKind::kTuple);
}

[[gnu::noinline]] Value Interpreter::EvalDict(const DictExpr& expr, const ScopePtr& scope) {
  DictData dict;
  for (const auto& [k, v] : expr.items) {
    Value key = Eval(*k, scope);
    // Keys must be hashable as in Python: tuples are accepted, lists and dicts refused.
    if (key.IsList() && !key.IsTuple()) throw TemplateError("unhashable type: 'list'");
    if (key.IsDict()) throw TemplateError("unhashable type: 'dict'");
    dict.Set(std::move(key), Eval(*v, scope));
  }
  return Value::Dict(std::move(dict));
}

}  // namespace chat_template::jinja
