/*
 * Implements template values: an insertion-ordered dict store, the Value constructors and queries,
 * and the equality, ordering and hashing behind lookups and comparisons. DictData keeps its items
 * in a vector and, from kIndexedSize items on, also keeps a probing table of positions hashed by
 * HashOf, so HashOf and Equals must agree on which values are equal. List and Dict refuse nesting
 * beyond kMaxValueDepth, which bounds the recursion of Equals, Compare and HashOf. Those three
 * charge each visit to the innermost WalkBudget of the current thread, which throws once its limit
 * is passed.
 */
#include <chat_template/jinja/value.h>

#include <chat_template/jinja/error.h>

#include <algorithm>
#include <functional>

namespace chat_template::jinja {

size_t DictData::size() const { return items_.size(); }

// Returns the matching item's index, or items_.size() when none matches. Without a table it scans
// in order and ignores hash; with one it probes linearly from hash & mask until an empty slot,
// checking stored hashes before calling same.
template <typename Key, typename Same>
size_t DictData::Position(const Key& key, size_t hash, Same same) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (same(items_[i].first, key)) return i;
    }
    return items_.size();
  }
  // hash & mask works as hash modulo the table size only when that size is a power of two.
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    // Slots hold position plus one, so 0 marks an empty slot.
    const size_t i = slots_[slot] - 1;
    if (hashes_[i] == hash && same(items_[i].first, key)) return i;
  }
  return items_.size();
}

size_t DictData::Position(const Value& key) const {
  return Position(key, slots_.empty() ? 0 : HashOf(key), Equals);
}

const Value* DictData::Find(const Value& key) const {
  const size_t i = Position(key);
  return i < items_.size() ? &items_[i].second : nullptr;
}

// Matches only string keys, without building a Value; the probe starts at the right slot because
// HashOf hashes strings with the same std::hash<std::string>.
const Value* DictData::Find(const std::string& key) const {
  const size_t i = Position(
      key, slots_.empty() ? 0 : std::hash<std::string>()(key),
      [](const Value& k, const std::string& s) { return k.IsString() && k.AsString() == s; });
  return i < items_.size() ? &items_[i].second : nullptr;
}

// Puts items_[position] in the table, first growing the table when it would be over half full.
void DictData::Index(size_t position) {
  // Example: with 16 slots, position 8 gives 2 * 9 = 18 > 16, so the table is rebuilt with max(4 *
  // kIndexedSize, 32) slots and positions 0..7 are reinserted before 8; staying at most half full
  // means probing always ends at an empty slot.
  if (2 * (position + 1) > slots_.size()) {
    slots_.assign(std::max<size_t>(4 * kIndexedSize, 2 * slots_.size()), 0);
    for (size_t i = 0; i < position; ++i) Index(i);
  }
  const size_t mask = slots_.size() - 1;
  size_t slot = hashes_[position] & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<uint32_t>(position + 1);
}

void DictData::Set(Value key, Value value) {
  // What may raise (hashing and comparing count against the render's steps) comes before any
  // change, so that a dict is never left half updated.
  const bool indexed = !slots_.empty();
  // True for the insertion that brings the dict to kIndexedSize items; that insertion builds the
  // table for all of them at once.
  const bool indexing = !indexed && items_.size() + 1 == kIndexedSize;
  const size_t hash = indexed || indexing ? HashOf(key) : 0;
  const size_t i = Position(key, hash, Equals);
  if (i < items_.size()) {
    // depth_ only grows, so a shallower replacement leaves it unchanged; the key keeps its place
    // in insertion order.
    depth_ = std::max(depth_, Depth(value) + 1);
    items_[i].second = std::move(value);
    return;
  }
  std::vector<size_t> hashes;
  if (indexing) {
    for (const Item& item : items_) hashes.push_back(HashOf(item.first));
    hashes.push_back(hash);
  }
  // Depth is checked by Value::Dict, not here.
  depth_ = std::max({depth_, Depth(key) + 1, Depth(value) + 1});
  items_.emplace_back(std::move(key), std::move(value));
  if (indexed) {
    hashes_.push_back(hash);
    Index(items_.size() - 1);
  } else if (indexing) {
    hashes_ = std::move(hashes);
    for (size_t k = 0; k < items_.size(); ++k) Index(k);
  }
}

// Also drops the table and resets the depth.
void DictData::Clear() { *this = DictData(); }

Value Object::GetAttr(const std::string& name) const {
  return Value::Undefined("'" + std::string(TypeName()) + " object' has no attribute '" + name +
                          "'");
}

// false means the object accepts no attribute assignment.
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

