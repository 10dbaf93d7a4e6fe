#include <chat_template/jinja/interpreter.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/format.h>
#include <chat_template/jinja/globals.h>
#include <chat_template/jinja/objects.h>
#include <chat_template/jinja/operators.h>

namespace chat_template::jinja {

const Value* Scope::Find(const std::string& name) const {
  for (const Scope* s = this; s != nullptr; s = s->parent_.get()) {
    for (const auto& [key, value] : s->vars_) {
      if (key == name) return &value;
    }
  }
  return nullptr;
}

void Scope::Set(const std::string& name, Value value) {
  for (auto& [key, v] : vars_) {
    if (key == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(name, std::move(value));
}

// Bounds the recursion of a render, whatever drives it: nested statements, nested expressions,
// macros calling macros, recursive loops.
class Interpreter::DepthGuard {
 public:
  explicit DepthGuard(Interpreter& in) : in_(in) {
    if (++in_.depth_ > in_.limits_.max_depth) {
      --in_.depth_;
      throw TemplateError("template recursion is deeper than " +
                          std::to_string(in_.limits_.max_depth) + " levels");
    }
  }
  ~DepthGuard() { --in_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  Interpreter& in_;
};

Interpreter::~Interpreter() {
  for (const auto& object : releasables_) object->Release();
}

std::string Interpreter::Render(const Body& body, const ScopePtr& scope) {
  std::string out;
  Exec(body, scope, out);
  return out;
}

void Interpreter::Charge(size_t bytes) {
  steps_ += 1 + static_cast<int64_t>(bytes / 16);
  if (steps_ > limits_.max_steps) {
    throw TemplateError("template took more than " + std::to_string(limits_.max_steps) + " steps");
  }
}

Value Interpreter::MakeString(std::string text) {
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
  if (out.size() + text.size() > limits_.max_output_bytes) {
    throw TemplateError("rendered text exceeds " + std::to_string(limits_.max_output_bytes) +
                        " bytes");
  }
  Charge(text.size());
  out += text;
}

Interpreter::Flow Interpreter::Exec(const Body& body, const ScopePtr& scope, std::string& out) {
  for (const StmtPtr& stmt : body) {
    const Flow flow = ExecStmt(*stmt, scope, out);
    if (flow != Flow::kNormal) return flow;
  }
  return Flow::kNormal;
}

Interpreter::Flow Interpreter::ExecStmt(const Stmt& stmt, const ScopePtr& scope, std::string& out) {
  DepthGuard guard(*this);
  Charge();
  Flow flow = Flow::kNormal;
  try {
    switch (stmt.kind) {
      case StmtKind::kText: Append(out, static_cast<const TextStmt&>(stmt).text); break;
      case StmtKind::kPrint: {
        const Value v = Eval(*static_cast<const PrintStmt&>(stmt).expr, scope);
        Append(out, v.IsString() ? v.AsString() : ToStr(v, limits_.max_output_bytes));
        break;
      }
      case StmtKind::kIf: ExecIf(static_cast<const IfStmt&>(stmt), scope, out, flow); break;
      case StmtKind::kFor: {
        const auto& s = static_cast<const ForStmt&>(stmt);
        ExecFor(s, Eval(*s.iterable, scope), scope, 0, out);
        break;
      }
      case StmtKind::kSet: {
        const auto& s = static_cast<const SetStmt&>(stmt);
        Assign(s.target, Eval(*s.value, scope), scope);
        break;
      }
      case StmtKind::kSetBlock: {
        const auto& s = static_cast<const SetBlockStmt&>(stmt);
        std::string text;
        Exec(s.body, scope, text);
        Value value(std::move(text));
        if (s.filter) value = EvalFilter(static_cast<const FilterExpr&>(*s.filter), scope, &value);
        Assign(s.target, value, scope);
        break;
      }
      case StmtKind::kMacro: {
        const auto& s = static_cast<const MacroStmt&>(stmt);
        scope->Set(s.name, Value(MakeObject<Macro>(s.name, s.signature, s.body, scope)));
        break;
      }
      case StmtKind::kCallBlock:
        ExecCallBlock(static_cast<const CallBlockStmt&>(stmt), scope, out);
        break;
      case StmtKind::kFilterBlock: {
        const auto& s = static_cast<const FilterBlockStmt&>(stmt);
        std::string text;
        Exec(s.body, scope, text);
        const Value body_text(std::move(text));
        const Value v = EvalFilter(static_cast<const FilterExpr&>(*s.filter), scope, &body_text);
        Append(out, ToStr(v, limits_.max_output_bytes));
        break;
      }
      case StmtKind::kWith: {
        const auto& s = static_cast<const WithStmt&>(stmt);
        auto inner = std::make_shared<Scope>(scope);
        for (const auto& [target, expr] : s.assignments) Assign(target, Eval(*expr, scope), inner);
        flow = Exec(s.body, inner, out);
        break;
      }
      case StmtKind::kScope:
        flow = Exec(static_cast<const ScopeStmt&>(stmt).body, scope, out);
        break;
      case StmtKind::kBreak: flow = Flow::kBreak; break;
      case StmtKind::kContinue: flow = Flow::kContinue; break;
    }
  } catch (TemplateError& e) {
    e.SetPlace(stmt.line, stmt.column);
    throw;
  }
  return flow;
}

void Interpreter::ExecIf(const IfStmt& stmt, const ScopePtr& scope, std::string& out, Flow& flow) {
  for (const auto& [test, body] : stmt.branches) {
    if (Eval(*test, scope).Truthy()) {
      flow = Exec(body, scope, out);
      return;
    }
  }
  flow = Exec(stmt.otherwise, scope, out);
}

void Interpreter::ExecFor(const ForStmt& stmt, const Value& iterable, const ScopePtr& scope,
                          int depth, std::string& out) {
  std::vector<Value> items = Iterate(iterable);
  if (stmt.filter) {
    std::vector<Value> kept;
    auto probe = std::make_shared<Scope>(scope);
    for (Value& item : items) {
      Charge();
      probe->Clear();
      Assign(stmt.target, item, probe);
      if (Eval(*stmt.filter, probe).Truthy()) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  if (items.empty()) {
    Exec(stmt.otherwise, std::make_shared<Scope>(scope), out);
    return;
  }
  auto loop = MakeObject<Loop>(stmt, std::move(items), scope, depth);
  const Value loop_value(loop);
  ScopePtr iteration;
  for (size_t i = 0; i < loop->size(); ++i) {
    Charge();
    loop->set_index(i);
    // Each turn starts from a fresh scope; one that nothing kept a hold of is reused.
    if (iteration && iteration.use_count() == 1) {
      iteration->Clear();
    } else {
      iteration = std::make_shared<Scope>(scope);
    }
    Assign(stmt.target, loop->item(i), iteration);
    iteration->Set("loop", loop_value);
    if (Exec(stmt.body, iteration, out) == Flow::kBreak) break;
  }
}

std::string Interpreter::RenderLoop(const ForStmt& stmt, const Value& iterable,
                                    const ScopePtr& scope, int depth) {
  DepthGuard guard(*this);
  std::string out;
  ExecFor(stmt, iterable, scope, depth, out);
  return out;
}

void Interpreter::ExecCallBlock(const CallBlockStmt& stmt, const ScopePtr& scope,
                                std::string& out) {
  const auto& call = static_cast<const CallExpr&>(*stmt.call);
  const Value callee = Eval(*call.callee, scope);
  CallArgs args = EvalArgs(call.args, scope);
  args.keywords.emplace_back("caller",
                             Value(MakeObject<Macro>("caller", stmt.signature, stmt.body, scope)));
  Append(out, ToStr(CallValue(callee, args), limits_.max_output_bytes));
}

void Interpreter::Assign(const AssignTarget& target, const Value& value, const ScopePtr& scope) {
  if (!target.attribute.empty()) {
    const Value* ns = scope->Find(target.names[0]);
    if (ns == nullptr || !ns->IsObject() || !ns->AsObject()->SetAttr(target.attribute, value)) {
      throw TemplateError("cannot assign attribute on non-namespace object");
    }
    return;
  }
  if (!target.unpack) {
    scope->Set(target.names[0], value);
    return;
  }
  if (!value.IsList() && !value.IsString() && !value.IsDict() && !value.IsUndefined()) {
    throw TemplateError(std::string("cannot unpack non-iterable ") + TypeName(value) + " object");
  }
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
  if (callee.IsUndefined()) RaiseUndefined(callee);
  if (!callee.IsCallable()) {
    throw TemplateError(std::string("'") + TypeName(callee) + "' object is not callable");
  }
  DepthGuard guard(*this);
  return callee.AsObject()->Call(*this, args);
}

Value Interpreter::CallMacro(const std::string& name, const Signature& signature, const Body& body,
                             const ScopePtr& closure, CallArgs& args) {
  DepthGuard guard(*this);
  auto scope = std::make_shared<Scope>(closure);
  const std::vector<std::string>& params = signature.params;
  if (args.positional.size() > params.size() && !signature.uses_varargs) {
    throw TemplateError("macro '" + name + "' takes not more than " +
                        std::to_string(params.size()) + " argument(s)");
  }
  std::vector<bool> bound(params.size(), false);
  for (size_t i = 0; i < params.size() && i < args.positional.size(); ++i) {
    scope->Set(params[i], args.positional[i]);
    bound[i] = true;
  }
  DictData kwargs;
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
  const size_t first_default = params.size() - signature.defaults.size();
  for (size_t i = 0; i < params.size(); ++i) {
    if (bound[i]) continue;
    scope->Set(params[i], i >= first_default
                              ? Eval(*signature.defaults[i - first_default], scope)
                              : Value::Undefined("parameter '" + params[i] + "' was not provided"));
  }
  if (signature.uses_varargs) {
    std::vector<Value> extra;
    for (size_t i = params.size(); i < args.positional.size(); ++i)
      extra.push_back(args.positional[i]);
    scope->Set("varargs", Value::List(std::move(extra), true));
  }
  if (signature.uses_kwargs) scope->Set("kwargs", Value::Dict(std::move(kwargs)));
  std::string out;
  Exec(body, scope, out);
  return Value(std::move(out));
}

Value Interpreter::Eval(const Expr& expr, const ScopePtr& scope) {
  DepthGuard guard(*this);
  Charge();
  try {
    return EvalExpr(expr, scope);
  } catch (TemplateError& e) {
    e.SetPlace(expr.line, expr.column);
    throw;
  }
}

CallArgs Interpreter::EvalArgs(const ArgsExpr& args, const ScopePtr& scope) {
  CallArgs out;
  for (const ExprPtr& e : args.positional) out.positional.push_back(Eval(*e, scope));
  if (args.star_args) {
    for (Value& v : Iterate(Eval(*args.star_args, scope))) out.positional.push_back(std::move(v));
  }
  for (const auto& [key, e] : args.keywords) out.keywords.emplace_back(key, Eval(*e, scope));
  if (args.star_kwargs) {
    const Value extra = Eval(*args.star_kwargs, scope);
    if (!extra.IsDict()) throw TemplateError("argument after ** must be a mapping");
    for (const auto& [key, value] : extra.AsDict().items) {
      if (!key.IsString()) throw TemplateError("keywords must be strings");
      out.keywords.emplace_back(key.AsString(), value);
    }
  }
  return out;
}

Value Interpreter::EvalFilter(const FilterExpr& expr, const ScopePtr& scope,
                              const Value* block_text) {
  Value subject;
  if (!expr.subject) {
    subject = *block_text;
  } else if (block_text != nullptr && expr.subject->kind == ExprKind::kFilter) {
    subject = EvalFilter(static_cast<const FilterExpr&>(*expr.subject), scope, block_text);
  } else {
    subject = Eval(*expr.subject, scope);
  }
  CallArgs args = EvalArgs(expr.args, scope);
  return expr.fn(*this, subject, args);
}

Value Interpreter::EvalCompare(const CompareExpr& expr, const ScopePtr& scope) {
  Value left = Eval(*expr.first, scope);
  for (const auto& [op, e] : expr.rest) {
    Value right = Eval(*e, scope);
    bool ok = false;
    switch (op) {
      case CompareOp::kEq: ok = Equals(left, right); break;
      case CompareOp::kNe: ok = !Equals(left, right); break;
      case CompareOp::kLt: ok = Compare(left, right) < 0; break;
      case CompareOp::kLe: ok = Compare(left, right) <= 0; break;
      case CompareOp::kGt: ok = Compare(left, right) > 0; break;
      case CompareOp::kGe: ok = Compare(left, right) >= 0; break;
      case CompareOp::kIn: ok = Contains(right, left); break;
      case CompareOp::kNotIn: ok = !Contains(right, left); break;
    }
    if (!ok) return Value(false);
    left = std::move(right);
  }
  return Value(true);
}

Value Interpreter::EvalGetItem(const GetItemExpr& expr, const ScopePtr& scope) {
  const Value object = Eval(*expr.object, scope);
  if (expr.index->kind == ExprKind::kSlice) {
    const auto& slice = static_cast<const SliceExpr&>(*expr.index);
    const auto bound = [&](const ExprPtr& e) { return e ? Eval(*e, scope) : Value::None(); };
    const Value start = bound(slice.start);
    const Value stop = bound(slice.stop);
    const Value step = bound(slice.step);
    return Slice(object, start, stop, step);
  }
  return GetItem(object, Eval(*expr.index, scope));
}

Value Interpreter::EvalExpr(const Expr& expr, const ScopePtr& scope) {
  switch (expr.kind) {
    case ExprKind::kConst: return static_cast<const ConstExpr&>(expr).value;
    case ExprKind::kName: {
      const std::string& name = static_cast<const NameExpr&>(expr).name;
      if (const Value* v = scope->Find(name)) return *v;
      Value global = FindGlobal(name);
      if (!global.IsUndefined()) return global;
      return Value::Undefined("'" + name + "' is undefined");
    }
    case ExprKind::kGetAttr: {
      const auto& e = static_cast<const GetAttrExpr&>(expr);
      return GetAttr(Eval(*e.object, scope), e.name);
    }
    case ExprKind::kGetItem: return EvalGetItem(static_cast<const GetItemExpr&>(expr), scope);
    case ExprKind::kSlice: throw TemplateError("a slice is only allowed inside []");
    case ExprKind::kCall: {
      const auto& e = static_cast<const CallExpr&>(expr);
      const Value callee = Eval(*e.callee, scope);
      CallArgs args = EvalArgs(e.args, scope);
      return CallValue(callee, args);
    }
    case ExprKind::kFilter: return EvalFilter(static_cast<const FilterExpr&>(expr), scope, nullptr);
    case ExprKind::kTest: {
      const auto& e = static_cast<const TestExpr&>(expr);
      const Value subject = Eval(*e.subject, scope);
      CallArgs args = EvalArgs(e.args, scope);
      return Value(e.fn(*this, subject, args));
    }
    case ExprKind::kNeg:
    case ExprKind::kPos:
      return Negate(Eval(*static_cast<const UnaryExpr&>(expr).operand, scope),
                    expr.kind == ExprKind::kNeg);
    case ExprKind::kNot:
      return Value(!Eval(*static_cast<const UnaryExpr&>(expr).operand, scope).Truthy());
    case ExprKind::kBinary: {
      const auto& e = static_cast<const BinaryExpr&>(expr);
      const Value left = Eval(*e.left, scope);
      const Value right = Eval(*e.right, scope);
      Value result = Arithmetic(
          e.op, left, right,
          left.IsList() || right.IsList() ? limits_.max_items : limits_.max_output_bytes);
      if (result.IsString()) Charge(result.AsString().size());
      if (result.IsList()) Charge(result.AsList().items.size() * 16);
      return result;
    }
    case ExprKind::kAnd:
    case ExprKind::kOr: {
      const auto& e = static_cast<const LogicalExpr&>(expr);
      Value left = Eval(*e.left, scope);
      if (left.Truthy() == (expr.kind == ExprKind::kOr)) return left;
      return Eval(*e.right, scope);
    }
    case ExprKind::kCompare: return EvalCompare(static_cast<const CompareExpr&>(expr), scope);
    case ExprKind::kConcat: {
      std::string out;
      for (const ExprPtr& part : static_cast<const ConcatExpr&>(expr).parts) {
        const Value v = Eval(*part, scope);
        out += v.IsString() ? v.AsString() : ToStr(v, limits_.max_output_bytes);
        if (out.size() > limits_.max_output_bytes) return MakeString(std::move(out));
      }
      return MakeString(std::move(out));
    }
    case ExprKind::kCondition: {
      const auto& e = static_cast<const ConditionExpr&>(expr);
      if (Eval(*e.test, scope).Truthy()) return Eval(*e.then, scope);
      if (e.otherwise) return Eval(*e.otherwise, scope);
      return Value::Undefined("the inline if-expression on line " + std::to_string(expr.line) +
                              " evaluated to false and no else section was defined.");
    }
    case ExprKind::kList:
    case ExprKind::kTuple: {
      std::vector<Value> items;
      for (const ExprPtr& item : static_cast<const SequenceExpr&>(expr).items) {
        items.push_back(Eval(*item, scope));
      }
      return Value::List(std::move(items), expr.kind == ExprKind::kTuple);
    }
    case ExprKind::kDict: {
      DictData dict;
      for (const auto& [k, v] : static_cast<const DictExpr&>(expr).items) {
        Value key = Eval(*k, scope);
        if (key.IsList() && !key.IsTuple()) throw TemplateError("unhashable type: 'list'");
        if (key.IsDict()) throw TemplateError("unhashable type: 'dict'");
        dict.Set(std::move(key), Eval(*v, scope));
      }
      return Value::Dict(std::move(dict));
    }
  }
  throw TemplateError("unknown expression");
}

}  // namespace chat_template::jinja
