// Values as templates see them: Python's None, bool, int, float, str, list, tuple and dict, the
// undefined value of Jinja, and objects (namespaces, loop records, macros, built-in functions).
//
// Strings, lists and dicts are immutable once built and shared by pointer, so copying a Value is
// cheap; only a namespace changes after creation, and it is changed only through `set ns.x`.
//
// Threads: a Value may be read from any thread; values of one render are used by that render only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace chat_template::jinja {

class Interpreter;
class Value;

// Arguments of a call, as Python passes them.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
};

struct ListData {
  std::vector<Value> items;
  bool is_tuple = false;
};

// Insertion-ordered, like Python's dict. Dicts in templates are small, so lookup is linear.
struct DictData {
  std::vector<std::pair<Value, Value>> items;

  const Value* Find(const Value& key) const;
  const Value* Find(const std::string& key) const;
  void Set(Value key, Value value);
};

// Anything with attributes or a call: namespaces, loop records, macros, built-in functions.
class Object {
 public:
  virtual ~Object() = default;
  // Python's type name, for messages ("namespace", "function").
  virtual const char* TypeName() const = 0;
  // Undefined when the object has no such attribute.
  virtual Value GetAttr(const std::string& name) const;
  // False when the object does not take attribute assignments.
  virtual bool SetAttr(const std::string& name, Value value);
  virtual bool IsCallable() const { return false; }
  virtual Value Call(Interpreter& interpreter, CallArgs& args);
  virtual std::string Repr() const;
};

class Value {
 public:
  enum class Type : uint8_t {
    kUndefined,
    kNone,
    kBool,
    kInt,
    kFloat,
    kString,
    kList,
    kDict,
    kObject
  };

  Value() : data_(Undef{}) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::shared_ptr<Object> object) : data_(std::move(object)) {}

  // Undefined, remembering what was looked up, for the message when it is used.
  static Value Undefined(std::string hint);
  static Value None() { return Value(nullptr); }
  static Value List(std::vector<Value> items, bool is_tuple = false);
  static Value Dict(DictData dict);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool IsUndefined() const { return type() == Type::kUndefined; }
  bool IsNone() const { return type() == Type::kNone; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsInt() const { return type() == Type::kInt; }
  bool IsFloat() const { return type() == Type::kFloat; }
  bool IsNumber() const { return IsInt() || IsFloat() || IsBool(); }
  bool IsString() const { return type() == Type::kString; }
  bool IsList() const { return type() == Type::kList; }
  bool IsTuple() const { return IsList() && AsList().is_tuple; }
  bool IsDict() const { return type() == Type::kDict; }
  bool IsObject() const { return type() == Type::kObject; }
  bool IsCallable() const { return IsObject() && AsObject()->IsCallable(); }

  bool AsBool() const { return std::get<bool>(data_); }
  int64_t AsInt() const { return std::get<int64_t>(data_); }
  double AsFloat() const { return std::get<double>(data_); }
  // Python's numeric view: bool and int widen to double.
  double AsNumber() const;
  const std::string& AsString() const { return *std::get<StringPtr>(data_); }
  const ListData& AsList() const { return *std::get<ListPtr>(data_); }
  const DictData& AsDict() const { return *std::get<DictPtr>(data_); }
  Object* AsObject() const { return std::get<ObjectPtr>(data_).get(); }
  const std::string& UndefinedHint() const;

  // Python's truth value; undefined is false.
  bool Truthy() const;
  // The same object (Python's `is`), for the sameas test.
  bool SameAs(const Value& other) const;

 private:
  struct Undef {
    std::shared_ptr<const std::string> hint;
  };
  using StringPtr = std::shared_ptr<const std::string>;
  using ListPtr = std::shared_ptr<const ListData>;
  using DictPtr = std::shared_ptr<const DictData>;
  using ObjectPtr = std::shared_ptr<Object>;

  explicit Value(std::nullptr_t) : data_(nullptr) {}

  std::variant<Undef, std::nullptr_t, bool, int64_t, double, StringPtr, ListPtr, DictPtr, ObjectPtr>
      data_;
};

// Python's ==, which also holds between numbers of different types (1 == 1.0 == True).
bool Equals(const Value& a, const Value& b);
// Python's ordering (-1, 0, 1) of numbers, strings and sequences; other pairs raise, as in Python.
int Compare(const Value& a, const Value& b);
// Python's type name, for messages ("str", "list", "NoneType").
const char* TypeName(const Value& v);

}  // namespace chat_template::jinja
