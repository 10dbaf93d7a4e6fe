/*
 * Turns the lexer's token vector into a Body of statement nodes with expression trees, by
 * recursive descent. Subparse collects text, print and tag statements until end of template or an
 * end tag its caller names. Each tag function parses its header, then gets its body through
 * ParseStatements or ParseBlockBody, which recurse back into Subparse. Expressions descend
 * precedence levels: inline if, or, and, not, comparisons, + and -, ~, * / // %, **, signs,
 * primaries, then postfix, filters and tests. One max_nesting bounds both recursion depth, counted
 * by Nesting guards, and each node's height, checked in Over. The parser also tracks loop depth
 * for break and continue, and the innermost macro or call signature for implicit names.
 */
#include <chat_template/jinja/parser.h>

#include <chat_template/jinja/error.h>
#include <chat_template/jinja/filters.h>
#include <chat_template/jinja/tests.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace chat_template::jinja {
namespace {

// Names a token for error messages: structural tokens by role, literals and operators by their own
// text, strings only by kind. Views of token text live as long as the token vector.
std::string_view Describe(const Token& t) {
  switch (t.type) {
    case TokenType::kData: return "template data";
    case TokenType::kVariableBegin: return "begin of print statement";
    case TokenType::kVariableEnd: return "end of print statement";
    case TokenType::kBlockBegin: return "begin of statement block";
    case TokenType::kBlockEnd: return "end of statement block";
    case TokenType::kEof: return "end of template";
    case TokenType::kInteger:
    case TokenType::kFloat:
    case TokenType::kName:
    case TokenType::kOperator: return t.text;
    case TokenType::kString: return "string";
  }
  return t.text;
}

// Stamps the token's line and column on a new node and returns it, so a node can be built and
// placed in one expression.
template <typename T>
std::unique_ptr<T> At(const Token& t, std::unique_ptr<T> node) {
  node->line = t.line;
  node->column = t.column;
  return node;
}

// Keeps a reference to the token vector and a cursor into it; Parse makes one Parser per call.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, int max_nesting)
      : tokens_(tokens), max_nesting_(max_nesting) {}

  Body ParseTemplate() {
    Body body = Subparse({});
    if (Current().type != TokenType::kEof) Fail({"unexpected ", Describe(Current())});
    return body;
  }

