// Top-k selection straight from a typed logits row.
//
// Every element gets an integer rank key whose order is the order of the element's float value:
// the element itself for integer types (their conversion to float never reverses an order), and
// for half and float the sign-magnitude bits folded into a two's-complement integer, with every
// NaN on the lowest key. The k best keys so far sit in a min-heap; the row is scanned in blocks
// whose largest key a vectorised loop finds, and only a block that beats the heap's smallest key
// is walked element by element. On real logits almost every block loses after the first few, so
// the pass runs at close to the speed of reading the row.
#include "torv_components/sampler_topk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "torv_components/lm_mem_manager.h"
#include "utils/cpu_dispatch.h"

namespace torv::torv_components {
namespace {

// Elements per block: long enough to amortise the block's reduction, short enough that the few
// blocks that hold a new candidate are cheap to walk.
constexpr int64_t kBlock = 128;

inline int32_t FloatBitsKey(uint32_t bits) {
  const int32_t b = static_cast<int32_t>(bits);
  const int32_t key = b ^ ((b >> 31) & 0x7FFFFFFF);
  // Branch-free select, so the block loop stays vectorisable.
  const int32_t nan = -static_cast<int32_t>((b & 0x7FFFFFFF) > 0x7F800000);
  return (key & ~nan) | (std::numeric_limits<int32_t>::min() & nan);
}

inline int16_t HalfBitsKey(uint16_t bits) {
  const int16_t b = static_cast<int16_t>(bits);
  const int16_t key = static_cast<int16_t>(b ^ ((b >> 15) & 0x7FFF));
  const int16_t nan = static_cast<int16_t>(-static_cast<int16_t>((b & 0x7FFF) > 0x7C00));
  return static_cast<int16_t>((key & ~nan) | (std::numeric_limits<int16_t>::min() & nan));
}

template <typename T>
struct RankKey {
  using Type = T;
  static Type Of(const T& v) { return v; }
};

template <>
struct RankKey<float> {
  using Type = int32_t;
  static Type Of(const float& v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return FloatBitsKey(bits);
  }
};

template <>
struct RankKey<half> {
  using Type = int16_t;
  static Type Of(const half& v) { return HalfBitsKey(v.x); }
};

template <typename T>
using Key = typename RankKey<T>::Type;

// Start of the first whole block in [begin, end) holding a key above threshold; otherwise the
// start of the incomplete tail.
template <typename T>
inline int64_t NextHitBlockImpl(const T* row, int64_t begin, int64_t end, Key<T> threshold) {
  for (; begin + kBlock <= end; begin += kBlock) {
    Key<T> best = std::numeric_limits<Key<T>>::lowest();
    for (int64_t i = 0; i < kBlock; ++i) {
      const Key<T> key = RankKey<T>::Of(row[begin + i]);
      best = key > best ? key : best;
    }
    if (best > threshold) return begin;
  }
  return begin;
}

#define TORV_DEFINE_NEXT_HIT_BLOCK(T)                                            \
  TORV_CPU_CLONES int64_t NextHitBlock(const T* row, int64_t begin, int64_t end, \
                                       Key<T> threshold) {                       \
    return NextHitBlockImpl(row, begin, end, threshold);                         \
  }
TORV_FOR_EACH_ELEMENT_TYPE(TORV_DEFINE_NEXT_HIT_BLOCK)
#undef TORV_DEFINE_NEXT_HIT_BLOCK

template <typename T>
struct Entry {
  Key<T> key;
  int32_t index;
};

// Min-heap of the k best entries seen so far: its front is the one to beat.
template <typename T>
class BestK {
 public:
  BestK(const T* row, int32_t k) : row_(row) {
    heap_.reserve(k);
    for (int32_t i = 0; i < k; ++i) heap_.push_back({RankKey<T>::Of(row[i]), i});
    std::make_heap(heap_.begin(), heap_.end(), WorseFirst);
  }

  Key<T> Threshold() const { return heap_.front().key; }

  // An equal key is a tie, which may go either way: keeping the earlier one saves the work.
  void Offer(int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const Key<T> key = RankKey<T>::Of(row_[i]);
      if (key > heap_.front().key) {
        std::pop_heap(heap_.begin(), heap_.end(), WorseFirst);
        heap_.back() = {key, static_cast<int32_t>(i)};
        std::push_heap(heap_.begin(), heap_.end(), WorseFirst);
      }
    }
  }

  void Emit(CandidateList& list) {
    std::sort(heap_.begin(), heap_.end(),
              [](const Entry<T>& a, const Entry<T>& b) { return a.key > b.key; });
    list.clear();
    list.reserve(heap_.size());
    for (const Entry<T>& e : heap_) list.push_back({e.index, static_cast<float>(row_[e.index])});
  }

 private:
  static bool WorseFirst(const Entry<T>& a, const Entry<T>& b) { return a.key > b.key; }

  const T* row_;
  std::vector<Entry<T>> heap_;
};

}  // namespace

template <typename T>
void BuildTopkCandidates(const T* logits, int64_t count, int32_t k, CandidateList& list) {
  if (k <= 0 || k >= count) {
    list.clear();
    list.reserve(count > 0 ? count : 0);
    for (int64_t i = 0; i < count; ++i) {
      list.push_back({static_cast<int32_t>(i), static_cast<float>(logits[i])});
    }
    DoTopkSample(list, k);
    return;
  }
  BestK<T> best(logits, k);
  int64_t pos = k;
  while (true) {
    pos = NextHitBlock(logits, pos, count, best.Threshold());
    const int64_t stop = std::min(pos + kBlock, count);
    best.Offer(pos, stop);
    if (stop == count) break;
    pos = stop;
  }
  best.Emit(list);
}

#define TORV_INSTANTIATE_BUILD_TOPK(T) \
  template void BuildTopkCandidates<T>(const T*, int64_t, int32_t, CandidateList&);
TORV_FOR_EACH_ELEMENT_TYPE(TORV_INSTANTIATE_BUILD_TOPK)
#undef TORV_INSTANTIATE_BUILD_TOPK

}  // namespace torv::torv_components
