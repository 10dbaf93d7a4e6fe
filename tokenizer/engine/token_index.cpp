/*
 * Maps byte strings to non-negative int32 values in an open-addressing table with linear probing
 * over a power-of-two slot array. Every key's bytes are appended to one shared buffer, and a slot
 * refers to them by offset and length. A negative slot value marks an empty slot, which is why
 * Insert refuses negative values. The table doubles before it would pass half full, so a probe
 * always meets an empty slot.
 */
#include "tokenizer/engine/token_index.h"

#include <functional>
#include <stdexcept>

namespace tokenizers::engine {

uint64_t TokenIndex::Hash(std::string_view key) {
  // Mixed once more: the table takes the low bits.
  const uint64_t hash = std::hash<std::string_view>()(key);
  return (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ull;
}

void TokenIndex::Reserve(size_t count, size_t total_bytes) {
  bytes_.reserve(total_bytes);
  // Example: a count of 100 needs 200 slots, so capacity goes 16, 32, 64, 128 and ends at 256.
  size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;  // load factor at most one half
  if (capacity > slots_.size()) Grow(capacity);
}

TokenIndex::Key TokenIndex::Insert(std::string_view key, int32_t value) {
  if (value < 0) throw std::invalid_argument("token index values must not be negative");
  // Key offsets and lengths are stored as 32-bit values.
  if (bytes_.size() + key.size() > UINT32_MAX) throw std::length_error("vocabulary too large");
  // With 8 entries in 16 slots, inserting a ninth first grows the table to 32 slots.
  if ((size_ + 1) * 2 > slots_.size()) Grow(slots_.empty() ? 16 : slots_.size() * 2);
  const uint64_t hash = Hash(key);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.value >= 0) {
      // The stored low 32 hash bits are compared first, so most probes skip the byte comparison. A
      // duplicate key overwrites only the value and keeps its first copy of the bytes.
      if (slot.hash == static_cast<uint32_t>(hash) && View(slot.key) == key) {
        slot.value = value;
        return slot.key;
      }
      continue;
    }
    slot.hash = static_cast<uint32_t>(hash);
    slot.value = value;
    slot.key = {static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(key.size())};
    bytes_.append(key);
    ++size_;
    return slot.key;
  }
}

void TokenIndex::Grow(size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (const Slot& slot : old) {
    if (slot.value < 0) continue;
    // The stored low hash bits are the bits the table indexes with.
    for (size_t i = slot.hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].value < 0) {
        // The whole slot is copied, key offset included, so bytes_ is left as it is.
        slots_[i] = slot;
        break;
      }
    }
  }
}

}  // namespace tokenizers::engine