 private:
  // Counts how deep parsing has gone; the same depth bounds the tree, and so the render.
  class Nesting {
   public:
    // Each guard adds one to depth_ and removes it in its destructor, also when an error unwinds
    // the stack. Copying is deleted so a level is never released twice.
    explicit Nesting(Parser& p) : p_(p) {
      if (++p_.depth_ > p_.max_nesting_) p_.Fail({"template nested too deeply"});
    }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  const Token& Current() const { return tokens_[pos_]; }
  // Peeks one token ahead, or returns the current token when none follows.
  const Token& Look() const { return tokens_[pos_ + 1 < tokens_.size() ? pos_ + 1 : pos_]; }
  // Returns the token it consumes but never moves past the last token, which then stays current.
  const Token& Advance() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  // Messages are put together out of line from their pieces: the parser recurses once per level
  // of the template, and a message's temporaries would otherwise take room in every level's frame.
  [[noreturn]] void Fail(std::initializer_list<std::string_view> message) const {
    Fail(message, Current());
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void Fail(
      std::initializer_list<std::string_view> message, const Node& at) {
    std::string text;
    for (std::string_view piece : message) text += piece;
    throw TemplateError(text, at.line, at.column);
  }
  // Token positions are copied into a throwaway Node so both overloads share the one out-of-line
  // message builder.
  [[noreturn]] static void Fail(std::initializer_list<std::string_view> message, const Token& at) {
    Node place;
    place.line = at.line;
    place.column = at.column;
    Fail(message, place);
  }

  // A node stands one level above its tallest child. The tree is bounded where it grows: a node
  // whose deepest leaf would sit more than max_nesting levels below the template's top is
  // refused, whether its levels come from recursion (brackets, nested tags) or from a loop that
  // wraps what came before (`a.b.c`, `x | f | g`, `1 + 2 + 3`).
  void Over(Expr& node, const ExprPtr& child) const {
    // Optional children, such as a missing else branch or slice bound, are null and skipped.
    if (!child) return;
    // In `1 + 2 + 3 + ...` each `+` wraps the tree so far, so height grows by one per operator
    // while recursion depth stays flat. The chain is refused at the first operator where depth_
    // plus height passes max_nesting_.
    if (child->height >= node.height) node.height = child->height + 1;
    if (depth_ + node.height > max_nesting_) Fail({"template nested too deeply"}, node);
  }
  // Every argument of a call, filter or test counts: positional, keyword, *args and **kwargs.
  void Over(Expr& node, const ArgsExpr& args) const {
    for (const ExprPtr& arg : args.positional) Over(node, arg);
    for (const auto& keyword : args.keywords) Over(node, keyword.second);
    Over(node, args.star_args);
    Over(node, args.star_kwargs);
  }

  bool IsOp(std::string_view op) const {
    return Current().type == TokenType::kOperator && Current().text == op;
  }
  bool IsName(std::string_view name) const { return IsName(Current(), name); }
  static bool IsName(const Token& t, std::string_view name) {
    return t.type == TokenType::kName && t.text == name;
  }
  bool SkipOp(std::string_view op) {
    if (!IsOp(op)) return false;
    Advance();
    return true;
  }
  bool SkipName(std::string_view name) {
    if (!IsName(name)) return false;
    Advance();
    return true;
  }
  // Returns the consumed token so callers can keep its position.
  const Token& ExpectOp(std::string_view op) {
    if (!IsOp(op)) Fail({"expected token '", op, "', got '", Describe(Current()), "'"});
    return Advance();
  }
  const Token& ExpectName() {
    if (Current().type != TokenType::kName) {
      Fail({"expected token 'name', got '", Describe(Current()), "'"});
    }
    return Advance();
  }
  void Expect(TokenType type, const char* what) {
    if (Current().type != type) {
      Fail({"expected token '", what, "', got '", Describe(Current()), "'"});
    }
    Advance();
  }

  // ---- statements ----
  //
  // Parsing recurses once per level of the template, through Subparse, ParseStatement and a tag's
  // function for statements, and down the precedence levels for expressions. Functions with locals
  // of their own are kept out of line ([[gnu::noinline]]): inlined into the functions of the
  // recursion, their locals would take room in every level's frame.

  Body Subparse(std::initializer_list<std::string_view> end_tags) {
    // Stops at end of template, or at a `{%` whose name is in end_tags. In that case the
    // block-begin is consumed and the tag name stays current for the caller to check and consume.
    // With no end tags it runs to the end.
    Body body;
    while (Current().type != TokenType::kEof) {
      const Token& token = Current();
      if (token.type == TokenType::kData) {
        auto text = At(token, std::make_unique<TextStmt>());
        text->text = token.text;
        body.push_back(std::move(text));
        Advance();
      } else if (token.type == TokenType::kVariableBegin) {
        body.push_back(ParseVariable());
      } else if (token.type == TokenType::kBlockBegin) {
        Advance();
        for (std::string_view tag : end_tags) {
          if (IsName(tag)) return body;
        }
        body.push_back(ParseStatement());
        // Tags with bodies have consumed their end tag's name, so this closes a simple tag or its
        // end tag alike, e.g. the `%}` of `{% endif %}`.
        Expect(TokenType::kBlockEnd, "end of statement block");
      } else {
        Fail({"unexpected ", Describe(token)});
      }
    }
    return body;
  }

  // Inside `{{ ... }}` the content may be a bare tuple and may use inline if/else.
  [[gnu::noinline]] StmtPtr ParseVariable() {
    auto print = At(Advance(), std::make_unique<PrintStmt>());
    print->expr = ParseTuple(false, true, {}, false);
    Expect(TokenType::kVariableEnd, "end of print statement");
    return print;
  }

  // Body of a tag up to one of its end tags; the end tag's name is left current.
  Body ParseStatements(const Token& opener, std::initializer_list<std::string_view> end_tags) {
    // A `:` after a tag's header is accepted and ignored.
    SkipOp(":");
    Expect(TokenType::kBlockEnd, "end of statement block");
    Body body = Subparse(end_tags);
    // Reaching the end of the template here means the tag was never closed.
    if (Current().type == TokenType::kEof) FailUnclosed(opener, end_tags);
    return body;
  }

  [[noreturn, gnu::noinline, gnu::cold]] void FailUnclosed(
      const Token& opener, std::initializer_list<std::string_view> end_tags) const {
    std::string expected;
    // Builds e.g. 'elif' or 'else' or 'endif' for the message.
    for (std::string_view tag : end_tags) {
      expected += (expected.empty() ? "'" : " or '") + std::string(tag) + "'";
    }
    Fail({"unexpected end of template: expected ", expected, " to close the '", opener.text,
          "' block at line ", std::to_string(opener.line)});
  }

  // Body up to a single end tag, which is consumed.
  Body ParseBlockBody(const Token& opener, std::string_view end_tag) {
    Body body = ParseStatements(opener, {end_tag});
    Advance();
    return body;
  }

  [[gnu::noinline]] StmtPtr ParseStatement() {
    // Every tag adds a nesting level, so tags within tags count toward max_nesting_. The tag's
    // name is still current, and each tag function consumes it first.
    Nesting nesting(*this);
    const Token& token = Current();
    if (token.type != TokenType::kName) Fail({"tag name expected"});
    const std::string& tag = token.text;
    if (tag == "if") return ParseIf();
    if (tag == "for") return ParseFor();
    if (tag == "set") return ParseSet();
    if (tag == "macro") return ParseMacro();
    if (tag == "call") return ParseCallBlock();
    if (tag == "filter") return ParseFilterBlock();
    if (tag == "with") return ParseWith();
    if (tag == "print") return ParsePrint();
    // Generation bodies are parsed like blocks and closed by endgeneration.
    if (tag == "block" || tag == "generation") return ParseScope();
    if (tag == "break" || tag == "continue") return ParseLoopControl();
    // Tags known but refused get their own message, distinct from an unknown tag.
    if (tag == "extends" || tag == "include" || tag == "import" || tag == "from" ||
        tag == "autoescape" || tag == "do") {
      Fail({"the '", tag, "' tag is not supported in chat templates"});
    }
    Fail({"encountered unknown tag '", tag, "'"});
  }

  [[gnu::noinline]] StmtPtr ParseIf() {
    // The opener is kept so errors point at `if` and the unclosed-tag message names it.
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<IfStmt>());
    while (true) {
      // Tests are parsed without inline if/else.
      ExprPtr test = ParseTuple(false, false, {}, false);
      Body body = ParseStatements(opener, {"elif", "else", "endif"});
      node->branches.emplace_back(std::move(test), std::move(body));
      // The end tag's name is consumed. `elif` loops to another branch of the same node, so elif
      // chains don't nest; `else` takes a body up to endif; `endif` ends the loop.
      const Token& end = Advance();
      if (end.text == "elif") continue;
      if (end.text == "else") node->otherwise = ParseBlockBody(opener, "endif");
      break;
    }
    return node;
  }

