// Top-k selection straight from a typed logits row.
//
// Every element gets an integer rank key whose order is the order of the element's float value:
// the element itself for integer types (their conversion to float never reverses an order), and
// for half and float the sign-magnitude bits folded into two's complement. Negative NaNs land
// below minus infinity, as NaN should; positive NaNs land above plus infinity, and a row where
// one would matter takes the plain road instead.
//
// Two passes. The first reads the whole row in blocks, takes each block's largest key with a
// vectorised loop, and keeps the k blocks with the largest maxima. The k-th of those maxima is at
// most the k-th best element (the maxima are k distinct elements), so every one of the k best
// elements lies in a kept block, and the kept blocks hold at least k elements that good. The
// second pass picks the k best of those k blocks. The first pass runs at close to the speed of
// reading the row; the second touches k blocks.
#include "torv_components/sampler_topk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "torv_components/lm_mem_manager.h"
#include "utils/cpu_dispatch.h"

namespace torv::torv_components {
namespace {

// Elements per block: long enough to amortise each block's reduction and comparison, short
// enough that the k kept blocks are cheap to walk.
constexpr int64_t kBlock = 128;

template <typename T>
struct RankKey {
  using Type = T;
  static Type Of(const T& v) { return v; }
  static bool IsNumber(Type) { return true; }
};

template <>
struct RankKey<float> {
  using Type = int32_t;
  static Type Of(const float& v) {
    int32_t b;
    std::memcpy(&b, &v, sizeof(b));
    return b ^ ((b >> 31) & 0x7FFFFFFF);
  }
  static bool IsNumber(Type key) {
    return key >= Of(-std::numeric_limits<float>::infinity()) &&
           key <= Of(std::numeric_limits<float>::infinity());
  }
};

template <>
struct RankKey<half> {
  using Type = int16_t;
  static Type Of(const half& v) {
    const int16_t b = static_cast<int16_t>(v.x);
    return static_cast<int16_t>(b ^ ((b >> 15) & 0x7FFF));
  }
  static bool IsNumber(Type key) {
    return key >= Of(-std::numeric_limits<half>::infinity()) &&
           key <= Of(std::numeric_limits<half>::infinity());
  }
};

template <typename T>
using Key = typename RankKey<T>::Type;

template <typename T>
inline Key<T> BlockMax(const T* block, int64_t length) {
  Key<T> best = std::numeric_limits<Key<T>>::lowest();
  for (int64_t i = 0; i < length; ++i) {
    const Key<T> key = RankKey<T>::Of(block[i]);
    best = key > best ? key : best;
  }
  return best;
}

// Start of the first whole block in [begin, end) whose largest key beats threshold, with that key
// in best; otherwise the start of the incomplete tail.
template <typename T>
inline int64_t NextHitBlockImpl(const T* row, int64_t begin, int64_t end, Key<T> threshold,
                                Key<T>& best) {
  for (; begin + kBlock <= end; begin += kBlock) {
    const Key<T> block_best = BlockMax(row + begin, kBlock);
    if (block_best > threshold) {
      best = block_best;
      return begin;
    }
  }
  return begin;
}

#define TORV_DEFINE_NEXT_HIT_BLOCK(T)                                                              \
  TORV_CPU_CLONES int64_t NextHitBlock(const T* row, int64_t begin, int64_t end, Key<T> threshold, \
                                       Key<T>& best) {                                             \
    return NextHitBlockImpl(row, begin, end, threshold, best);                                     \
  }
TORV_FOR_EACH_ELEMENT_TYPE(TORV_DEFINE_NEXT_HIT_BLOCK)
#undef TORV_DEFINE_NEXT_HIT_BLOCK

// The k largest keys offered so far, as a min-heap whose front is the one to beat. An equal key
// is a tie, which may go either way: keeping the earlier one saves the work.
template <typename T>
class BestK {
 public:
  struct Entry {
    Key<T> key;
    int64_t index;
  };

  explicit BestK(int32_t k) : k_(static_cast<size_t>(k)) { heap_.reserve(k_); }

  void Offer(Key<T> key, int64_t index) {
    if (heap_.size() < k_) {
      heap_.push_back({key, index});
      std::push_heap(heap_.begin(), heap_.end(), WorseFirst);
    } else if (key > heap_.front().key) {
      std::pop_heap(heap_.begin(), heap_.end(), WorseFirst);
      heap_.back() = {key, index};
      std::push_heap(heap_.begin(), heap_.end(), WorseFirst);
    }
  }

  Key<T> Threshold() const { return heap_.front().key; }
  const std::vector<Entry>& Entries() const { return heap_; }

  // Best first.
  std::vector<Entry> Sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), WorseFirst);
    return heap_;
  }

 private:
  static bool WorseFirst(const Entry& a, const Entry& b) { return a.key > b.key; }

  size_t k_;
  std::vector<Entry> heap_;
};

// First pass: the k blocks with the largest maxima, as block start positions with their maxima.
template <typename T>
BestK<T> BestBlocks(const T* row, int64_t count, int32_t k) {
  BestK<T> blocks(k);
  int64_t pos = 0;
  for (int32_t b = 0; b < k; ++b, pos += kBlock) blocks.Offer(BlockMax(row + pos, kBlock), pos);
  while (true) {
    Key<T> best{};
    pos = NextHitBlock(row, pos, count, blocks.Threshold(), best);
    if (pos + kBlock > count) break;
    blocks.Offer(best, pos);
    pos += kBlock;
  }
  if (pos < count) blocks.Offer(BlockMax(row + pos, count - pos), pos);
  return blocks;
}

// Whether the two passes apply: enough blocks that most of them can be skipped, and no kept
// block whose maximum is a NaN (its key would not rank as NaN must).
template <typename T>
bool SelectTwoPass(const T* logits, int64_t count, int32_t k, CandidateList& list) {
  if (k <= 0 || count / kBlock < 4 * static_cast<int64_t>(k)) return false;
  BestK<T> blocks = BestBlocks(logits, count, k);
  for (const auto& block : blocks.Entries()) {
    if (!RankKey<T>::IsNumber(block.key)) return false;
  }
  // No element below the k-th block maximum can be among the k best, so only the few at or
  // above it reach the heap.
  const Key<T> lower_bound = blocks.Threshold();
  BestK<T> best(k);
  for (const auto& block : blocks.Entries()) {
    const int64_t end = std::min(block.index + kBlock, count);
    for (int64_t i = block.index; i < end; ++i) {
      const Key<T> key = RankKey<T>::Of(logits[i]);
      if (key >= lower_bound) best.Offer(key, i);
    }
  }
  list.clear();
  list.reserve(k);
  for (const auto& e : best.Sorted()) {
    list.push_back({static_cast<int32_t>(e.index), static_cast<float>(logits[e.index])});
  }
  return true;
}

}  // namespace

template <typename T>
void BuildTopkCandidates(const T* logits, int64_t count, int32_t k, CandidateList& list) {
  if (SelectTwoPass(logits, count, k, list)) return;
  list.clear();
  list.reserve(count > 0 ? count : 0);
  for (int64_t i = 0; i < count; ++i) {
    list.push_back({static_cast<int32_t>(i), static_cast<float>(logits[i])});
  }
  DoTopkSample(list, k);
}

#define TORV_INSTANTIATE_BUILD_TOPK(T) \
  template void BuildTopkCandidates<T>(const T*, int64_t, int32_t, CandidateList&);
TORV_FOR_EACH_ELEMENT_TYPE(TORV_INSTANTIATE_BUILD_TOPK)
#undef TORV_INSTANTIATE_BUILD_TOPK

}  // namespace torv::torv_components
