// The merge rules of a BPE model, looked up by the ids of the two symbols they join. This is the
// innermost lookup of encoding, so it is an open-addressing table with one probe per slot rather
// than a node-based map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tokenizers::engine {

struct Merge {
  int32_t rank;    // position in the merge list: lower merges first
  int32_t new_id;  // id of the joined symbol
};

class MergeTable {
 public:
  // Sizes the table for count rules; Insert beyond that still works but probes longer.
  void Reserve(size_t count);

  // A later rule for the same pair replaces the earlier one, as in the reference tokenizers.
  void Insert(int32_t left, int32_t right, Merge merge);

  const Merge* Find(int32_t left, int32_t right) const {
    if (slots_.empty()) return nullptr;
    const uint64_t key = Key(left, right);
    for (size_t i = Hash(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return &slot.merge;
      if (slot.key == kEmpty) return nullptr;
    }
  }

  size_t size() const { return size_; }

 private:
  // Ids are non-negative 32-bit values, so no pair ever has the all-ones key.
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  struct Slot {
    uint64_t key = kEmpty;
    Merge merge{};
  };

  static uint64_t Key(int32_t left, int32_t right) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) |
           static_cast<uint32_t>(right);
  }
  size_t Hash(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  void Grow(size_t capacity);

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace tokenizers::engine
