// A SAX handler that lets every event of a JSON text pass and counts the deepest nesting of
// containers it is shown, for tests of the reader's depth limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "common/json_reader.h"

namespace torv::testing {

class JsonNestingCounter final : public common::JsonSax {
 public:
  size_t deepest = 0;
  bool refuse_strings = false;  // refuse every string, to stand for a handler that refuses

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return !refuse_strings; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Open() {
    deepest = std::max(deepest, ++depth_);
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
};

}  // namespace torv::testing
