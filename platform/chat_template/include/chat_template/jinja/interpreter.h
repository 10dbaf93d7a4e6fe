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
#include <unordered_map>
#include <utility>
#include <vector>

namespace chat_template::jinja {

class Loop;

// What a template may make the library do. The two depths bound every recursion of parsing and
// rendering (values are bounded by kMaxValueDepth), and are sized so that a parse and a render
// at the defaults need about 110 KiB of stack in an optimised build: they fit a 256 KiB thread.
// Real chat templates use a fifth of them (Qwen3's nests 19 levels and renders 17 deep).
struct Limits {
  size_t max_output_bytes = size_t{16} << 20;  // also bounds every string a template builds
  size_t max_items = size_t{1} << 20;          // elements of one list, and of what a loop walks
  int64_t max_steps = 20'000'000;  // evaluations, loop turns, and bytes / 16 built or walked
  int max_nesting = 100;           // of the source: statements and expressions, and its tree
  int max_depth = 400;             // of the render: nested statements, expressions and calls
  int64_t max_range = 100'000;     // range(), as Jinja2's sandbox allows
};

class Scope {
 public:
  explicit Scope(std::shared_ptr<Scope> parent) : parent_(std::move(parent)) {}
  const Value* Find(const std::string& name) const;
  void Set(const std::string& name, Value value);
  void Clear();
  const std::shared_ptr<Scope>& parent() const { return parent_; }

 private:
  static constexpr size_t kIndexedSize = 16;

  // Where name is in vars_, or vars_.size() when it is not there.
  size_t Position(const std::string& name) const;

  std::shared_ptr<Scope> parent_;
  // Scopes hold a handful of names, and a vector beats a hash map at that size; from kIndexedSize
  // names on (a template that sets thousands), a hash index finds them.
  std::vector<std::pair<std::string, Value>> vars_;
  std::unordered_map<std::string, size_t> index_;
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
    if (releasables_.size() >= prune_at_) Prune();
    releasables_.push_back(object);
    return object;
  }

  // Counts work against the step limit: one unit per call, plus bytes / 16 for text built or
  // walked (a list item counts 16 bytes).
  void Charge(size_t bytes = 0);
  // Searching pattern in text (find, count, split, replace, `in`) may compare every position of
  // the text with the whole pattern: charged as text / 16 * (1 + pattern / 16) steps.
  void ChargeSearch(const std::string& text, const std::string& pattern);
  // The first text among args (positional, then keyword), which a filter, test or method on a
  // text searches for; empty when there is none.
  static const std::string& FirstText(const CallArgs& args);
  // What a for loop or a filter walks (list items, dict keys, string characters), as
  // jinja::Iterate gives it, charged one step per item and refused past max_items items.
  std::vector<Value> Iterate(const Value& v);
  Value MakeString(std::string text);
  void CheckItems(size_t count) const;
  const Limits& limits() const { return limits_; }

  // Counts one level of the render's recursion while it lives and raises TemplateError past
  // Limits::max_depth: every road by which a render recurses (nested statements and expressions,
  // calls, recursive loops, filters that apply filters) holds one per level.
  class DepthGuard {
   public:
    explicit DepthGuard(Interpreter& in);
    ~DepthGuard() { --in_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Interpreter& in_;
  };

  // Called by macro and loop objects.
  Value CallMacro(const std::string& name, const Signature& signature, const Body& body,
                  const ScopePtr& closure, CallArgs& args);
  std::string RenderLoop(const ForStmt& stmt, const Value& iterable, const ScopePtr& scope,
                         int depth);

 private:
  enum class Flow { kNormal, kBreak, kContinue };

  Flow Exec(const Body& body, const ScopePtr& scope, std::string& out);
  Flow ExecStmt(const Stmt& stmt, const ScopePtr& scope, std::string& out);
  void ExecPrint(const PrintStmt& stmt, const ScopePtr& scope, std::string& out);
  Flow ExecIf(const IfStmt& stmt, const ScopePtr& scope, std::string& out);
  void ExecForStmt(const ForStmt& stmt, const ScopePtr& scope, std::string& out);
  void ExecFor(const ForStmt& stmt, const Value& iterable, const ScopePtr& scope, int depth,
               std::string& out);
  std::shared_ptr<Loop> StartLoop(const ForStmt& stmt, const Value& iterable, const ScopePtr& scope,
                                  int depth);
  void ExecElse(const ForStmt& stmt, const ScopePtr& scope, std::string& out);
  void RunLoop(const ForStmt& stmt, const std::shared_ptr<Loop>& loop, const ScopePtr& scope,
               std::string& out);
  void ExecSet(const SetStmt& stmt, const ScopePtr& scope);
  void ExecSetBlock(const SetBlockStmt& stmt, const ScopePtr& scope);
  void ExecMacro(const MacroStmt& stmt, const ScopePtr& scope);
  void ExecCallBlock(const CallBlockStmt& stmt, const ScopePtr& scope, std::string& out);
  void ExecFilterBlock(const FilterBlockStmt& stmt, const ScopePtr& scope, std::string& out);
  Flow ExecWith(const WithStmt& stmt, const ScopePtr& scope, std::string& out);
  void Assign(const AssignTarget& target, const Value& value, const ScopePtr& scope);
  void Append(std::string& out, const std::string& text);
  [[noreturn]] void RaiseNotCallable(const Value& callee);
  void Prune();
  ScopePtr BindArguments(const std::string& name, const Signature& signature,
                         const ScopePtr& closure, CallArgs& args);

  bool Test(const Expr& expr, const ScopePtr& scope);
  Value EvalExpr(const Expr& expr, const ScopePtr& scope);
  Value EvalName(const NameExpr& expr, const ScopePtr& scope);
  Value EvalGetAttr(const GetAttrExpr& expr, const ScopePtr& scope);
  Value EvalGetItem(const GetItemExpr& expr, const ScopePtr& scope);
  Value EvalCall(const CallExpr& expr, const ScopePtr& scope);
  CallArgs EvalArgs(const ArgsExpr& args, const ScopePtr& scope);
  Value EvalFilter(const FilterExpr& expr, const ScopePtr& scope, const Value* block_text);
  Value EvalTest(const TestExpr& expr, const ScopePtr& scope);
  Value EvalUnary(const UnaryExpr& expr, const ScopePtr& scope);
  Value EvalBinary(const BinaryExpr& expr, const ScopePtr& scope);
  Value EvalLogical(const LogicalExpr& expr, const ScopePtr& scope);
  Value EvalCompare(const CompareExpr& expr, const ScopePtr& scope);
  Value EvalConcat(const ConcatExpr& expr, const ScopePtr& scope);
  Value EvalCondition(const ConditionExpr& expr, const ScopePtr& scope);
  Value EvalSequence(const SequenceExpr& expr, const ScopePtr& scope);
  Value EvalDict(const DictExpr& expr, const ScopePtr& scope);

  const Limits limits_;
  int64_t steps_ = 0;
  // Comparing and hashing values count against steps_ too.
  WalkBudget walk_budget_{steps_, limits_.max_steps};
  int depth_ = 0;
  // Every namespace, loop and macro the render made that something may still hold, released when
  // the render ends; pruned of those nothing holds any more when it has doubled.
  std::vector<std::shared_ptr<ReleasableObject>> releasables_;
  size_t prune_at_ = 64;
};

}  // namespace chat_template::jinja
