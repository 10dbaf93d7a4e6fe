#include <chat_template/jinja/value.h>

#include <chat_template/jinja/error.h>

namespace chat_template::jinja {

const Value* DictData::Find(const Value& key) const {
  for (const auto& [k, v] : items) {
    if (Equals(k, key)) return &v;
  }
  return nullptr;
}

const Value* DictData::Find(const std::string& key) const {
  for (const auto& [k, v] : items) {
    if (k.IsString() && k.AsString() == key) return &v;
  }
  return nullptr;
}

void DictData::Set(Value key, Value value) {
  for (auto& [k, v] : items) {
    if (Equals(k, key)) {
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(std::move(key), std::move(value));
}

Value Object::GetAttr(const std::string& name) const {
  return Value::Undefined("'" + std::string(TypeName()) + " object' has no attribute '" + name +
                          "'");
}

bool Object::SetAttr(const std::string&, Value) { return false; }

Value Object::Call(Interpreter&, CallArgs&) {
  throw TemplateError("'" + std::string(TypeName()) + "' object is not callable");
}

std::string Object::Repr() const { return "<" + std::string(TypeName()) + " object>"; }

Value Value::Undefined(std::string hint) {
  Value v;
  v.data_ = Undef{std::make_shared<const std::string>(std::move(hint))};
  return v;
}

Value Value::List(std::vector<Value> items, bool is_tuple) {
  Value v;
  v.data_ = std::make_shared<const ListData>(ListData{std::move(items), is_tuple});
  return v;
}

Value Value::Dict(DictData dict) {
  Value v;
  v.data_ = std::make_shared<const DictData>(std::move(dict));
  return v;
}

double Value::AsNumber() const {
  switch (type()) {
    case Type::kBool: return AsBool() ? 1.0 : 0.0;
    case Type::kInt: return static_cast<double>(AsInt());
    default: return AsFloat();
  }
}

const std::string& Value::UndefinedHint() const {
  static const std::string kNone;
  const auto& hint = std::get<Undef>(data_).hint;
  return hint ? *hint : kNone;
}

bool Value::Truthy() const {
  switch (type()) {
    case Type::kUndefined:
    case Type::kNone: return false;
    case Type::kBool: return AsBool();
    case Type::kInt: return AsInt() != 0;
    case Type::kFloat: return AsFloat() != 0.0;
    case Type::kString: return !AsString().empty();
    case Type::kList: return !AsList().items.empty();
    case Type::kDict: return !AsDict().items.empty();
    case Type::kObject: return true;
  }
  return false;
}

bool Value::SameAs(const Value& other) const {
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::kUndefined:
    case Type::kNone: return true;
    case Type::kString: return &AsString() == &other.AsString();
    case Type::kList: return &AsList() == &other.AsList();
    case Type::kDict: return &AsDict() == &other.AsDict();
    case Type::kObject: return AsObject() == other.AsObject();
    default: return Equals(*this, other);
  }
}

namespace {

// Deeper values than this are refused rather than compared on the stack.
constexpr int kMaxCompareNesting = 512;

void CheckNesting(int depth) {
  if (depth > kMaxCompareNesting) throw TemplateError("values nested too deeply to compare");
}

bool EqualsAt(const Value& a, const Value& b, int depth);

}  // namespace

bool Equals(const Value& a, const Value& b) { return EqualsAt(a, b, 0); }

namespace {

bool EqualsAt(const Value& a, const Value& b, int depth) {
  CheckNesting(depth);
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsFloat() || b.IsFloat()) return a.AsNumber() == b.AsNumber();
    const int64_t x = a.IsBool() ? a.AsBool() : a.AsInt();
    const int64_t y = b.IsBool() ? b.AsBool() : b.AsInt();
    return x == y;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kUndefined:
    case Value::Type::kNone: return true;
    case Value::Type::kString: return a.AsString() == b.AsString();
    case Value::Type::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      if (x.is_tuple != y.is_tuple || x.items.size() != y.items.size()) return false;
      for (size_t i = 0; i < x.items.size(); ++i) {
        if (!EqualsAt(x.items[i], y.items[i], depth + 1)) return false;
      }
      return true;
    }
    case Value::Type::kDict: {
      const auto& x = a.AsDict();
      const auto& y = b.AsDict();
      if (x.items.size() != y.items.size()) return false;
      for (const auto& [k, v] : x.items) {
        const Value* other = y.Find(k);
        if (other == nullptr || !EqualsAt(v, *other, depth + 1)) return false;
      }
      return true;
    }
    case Value::Type::kObject: return a.AsObject() == b.AsObject();
    default: return false;
  }
}

int CompareAt(const Value& a, const Value& b, int depth);

}  // namespace

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kUndefined: return "Undefined";
    case Value::Type::kNone: return "NoneType";
    case Value::Type::kBool: return "bool";
    case Value::Type::kInt: return "int";
    case Value::Type::kFloat: return "float";
    case Value::Type::kString: return "str";
    case Value::Type::kList: return v.IsTuple() ? "tuple" : "list";
    case Value::Type::kDict: return "dict";
    case Value::Type::kObject: return v.AsObject()->TypeName();
  }
  return "object";
}

int Compare(const Value& a, const Value& b) { return CompareAt(a, b, 0); }

namespace {

int CompareAt(const Value& a, const Value& b, int depth) {
  CheckNesting(depth);
  if (a.IsNumber() && b.IsNumber()) {
    if (!a.IsFloat() && !b.IsFloat()) {
      const int64_t x = a.IsBool() ? a.AsBool() : a.AsInt();
      const int64_t y = b.IsBool() ? b.AsBool() : b.AsInt();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = a.AsNumber();
    const double y = b.AsNumber();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.IsString() && b.IsString()) {
    // Byte order of UTF-8 is code point order, which is how Python orders str.
    const int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.IsList() && b.IsList() && a.IsTuple() == b.IsTuple()) {
    const auto& x = a.AsList().items;
    const auto& y = b.AsList().items;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (EqualsAt(x[i], y[i], depth + 1)) continue;
      return CompareAt(x[i], y[i], depth + 1);
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  throw TemplateError(std::string("'<' not supported between instances of '") + TypeName(a) +
                      "' and '" + TypeName(b) + "'");
}

}  // namespace

}  // namespace chat_template::jinja
