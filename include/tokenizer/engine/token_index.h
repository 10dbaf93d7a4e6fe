// Token texts and their ids, found by text. Every lookup of a vocabulary goes through here, at
// load (three per merge rule) and while encoding, so it is an open-addressing table over one
// block of text bytes instead of a node-based map: a lookup touches one slot and one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::engine {

class TokenIndex {
 public:
  // Where a key's bytes are kept; valid for the index's lifetime.
  struct Key {
    uint32_t offset;
    uint32_t length;
  };

  // Sizes the table for count keys of total_bytes bytes in all. The table stays below 2^32
  // slots, so the 32 hash bits kept per slot are all the bits it ever indexes with.
  void Reserve(size_t count, size_t total_bytes);

  // Adds key with value, or gives an existing equal key the new value. Returns the key's place.
  Key Insert(std::string_view key, int32_t value);

  // The value of key, or -1.
  int32_t Find(std::string_view key) const {
    if (slots_.empty()) return -1;
    const uint64_t hash = Hash(key);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value < 0) return -1;
      if (slot.hash == static_cast<uint32_t>(hash) && View(slot.key) == key) return slot.value;
    }
  }

  std::string_view View(Key key) const {
    return std::string_view(bytes_).substr(key.offset, key.length);
  }
  size_t size() const { return size_; }

  // Calls visit(text, value) for every key.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.value >= 0) visit(View(slot.key), slot.value);
    }
  }

 private:
  struct Slot {
    uint32_t hash = 0;   // low bits of the key's hash, compared before the key itself
    int32_t value = -1;  // -1 marks an empty slot
    Key key{0, 0};
  };

  static uint64_t Hash(std::string_view key);
  void Grow(size_t capacity);

  std::string bytes_;  // every key, one after the other
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace tokenizers::engine
