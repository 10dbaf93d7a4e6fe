// Streams the text of one answer token by token without ever breaking a character.
//
// Tokenizer::Decode(id) turns each token into text on its own, so a character whose UTF-8 bytes
// are spread over several tokens (most Chinese characters and emoji with byte-level BPE, every
// byte-fallback piece such as <0xE4>) would reach the application as replacement characters or
// literal byte pieces. StreamDecoder decodes the answer's recent tokens together and hands out
// only text that no later token can change: every piece is valid UTF-8, bytes of an incomplete
// character wait for the tokens that complete them, and the pieces of an answer, with Flush's
// rest, concatenate to exactly Tokenizer::Decode of all its ids.
//
// Threads: one StreamDecoder per request, used from that request's thread. The tokenizer must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "torv_components/tokenizer.h"

namespace torv::torv_components {

class StreamDecoder {
 public:
  explicit StreamDecoder(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}

  // Text that the id completes; empty while it only adds to an incomplete character. Special
  // tokens come out as their text, so the end-of-sequence id is not meant to be pushed.
  std::string Push(int32_t id);

  // Ends the answer: the text still held back, with bytes that never formed a character
  // replaced by U+FFFD. The decoder is then ready for a new answer.
  std::string Flush();

  // Forgets the current answer without returning its rest.
  void Reset();

 private:
  const Tokenizer& tokenizer_;
  // Ids since the last point where the text ended on a complete character, plus the one token
  // before it: decoders that treat the first token of a text specially (a leading space that
  // is stripped) then see it as they do in the whole answer.
  std::vector<int32_t> window_;
  size_t emitted_ = 0;  // bytes of Decode(window_) already handed out
};

}  // namespace torv::torv_components
