#include "torv_components/stream_decoder.h"

#include <string_view>

namespace torv::torv_components {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes at the end of text taken by replacement characters: what decoders give for bytes of a
// character whose other bytes have not arrived yet.
size_t PendingTail(const std::string& text) {
  size_t end = text.size();
  while (end >= kReplacement.size() &&
         std::string_view(text).substr(end - kReplacement.size(), kReplacement.size()) ==
             kReplacement) {
    end -= kReplacement.size();
  }
  return text.size() - end;
}

}  // namespace

std::string StreamDecoder::Push(int32_t id) {
  window_.push_back(id);
  const std::string text = tokenizer_.Decode(window_);
  const size_t pending = PendingTail(text);
  const size_t stable = text.size() - pending;
  std::string piece;
  if (stable > emitted_) {
    piece = text.substr(emitted_, stable - emitted_);
    emitted_ = stable;
  }
  if (pending == 0 && window_.size() > 1) {
    // The text ends on a complete character: keep only the last token as context.
    window_.erase(window_.begin(), window_.end() - 1);
    emitted_ = tokenizer_.Decode(window_).size();
  }
  return piece;
}

std::string StreamDecoder::Flush() {
  std::string rest;
  if (!window_.empty()) {
    const std::string text = tokenizer_.Decode(window_);
    if (text.size() > emitted_) rest = text.substr(emitted_);
  }
  Reset();
  return rest;
}

void StreamDecoder::Reset() {
  window_.clear();
  emitted_ = 0;
}

}  // namespace torv::torv_components
