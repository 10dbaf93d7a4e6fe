/*
 * Encodes a pre-split piece into BPE token ids. The constructor builds several tables: a token
 * index from the vocabulary, a table from id back to token, a merge table keyed by the left and
 * right ids holding each rule's rank and result, and per-byte id tables for byte-level and
 * byte-fallback modes. Encode tries the whole piece when merges are ignored, then a mutex-guarded
 * piece cache. Otherwise MergePiece maps each character or byte to an id, falling back to byte
 * tokens or the unknown token, and applies merges lowest rank first.
 */
#include "tokenizer/engine/bpe_model.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tokenizer/engine/byte_level.h"
#include "tokenizer/engine/utf8.h"

namespace tokenizers::engine {
namespace {

// Pieces this long rarely repeat; caching them would only evict useful entries.
constexpr size_t kMaxCachedPieceBytes = 256;
// Entries kept before the cache starts over: enough for the working vocabulary of long texts.
constexpr size_t kCacheCapacity = 1 << 16;
// Marks ids no token has; no key starts there because keys are far shorter than 4 GB.
constexpr TokenIndex::Key kNoKey{UINT32_MAX, 0};

// A token in MergePiece's doubly linked list; a merged-away symbol stays in the vector with alive
// false.
struct Symbol {
  int32_t id;
  int32_t prev;  // index of the live symbol on the left, -1 at the start
  int32_t next;  // index of the live symbol on the right, -1 at the end
  bool alive;
};

// A merge waiting to be applied: lower rank first, then the leftmost.
struct Candidate {
  int32_t rank;
  int32_t pos;
  int32_t new_id;
};

// Heap comparator: the heap's front is the candidate later than none, the lowest rank and, on
// ties, the leftmost.
bool LaterCandidate(const Candidate& a, const Candidate& b) {
  return a.rank != b.rank ? a.rank > b.rank : a.pos > b.pos;
}

// Spells a byte with two uppercase hex digits, so byte 10 gives "<0x0A>"; eight chars hold its
// seven plus the terminator.
std::string ByteFallbackToken(unsigned char b) {
  char text[8];
  std::snprintf(text, sizeof(text), "<0x%02X>", b);
  return text;
}

}  // namespace

// Appends the cached ids to ids rather than replacing them, as Encode does when it merges.
bool BpeModel::PieceCache::Lookup(std::string_view piece, std::vector<int32_t>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(piece);
  if (it == entries_.end()) return false;
  ids.insert(ids.end(), it->second.begin(), it->second.end());
  return true;
}

void BpeModel::PieceCache::Insert(std::string_view piece, const int32_t* ids, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.count(piece) != 0) return;  // another thread encoded it meanwhile
  // At capacity the whole cache is dropped at once rather than evicted entry by entry; keys_ goes
  // with it, since it holds the copies the entries are keyed by.
  if (entries_.size() >= kCacheCapacity) {
    entries_.clear();
    keys_.clear();
  }
  keys_.emplace_back(piece);
  entries_.emplace(keys_.back(), std::vector<int32_t>(ids, ids + count));
}

