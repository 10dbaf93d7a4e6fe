// The objects a render works with: built-in functions and bound methods, namespaces, the loop
// record of a for loop, and macros (call blocks' `caller` is a macro too).
//
// Threads: objects belong to the render that made them.
#pragma once

#include <chat_template/jinja/ast.h>
#include <chat_template/jinja/interpreter.h>
#include <chat_template/jinja/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace chat_template::jinja {

class Function : public Object {
 public:
  using Fn = std::function<Value(Interpreter&, CallArgs&)>;
  // depth: 1 + the depth of the values fn holds (a bound method holds its object).
  Function(std::string name, Fn fn, int depth = 1)
      : name_(std::move(name)), fn_(std::move(fn)), depth_(depth) {}
  const char* TypeName() const override { return "builtin_function_or_method"; }
  bool IsCallable() const override { return true; }
  Value Call(Interpreter& interpreter, CallArgs& args) override { return fn_(interpreter, args); }
  std::string Repr() const override { return "<built-in function " + name_ + ">"; }
  int Depth() const override { return depth_; }

 private:
  const std::string name_;
  const Fn fn_;
  const int depth_;
};

// `namespace(...)`: the one value a template may change after making it.
class Namespace : public ReleasableObject {
 public:
  explicit Namespace(DictData attributes) : attributes_(std::move(attributes)) {}
  const char* TypeName() const override { return "Namespace"; }
  Value GetAttr(const std::string& name) const override;
  bool SetAttr(const std::string& name, Value value) override;
  const DictData* ReprAttributes() const override { return &attributes_; }
  void Release() override { attributes_.Clear(); }

 private:
  DictData attributes_;
};

// `loop` inside a for loop: position, neighbours, cycle(), changed(), and loop(...) when the
// loop is recursive.
class Loop : public ReleasableObject {
 public:
  Loop(const ForStmt& stmt, std::vector<Value> items, ScopePtr scope, int depth)
      : stmt_(stmt), items_(std::move(items)), scope_(std::move(scope)), depth_(depth) {}
  const char* TypeName() const override { return "LoopContext"; }
  Value GetAttr(const std::string& name) const override;
  bool IsCallable() const override { return true; }
  Value Call(Interpreter& interpreter, CallArgs& args) override;
  std::string Repr() const override;
  void Release() override;

  size_t size() const { return items_.size(); }
  const Value& item(size_t i) const { return items_[i]; }
  void set_index(size_t i) { index_ = i; }

 private:
  const ForStmt& stmt_;
  std::vector<Value> items_;
  ScopePtr scope_;
  const int depth_;
  size_t index_ = 0;
  std::shared_ptr<Value> last_changed_ = std::make_shared<Value>();
};

class Macro : public ReleasableObject {
 public:
  Macro(std::string name, const Signature& signature, const Body& body, ScopePtr closure)
      : name_(std::move(name)), signature_(signature), body_(body), closure_(std::move(closure)) {}
  const char* TypeName() const override { return "Macro"; }
  bool IsCallable() const override { return true; }
  Value Call(Interpreter& interpreter, CallArgs& args) override;
  std::string Repr() const override { return "<Macro '" + name_ + "'>"; }
  void Release() override { closure_.reset(); }

 private:
  const std::string name_;
  const Signature& signature_;
  const Body& body_;
  ScopePtr closure_;
};

}  // namespace chat_template::jinja
