/*
 * Wraps an Oniguruma regular expression compiled for UTF-8 and lists its non-overlapping matches
 * in a text as byte spans. The library is initialised once per process before the first compile.
 * Each thread reuses one match region for all its searches, so FindAll allocates no region per
 * call. FindAll appends to the caller's vector and does not clear it.
 */
#include "tokenizer/engine/regex.h"

#include <oniguruma.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "tokenizer/engine/utf8.h"

namespace tokenizers::engine {
namespace {

std::string ErrorText(int code, OnigErrorInfo* info) {
  // The buffer is sized by the library's maximum message length; onig_error_code_to_str writes a
  // terminated string into it.
  OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
  onig_error_code_to_str(text, code, info);
  return reinterpret_cast<const char*>(text);
}

void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionFree {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

// One match region per thread, reused by every search that thread makes.
OnigRegion* ThreadRegion() {
  thread_local std::unique_ptr<OnigRegion, RegionFree> region(onig_region_new());
  return region.get();
}

}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  InitializeOnce();
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern_.data());
  const int rc = onig_new(&regex_, begin, begin + pattern_.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    regex_ = nullptr;
    throw std::runtime_error("regular expression '" + pattern_ +
                             "' does not compile: " + ErrorText(rc, &info));
  }
}

Regex::~Regex() {
  if (regex_ != nullptr) onig_free(regex_);
}

void Regex::FindAll(std::string_view text, std::vector<Span>& matches) const {
  OnigRegion* region = ThreadRegion();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  size_t pos = 0;
  // These two record whether a match was already taken and where it ended, so an empty match
  // sitting right at that end can be dropped.
  bool matched_before = false;
  size_t last_match_end = 0;
  // The bound is inclusive, so an empty match at the very end of the text can still be found.
  while (pos <= text.size()) {
    const int rc = onig_search(regex_, str, end, str + pos, end, region, ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) break;
    if (rc < 0) {
      throw std::runtime_error("regular expression '" + pattern_ +
                               "' gave up on the text: " + ErrorText(rc, nullptr));
    }
    const size_t begin = static_cast<size_t>(region->beg[0]);
    const size_t finish = static_cast<size_t>(region->end[0]);
    // An empty match at the previous match's end is skipped. For "a*" on "ab": [0,1) is taken; the
    // empty match at 1 is skipped and pos steps to 2; the empty [2,2) is taken; its repeat at 2
    // then ends the loop.
    if (begin == finish && matched_before && last_match_end == finish) {
      if (pos == text.size()) break;
      // The step is a whole UTF-8 character, so a search never starts inside a multi-byte
      // sequence.
      pos += CharLength(text, pos);
      continue;
    }
    matches.emplace_back(begin, finish);
    // The next search starts where this match ended; the skip above keeps an empty match from
    // repeating forever.
    pos = finish;
    matched_before = true;
    last_match_end = finish;
  }
}

}  // namespace tokenizers::engine
