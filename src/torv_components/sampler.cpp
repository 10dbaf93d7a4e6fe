// The sampler's steps, the random draw, the penalty state and the chain that runs them.
#include "torv_components/sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "torv_components/lm_mem_manager.h"
#include "torv_components/sampler_topk.h"
#include "utils/log.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "sampler";

// The minimal-standard generator's modulus, 2^31 - 1.
constexpr uint64_t kMinstdModulus = 2147483647u;
// Upper end of the drawn value: the draw stays strictly below a full probability mass.
constexpr float kDrawSpan = 0.999999f;

// Whether a step that truncates may run: only on lists longer than min_keep.
bool LongerThan(const CandidateList& list, int32_t min_keep) {
  // Both sides widen to int64_t, so a negative min_keep stays negative instead of wrapping to a
  // huge unsigned value.
  return static_cast<int64_t>(list.size()) > static_cast<int64_t>(min_keep);
}

uint64_t WallClockTicks() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

template <typename T>
int RunChain(const T* logits, int64_t count, const SamplingParams& params, float scale,
             std::optional<uint64_t> clock_ticks) {
  // Candidate ids are int32_t, so a longer row could not be indexed, and an empty or negative row
  // has nothing to draw from; both give -1, the same value as a failed draw.
  if (count <= 0 || count > std::numeric_limits<int32_t>::max()) {
    TORV_LOG_ERROR(kTag, "cannot sample from a row of {} logits", count);
    return -1;
  }
  CandidateList list;
  BuildTopkCandidates(logits, count, params.top_k, list);
  for (Candidate& c : list) c.value *= scale;
  // The filters run in this fixed order on the scaled list, and temperature divides only what
  // survives them; with no filter active, it divides the scaled logits themselves.
  DoTailFreeSample(list, params.tail_free_z, params.min_keep);
  DoTypicalSample(list, params.typical_p, params.min_keep);
  DoTopPSample(list, params.top_p, params.min_keep);
  DoMinPSample(list, params.min_p, params.min_keep);
  DoTemperatureSample(list, params.temperature);
  DoSoftmax(list);
  if (params.penalties) DoPenalties(list, *params.penalties);
  // Given ticks seed the draw, so the same list and ticks give the same id; without them the wall
  // clock seeds it.
  const int32_t id =
      clock_ticks ? GetRandomTokenID(list, *clock_ticks) : GetRandomTokenID(std::move(list));
  if (params.penalties) DoPenaltiesAccept(*params.penalties, id);
  return id;
}

// Nothing may escape to a model's decode loop: an allocation failure or a penalty state whose
// ring buffer was given no room becomes a failed draw.
template <typename T>
int GuardedChain(const T* logits, int64_t count, const SamplingParams& params, float scale,
                 std::optional<uint64_t> clock_ticks) {
  try {
    return RunChain(logits, count, params, scale, clock_ticks);
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "sampling failed: {}", e.what());
    return -1;
  }
}

}  // namespace

void DoTopkSample(CandidateList& list, int32_t k) {
  if (list.empty()) return;
  // k <= 0 keeps everything but still sorts: every later step takes the first candidate for the
  // most probable one.
  if (k > 0 && static_cast<size_t>(k) < list.size()) {
    // Only the first k get ordered, e.g. 40 of 32000, and the rest is dropped right after.
    std::partial_sort(list.begin(), list.begin() + k, list.end(), RanksBefore);
    list.resize(k);
  } else {
    std::sort(list.begin(), list.end(), RanksBefore);
  }
}

void DoSoftmax(CandidateList& list) {
  // The front value is taken as the maximum, so the list must already be sorted best first;
  // subtracting it keeps every exponent at or below 0. A single candidate keeps its raw value
  // rather than becoming 1.
  if (list.size() < 2) return;
  const float max = list.front().value;
  float sum = 0.0f;
  for (Candidate& c : list) {
    c.value = std::exp(c.value - max);
    sum += c.value;
  }
  for (Candidate& c : list) c.value /= sum;
}

void DoTemperatureSample(CandidateList& list, float temperature) {
  for (Candidate& c : list) c.value /= temperature;
}

