// The token sampler: a fixed chain of candidate filters over one row of logits, then one random
// draw. There is no sampler object; the only state kept between calls is the optional
// repetition-penalty state, shared by pointer inside SamplingParams.
//
// Candidate lists are sorted highest value first wherever a step says so; equal values may come
// in any order. NaN values rank below every number, so a broken logit is never preferred.
//
// Threads: the steps are stateless. One sampling call at a time per penalty state: DoPenalties
// reads it and DoPenaltiesAccept writes it without a lock (a model samples from the one thread
// that runs its decode step).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "torv_components/sampling_params.h"

namespace torv::torv_components {

// Fixed-capacity FIFO that drops its oldest entry when full.
template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : capacity_(capacity), data_(capacity) {}

  void push_back(const T& value) {
    if (capacity_ == 0) throw std::runtime_error("ring buffer: capacity is zero");
    if (size_ == capacity_) {
      first_ = (first_ + 1) % capacity_;
    } else {
      ++size_;
    }
    data_[pos_] = value;
    pos_ = (pos_ + 1) % capacity_;
  }

  const T& front() const {
    if (size_ == 0) throw std::runtime_error("ring buffer is empty");
    return data_[first_];
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t first_ = 0;  // oldest entry
  size_t pos_ = 0;    // next write
  std::vector<T> data_;
};

// Repetition-penalty state over the last penalty_last_n sampled tokens.
// Invariant: every count in token_counts lies in 1..penalty_last_n and equals the number of times
// its id occurs in recent_tokens.
struct llama_sampler_penalties {
  // A negative window means no window: the state then never records or penalises anything.
  llama_sampler_penalties(int32_t last_n, float repeat, float frequency, float presence)
      : penalty_last_n(last_n < 0 ? 0 : last_n),
        repeat_penalty(repeat),
        frequency_penalty(frequency),
        presence_penalty(presence),
        recent_tokens(static_cast<size_t>(penalty_last_n)) {}

  int32_t penalty_last_n;
  float repeat_penalty;
  float frequency_penalty;
  float presence_penalty;
  RingBuffer<int32_t> recent_tokens;
  std::unordered_map<int32_t, int32_t> token_counts;
};

// One candidate: a token id and its current value (a logit at first, a probability once a step
// normalised the list).
struct Candidate {
  int32_t id;
  float value;
};
using CandidateList = std::vector<Candidate>;

// Highest value first, NaN last: a strict weak order even on broken rows.
inline bool RanksBefore(const Candidate& a, const Candidate& b) {
  return a.value > b.value || (b.value != b.value && a.value == a.value);
}

// The steps, each in place, in the order DoSample runs them.
// Keeps the k best, sorted; k <= 0 or k >= size sorts the whole list and keeps it.
void DoTopkSample(CandidateList& list, int32_t k);
// The four truncating steps run only on lists longer than min_keep (z above 1, p of 1 or more,
// and min-p p of 0 or less skip them too); each normalises the list first and leaves
// probabilities behind. Only min-p may cut below min_keep.
void DoTailFreeSample(CandidateList& list, float z, int32_t min_keep);
void DoTypicalSample(CandidateList& list, float p, int32_t min_keep);
void DoTopPSample(CandidateList& list, float p, int32_t min_keep);
void DoMinPSample(CandidateList& list, float p, int32_t min_keep);
// Divides by temperature; 0 gives non-finite values, which the draw answers with the first id.
void DoTemperatureSample(CandidateList& list, float temperature);
// Expects the list sorted: the first value is taken as the maximum. Fewer than two candidates
// are left as they are.
void DoSoftmax(CandidateList& list);
// Lowers the value of every candidate seen in the window, then re-sorts; runs after the final
// softmax, so the values are not normalised again.
void DoPenalties(CandidateList& list, const llama_sampler_penalties& penalties);

// Draws an id from the list read as probabilities, seeded from the wall clock; a draw beyond the
// sum returns the first candidate; -1 for an empty list.
int32_t GetRandomTokenID(CandidateList list);
// The same draw seeded from the given nanosecond tick count, so tests can fix it.
int32_t GetRandomTokenID(const CandidateList& list, uint64_t clock_ticks);

// Records a drawn id in the window, forgetting the oldest once the window is full.
void DoPenaltiesAccept(llama_sampler_penalties& penalties, int32_t id);

// The whole chain on count logits, returning the drawn id, or -1 for an empty or oversized row.
// Instantiated for the eight element types of lm_mem_manager.h.
template <typename T>
int DoSample(const T* logits, int64_t count, SamplingParams params, float scale);
// The same chain with the draw seeded from clock_ticks, for tests.
template <typename T>
int DoSample(const T* logits, int64_t count, SamplingParams params, float scale,
             uint64_t clock_ticks);

}  // namespace torv::torv_components