BpeModel::BpeModel(std::vector<std::pair<std::string, int64_t>> vocab,
                   const std::vector<std::pair<std::string, std::string>>& merges,
                   BpeOptions options)
    : options_(std::move(options)) {
  // The first pass checks each id is in [0, kMaxTokenId] and gathers the largest id and the total
  // token bytes, so the index is reserved once.
  int64_t max_id = -1;
  size_t total_bytes = 0;
  for (const auto& [token, id] : vocab) {
    if (id < 0 || id > kMaxTokenId) {
      throw std::runtime_error("model.vocab: id " + std::to_string(id) + " of '" + token +
                               "' is out of range [0, " + std::to_string(kMaxTokenId) + "]");
    }
    max_id = std::max(max_id, id);
    total_bytes += token.size();
  }
  index_.Reserve(vocab.size(), total_bytes);
  // Ids need not be dense: with ids 0 and 2 the table has 3 slots, and slot 1 stays kNoKey, which
  // IdToToken reports as no token.
  id_to_key_.assign(static_cast<size_t>(max_id + 1), kNoKey);
  for (const auto& [token, id] : vocab) {
    id_to_key_[static_cast<size_t>(id)] = index_.Insert(token, static_cast<int32_t>(id));
  }
  // vocab was taken by value and isn't needed once the index holds the tokens.
  vocab.clear();

  merges_.Reserve(merges.size());
  std::string joined;
  // A rule's rank is its position in the list, so earlier rules win, and the message counts rules
  // from 1. Left, right and their concatenation must all be in the vocabulary; missing names the
  // first one that is absent.
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [left, right] = merges[rank];
    joined.assign(left).append(right);
    const int32_t left_id = TokenToId(left);
    const int32_t right_id = TokenToId(right);
    const int32_t new_id = TokenToId(joined);
    if (left_id < 0 || right_id < 0 || new_id < 0) {
      const std::string& missing = left_id < 0 ? left : right_id < 0 ? right : joined;
      throw std::runtime_error("model.merges: rule " + std::to_string(rank + 1) + " ('" + left +
                               "' '" + right + "') needs '" + missing +
                               "', which is not in the vocabulary");
    }
    merges_.Insert(left_id, right_id, {static_cast<int32_t>(rank), new_id});
  }

  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    // Single-byte ids, -1 when the mode is off or the token is absent: in byte-level mode the
    // byte's visible character, in fallback mode its "<0xXX>" token.
    byte_ids_[b] = options_.byte_level ? TokenToId(ByteLevelChar(byte)) : -1;
    byte_fallback_ids_[b] = options_.byte_fallback ? TokenToId(ByteFallbackToken(byte)) : -1;
  }
  // An unk_token that is set must be in the vocabulary, or construction fails.
  if (!options_.unk_token.empty()) {
    unk_id_ = TokenToId(options_.unk_token);
    if (unk_id_ < 0) {
      throw std::runtime_error("model.unk_token '" + options_.unk_token +
                               "' is not in the vocabulary");
    }
  }
  // In byte-level mode a piece holds raw bytes while tokens are spelled in byte-level characters.
  // Each token is therefore indexed again by its decoded bytes for the whole-piece lookup, and a
  // token that doesn't decode is left out.
  if (options_.byte_level && options_.ignore_merges) {
    byte_pieces_.Reserve(index_.size(), 0);
    std::string bytes;
    index_.ForEach([&](std::string_view token, int32_t id) {
      bytes.clear();
      if (ByteLevelToBytes(token, bytes)) byte_pieces_.Insert(bytes, id);
    });
  }
}

std::optional<std::string_view> BpeModel::IdToToken(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= id_to_key_.size()) return std::nullopt;
  const TokenIndex::Key key = id_to_key_[static_cast<size_t>(id)];
  if (key.offset == kNoKey.offset) return std::nullopt;
  return index_.View(key);
}

int32_t BpeModel::WholePieceId(std::string_view piece) const {
  return options_.byte_level ? byte_pieces_.Find(piece) : TokenToId(piece);
}

void BpeModel::Encode(std::string_view piece, std::vector<int32_t>& ids) const {
  if (piece.empty()) return;
  // With ignore_merges, a piece that is a whole vocabulary token becomes one id; otherwise it is
  // merged as usual.
  if (options_.ignore_merges) {
    const int32_t id = WholePieceId(piece);
    if (id >= 0) {
      ids.push_back(id);
      return;
    }
  }
  // A single character has nothing to merge: not worth a trip to the cache.
  const size_t first_length = options_.byte_level ? 1 : CharLength(piece, 0);
  if (first_length == piece.size()) {
    MergePiece(piece, ids);
    return;
  }
  // Only pieces below 256 bytes are cached, and what is stored is the ids this call appended, from
  // first onward.
  const bool cacheable = piece.size() < kMaxCachedPieceBytes;
  if (cacheable && cache_.Lookup(piece, ids)) return;
  const size_t first = ids.size();
  MergePiece(piece, ids);
  if (cacheable) cache_.Insert(piece, ids.data() + first, ids.size() - first);
}

