// The BPE model of tokenizer definitions, with the semantics of Hugging Face tokenizers: each
// piece starts as one symbol per character (or, with byte_fallback, per byte of a character the
// vocabulary lacks: <0xNN>; or the unknown token, fused when fuse_unk), and adjacent symbols are
// joined by the lowest-ranked merge rule until none applies. ignore_merges takes a piece that is
// itself in the vocabulary as one token.
//
// In byte-level mode the pieces are raw bytes and each byte is the symbol of its byte-level
// character. Encoding bytes directly, instead of rewriting every text into the byte-level
// alphabet first, is what keeps the hot path free of allocations.
//
// Threads: Encode may run on several threads at once; the cache of encoded pieces is the only
// shared state and its lock orders all access to it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tokenizer/engine/merge_table.h"
#include "tokenizer/engine/token_index.h"

namespace tokenizers::engine {

// The highest token id a vocabulary may use. The id table is dense, so an absurd id in a
// malformed file must not turn into an absurd allocation; real vocabularies stay far below.
inline constexpr int64_t kMaxTokenId = (int64_t{1} << 22) - 1;

struct BpeOptions {
  bool byte_level = false;     // pieces are raw bytes (the definition ends with ByteLevel)
  bool byte_fallback = false;  // unknown characters become <0xNN> byte tokens
  bool fuse_unk = false;       // consecutive unknown characters become one unknown token
  bool ignore_merges = false;  // a piece found in the vocabulary is one token
  std::string unk_token;       // empty: unknown characters are dropped
};

class BpeModel {
 public:
  // Throws std::runtime_error when an id is out of range, a merge rule names a token that is not
  // in the vocabulary or the unknown token is missing from it.
  BpeModel(std::vector<std::pair<std::string, int64_t>> vocab,
           const std::vector<std::pair<std::string, std::string>>& merges, BpeOptions options);

  // Appends the ids of one piece.
  void Encode(std::string_view piece, std::vector<int32_t>& ids) const;

  int32_t TokenToId(std::string_view token) const { return index_.Find(token); }
  // Nothing when no token has the id.
  std::optional<std::string_view> IdToToken(int32_t id) const;
  size_t VocabSize() const { return index_.size(); }

 private:
  // Pieces seen before, with their ids. Bounded: it starts over when full.
  class PieceCache {
   public:
    bool Lookup(std::string_view piece, std::vector<int32_t>& ids);
    void Insert(std::string_view piece, const int32_t* ids, size_t count);

   private:
    std::mutex mutex_;              // guards keys_ and entries_
    std::deque<std::string> keys_;  // the keys' bytes; a deque never moves them
    std::unordered_map<std::string_view, std::vector<int32_t>> entries_;
  };

  int32_t WholePieceId(std::string_view piece) const;
  void MergePiece(std::string_view piece, std::vector<int32_t>& ids) const;

  BpeOptions options_;
  TokenIndex index_;
  std::vector<TokenIndex::Key> id_to_key_;  // kNoKey for ids no token has
  TokenIndex byte_pieces_;                  // byte-level ignore_merges only: tokens as raw bytes
  MergeTable merges_;
  std::array<int32_t, 256> byte_ids_{};           // byte-level symbol of each byte, or -1
  std::array<int32_t, 256> byte_fallback_ids_{};  // <0xNN> token of each byte, or -1
  int32_t unk_id_ = -1;
  mutable PieceCache cache_;  // encoding is const to callers; the cache only remembers
};

}  // namespace tokenizers::engine
