// libFuzzer target for the depth-limited JSON reader. Every input is parsed; what the reader
// accepts must be what the library's own parser makes of it and nest no deeper than the limit,
// what it refuses must come with one line of error, and an excerpt of any value stays short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "support/json_nesting_counter.h"

namespace {

using Json = nlohmann::json;
using torv::common::kMaxJsonDepth;

// Small limits reach the refusal with short inputs too.
constexpr size_t kSmallDepth = 3;
constexpr size_t kExcerptChars = 40;
constexpr size_t kCutMark = 3;  // "..." after an excerpt that was cut

void Check(bool condition) {
  if (!condition) abort();
}

void ParseWith(std::string_view text, size_t max_depth) {
  Json value;
  std::string error;
  const bool parsed = torv::common::ParseJson(text, value, error, max_depth);
  // The library's own parser meets the text's nesting (a later duplicate member may replace a
  // deeper one in the value).
  torv::testing::JsonNestingCounter nesting;
  const bool valid = Json::sax_parse(text.begin(), text.end(), &nesting);
  if (!parsed) {
    Check(!error.empty() && error.find('\n') == std::string::npos);
    Check(value.is_null());
    // Refused only for nesting past the limit when the library would take the text.
    Check(!valid || nesting.deepest > max_depth);
    return;
  }
  Check(error.empty());
  Check(valid && nesting.deepest <= max_depth);
  Check(value == Json::parse(text.begin(), text.end()));
  Check(torv::common::Excerpt(value, kExcerptChars).size() <= kExcerptChars + kCutMark);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseWith(text, kSmallDepth);
  ParseWith(text, kMaxJsonDepth);
  return 0;
}