  [[gnu::noinline]] StmtPtr ParseFor() {
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<ForStmt>());
    // The target stops at `in`, so `for a, b in pairs` takes two names.
    node->target = ParseAssignTarget(false, {"in"});
    if (!SkipName("in")) Fail({"expected token 'in', got '", Describe(Current()), "'"});
    // The iterable is parsed without inline if/else so that a following `if` becomes the loop
    // filter, and `recursive` ends it: `for x in xs if x recursive`.
    node->iterable = ParseTuple(false, false, {"recursive"}, false);
    if (SkipName("if")) node->filter = ParseExpression(true);
    node->recursive = SkipName("recursive");
    // Only the main body counts as inside the loop, so `break` in the else body is refused.
    ++loop_depth_;
    node->body = ParseStatements(opener, {"endfor", "else"});
    --loop_depth_;
    if (Advance().text == "else") node->otherwise = ParseBlockBody(opener, "endfor");
    return node;
  }

  [[gnu::noinline]] StmtPtr ParseSet() {
    const Token& opener = Advance();
    // A set target may also be `name.attr`.
    AssignTarget target = ParseAssignTarget(true, {});
    // `{% set x = ... %}` assigns inline. Otherwise the body up to endset is captured, optionally
    // through a filter chain with no subject: `{% set x | f %}...{% endset %}`.
    if (SkipOp("=")) {
      auto node = At(opener, std::make_unique<SetStmt>());
      node->target = std::move(target);
      node->value = ParseTuple(false, true, {}, false);
      return node;
    }
    auto node = At(opener, std::make_unique<SetBlockStmt>());
    node->target = std::move(target);
    if (IsOp("|")) node->filter = ParseFilterChain(nullptr, false);
    node->body = ParseBlockBody(opener, "endset");
    return node;
  }

  [[gnu::noinline]] AssignTarget ParseAssignTarget(bool with_namespace,
                                                   std::initializer_list<std::string_view> end) {
    AssignTarget target;
    // The `name.attr` form applies only when the name is directly followed by `.`; the target then
    // has one name and an attribute.
    if (with_namespace && Current().type == TokenType::kName &&
        Look().type == TokenType::kOperator && Look().text == ".") {
      target.names.push_back(Advance().text);
      Advance();
      target.attribute = ExpectName().text;
      return target;
    }
    // A bare name or a tuple of names, with or without parentheses.
    const bool parenthesised = SkipOp("(");
    while (true) {
      // Only plain names are assignable; true, false, none and their capitalised forms are
      // constants.
      if (Current().type != TokenType::kName || IsReserved(Current().text)) {
        Fail({"can't assign to '", Describe(Current()), "'"});
      }
      target.names.push_back(Advance().text);
      if (!SkipOp(",")) break;
      // A comma makes the target unpack even with one name (`a,`). A trailing comma before a tuple
      // end or `)` stops the list.
      target.unpack = true;
      if (IsTupleEnd(end) || IsOp(")")) break;
    }
    if (parenthesised) {
      ExpectOp(")");
      // Parentheses always unpack, even around one name.
      target.unpack = true;
    }
    return target;
  }

  static bool IsReserved(const std::string& name) {
    return name == "true" || name == "false" || name == "none" || name == "True" ||
           name == "False" || name == "None";
  }

  [[gnu::noinline]] void ParseSignature(Signature& signature) {
    ExpectOp("(");
    while (!IsOp(")")) {
      // Parameters are comma-separated and a trailing comma is allowed. Once a default appears
      // every later parameter needs one, so `(a=1, b)` fails.
      if (!signature.params.empty()) ExpectOp(",");
      if (IsOp(")")) break;
      signature.params.push_back(ExpectName().text);
      if (SkipOp("=")) {
        // defaults therefore lines up with the trailing params: for `(a, b=1)` it holds one entry,
        // for b.
        signature.defaults.push_back(ParseExpression(true));
      } else if (!signature.defaults.empty()) {
        Fail({"non-default argument follows default argument"});
      }
    }
    ExpectOp(")");
  }

