/*
 * Splits text around added tokens. The constructor indexes the tokens by id and by content, and
 * builds two byte tries: one over raw contents and one over normalized contents. Split walks the
 * text with the trie the caller asks for and takes the longest match at each position. It drops
 * single-word matches that touch a word character and widens matches over nearby whitespace for
 * lstrip and rstrip. It writes gap segments with id -1 between matches. Segments are byte ranges
 * into the given text, in order and never overlapping. A token with empty content makes the
 * constructor throw.
 */
#include "tokenizer/engine/added_vocabulary.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <stdexcept>

#include "tokenizer/engine/utf8.h"

namespace tokenizers::engine {
namespace {

// \w of the reference tokenizers' regular expressions: alphabetic, marks, digits, connectors.
bool IsWordChar(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(cp) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL);
}

bool IsWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Start of the whitespace run that ends at text[end].
size_t WhiteSpaceStartBefore(std::string_view text, size_t end) {
  // Steps back one whole UTF-8 character at a time: DecodeLastChar reports where the last
  // character starts, and end stops after the first non-whitespace character or at 0.
  while (end > 0) {
    size_t start = 0;
    if (!IsWhiteSpace(DecodeLastChar(text.substr(0, end), &start))) break;
    end = start;
  }
  return end;
}

// End of the whitespace run that starts at text[begin].
size_t WhiteSpaceEndAfter(std::string_view text, size_t begin) {
  while (begin < text.size() && IsWhiteSpace(DecodeChar(text, begin))) {
    begin += CharLength(text, begin);
  }
  return begin;
}

// True when the character just before begin or the one at end is a word character; the edges of
// the text count as non-word.
bool TouchesWord(std::string_view text, size_t begin, size_t end) {
  size_t ignored = 0;
  if (begin > 0 && IsWordChar(DecodeLastChar(text.substr(0, begin), &ignored))) return true;
  return end < text.size() && IsWordChar(DecodeChar(text, end));
}

}  // namespace

// first holds the root's child for each byte, -1 for none, so the first step of every lookup is an
// array read rather than a list scan.
AddedVocabulary::Trie::Trie() { std::fill(std::begin(first), std::end(first), -1); }

void AddedVocabulary::Trie::Insert(std::string_view key, int32_t token) {
  int32_t node = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto byte = static_cast<unsigned char>(key[i]);
    int32_t child = -1;
    // Children of node 0 are read from first; deeper nodes scan their list of (byte, child) pairs.
    if (node == 0) {
      child = first[byte];
    } else {
      for (const auto& [b, index] : nodes[node].children) {
        if (b == byte) child = index;
      }
    }
    if (child < 0) {
      child = static_cast<int32_t>(nodes.size());
      nodes.emplace_back();
      nodes[node].children.emplace_back(byte, child);
      // A new child of the root goes both into the root's children list and into first.
      if (node == 0) first[byte] = child;
    }
    node = child;
  }
  // Inserting the same key again overwrites the token stored at its node.
  nodes[node].token = token;
}

int32_t AddedVocabulary::Trie::LongestAt(std::string_view text, size_t pos, size_t* end) const {
  // pos must be below text.size(). i is the end of the bytes matched so far, so each node that
  // carries a token records the match [pos, i): with keys "ab" and "abc" and text "abd" at 0, the
  // result is "ab" with end 2. end is written only when something matches; otherwise -1 is
  // returned.
  int32_t node = first[static_cast<unsigned char>(text[pos])];
  int32_t found = -1;
  for (size_t i = pos + 1; node >= 0; ++i) {
    if (nodes[node].token >= 0) {
      found = nodes[node].token;
      *end = i;
    }
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    int32_t child = -1;
    for (const auto& [b, index] : nodes[node].children) {
      if (b == byte) {
        child = index;
        break;
      }
    }
    node = child;
  }
  return found;
}

AddedVocabulary::AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer)
    : tokens_(std::move(tokens)) {
  by_id_.reserve(tokens_.size());
  by_content_.reserve(tokens_.size());
  for (size_t i = 0; i < tokens_.size(); ++i) {
    const AddedToken& token = tokens_[i];
    if (token.content.empty()) {
      throw std::runtime_error("added token " + std::to_string(token.id) + " has no content");
    }
    by_id_[token.id] = i;
    by_content_[token.content] = i;
  }
  // Inserted after the maps are complete: a later duplicate replaces an earlier one everywhere.
  for (const auto& [content, index] : by_content_) {
    const AddedToken& token = tokens_[index];
    // Unnormalized tokens are matched on raw text by their content; normalized ones by their
    // content after the given normalizer, and skipped if that leaves nothing.
    if (!token.normalized) {
      raw_.Insert(content, static_cast<int32_t>(index));
      continue;
    }
    std::string key = token.content;
    if (normalizer != nullptr) normalizer->Normalize(key);
    if (!key.empty()) normalized_.Insert(key, static_cast<int32_t>(index));
  }
}

void AddedVocabulary::Split(std::string_view text, bool normalized,
                            std::vector<Segment>& out) const {
  // The caller says whether its text is normalized, and that picks the trie.
  const Trie& trie = normalized ? normalized_ : raw_;
  size_t taken = 0;  // end of the last segment written
  size_t pos = 0;
  while (pos < text.size()) {
    size_t match_end = 0;
    const int32_t index = trie.LongestAt(text, pos, &match_end);
    // No added token starts here, so move one byte on; text with no matches ends as a single gap
    // segment.
    if (index < 0) {
      ++pos;
      continue;
    }
    const AddedToken& token = tokens_[index];
    size_t begin = pos;
    size_t end = match_end;
    pos = match_end;
    // A rejected single-word match still moves pos past its bytes, so no match starting inside it
    // is tried.
    if (token.single_word && TouchesWord(text, begin, end)) continue;
    // lstrip swallows whitespace before the token but never reaches into the previous segment,
    // because begin stays at or after taken.
    if (token.lstrip) begin = std::max(WhiteSpaceStartBefore(text, begin), taken);
    if (token.rstrip) end = WhiteSpaceEndAfter(text, end);
    if (taken < begin) out.push_back({-1, taken, begin});
    out.push_back({token.id, begin, end});
    taken = end;
    // After rstrip, scanning resumes past the swallowed whitespace.
    pos = end;
  }
  if (taken < text.size()) out.push_back({-1, taken, text.size()});
}

const AddedToken* AddedVocabulary::FindById(int32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::FindByContent(std::string_view content) const {
  auto it = by_content_.find(content);
  return it == by_content_.end() ? nullptr : &tokens_[it->second];
}

}  // namespace tokenizers::engine