void DoTopPSample(CandidateList& list, float p, int32_t min_keep) {
  if (p >= 1.0f || !LongerThan(list, min_keep)) return;
  DoSoftmax(list);
  float cumulative = 0.0f;
  for (size_t i = 0; i < list.size(); ++i) {
    cumulative += list[i].value;
    // Cuts after the first prefix whose mass reaches p and holds at least min_keep: p = 0.9 over
    // 0.5, 0.3, 0.15, 0.05 sums to 0.5, 0.8, 0.95 and keeps three. If no prefix qualifies, nothing
    // is cut.
    if (cumulative >= p && static_cast<int64_t>(i + 1) >= min_keep) {
      list.resize(i + 1);
      return;
    }
  }
}

void DoMinPSample(CandidateList& list, float p, int32_t min_keep) {
  if (p <= 0.0f || !LongerThan(list, min_keep)) return;
  DoSoftmax(list);
  // The cut is relative to the top probability: p = 0.1 with a top of 0.6 gives 0.06. The list is
  // sorted, so the first value below it ends the kept run, and index 0 always stays.
  const float threshold = p * list.front().value;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].value < threshold) {
      list.resize(i);
      return;
    }
  }
}

void DoTypicalSample(CandidateList& list, float p, int32_t min_keep) {
  if (!LongerThan(list, min_keep) || p >= 1.0f) return;
  DoSoftmax(list);
  // A probability that underflowed to 0 contributes 0 * ln 0 = 0 (its limit), not NaN, which
  // would otherwise turn every score into NaN.
  float entropy = 0.0f;
  for (const Candidate& c : list) {
    if (c.value > 0.0f) entropy += -c.value * std::log(c.value);
  }
  const size_t n = list.size();
  std::vector<float> scores(n);
  for (size_t i = 0; i < n; ++i) scores[i] = std::fabs(-std::log(list[i].value) - entropy);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&scores](size_t a, size_t b) {
    return scores[a] < scores[b] || (scores[b] != scores[b] && scores[a] == scores[a]);
  });
  size_t kept = n;
  float cumulative = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    cumulative += list[order[i]].value;
    // Candidates are taken from the most typical on until their mass exceeds p with at least
    // min_keep taken; if that never happens, all n stay.
    if (cumulative > p && static_cast<int64_t>(i) >= static_cast<int64_t>(min_keep) - 1) {
      kept = i + 1;
      break;
    }
  }
  CandidateList typical;
  typical.reserve(kept);
  for (size_t i = 0; i < kept; ++i) typical.push_back(list[order[i]]);
  std::sort(typical.begin(), typical.end(), RanksBefore);
  list = std::move(typical);
}

void DoTailFreeSample(CandidateList& list, float z, int32_t min_keep) {
  if (z > 1.0f || !LongerThan(list, min_keep) || list.size() < 3) return;
  DoSoftmax(list);
  const size_t n = list.size();
  std::vector<float> first(n - 1);
  // Sorted probabilities 0.5, 0.3, 0.15, 0.05 give first differences 0.2, 0.15, 0.1 and second
  // differences 0.05, 0.05, normalised to 0.5, 0.5.
  for (size_t i = 0; i + 1 < n; ++i) first[i] = list[i].value - list[i + 1].value;
  std::vector<float> second(n - 2);
  float sum = 0.0f;
  for (size_t i = 0; i + 2 < n; ++i) {
    second[i] = std::fabs(first[i] - first[i + 1]);
    sum += second[i];
  }
  for (float& s : second) s = sum > 1e-6f ? s / sum : 1.0f / static_cast<float>(n - 2);
  size_t kept = n;
  float cumulative = 0.0f;
  for (size_t i = 0; i < second.size(); ++i) {
    cumulative += second[i];
    if (cumulative > z && static_cast<int64_t>(i) >= min_keep) {
      // kept is i, so the candidate at which the weight passes z is the first one cut: with the
      // example, z = 0.6 and min_keep 1, i = 1 keeps one.
      kept = i;
      break;
    }
  }
  list.resize(std::max<size_t>(kept, 1));
}

