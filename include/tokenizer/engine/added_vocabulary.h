// Added tokens (special or not) of a tokenizer definition, found in a text before anything else
// touches it so that normalisation and pre-tokenization never break them. Matching follows
// Hugging Face tokenizers: leftmost, then longest; tokens with "normalized" set are looked for in
// normalised text (with their content normalised the same way), the others in the raw text;
// "single_word" discards a match that touches a word character; "lstrip"/"rstrip" make the token
// take the whitespace on its left/right.
//
// Threads: immutable after construction; Split may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/engine/normalizer.h"

namespace tokenizers::engine {

struct AddedToken {
  int32_t id = -1;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

class AddedVocabulary {
 public:
  // A run of the text: a matched token (id >= 0) or plain text (id -1).
  struct Segment {
    int32_t id;
    size_t begin;
    size_t end;
  };

  // normalizer (may be null) normalises the content of tokens that match normalised text.
  AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer);

  // Cuts text into segments, matching the tokens of one kind (normalized or not). Empty plain
  // runs are left out.
  void Split(std::string_view text, bool normalized, std::vector<Segment>& out) const;

  const AddedToken* FindById(int32_t id) const;
  const AddedToken* FindByContent(std::string_view content) const;
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  // Byte trie of token contents; node 0 is the root.
  struct Trie {
    struct Node {
      std::vector<std::pair<unsigned char, int32_t>> children;
      int32_t token = -1;  // index into tokens_ of the token ending here
    };
    std::vector<Node> nodes{Node{}};
    int32_t first[256];  // child of the root for each first byte, -1 when none

    Trie();

    void Insert(std::string_view key, int32_t token);
    // Longest token starting at text[pos]: its index, and its end in *end; -1 when none.
    int32_t LongestAt(std::string_view text, size_t pos, size_t* end) const;
  };

  std::vector<AddedToken> tokens_;
  std::unordered_map<int32_t, size_t> by_id_;
  std::unordered_map<std::string_view, size_t> by_content_;
  Trie raw_;
  Trie normalized_;
};

}  // namespace tokenizers::engine
