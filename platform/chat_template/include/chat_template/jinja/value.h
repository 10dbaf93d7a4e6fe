// Values as templates see them: Python's None, bool, int, float, str, list, tuple and dict, the
// undefined value of Jinja, and objects (namespaces, loop records, macros, built-in functions).
//
// Strings, lists and dicts are immutable once built and shared by pointer, so copying a Value is
// cheap; only a namespace changes after creation, and it is changed only through `set ns.x`.
//
// Lists and dicts nest at most kMaxValueDepth levels deep: building a deeper one raises
// TemplateError. Everything that walks a value (printing, tojson, comparison, hashing, and the
// destructor) recurses once per level, so this bound is what keeps those walks on a small stack.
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

// Python gives up on values about a thousand levels deep; real chat templates build a few levels.
constexpr int kMaxValueDepth = 100;

// Arguments of a call, as Python passes them.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
};

struct ListData {
  std::vector<Value> items;
  bool is_tuple = false;
  int depth = 1;  // levels of lists, dicts and objects holding values, this one included
};

// Insertion-ordered, like Python's dict. The dicts of real templates are small and are searched in
// order; from kIndexedSize keys on, a hash index finds keys, so that a template cannot make
// building or reading a big dict quadratic.
class DictData {
 public:
  using Item = std::pair<Value, Value>;

  const std::vector<Item>& items() const { return items_; }
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Levels of nesting of the dict with its keys and values, as ListData::depth.
  int depth() const { return depth_; }

  const Value* Find(const Value& key) const;
  const Value* Find(const std::string& key) const;
  void Set(Value key, Value value);
  void Clear();

 private:
  static constexpr size_t kIndexedSize = 16;

  // Where key is in items_, or size() when it is not there.
  size_t Position(const Value& key) const;
  template <typename Key, typename Same>
  size_t Position(const Key& key, size_t hash, Same same) const;
  void Index(size_t position);

  std::vector<Item> items_;
  // The index, empty below kIndexedSize keys: each key's hash (HashOf), and an open-addressing
  // table of positions + 1 (0 marks a free slot) at most half full. Flat arrays, so that copying
  // a dict, as dict(d, k=v) does, stays cheap.
  std::vector<size_t> hashes_;
  std::vector<uint32_t> slots_;
  int depth_ = 1;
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
  // The attributes a namespace prints as its repr; null for other objects.
  virtual const DictData* ReprAttributes() const { return nullptr; }
  // Levels of values the object holds on to, itself included (as ListData::depth). Objects that
  // the render releases when it ends (namespaces, loops, macros) count 1: what they hold is
  // dropped one object at a time, never by a recursive chain of destructors.
  virtual int Depth() const { return 1; }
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
  // Both raise TemplateError for a value nested deeper than kMaxValueDepth.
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

// Levels of nesting: 1 for a scalar, ListData::depth, DictData::depth() or Object::Depth().
int Depth(const Value& v);
// A hash that agrees with Equals: values that compare equal hash the same.
size_t HashOf(const Value& v);

// While one lives on a thread, Equals, Compare and HashOf count the values they visit (a string
// as 1 + bytes / 16) against a render's step count, and raise TemplateError past max_steps. A
// template can cheaply build values that share their parts, [v, v] nested sixty times, which
// take an exponential time to walk; this stops such a walk where the step limit stops the rest
// of the render. The interpreter holds one for its render.
class WalkBudget {
 public:
  WalkBudget(int64_t& steps, int64_t max_steps);
  ~WalkBudget();
  WalkBudget(const WalkBudget&) = delete;
  WalkBudget& operator=(const WalkBudget&) = delete;

  // Counts units against the budget of the render on this thread, if there is one.
  static void Count(size_t units);

 private:
  WalkBudget* const previous_;
  int64_t& steps_;
  const int64_t max_steps_;
};

// Python's ==, which also holds between numbers of different types (1 == 1.0 == True).
bool Equals(const Value& a, const Value& b);
// Python's ordering (-1, 0, 1) of numbers, strings and sequences; other pairs raise, as in Python.
int Compare(const Value& a, const Value& b);
// Python's type name, for messages ("str", "list", "NoneType").
const char* TypeName(const Value& v);

}  // namespace chat_template::jinja
