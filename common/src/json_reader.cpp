#include "common/json_reader.h"

#include <utility>

namespace torv::common {
namespace {

using Json = nlohmann::json;

// Error lines stay one short line even when the parser quotes a long token.
constexpr size_t kMaxErrorChars = 200;
// Levels of nesting an excerpt shows before it abbreviates a container.
constexpr int kExcerptLevels = 3;

// Cuts text to about max_chars, on a UTF-8 character boundary, marking the cut.
void Cut(std::string& text, size_t max_chars) {
  if (text.size() <= max_chars) return;
  size_t end = max_chars;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
}

// Byte offset of the first container opened deeper than max_depth, brackets inside strings aside.
size_t OffsetPastDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// Passes every event on, refusing a container that would open deeper than the limit, and keeps
// the parser's own error for the caller.
class DepthLimit final : public JsonSax {
 public:
  DepthLimit(JsonSax& inner, size_t max_depth) : inner_(inner), max_depth_(max_depth) {}

  bool too_deep() const { return too_deep_; }
  const std::string& syntax_error() const { return syntax_error_; }

  bool null() override { return inner_.null(); }
  bool boolean(bool value) override { return inner_.boolean(value); }
  bool number_integer(number_integer_t value) override { return inner_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return inner_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override {
    return inner_.number_float(value, text);
  }
  bool string(string_t& value) override { return inner_.string(value); }
  bool binary(binary_t& value) override { return inner_.binary(value); }
  bool key(string_t& key) override { return inner_.key(key); }
  bool start_object(std::size_t size) override { return Enter() && inner_.start_object(size); }
  bool end_object() override {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t size) override { return Enter() && inner_.start_array(size); }
  bool end_array() override {
    --depth_;
    return inner_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library's prefix ("[json.exception.parse_error.101] ") names its own code, not the file.
    std::string text = e.what();
    const size_t prefix = text.find("] ");
    syntax_error_ = prefix == std::string::npos ? text : text.substr(prefix + 2);
    Cut(syntax_error_, kMaxErrorChars);
    return false;
  }

 private:
  bool Enter() {
    if (depth_ == max_depth_) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  JsonSax& inner_;
  const size_t max_depth_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::string syntax_error_;
};

void AppendString(const std::string& text, size_t max_chars, std::string& out) {
  // Only what can show is quoted: the rest of a long string would be cut anyway.
  std::string shown = text.substr(0, max_chars);
  out += Json(std::move(shown)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends value, at most `levels` containers deep; stops adding members once out is long enough.
void AppendExcerpt(const Json& value, int levels, size_t max_chars, std::string& out) {
  if (value.is_string()) {
    AppendString(value.get_ref<const std::string&>(), max_chars, out);
    return;
  }
  if (!value.is_structured()) {
    out += value.dump();
    return;
  }
  const bool object = value.is_object();
  if (levels == 0) {
    out += object ? "{...}" : "[...]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    if (out.size() > max_chars) {
      out += "...";
      break;
    }
    if (object) {
      AppendString(it.key(), max_chars, out);
      out += ':';
    }
    AppendExcerpt(*it, levels - 1, max_chars, out);
  }
  out += object ? '}' : ']';
}

}  // namespace

bool SaxParse(std::string_view text, JsonSax& handler, std::string& error, size_t max_depth) {
  error.clear();
  DepthLimit limited(handler, max_depth);
  if (Json::sax_parse(text.begin(), text.end(), &limited)) return true;
  if (limited.too_deep()) {
    error = "nested deeper than " + std::to_string(max_depth) + " levels at byte " +
            std::to_string(OffsetPastDepth(text, max_depth));
  } else {
    error = limited.syntax_error();
  }
  return false;
}

bool ParseJson(std::string_view text, Json& value, std::string& error, size_t max_depth) {
  JsonTreeBuilder builder;
  if (!SaxParse(text, builder, error, max_depth)) {
    value = nullptr;
    return false;
  }
  value = std::move(builder.root());
  return true;
}

std::string Excerpt(const Json& value, size_t max_chars) {
  std::string out;
  AppendExcerpt(value, kExcerptLevels, max_chars, out);
  Cut(out, max_chars);
  return out;
}

bool JsonTreeBuilder::key(string_t& key) {
  frames_.back().key = std::move(key);
  return true;
}

Json* JsonTreeBuilder::Place(Json value) {
  if (frames_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Json& parent = *frames_.back().value;
  if (parent.is_array()) {
    parent.push_back(std::move(value));
    return &parent.back();
  }
  Json& slot = parent[frames_.back().key];
  slot = std::move(value);
  return &slot;
}

// The parent does not grow while a child is open, so the child's address stays valid.
bool JsonTreeBuilder::Open(Json container) {
  frames_.push_back({Place(std::move(container)), {}});
  return true;
}

bool JsonTreeBuilder::Close() {
  frames_.pop_back();
  return true;
}

}  // namespace torv::common