namespace {

void CheckDepth(int depth) {
  if (depth > kMaxValueDepth) {
    throw TemplateError("value nested deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
}

}  // namespace

// Depth is one more than the deepest item, and 1 when the list is empty. Example: [[1]] has an
// inner depth of 2 and an outer depth of 3.
Value Value::List(std::vector<Value> items, bool is_tuple) {
  int depth = 1;
  for (const Value& item : items) depth = std::max(depth, Depth(item) + 1);
  CheckDepth(depth);
  Value v;
  v.data_ = std::make_shared<const ListData>(ListData{std::move(items), is_tuple, depth});
  return v;
}

Value Value::Dict(DictData dict) {
  CheckDepth(dict.depth());
  Value v;
  v.data_ = std::make_shared<const DictData>(std::move(dict));
  return v;
}

// Values that are neither bool nor int go to AsFloat, so the value must be a number.
double Value::AsNumber() const {
  switch (type()) {
    case Type::kBool: return AsBool() ? 1.0 : 0.0;
    case Type::kInt: return static_cast<double>(AsInt());
    default: return AsFloat();
  }
}

const std::string& Value::UndefinedHint() const {
  static const std::string kNone;
  // std::get throws unless the value is undefined; a null hint reads as an empty string.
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
    case Type::kDict: return !AsDict().empty();
    case Type::kObject: return true;
  }
  return false;
}

// Identity, like Python's is: strings, lists and dicts match only when they share stored data,
// objects when their pointers match, and other scalars by value.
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

// Innermost budget of this thread; each WalkBudget installs itself and restores the previous one
// when destroyed, so budgets must end in reverse order of creation.
thread_local WalkBudget* walk_budget = nullptr;

}  // namespace

WalkBudget::WalkBudget(int64_t& steps, int64_t max_steps)
    : previous_(walk_budget), steps_(steps), max_steps_(max_steps) {
  walk_budget = this;
}

WalkBudget::~WalkBudget() { walk_budget = previous_; }

void WalkBudget::Count(size_t units) {
  WalkBudget* budget = walk_budget;
  // Outside any budget, counting does nothing.
  if (budget == nullptr) return;
  // steps_ refers to the caller's counter, so the count outlives the budget.
  budget->steps_ += static_cast<int64_t>(units);
  if (budget->steps_ > budget->max_steps_) {
    throw TemplateError("template took more than " + std::to_string(budget->max_steps_) + " steps");
  }
}

// Equals, Compare and HashOf recurse once per level of their operands, which kMaxValueDepth
// bounds, and count what they visit.
bool Equals(const Value& a, const Value& b) {
  WalkBudget::Count(1);
  // Numbers compare across types, so 1, 1.0 and True are equal; without a float both sides stay
  // int64_t, so large integers are not rounded through double.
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
    case Value::Type::kString:
      // One extra step for every 16 bytes of the shorter string.
      WalkBudget::Count(std::min(a.AsString().size(), b.AsString().size()) / 16);
      return a.AsString() == b.AsString();
    case Value::Type::kList: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      // A tuple never equals a list.
      if (x.is_tuple != y.is_tuple || x.items.size() != y.items.size()) return false;
      for (size_t i = 0; i < x.items.size(); ++i) {
        if (!Equals(x.items[i], y.items[i])) return false;
      }
      return true;
    }
    case Value::Type::kDict: {
      const auto& x = a.AsDict();
      const auto& y = b.AsDict();
      // Key order is ignored: each key of x is looked up in y.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x.items()) {
        const Value* other = y.Find(k);
        if (other == nullptr || !Equals(v, *other)) return false;
      }
      return true;
    }
    case Value::Type::kObject: return a.AsObject() == b.AsObject();
    default: return false;
  }
}

int Depth(const Value& v) {
  switch (v.type()) {
    case Value::Type::kList: return v.AsList().depth;
    case Value::Type::kDict: return v.AsDict().depth();
    case Value::Type::kObject: return v.AsObject()->Depth();
    default: return 1;
  }
}

size_t HashOf(const Value& v) {
  WalkBudget::Count(1);
  const auto mix = [](size_t seed, size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  switch (v.type()) {
    case Value::Type::kUndefined: return 0x5bd1e995;
    case Value::Type::kNone: return 0x27d4eb2f;
    // Numbers that compare equal (1, 1.0, True) hash as the same double; 0.0 and -0.0 alike.
    case Value::Type::kBool:
    case Value::Type::kInt:
    case Value::Type::kFloat: {
      const double x = v.AsNumber();
      return x == 0.0 ? 0 : std::hash<double>()(x);
    }
    case Value::Type::kString:
      WalkBudget::Count(v.AsString().size() / 16);
      return std::hash<std::string>()(v.AsString());
    case Value::Type::kList: {
      // Tuples and lists start from different seeds, and items are folded in order.
      size_t h = v.IsTuple() ? 1 : 2;
      for (const Value& item : v.AsList().items) h = mix(h, HashOf(item));
      return h;
    }
    // Equal dicts may hold their keys in different orders.
    case Value::Type::kDict: return mix(3, v.AsDict().size());
    // Hashes by address, as Equals compares objects by pointer.
    case Value::Type::kObject: return std::hash<const void*>()(v.AsObject());
  }
  return 0;
}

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

// Returns -1, 0 or 1: numbers across types, strings by bytes, and lists or tuples item by item.
// Example: [1, 2] against [1, 3] skips the equal first items and returns -1 from 2 < 3; [1]
// against [1, 2] runs out of items, and the shorter one is smaller.
int Compare(const Value& a, const Value& b) {
  WalkBudget::Count(1);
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
    WalkBudget::Count(std::min(a.AsString().size(), b.AsString().size()) / 16);
    const int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // A list and a tuple are not ordered against each other.
  if (a.IsList() && b.IsList() && a.IsTuple() == b.IsTuple()) {
    const auto& x = a.AsList().items;
    const auto& y = b.AsList().items;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (Equals(x[i], y[i])) continue;
      return Compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  // Any other pairing, such as a string and a number, raises this error.
  throw TemplateError(std::string("'<' not supported between instances of '") + TypeName(a) +
                      "' and '" + TypeName(b) + "'");
}

}  // namespace chat_template::jinja
