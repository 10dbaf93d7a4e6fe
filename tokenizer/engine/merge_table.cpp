/*
 * An open-addressed hash table from a pair of ids to a Merge, using linear probing over a
 * power-of-two slot array that is kept at most half full.
 */
#include "tokenizer/engine/merge_table.h"

namespace tokenizers::engine {

void MergeTable::Reserve(size_t count) {
  // For 10 entries, 16 doubles once, giving 32 slots.
  size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;  // load factor at most one half
  if (capacity > slots_.size()) Grow(capacity);
}

void MergeTable::Insert(int32_t left, int32_t right, Merge merge) {
  if ((size_ + 1) * 2 > slots_.size()) Grow(slots_.empty() ? 16 : slots_.size() * 2);
  const uint64_t key = Key(left, right);
  for (size_t i = Hash(key);; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    // A pair already present has its merge overwritten, so the later insertion wins.
    if (slot.key == key) {
      slot.merge = merge;
      return;
    }
    if (slot.key == kEmpty) {
      slot.key = key;
      slot.merge = merge;
      ++size_;
      return;
    }
  }
}

void MergeTable::Grow(size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  shift_ = 64;
  // shift_ ends as 64 minus log2 of the capacity, for example 54 for 1024 slots.
  for (size_t c = capacity; c > 1; c >>= 1) --shift_;
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.key == kEmpty) continue;
    Insert(static_cast<int32_t>(slot.key >> 32), static_cast<int32_t>(slot.key & 0xFFFFFFFFu),
           slot.merge);
  }
}

}  // namespace tokenizers::engine
