// The one reader of JSON from outside: pack manifests, tokenizer and configuration files,
// checkpoint headers and the tools' inputs. nlohmann's parser and destructor are iterative, but its
// dump, copy and comparison recurse, and so do the builders that walk a document; a file nested
// 100 000 deep would overflow any thread's stack. So every document is refused past a nesting no
// real file comes near, and error messages show a bounded excerpt of a value, never a dump of it.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torv::common {

// Real tokenizer files, configurations, checkpoint headers and conversations nest under 10 levels.
inline constexpr size_t kMaxJsonDepth = 64;

using JsonSax = nlohmann::json_sax<nlohmann::json>;

// Feeds the events of text to handler, refusing an array or object nested deeper than max_depth
// before the handler sees it. False when the text is not JSON, nests too deep or the handler
// refused an event; error is then one line saying what and where, or empty when the handler
// refused (the handler knows why).
bool SaxParse(std::string_view text, JsonSax& handler, std::string& error,
              size_t max_depth = kMaxJsonDepth);

// The text as one value. False, with value null and a one-line error, when it is not JSON or nests
// deeper than max_depth.
bool ParseJson(std::string_view text, nlohmann::json& value, std::string& error,
               size_t max_depth = kMaxJsonDepth);

// A short text of value for error messages: compact JSON cut at about max_chars characters, with
// containers past a few levels shown as [...] or {...}.
std::string Excerpt(const nlohmann::json& value, size_t max_chars = 120);

// Builds a value from SAX events with a stack of open containers instead of recursion. A reader
// that streams some parts of a document elsewhere forwards the rest of its events here.
class JsonTreeBuilder final : public JsonSax {
 public:
  nlohmann::json& root() { return root_; }
  // Containers open around the next value.
  size_t depth() const { return frames_.size(); }
  // The member being read in the container open at level (0 is the outermost), or empty.
  const std::string& KeyAt(size_t level) const { return frames_[level].key; }
  bool IsObjectAt(size_t level) const { return frames_[level].value->is_object(); }
  // Puts a whole value where the next one goes.
  bool Add(nlohmann::json value) {
    Place(std::move(value));
    return true;
  }

  bool null() override { return Add(nullptr); }
  bool boolean(bool value) override { return Add(value); }
  bool number_integer(number_integer_t value) override { return Add(value); }
  bool number_unsigned(number_unsigned_t value) override { return Add(value); }
  bool number_float(number_float_t value, const string_t&) override { return Add(value); }
  bool string(string_t& value) override { return Add(std::move(value)); }
  bool binary(binary_t& value) override { return Add(std::move(value)); }
  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool key(string_t& key) override;
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    nlohmann::json* value;
    std::string key;  // member being read, for objects
  };

  nlohmann::json* Place(nlohmann::json value);
  bool Open(nlohmann::json container);
  bool Close();

  nlohmann::json root_;
  std::vector<Frame> frames_;
};

}  // namespace torv::common
