// Renders a parsed template: evaluates expressions, runs statements, and keeps every render
// inside its limits (steps, nesting depth, output size, string and list sizes), so that a hostile
// template ends with a TemplateError instead of hanging or exhausting the process.
//
// Scopes follow Jinja2: the template's top level is one scope; each loop iteration, macro call
// and with block gets a child scope, so `set` inside them is not seen outside (namespaces are
// the way out, as in Jinja2).
//
// Threads: one Interpreter serves one render on one thread.
#pragma once

#include <chat_template/jinja/ast.h>
#include <chat_template/jinja/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace chat_template::jinja {

struct Limits {
  size_t max_output_bytes = size_t{16} << 20;  // also bounds every string a template builds
  size_t max_items = size_t{1} << 20;          // elements of one list
  int64_t max_steps = 20'000'000;              // evaluations, loop turns and bytes / 16 built
  int max_nesting = 100;                       // of the source: statements and expressions
  int max_depth = 400;                         // of the render: nested statements and calls
  int64_t max_range = 100'000;                 // range(), as Jinja2's sandbox allows
};

class Scope {
 public:
  explicit Scope(std::shared_ptr<Scope> parent) : parent_(std::move(parent)) {}
  const Value* Find(const std::string& name) const;
  void Set(const std::string& name, Value value);
  void Clear() { vars_.clear(); }
  const std::shared_ptr<Scope>& parent() const { return parent_; }

 private:
  std::shared_ptr<Scope> parent_;
  // Scopes hold a handful of names; a vector beats a hash map at that size.
  std::vector<std::pair<std::string, Value>> vars_;
};
using ScopePtr = std::shared_ptr<Scope>;

// Objects that may take part in a reference cycle (a namespace holding itself, a macro stored in
// the scope it closes over) drop their references when the render that made them ends.
class ReleasableObject : public Object {
 public:
  virtual void Release() = 0;
};

class Interpreter {
 public:
  explicit Interpreter(const Limits& limits) : limits_(limits) {}
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Raises TemplateError, with the place of the innermost node that failed.
  std::string Render(const Body& body, const ScopePtr& scope);

  Value Eval(const Expr& expr, const ScopePtr& scope);
  Value CallValue(const Value& callee, CallArgs& args);

  template <typename T, typename... Args>
  std::shared_ptr<T> MakeObject(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    releasables_.push_back(object);
    return object;
  }

  // Counts work against the step limit: one unit per call, plus bytes / 16 for text built.
  void Charge(size_t bytes = 0);
  Value MakeString(std::string text);
  void CheckItems(size_t count) const;
  const Limits& limits() const { return limits_; }

  // Called by macro and loop objects.
  Value CallMacro(const std::string& name, const Signature& signature, const Body& body,
                  const ScopePtr& closure, CallArgs& args);
  std::string RenderLoop(const ForStmt& stmt, const Value& iterable, const ScopePtr& scope,
                         int depth);

 private:
  enum class Flow { kNormal, kBreak, kContinue };
  class DepthGuard;

  Flow Exec(const Body& body, const ScopePtr& scope, std::string& out);
  Flow ExecStmt(const Stmt& stmt, const ScopePtr& scope, std::string& out);
  void ExecIf(const IfStmt& stmt, const ScopePtr& scope, std::string& out, Flow& flow);
  void ExecFor(const ForStmt& stmt, const Value& iterable, const ScopePtr& scope, int depth,
               std::string& out);
  void ExecCallBlock(const CallBlockStmt& stmt, const ScopePtr& scope, std::string& out);
  void Assign(const AssignTarget& target, const Value& value, const ScopePtr& scope);
  void Append(std::string& out, const std::string& text);

  Value EvalExpr(const Expr& expr, const ScopePtr& scope);
  Value EvalFilter(const FilterExpr& expr, const ScopePtr& scope, const Value* block_text);
  Value EvalCompare(const CompareExpr& expr, const ScopePtr& scope);
  Value EvalGetItem(const GetItemExpr& expr, const ScopePtr& scope);
  CallArgs EvalArgs(const ArgsExpr& args, const ScopePtr& scope);

  const Limits limits_;
  int64_t steps_ = 0;
  int depth_ = 0;
  std::vector<std::shared_ptr<ReleasableObject>> releasables_;
};

}  // namespace chat_template::jinja