void BpeModel::MergePiece(std::string_view piece, std::vector<int32_t>& ids) const {
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  // prev and next assume consecutive adds; the last symbol's next is set to -1 after the scan.
  const auto add = [&symbols](int32_t id) {
    const auto index = static_cast<int32_t>(symbols.size());
    symbols.push_back({id, index - 1, index + 1, true});
  };
  int32_t pending_unk = -1;  // an unknown token not yet added, so that the next can fuse into it
  const auto flush_unk = [&] {
    if (pending_unk >= 0) add(pending_unk);
    pending_unk = -1;
  };

  for (size_t pos = 0; pos < piece.size();) {
    const size_t length = options_.byte_level ? 1 : CharLength(piece, pos);
    const std::string_view unit = piece.substr(pos, length);
    pos += length;
    const int32_t id =
        options_.byte_level ? byte_ids_[static_cast<unsigned char>(unit[0])] : TokenToId(unit);
    // A unit with its own id first writes out any pending unknown token, so the order is kept.
    if (id >= 0) {
      flush_unk();
      add(id);
      continue;
    }
    // The character as the vocabulary would spell it, for its byte tokens.
    const std::string_view spelled =
        options_.byte_level ? std::string_view(ByteLevelChar(static_cast<unsigned char>(unit[0])))
                            : unit;
    // Byte fallback applies only if every byte of the spelling has a fallback token; otherwise the
    // unit goes to the unknown token.
    if (options_.byte_fallback && std::all_of(spelled.begin(), spelled.end(), [this](char c) {
          return byte_fallback_ids_[static_cast<unsigned char>(c)] >= 0;
        })) {
      flush_unk();
      for (char c : spelled) add(byte_fallback_ids_[static_cast<unsigned char>(c)]);
      continue;
    }
    // With neither fallback nor an unknown token, the unit is dropped.
    if (unk_id_ < 0) continue;
    // With fuse_unk, two unknown units in a row give one unknown id; without it they give two.
    if (pending_unk < 0 || !options_.fuse_unk) flush_unk();
    pending_unk = unk_id_;
  }
  flush_unk();
  // Nothing survived, for example because every unit was dropped; symbols.back() below needs a
  // non-empty vector.
  if (symbols.empty()) return;
  symbols.back().next = -1;

  std::vector<Candidate> queue;
  // Queues the merge of the symbol at pos with its right neighbour, if a rule exists for that
  // pair.
  const auto consider = [&](int32_t pos) {
    const Symbol& left = symbols[static_cast<size_t>(pos)];
    if (left.next < 0) return;
    if (const Merge* merge = merges_.Find(left.id, symbols[static_cast<size_t>(left.next)].id)) {
      queue.push_back({merge->rank, pos, merge->new_id});
      std::push_heap(queue.begin(), queue.end(), LaterCandidate);
    }
  };
  for (int32_t pos = 0; pos + 1 < static_cast<int32_t>(symbols.size()); ++pos) consider(pos);

  // Queue entries are not removed when a merge changes a pair; the checks below skip them when
  // they are popped. With rules (a b) rank 0 and (ab c) rank 1 on "abc", (a b) at pos 0 merges
  // first. The new (ab c) pair is then queued and merged next.
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), LaterCandidate);
    const Candidate top = queue.back();
    queue.pop_back();
    Symbol& left = symbols[static_cast<size_t>(top.pos)];
    if (!left.alive || left.next < 0) continue;
    Symbol& right = symbols[static_cast<size_t>(left.next)];
    // Skip entries made stale by an earlier merge of either symbol.
    const Merge* merge = merges_.Find(left.id, right.id);
    if (merge == nullptr || merge->new_id != top.new_id) continue;
    left.id = top.new_id;
    left.next = right.next;
    right.alive = false;
    if (left.next >= 0) symbols[static_cast<size_t>(left.next)].prev = top.pos;
    // Only the changed pairs need new candidates: the one ending at the merged symbol and the one
    // starting at it.
    if (left.prev >= 0) consider(left.prev);
    consider(top.pos);
  }

  // Only right halves die in a merge, so the live symbols in vector order are the result from left
  // to right.
  for (const Symbol& symbol : symbols) {
    if (symbol.alive) ids.push_back(symbol.id);
  }
}

}  // namespace tokenizers::engine