  [[gnu::noinline]] StmtPtr ParseMacro() {
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<MacroStmt>());
    node->name = ExpectName().text;
    ParseSignature(node->signature);
    ParseBodyOfCallable(opener, node->signature, "endmacro", node->body);
    return node;
  }

  [[gnu::noinline]] StmtPtr ParseCallBlock() {
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<CallBlockStmt>());
    // An optional parameter list comes before the call: `{% call(item) f() %}`.
    if (IsOp("(")) ParseSignature(node->signature);
    node->call = ParseExpression(true);
    // The expression must be a call, e.g. `f()` or `a.b(x)`. A bare name is refused, with the
    // error at the opener.
    if (node->call->kind != ExprKind::kCall) Fail({"expected call"}, opener);
    ParseBodyOfCallable(opener, node->signature, "endcall", node->body);
    return node;
  }

  // Macro bodies are functions: loops outside do not enclose them, and the implicit names they
  // read (varargs, kwargs, caller) decide which extra arguments they accept.
  void ParseBodyOfCallable(const Token& opener, Signature& signature, std::string_view end_tag,
                           Body& body) {
    const int saved_loop_depth = loop_depth_;
    // Loop depth restarts at zero in the body, so `break` there needs a loop of its own; the outer
    // count is restored afterwards. The pushed signature lets NoteImplicitName mark this callable
    // rather than an enclosing one.
    loop_depth_ = 0;
    signatures_.push_back(&signature);
    body = ParseBlockBody(opener, end_tag);
    signatures_.pop_back();
    loop_depth_ = saved_loop_depth;
  }

  [[gnu::noinline]] StmtPtr ParseFilterBlock() {
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<FilterBlockStmt>());
    // The first filter follows the tag name without a pipe: `{% filter f | g %}`.
    node->filter = ParseFilterChain(nullptr, true);
    node->body = ParseBlockBody(opener, "endfilter");
    return node;
  }

  [[gnu::noinline]] StmtPtr ParseWith() {
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<WithStmt>());
    // Comma-separated `target = value` pairs up to `%}`; a `{% with %}` with none is accepted.
    while (Current().type != TokenType::kBlockEnd) {
      if (!node->assignments.empty()) ExpectOp(",");
      AssignTarget target = ParseAssignTarget(false, {});
      ExpectOp("=");
      node->assignments.emplace_back(std::move(target), ParseExpression(true));
    }
    node->body = ParseBlockBody(opener, "endwith");
    return node;
  }

  [[gnu::noinline]] StmtPtr ParsePrint() {
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<PrintStmt>());
    // `{% print x %}` has no body; Subparse then expects its `%}`.
    node->expr = ParseTuple(false, true, {}, false);
    return node;
  }

  [[gnu::noinline]] StmtPtr ParseScope() {
    const Token& opener = Advance();
    auto node = At(opener, std::make_unique<ScopeStmt>());
    // The end tag is `end` plus the opener's text: endblock or endgeneration.
    const std::string end_tag = "end" + opener.text;
    if (opener.text == "block") {
      const std::string name = ExpectName().text;
      // A block needs a name; `scoped` and `required` are accepted and not stored.
      SkipName("scoped");
      SkipName("required");
      node->body = ParseBlockBody(opener, end_tag);
      // `{% endblock name %}` may repeat the name. Any other name is left current, and Subparse's
      // `%}` check then rejects it.
      SkipName(name);
    } else {
      node->body = ParseBlockBody(opener, end_tag);
    }
    return node;
  }

  [[gnu::noinline]] StmtPtr ParseLoopControl() {
    const Token& opener = Advance();
    // loop_depth_ counts only for bodies within the current callable, so this checks for an
    // enclosing for in the same macro or call body.
    if (loop_depth_ == 0) Fail({"'", opener.text, "' outside loop"}, opener);
    return At(opener, std::make_unique<LoopControlStmt>(
                          opener.text == "break" ? StmtKind::kBreak : StmtKind::kContinue));
  }

  // ---- expressions ----

  bool IsTupleEnd(std::initializer_list<std::string_view> extra_end) const {
    const Token& t = Current();
    // `}}`, `%}` and `)` end a tuple everywhere; callers add names such as `in` or `recursive`.
    if (t.type == TokenType::kVariableEnd || t.type == TokenType::kBlockEnd || IsOp(")")) {
      return true;
    }
    for (std::string_view name : extra_end) {
      if (IsName(t, name)) return true;
    }
    return false;
  }

  ExprPtr ParseTuple(bool simplified, bool with_condition,
                     std::initializer_list<std::string_view> extra_end, bool explicit_parens) {
    const Token& start = Current();
    // An empty tuple is allowed only directly inside parentheses: `()`.
    if (IsTupleEnd(extra_end)) {
      if (!explicit_parens) Fail({"expected an expression, got '", Describe(Current()), "'"});
      return At(start, std::make_unique<SequenceExpr>(ExprKind::kTuple));
    }
    // Without a comma the single expression is returned as is, so `(x)` is just x while `x,`
    // becomes a one-item tuple.
    ExprPtr first = simplified ? ParsePrimary() : ParseExpression(with_condition);
    if (!IsOp(",")) return first;
    return ParseTupleRest(start, std::move(first), simplified, with_condition, extra_end);
  }

  [[gnu::noinline]] ExprPtr ParseTupleRest(const Token& start, ExprPtr first, bool simplified,
                                           bool with_condition,
                                           std::initializer_list<std::string_view> extra_end) {
    auto tuple = At(start, std::make_unique<SequenceExpr>(ExprKind::kTuple));
    tuple->items.push_back(std::move(first));
    // A trailing comma is allowed: `a, b,` has two items.
    while (SkipOp(",") && !IsTupleEnd(extra_end)) {
      tuple->items.push_back(simplified ? ParsePrimary() : ParseExpression(with_condition));
    }
    for (const ExprPtr& item : tuple->items) Over(*tuple, item);
    return tuple;
  }

  ExprPtr ParseExpression(bool with_condition) {
    // Each entry adds a nesting level, so brackets, arguments and nested subexpressions all count
    // toward max_nesting_.
    Nesting nesting(*this);
    return with_condition ? ParseCondition() : ParseOr();
  }

  ExprPtr ParseCondition() {
    ExprPtr expr = ParseOr();
    // `a if b` without else leaves otherwise null. Another `if` after a finished conditional wraps
    // it as the new then part.
    while (IsName("if")) {
      const Token& token = Advance();
      auto node = At(token, std::make_unique<ConditionExpr>());
      node->then = std::move(expr);
      node->test = ParseOr();
      if (SkipName("else")) {
        // `a if b else c if d else ...` nests to the right.
        Nesting nesting(*this);
        node->otherwise = ParseCondition();
      }
      Over(*node, node->then);
      Over(*node, node->test);
      Over(*node, node->otherwise);
      expr = std::move(node);
    }
    return expr;
  }

  ExprPtr ParseOr() {
    ExprPtr left = ParseAnd();
    while (IsName("or")) {
      // Left-associative: `a or b or c` is (a or b) or c, and each operator raises the node's
      // height.
      auto node = At(Advance(), std::make_unique<LogicalExpr>(ExprKind::kOr));
      node->left = std::move(left);
      node->right = ParseAnd();
      Over(*node, node->left);
      Over(*node, node->right);
      left = std::move(node);
    }
    return left;
  }

  ExprPtr ParseAnd() {
    ExprPtr left = ParseNot();
    while (IsName("and")) {
      auto node = At(Advance(), std::make_unique<LogicalExpr>(ExprKind::kAnd));
      node->left = std::move(left);
      node->right = ParseNot();
      Over(*node, node->left);
      Over(*node, node->right);
      left = std::move(node);
    }
    return left;
  }

  ExprPtr ParseNot() {
    if (!IsName("not")) return ParseCompare();
    // `not not x` recurses here rather than through ParseExpression, so it needs its own guard.
    Nesting nesting(*this);
    auto node = At(Advance(), std::make_unique<UnaryExpr>(ExprKind::kNot));
    node->operand = ParseNot();
    Over(*node, node->operand);
    return node;
  }

  ExprPtr ParseCompare() {
    // The comparison node is placed at its first operand's token.
    const Token& start = Current();
    ExprPtr first = ParseMath1();
    if (!AtCompareOp()) return first;
    return ParseComparisons(start, std::move(first));
  }

  bool AtCompareOp() const {
    // `not` counts only when followed by `in`; otherwise it is left for ParseNot.
    return IsOp("==") || IsOp("!=") || IsOp("<") || IsOp("<=") || IsOp(">") || IsOp(">=") ||
           IsName("in") || (IsName("not") && IsName(Look(), "in"));
  }

  [[gnu::noinline]] ExprPtr ParseComparisons(const Token& start, ExprPtr first) {
    auto node = At(start, std::make_unique<CompareExpr>());
    node->first = std::move(first);
    // A chain like `a < b <= c` builds one node: first is a, and rest holds (<, b) and (<=, c).
    while (AtCompareOp()) {
      CompareOp op = CompareOp::kNotIn;
      if (IsOp("==")) {
        op = CompareOp::kEq;
      } else if (IsOp("!=")) {
        op = CompareOp::kNe;
      } else if (IsOp("<")) {
        op = CompareOp::kLt;
      } else if (IsOp("<=")) {
        op = CompareOp::kLe;
      } else if (IsOp(">")) {
        op = CompareOp::kGt;
      } else if (IsOp(">=")) {
        op = CompareOp::kGe;
      } else if (IsName("in")) {
        op = CompareOp::kIn;
      } else {
        Advance();  // `not` of `not in`
      }
      // The common Advance skips the operator, or `in` once `not` has been skipped.
      Advance();
      node->rest.emplace_back(op, ParseMath1());
    }
    Over(*node, node->first);
    for (const auto& operand : node->rest) Over(*node, operand.second);
    return node;
  }

  ExprPtr MakeBinary(const Token& at, BinaryOp op, ExprPtr left, ExprPtr right) {
    auto node = At(at, std::make_unique<BinaryExpr>());
    node->op = op;
    node->left = std::move(left);
    node->right = std::move(right);
    Over(*node, node->left);
    Over(*node, node->right);
    return node;
  }

  ExprPtr ParseMath1() {
    ExprPtr left = ParseConcat();
    while (IsOp("+") || IsOp("-")) {
      const Token& op = Advance();
      // Left-associative: `a - b - c` is (a - b) - c. `~` binds tighter, so `a + b ~ c` is a + (b
      // ~ c).
      left = MakeBinary(op, op.text == "+" ? BinaryOp::kAdd : BinaryOp::kSub, std::move(left),
                        ParseConcat());
    }
    return left;
  }

  ExprPtr ParseConcat() {
    const Token& start = Current();
    ExprPtr first = ParseMath2();
    if (!IsOp("~")) return first;
    // `a ~ b ~ c` becomes one node with three parts instead of nested binaries.
    auto node = At(start, std::make_unique<ConcatExpr>());
    node->parts.push_back(std::move(first));
    while (SkipOp("~")) node->parts.push_back(ParseMath2());
    for (const ExprPtr& part : node->parts) Over(*node, part);
    return node;
  }

  ExprPtr ParseMath2() {
    ExprPtr left = ParsePow();
    // `%` parsed here also covers string formatting, which Arithmetic applies when the left value
    // is a string.
    while (IsOp("*") || IsOp("/") || IsOp("//") || IsOp("%")) {
      const Token& op = Advance();
      const BinaryOp kind = op.text == "*"    ? BinaryOp::kMul
                            : op.text == "/"  ? BinaryOp::kDiv
                            : op.text == "//" ? BinaryOp::kFloorDiv
                                              : BinaryOp::kMod;
      left = MakeBinary(op, kind, std::move(left), ParsePow());
    }
    return left;
  }

  ExprPtr ParsePow() {
    ExprPtr left = ParseUnary(true);
    // `**` folds left as well: `2 ** 3 ** 2` is (2 ** 3) ** 2, which is 64.
    while (IsOp("**")) {
      const Token& op = Advance();
      left = MakeBinary(op, BinaryOp::kPow, std::move(left), ParseUnary(true));
    }
    return left;
  }

  ExprPtr ParseUnary(bool with_filter) {
    Nesting nesting(*this);
    ExprPtr node;
    // A sign's operand takes its own postfix but no filters, and the outer postfix and filters
    // then apply to the signed value: `-a.b` negates a.b, while `-x | f` filters -x.
    if (IsOp("-") || IsOp("+")) {
      const Token& op = Advance();
      auto unary =
          At(op, std::make_unique<UnaryExpr>(op.text == "-" ? ExprKind::kNeg : ExprKind::kPos));
      unary->operand = ParseUnary(false);
      Over(*unary, unary->operand);
      node = std::move(unary);
    } else {
      node = ParsePrimary();
    }
    node = ParsePostfix(std::move(node));
    if (with_filter) node = ParseFilterExpr(std::move(node));
    return node;
  }

  ExprPtr ParsePrimary() {
    if (IsOp("(")) {
      Advance();
      // Parentheses add no node. Inside them `()`, bare tuples and inline if/else are allowed.
      ExprPtr inner = ParseTuple(false, true, {}, true);
      ExpectOp(")");
      return inner;
    }
    if (IsOp("[")) return ParseList();
    if (IsOp("{")) return ParseDict();
    return ParseAtom();
  }

  // A name, a constant or a string literal.
  [[gnu::noinline]] ExprPtr ParseAtom() {
    const Token& token = Current();
    if (token.type == TokenType::kName) {
      Advance();
      auto constant = At(token, std::make_unique<ConstExpr>());
      // true, True, false, False, none and None are constants; any other name is a variable
      // reference.
      if (token.text == "true" || token.text == "True") {
        constant->value = Value(true);
      } else if (token.text == "false" || token.text == "False") {
        constant->value = Value(false);
      } else if (token.text == "none" || token.text == "None") {
        constant->value = Value::None();
      } else {
        NoteImplicitName(token.text);
        auto name = At(token, std::make_unique<NameExpr>());
        name->name = token.text;
        return name;
      }
      return constant;
    }
    if (token.type == TokenType::kString) {
      auto constant = At(token, std::make_unique<ConstExpr>());
      std::string text;
      while (Current().type == TokenType::kString) text += Advance().text;
      constant->value = Value(std::move(text));
      return constant;
    }
    if (token.type == TokenType::kInteger || token.type == TokenType::kFloat) {
      Advance();
      auto constant = At(token, std::make_unique<ConstExpr>());
      constant->value =
          token.type == TokenType::kInteger ? Value(token.int_value) : Value(token.float_value);
      return constant;
    }
    Fail({"unexpected '", Describe(token), "'"});
  }

  void NoteImplicitName(const std::string& name) {
    // Outside any macro or call body nothing is recorded. Inside, only the innermost signature is
    // marked, in whatever context the name is read.
    if (signatures_.empty()) return;
    Signature& signature = *signatures_.back();
    if (name == "varargs") signature.uses_varargs = true;
    if (name == "kwargs") signature.uses_kwargs = true;
    if (name == "caller") signature.uses_caller = true;
  }

  [[gnu::noinline]] ExprPtr ParseList() {
    auto node = At(Advance(), std::make_unique<SequenceExpr>(ExprKind::kList));
    // Items are comma-separated, and a trailing comma is allowed: `[1, 2,]`.
    while (!IsOp("]")) {
      if (!node->items.empty()) ExpectOp(",");
      if (IsOp("]")) break;
      node->items.push_back(ParseExpression(true));
      Over(*node, node->items.back());
    }
    ExpectOp("]");
    return node;
  }

  [[gnu::noinline]] ExprPtr ParseDict() {
    auto node = At(Advance(), std::make_unique<DictExpr>());
    while (!IsOp("}")) {
      if (!node->items.empty()) ExpectOp(",");
      if (IsOp("}")) break;
      ExprPtr key = ParseExpression(true);
      ExpectOp(":");
      node->items.emplace_back(std::move(key), ParseExpression(true));
      Over(*node, node->items.back().first);
      Over(*node, node->items.back().second);
    }
    ExpectOp("}");
    return node;
  }

  [[gnu::noinline]] ExprPtr ParsePostfix(ExprPtr node) {
    while (true) {
      // Attribute, item and call suffixes chain left to right: `a.b[0](x)`.
      if (IsOp(".") || IsOp("[")) {
        node = ParseSubscript(std::move(node));
      } else if (IsOp("(")) {
        node = ParseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  [[gnu::noinline]] ExprPtr ParseFilterExpr(ExprPtr node) {
    // After a filter or test, a call, another filter or another test may follow: `x | f is t`.
    while (true) {
      if (IsOp("|")) {
        node = ParseFilterChain(std::move(node), false);
      } else if (IsName("is")) {
        node = ParseTest(std::move(node));
      } else if (IsOp("(")) {
        node = ParseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  [[gnu::noinline]] ExprPtr ParseSubscript(ExprPtr object) {
    const Token& token = Advance();
    // `.name` reads an attribute; `.0` reads an item through an integer constant, like `[0]`.
    if (token.text == ".") {
      const Token& attr = Current();
      if (attr.type == TokenType::kName) {
        Advance();
        auto node = At(token, std::make_unique<GetAttrExpr>());
        node->object = std::move(object);
        node->name = attr.text;
        Over(*node, node->object);
        return node;
      }
      if (attr.type != TokenType::kInteger) Fail({"expected name or number"});
      Advance();
      auto index = At(attr, std::make_unique<ConstExpr>());
      index->value = Value(attr.int_value);
      auto node = At(token, std::make_unique<GetItemExpr>());
      node->object = std::move(object);
      node->index = std::move(index);
      Over(*node, node->object);
      return node;
    }
    std::vector<ExprPtr> args;
    while (!IsOp("]")) {
      if (!args.empty()) ExpectOp(",");
      args.push_back(ParseSubscribed());
    }
    ExpectOp("]");
    auto node = At(token, std::make_unique<GetItemExpr>());
    node->object = std::move(object);
    // One subscript is the index itself. Several, as in `a[1, 2]`, become a tuple index, and `a[]`
    // gives an empty tuple.
    if (args.size() == 1) {
      node->index = std::move(args[0]);
    } else {
      auto tuple = At(token, std::make_unique<SequenceExpr>(ExprKind::kTuple));
      tuple->items = std::move(args);
      for (const ExprPtr& item : tuple->items) Over(*tuple, item);
      node->index = std::move(tuple);
    }
    Over(*node, node->object);
    Over(*node, node->index);
    return node;
  }

  [[gnu::noinline]] ExprPtr ParseSubscribed() {
    const Token& start = Current();
    ExprPtr first;
    // A subscript may be a slice `start:stop:step` with any part left out. In `x[1:]` start is 1
    // and stop and step stay null; in `x[::2]` only step is set.
    if (!IsOp(":")) {
      first = ParseExpression(true);
      if (!IsOp(":")) return first;
    }
    Advance();
    auto slice = At(start, std::make_unique<SliceExpr>());
    slice->start = std::move(first);
    if (!IsOp(":") && !IsOp("]") && !IsOp(",")) slice->stop = ParseExpression(true);
    if (SkipOp(":")) {
      if (!IsOp("]") && !IsOp(",")) slice->step = ParseExpression(true);
    }
    Over(*slice, slice->start);
    Over(*slice, slice->stop);
    Over(*slice, slice->step);
    return slice;
  }

  [[gnu::noinline]] ArgsExpr ParseCallArgs() {
    const Token& open = ExpectOp("(");
    ArgsExpr args;
    bool require_comma = false;
    // Argument-order errors are reported at the opening parenthesis.
    const auto ensure = [&](bool ok) {
      if (!ok) Fail({"invalid syntax for function call expression"}, open);
    };
    // Positional arguments come before keywords and stars. *args appears at most once and before
    // **kwargs, keywords may follow *args but not **kwargs, and **kwargs appears at most once.
    while (!IsOp(")")) {
      if (require_comma) {
        ExpectOp(",");
        // A trailing comma is allowed: `f(a,)`.
        if (IsOp(")")) break;
      }
      if (SkipOp("*")) {
        ensure(!args.star_args && !args.star_kwargs);
        args.star_args = ParseExpression(true);
      } else if (SkipOp("**")) {
        ensure(!args.star_kwargs);
        args.star_kwargs = ParseExpression(true);
      } else if (Current().type == TokenType::kName && Look().type == TokenType::kOperator &&
                 Look().text == "=") {
        // A name directly followed by `=` is a keyword argument.
        ensure(!args.star_kwargs);
        std::string key = Advance().text;
        Advance();
        args.keywords.emplace_back(std::move(key), ParseExpression(true));
      } else {
        ensure(!args.star_args && !args.star_kwargs && args.keywords.empty());
        args.positional.push_back(ParseExpression(true));
      }
      require_comma = true;
    }
    ExpectOp(")");
    return args;
  }

  // A failed call is reported where its callee starts: `raise_exception(...)` at its name.
  [[gnu::noinline]] ExprPtr ParseCall(ExprPtr callee) {
    auto node = std::make_unique<CallExpr>();
    node->line = callee->line;
    node->column = callee->column;
    node->callee = std::move(callee);
    node->args = ParseCallArgs();
    Over(*node, node->callee);
    Over(*node, node->args);
    return node;
  }

  std::string ParseDottedName() {
    std::string name = ExpectName().text;
    while (SkipOp(".")) name += "." + ExpectName().text;
    return name;
  }

  // `| f | g(x)`; start_inline when the first filter has no pipe before it (filter blocks).
  [[gnu::noinline]] ExprPtr ParseFilterChain(ExprPtr subject, bool start_inline) {
    while (IsOp("|") || start_inline) {
      if (!start_inline) Advance();
      start_inline = false;
      const Token& token = Current();
      auto node = At(token, std::make_unique<FilterExpr>());
      node->name = ParseDottedName();
      // Filters are resolved while parsing, so an unknown name fails at its position before any
      // rendering. Each filter wraps the previous one as its subject; the first subject is null in
      // set and filter blocks.
      node->fn = FindFilter(node->name);
      if (node->fn == nullptr) Fail({"no filter named '", node->name, "'"}, token);
      // Arguments are optional: `| f` and `| f(x)` both parse.
      if (IsOp("(")) node->args = ParseCallArgs();
      node->subject = std::move(subject);
      Over(*node, node->subject);
      Over(*node, node->args);
      subject = std::move(node);
    }
    return subject;
  }

  [[gnu::noinline]] ExprPtr ParseTest(ExprPtr subject) {
    const Token& is = Advance();
    const bool negated = SkipName("not");
    const Token& name_token = Current();
    auto node = At(is, std::make_unique<TestExpr>());
    node->name = ParseDottedName();
    node->fn = FindTest(node->name);
    if (node->fn == nullptr) Fail({"no test named '", node->name, "'"}, name_token);
    const Token& next = Current();
    // A test takes arguments in parentheses, or one bare argument parsed as a primary with
    // postfix, as in `x is t 3`. `else`, `or` and `and` are not taken as arguments, so `x is t and
    // y` still parses as a logical and.
    if (IsOp("(")) {
      node->args = ParseCallArgs();
    } else if ((next.type == TokenType::kName || next.type == TokenType::kString ||
                next.type == TokenType::kInteger || next.type == TokenType::kFloat || IsOp("[") ||
                IsOp("{")) &&
               !IsName("else") && !IsName("or") && !IsName("and")) {
      // `x is a is b` is refused rather than taking the second `is` as an argument.
      if (IsName("is")) Fail({"you cannot chain multiple tests with is"});
      node->args.positional.push_back(ParsePostfix(ParsePrimary()));
    }
    node->subject = std::move(subject);
    Over(*node, node->subject);
    Over(*node, node->args);
    // `is not` wraps the test in a not node placed at `is`.
    if (!negated) return node;
    auto negation = At(is, std::make_unique<UnaryExpr>(ExprKind::kNot));
    negation->operand = std::move(node);
    Over(*negation, negation->operand);
    return negation;
  }

  // Owned by the caller and read for the parser's whole life.
  const std::vector<Token>& tokens_;
  const int max_nesting_;
  // Index of the current token; Advance keeps it within the vector.
  size_t pos_ = 0;
  // Number of live Nesting guards, the recursion depth that Over adds to a node's height.
  int depth_ = 0;
  // Number of for bodies enclosing the current point within the current macro or call body.
  int loop_depth_ = 0;
  // Signatures of the macros and call blocks being parsed, innermost last. The pointers aim into
  // nodes whose unique_ptrs stay alive until their bodies are parsed.
  std::vector<Signature*> signatures_;
};

}  // namespace

// Builds a fresh parser for each call. Throws TemplateError at the first syntax error or nesting
// beyond max_nesting.
Body Parse(const std::vector<Token>& tokens, int max_nesting) {
  return Parser(tokens, max_nesting).ParseTemplate();
}

}  // namespace chat_template::jinja