void DoPenalties(CandidateList& list, const llama_sampler_penalties& penalties) {
  if (penalties.penalty_last_n == 0 ||
      (penalties.repeat_penalty == 1.0f && penalties.frequency_penalty == 0.0f &&
       penalties.presence_penalty == 0.0f)) {
    return;
  }
  if (list.empty()) return;
  for (Candidate& c : list) {
    const auto it = penalties.token_counts.find(c.id);
    if (it == penalties.token_counts.end()) continue;
    const int32_t count = it->second;
    if (count <= 0 || count > penalties.penalty_last_n) {
      TORV_LOG_ERROR(kTag, "count > 0 && count <= ctx->penalty_last_n");
      continue;
    }
    // Dividing a positive value and multiplying a non-positive one both lower it when
    // repeat_penalty exceeds 1: with 1.1, 2.2 becomes 2.0 and -1.0 becomes -1.1.
    c.value =
        c.value <= 0.0f ? c.value * penalties.repeat_penalty : c.value / penalties.repeat_penalty;
    // count 3 with frequency 0.1 and presence 0.5 subtracts 0.8.
    c.value -= static_cast<float>(count) * penalties.frequency_penalty + penalties.presence_penalty;
  }
  std::sort(list.begin(), list.end(), RanksBefore);
}

int32_t GetRandomTokenID(CandidateList list) { return GetRandomTokenID(list, WallClockTicks()); }

int32_t GetRandomTokenID(const CandidateList& list, uint64_t clock_ticks) {
  if (list.empty()) return -1;
  // The engine needs a seed in 1..2^31-2; the remainder lies in 0..2^31-2, and 0 is mapped to 1.
  uint64_t seed = clock_ticks % kMinstdModulus;
  if (seed == 0) seed = 1;
  std::minstd_rand0 engine(static_cast<std::minstd_rand0::result_type>(seed));
  const auto r = engine();
  // One step of the generator, scaled into [0, 1) as a single-precision value.
  float unit = static_cast<float>(r - 1) * 0x1p-31f;
  // The first output lies in 1..2^31-2, but 2^31 - 3 converted to float rounds up to 2^31, which
  // scales to exactly 1.0; the clamp pulls it back under 1.
  if (unit >= 1.0f) unit = std::nextafter(1.0f, 0.0f);
  float draw = unit * kDrawSpan;
  // The draw is spent down best first: with draw 0.7 over 0.5, 0.3, the first does not exceed 0.7,
  // leaving 0.2, and the second wins.
  for (const Candidate& c : list) {
    if (c.value > draw) return c.id;
    draw -= c.value;
  }
  return list.front().id;
}

void DoPenaltiesAccept(llama_sampler_penalties& penalties, int32_t id) {
  if (penalties.penalty_last_n <= 0) return;
  // Counting the new id before releasing the oldest keeps an id that both enters and leaves from
  // being erased: a count of 1 goes to 2, then back to 1.
  ++penalties.token_counts[id];
  if (penalties.recent_tokens.size() >= static_cast<size_t>(penalties.penalty_last_n)) {
    // The oldest token leaves the window.
    const auto oldest = penalties.token_counts.find(penalties.recent_tokens.front());
    if (oldest != penalties.token_counts.end() && --oldest->second == 0) {
      penalties.token_counts.erase(oldest);
    }
  }
  penalties.recent_tokens.push_back(id);
}

template <typename T>
int DoSample(const T* logits, int64_t count, SamplingParams params, float scale) {
  return GuardedChain(logits, count, params, scale, std::nullopt);
}

template <typename T>
int DoSample(const T* logits, int64_t count, SamplingParams params, float scale,
             uint64_t clock_ticks) {
  return GuardedChain(logits, count, params, scale, clock_ticks);
}

#define TORV_INSTANTIATE_DO_SAMPLE(T)                                 \
  template int DoSample<T>(const T*, int64_t, SamplingParams, float); \
  template int DoSample<T>(const T*, int64_t, SamplingParams, float, uint64_t);
TORV_FOR_EACH_ELEMENT_TYPE(TORV_INSTANTIATE_DO_SAMPLE)
#undef TORV_INSTANTIATE_DO_SAMPLE

}  // namespace torv::torv_components
