// The parsed form of a template: expressions and statements as Jinja2 knows them. Nodes are
// immutable after parsing and carry their place in the source for error messages.
#pragma once

#include <chat_template/jinja/value.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace chat_template::jinja {

using FilterFn = Value (*)(Interpreter&, const Value& subject, CallArgs& args);
using TestFn = bool (*)(Interpreter&, const Value& subject, CallArgs& args);

struct Node {
  int line = 0;
  int column = 0;
};

enum class ExprKind {
  kConst,
  kName,
  kGetAttr,
  kGetItem,
  kSlice,
  kCall,
  kFilter,
  kTest,
  kNeg,
  kPos,
  kBinary,
  kAnd,
  kOr,
  kNot,
  kCompare,
  kConcat,
  kCondition,
  kList,
  kTuple,
  kDict,
};

struct Expr : Node {
  explicit Expr(ExprKind k) : kind(k) {}
  virtual ~Expr() = default;
  const ExprKind kind;
  // Levels from this node down to its deepest leaf, 1 for a leaf. The parser bounds it, and with
  // it every walk of the tree: the render's and the destructor's.
  int height = 1;
};
using ExprPtr = std::unique_ptr<Expr>;

struct ArgsExpr {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  ExprPtr star_args;    // *list
  ExprPtr star_kwargs;  // **dict
};

struct ConstExpr : Expr {
  ConstExpr() : Expr(ExprKind::kConst) {}
  Value value;
};

struct NameExpr : Expr {
  NameExpr() : Expr(ExprKind::kName) {}
  std::string name;
};

struct GetAttrExpr : Expr {
  GetAttrExpr() : Expr(ExprKind::kGetAttr) {}
  ExprPtr object;
  std::string name;
};

struct GetItemExpr : Expr {
  GetItemExpr() : Expr(ExprKind::kGetItem) {}
  ExprPtr object;
  ExprPtr index;  // may be a SliceExpr
};

struct SliceExpr : Expr {
  SliceExpr() : Expr(ExprKind::kSlice) {}
  ExprPtr start, stop, step;  // each may be null
};

struct CallExpr : Expr {
  CallExpr() : Expr(ExprKind::kCall) {}
  ExprPtr callee;
  ArgsExpr args;
};

struct FilterExpr : Expr {
  FilterExpr() : Expr(ExprKind::kFilter) {}
  ExprPtr subject;  // null in filter blocks and set blocks: the block's text is the subject
  std::string name;
  FilterFn fn = nullptr;
  ArgsExpr args;
};

struct TestExpr : Expr {
  TestExpr() : Expr(ExprKind::kTest) {}
  ExprPtr subject;
  std::string name;
  TestFn fn = nullptr;
  ArgsExpr args;
};

struct UnaryExpr : Expr {  // kNeg, kPos, kNot
  explicit UnaryExpr(ExprKind k) : Expr(k) {}
  ExprPtr operand;
};

enum class BinaryOp { kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow };

struct BinaryExpr : Expr {
  BinaryExpr() : Expr(ExprKind::kBinary) {}
  BinaryOp op = BinaryOp::kAdd;
  ExprPtr left, right;
};

struct LogicalExpr : Expr {  // kAnd, kOr
  explicit LogicalExpr(ExprKind k) : Expr(k) {}
  ExprPtr left, right;
};

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe, kIn, kNotIn };

struct CompareExpr : Expr {
  CompareExpr() : Expr(ExprKind::kCompare) {}
  ExprPtr first;
  std::vector<std::pair<CompareOp, ExprPtr>> rest;
};

struct ConcatExpr : Expr {
  ConcatExpr() : Expr(ExprKind::kConcat) {}
  std::vector<ExprPtr> parts;
};

struct ConditionExpr : Expr {
  ConditionExpr() : Expr(ExprKind::kCondition) {}
  ExprPtr test, then, otherwise;  // otherwise may be null: undefined
};

struct SequenceExpr : Expr {  // kList, kTuple
  explicit SequenceExpr(ExprKind k) : Expr(k) {}
  std::vector<ExprPtr> items;
};

struct DictExpr : Expr {
  DictExpr() : Expr(ExprKind::kDict) {}
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

// Left side of set, for and with: a name, names to unpack, or a namespace attribute.
struct AssignTarget {
  std::vector<std::string> names;
  bool unpack = false;
  std::string attribute;  // set: `ns.attribute`, with names[0] the namespace
};

enum class StmtKind {
  kText,
  kPrint,
  kIf,
  kFor,
  kSet,
  kSetBlock,
  kMacro,
  kCallBlock,
  kFilterBlock,
  kWith,
  kBreak,
  kContinue,
  kScope,
};

struct Stmt : Node {
  explicit Stmt(StmtKind k) : kind(k) {}
  virtual ~Stmt() = default;
  const StmtKind kind;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct TextStmt : Stmt {
  TextStmt() : Stmt(StmtKind::kText) {}
  std::string text;
};

struct PrintStmt : Stmt {
  PrintStmt() : Stmt(StmtKind::kPrint) {}
  ExprPtr expr;
};

struct IfStmt : Stmt {
  IfStmt() : Stmt(StmtKind::kIf) {}
  std::vector<std::pair<ExprPtr, Body>> branches;  // if and each elif
  Body otherwise;
};

struct ForStmt : Stmt {
  ForStmt() : Stmt(StmtKind::kFor) {}
  AssignTarget target;
  ExprPtr iterable;
  ExprPtr filter;  // `for x in xs if cond`, may be null
  bool recursive = false;
  Body body;
  Body otherwise;
};

struct SetStmt : Stmt {
  SetStmt() : Stmt(StmtKind::kSet) {}
  AssignTarget target;
  ExprPtr value;
};

struct SetBlockStmt : Stmt {
  SetBlockStmt() : Stmt(StmtKind::kSetBlock) {}
  AssignTarget target;
  ExprPtr filter;  // filter chain applied to the captured text, may be null
  Body body;
};

// Parameters of a macro or a call block, and which implicit names its body reads.
struct Signature {
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // for the last defaults.size() params
  bool uses_varargs = false;
  bool uses_kwargs = false;
  bool uses_caller = false;
};

struct MacroStmt : Stmt {
  MacroStmt() : Stmt(StmtKind::kMacro) {}
  std::string name;
  Signature signature;
  Body body;
};

struct CallBlockStmt : Stmt {
  CallBlockStmt() : Stmt(StmtKind::kCallBlock) {}
  Signature signature;  // of the caller() the block defines
  ExprPtr call;         // a CallExpr
  Body body;
};

struct FilterBlockStmt : Stmt {
  FilterBlockStmt() : Stmt(StmtKind::kFilterBlock) {}
  ExprPtr filter;
  Body body;
};

struct WithStmt : Stmt {
  WithStmt() : Stmt(StmtKind::kWith) {}
  std::vector<std::pair<AssignTarget, ExprPtr>> assignments;
  Body body;
};

struct ScopeStmt : Stmt {  // block and generation: the body, rendered in place
  ScopeStmt() : Stmt(StmtKind::kScope) {}
  Body body;
};

struct LoopControlStmt : Stmt {  // kBreak, kContinue
  explicit LoopControlStmt(StmtKind k) : Stmt(k) {}
};

}  // namespace chat_template::jinja
