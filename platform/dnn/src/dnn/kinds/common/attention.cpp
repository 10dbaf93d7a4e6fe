#include "dnn/kinds/common/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "dnn/kinds/common/parallel_ops.h"
#include "dnn/kinds/common/tensor_codec.h"

namespace zr::host::kinds {
namespace {

constexpr int64_t kPanel = kernels::kPanel;
// Rows of queries per work item: enough to reuse each key panel, few enough to share the work
// out.
constexpr int64_t kRowBlock = 16;
// Work a range of the shared pool should carry at least, in gathered key and value elements and
// in multiply-adds, when a prefill chunk's attention is shared out in two rounds (gathering,
// then attending). Every hand-off ends in a wait for the slowest thread, so short windows stay
// on the calling thread.
constexpr int64_t kGatherWork = 1 << 17;
constexpr int64_t kAttendWork = 1 << 20;

// Where key `key` of the window lies for KV head `head`: the keys before Cached(s) are rows of the
// cache (window row key + Q: the cache's first Q rows have slid out), the rest the run's new rows;
// both hold kv_heads * head_dim elements per row.
int64_t Cached(const AttentionShape& s) { return s.window - s.rows; }
int64_t RowWidth(const AttentionShape& s) { return s.kv_heads * s.head_dim; }
int64_t InCache(const AttentionShape& s, int64_t key, int64_t head) {
  return (key + s.rows) * RowWidth(s) + head * s.head_dim;
}
int64_t InNewRows(const AttentionShape& s, int64_t key, int64_t head) {
  return (key - Cached(s)) * RowWidth(s) + head * s.head_dim;
}
// Of the keys [key0, key0 + n), how many lie in the cache.
int64_t CachedOf(const AttentionShape& s, int64_t key0, int64_t n) {
  return std::clamp<int64_t>(Cached(s) - key0, 0, n);
}

// Rows [j0, j1) of KV head `head` in the window part from key `first` on, as float32 rows of
// head_dim values `ld` apart, read from the cache or copied from the run's new rows.
void HeadRows(const kernels::KernelTable& kt, const AttentionShape& s, const CacheView& cache,
              const float* fresh, int64_t head, int64_t first, int64_t j0, int64_t j1, float* out,
              int64_t ld) {
  const int64_t d = s.head_dim;
  const int64_t split = j0 + CachedOf(s, first + j0, j1 - j0);
  for (int64_t j = j0; j < split; ++j) {
    ReadFloats(kt, *cache.props, cache.data, InCache(s, first + j, head), d, out + (j - j0) * ld);
  }
  for (int64_t j = split; j < j1; ++j) {
    std::memcpy(out + (j - j0) * ld, fresh + InNewRows(s, first + j, head),
                static_cast<size_t>(d) * sizeof(float));
  }
}

// A float16 cache whose numbers are its values (no scale, no zero point): what the kernels
// convert as they read it.
bool PlainHalves(const CacheView& cache) {
  return cache.props != nullptr && cache.props->data_type == pack::kFloat16 && Plain(*cache.props);
}

// Whether the product with the scores reads a head's values from the cache as stored: float16
// rows whose heads end on panel boundaries, so that the panels it reads lie inside the row. The
// values are then converted block by block inside the product instead of first being copied out
// of the cache one row and head at a time, and each cached row is read once.
bool ValuesInPlace(const AttentionShape& s, const CacheView& cache) {
  return PlainHalves(cache) && s.head_dim % kPanel == 0;
}

// Keys [j0, j0 + n) of KV head `head` in the window part from key `first` on, turned into a
// panel straight from where they lie when they all lie in one place: the run's new rows, or the
// rows of a float16 cache. False where the block straddles the two or the cache needs
// ReadFloats.
bool TurnKeysInPlace(const kernels::KernelTable& kt, const AttentionShape& s,
                     const AttentionArgs& a, int64_t head, int64_t j0, int64_t n, float* panel) {
  const int64_t key0 = a.ranges->first + j0;
  const int64_t from_cache = CachedOf(s, key0, n);
  if (from_cache == 0) {
    kt.to_panel(a.k_new + InNewRows(s, key0, head), RowWidth(s), n, s.head_dim, panel);
    return true;
  }
  if (from_cache < n || !PlainHalves(a.k_cache)) return false;
  kt.f16_to_panel(reinterpret_cast<const uint16_t*>(a.k_cache.data) + InCache(s, key0, head),
                  RowWidth(s), n, s.head_dim, panel);
  return true;
}

// Floats between the values of two KV heads in the scratch: the product with the values reads
// whole panels of a row, so each head's rows end with a panel of slack of its own, which no other
// thread writes while this head is read.
int64_t ValueStride(int64_t count, int64_t d) { return count * d + kPanel; }

// Key panels [block_begin, block_end) of KV head `head` in the window part [first, last): its
// keys as column panels, [panels][D][kPanel], and its values as rows, [keys][D], each where the
// products do not read them in place.
void GatherHead(const kernels::KernelTable& kt, const AttentionShape& s, const AttentionArgs& a,
                int64_t head, int64_t block_begin, int64_t block_end, bool keys_in_place,
                AttentionScratch* scratch) {
  const int64_t first = a.ranges->first;
  const int64_t count = a.ranges->last - first;
  const int64_t panels = (count + kPanel - 1) / kPanel;
  const int64_t d = s.head_dim;
  const int64_t j_end = std::min(count, block_end * kPanel);
  if (!ValuesInPlace(s, a.v_cache)) {
    HeadRows(kt, s, a.v_cache, a.v_new, head, first, block_begin * kPanel, j_end,
             scratch->values.data() + head * ValueStride(count, d) + block_begin * kPanel * d, d);
  }
  if (keys_in_place) return;
  thread_local std::vector<float> rows;
  rows.resize(static_cast<size_t>(kPanel * d));
  for (int64_t block = block_begin; block < block_end; ++block) {
    const int64_t j0 = block * kPanel;
    const int64_t n = std::min(count, j0 + kPanel) - j0;
    float* panel = scratch->keys.data() + (head * panels + block) * d * kPanel;
    if (TurnKeysInPlace(kt, s, a, head, j0, n, panel)) continue;
    HeadRows(kt, s, a.k_cache, a.k_new, head, first, j0, j0 + n, rows.data(), d);
    kt.to_panel(rows.data(), d, n, d, panel);
  }
}

// Whether a decode step's scores read the keys of a float16 cache as stored, turned in registers
// only: each key is read once in a decode step, so panels written out would be read once too.
bool KeysInPlace(const kernels::KernelTable& kt, const AttentionArgs& a) {
  return kt.f16_row_scores != nullptr && PlainHalves(a.k_cache);
}

// y[m][n] (ldy apart) = x[m][k] (ldx apart) · B; the caller says where B lies.
kernels::MatMulArgs RowProduct(const float* x, int64_t ldx, int64_t m, int64_t k, int64_t n,
                               float* y, int64_t ldy) {
  kernels::MatMulArgs args;
  args.x = x;
  args.ldx = ldx;
  args.m = m;
  args.k = k;
  args.n = n;
  args.y = y;
  args.ldy = ldy;
  return args;
}

// scores[m][n] = queries[m][D] · keys [key0, key0 + n) of KV head `head`: from the gathered
// panels, or read in place (KeysInPlace).
void MultiplyKeys(const kernels::KernelTable& kt, const AttentionShape& s, const AttentionArgs& a,
                  const AttentionScratch& scratch, int64_t head, int64_t key0, int64_t n,
                  bool keys_in_place, const float* queries, int64_t m, float* scores) {
  const int64_t d = s.head_dim;
  kernels::MatMulArgs qk = RowProduct(queries, d, m, d, n, scores, n);
  if (!keys_in_place) {
    const int64_t count = a.ranges->last - a.ranges->first;
    const int64_t panels = (count + kPanel - 1) / kPanel;
    const int64_t panel0 = (key0 - a.ranges->first) / kPanel;
    qk.b = {scratch.keys.data() + (head * panels + panel0) * d * kPanel, kernels::kWeightF32,
            d * kPanel, kPanel};
    kt.matmul(qk, 0, (n + kPanel - 1) / kPanel);
    return;
  }
  const int64_t from_cache = CachedOf(s, key0, n);
  if (from_cache > 0) {
    kt.f16_row_scores(queries, d, m,
                      reinterpret_cast<const uint16_t*>(a.k_cache.data) + InCache(s, key0, head),
                      RowWidth(s), from_cache, d, scores, n);
  }
  // The run's new keys, a panel at a time.
  thread_local std::vector<float> panel;
  panel.resize(static_cast<size_t>(d * kPanel));
  qk.b = {panel.data(), kernels::kWeightF32, d * kPanel, kPanel};
  for (int64_t j = from_cache; j < n; j += kPanel) {
    qk.n = std::min(kPanel, n - j);
    qk.y = scores + j;
    TurnKeysInPlace(kt, s, a, head, key0 + j - a.ranges->first, qk.n, panel.data());
    kt.matmul(qk, 0, 1);
  }
}

// attended[m][D] = scores[m][n] · values of keys [key0, key0 + n) of KV head `head`.
void MultiplyValues(const kernels::KernelTable& kt, const AttentionShape& s, const AttentionArgs& a,
                    const AttentionScratch& scratch, int64_t head, int64_t key0, int64_t n,
                    const float* scores, int64_t m, float* attended) {
  const int64_t d = s.head_dim;
  kernels::MatMulArgs pv = RowProduct(scores, n, m, n, d, attended, d);
  if (!ValuesInPlace(s, a.v_cache)) {
    const int64_t count = a.ranges->last - a.ranges->first;
    pv.b = {scratch.values.data() + head * ValueStride(count, d) + (key0 - a.ranges->first) * d,
            kernels::kWeightF32, kPanel, d};
    kt.matmul(pv, 0, (d + kPanel - 1) / kPanel);
    return;
  }
  const int64_t from_cache = CachedOf(s, key0, n);
  if (from_cache > 0) {
    pv.k = from_cache;
    pv.b = {reinterpret_cast<const uint16_t*>(a.v_cache.data) + InCache(s, key0, head),
            kernels::kWeightF16, kPanel, RowWidth(s)};
    kt.matmul(pv, 0, d / kPanel);
  }
  if (n > from_cache) {
    pv.x = scores + from_cache;
    pv.k = n - from_cache;
    pv.b = {a.v_new + InNewRows(s, key0 + from_cache, head), kernels::kWeightF32, kPanel,
            RowWidth(s)};
    pv.accumulate = from_cache > 0;
    kt.matmul(pv, 0, d / kPanel);
  }
}

// Softmax of one row of scores over the keys from `key0`, with the scale and the mask (if any).
void Softmax(const kernels::KernelTable& kt, float* scores, int64_t n, float scale,
             const float* mask_row) {
  kt.scale_add(scores, scale, mask_row, n, scores);
  const float peak = kt.max(scores, n);
  const float sum = kt.exp_sum(scores, n, peak);
  kt.scale_add(scores, 1.0f / sum, nullptr, n, scores);
}

// Query rows [r0, r1) of every query head that shares KV head `kv_head`, as one block of
// (r1 - r0) * group rows (the heads of one row next to each other): each key panel and value row
// is read once for the whole group, not once per head.
void AttendBlock(const kernels::KernelTable& kt, const AttentionShape& s, const AttentionArgs& a,
                 const AttentionScratch& scratch, int64_t kv_head, int64_t r0, int64_t r1,
                 bool keys_in_place) {
  const KeyRanges& ranges = *a.ranges;
  const int64_t d = s.head_dim;
  const int64_t qd = s.heads * d;
  const int64_t group = s.heads / s.kv_heads;
  const int64_t m = (r1 - r0) * group;
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = 0;
  for (int64_t r = r0; r < r1; ++r) {
    if (ranges.lo[r] == ranges.hi[r]) continue;
    lo = std::min(lo, ranges.lo[r]);
    hi = std::max(hi, ranges.hi[r]);
  }
  // Row i of the block is query row r0 + i / group, head kv_head * group + i % group; the heads
  // of the group lie next to each other in a row of q and out.
  auto at = [&](auto* base, int64_t i) {
    return base + (r0 + i / group) * qd + (kv_head * group + i % group) * d;
  };
  if (lo < hi) {
    // Start on a panel boundary of the gathered keys.
    const int64_t panel0 = (lo - ranges.first) / kPanel;
    const int64_t key0 = ranges.first + panel0 * kPanel;
    const int64_t n = hi - key0;
    thread_local std::vector<float> queries, scores, attended;
    queries.resize(static_cast<size_t>(m * d));
    scores.resize(static_cast<size_t>(m * n));
    attended.resize(static_cast<size_t>(m * d));
    for (int64_t i = 0; i < m; ++i) {
      std::memcpy(queries.data() + i * d, at(a.q, i), static_cast<size_t>(d) * sizeof(float));
    }

    MultiplyKeys(kt, s, a, scratch, kv_head, key0, n, keys_in_place, queries.data(), m,
                 scores.data());

    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    for (int64_t i = 0; i < m; ++i) {
      Softmax(kt, scores.data() + i * n, n, scale,
              a.mask != nullptr ? a.mask + (r0 + i / group) * s.window + key0 : nullptr);
    }

    MultiplyValues(kt, s, a, scratch, kv_head, key0, n, scores.data(), m, attended.data());
    for (int64_t i = 0; i < m; ++i) {
      std::memcpy(at(a.out, i), attended.data() + i * d, static_cast<size_t>(d) * sizeof(float));
    }
  }
  // A row whose mask is -infinity everywhere attends to nothing.
  for (int64_t i = 0; i < m; ++i) {
    if (ranges.lo[r0 + i / group] == ranges.hi[r0 + i / group]) std::fill_n(at(a.out, i), d, 0.0f);
  }
}

}  // namespace

int64_t UnusableMaskRow(const float* mask, int64_t rows, int64_t cols) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = mask + r * cols;
    for (int64_t c = 0; c < cols; ++c) {
      if (std::isnan(row[c]) || row[c] == std::numeric_limits<float>::infinity()) return r;
    }
  }
  return -1;
}

KeyRanges FindKeyRanges(const kernels::KernelTable& kt, const float* mask, int64_t rows,
                        int64_t cols) {
  KeyRanges ranges;
  ranges.lo.assign(static_cast<size_t>(rows), 0);
  ranges.hi.assign(static_cast<size_t>(rows), 0);
  ranges.first = cols;
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = mask + r * cols;
    const float peak = kt.max(row, cols);
    if (peak == -std::numeric_limits<float>::infinity()) continue;
    const float threshold = peak - kNegligibleMask;
    int64_t lo = 0;
    while (!(row[lo] > threshold)) ++lo;
    int64_t hi = cols;
    while (!(row[hi - 1] > threshold)) --hi;
    ranges.lo[r] = lo;
    ranges.hi[r] = hi;
    ranges.first = std::min(ranges.first, lo);
    ranges.last = std::max(ranges.last, hi);
  }
  if (ranges.last <= ranges.first) ranges.first = ranges.last = 0;
  return ranges;
}

KeyRanges AllKeys(int64_t rows, int64_t cols) {
  KeyRanges ranges;
  ranges.lo.assign(static_cast<size_t>(rows), 0);
  ranges.hi.assign(static_cast<size_t>(rows), cols);
  ranges.first = 0;
  ranges.last = cols;
  return ranges;
}

bool Attend(const kernels::KernelTable& kt, const AttentionShape& s, const AttentionArgs& a,
            AttentionScratch* scratch) {
  const KeyRanges& ranges = *a.ranges;
  const int64_t count = ranges.last - ranges.first;
  const int64_t panels = (count + kPanel - 1) / kPanel;
  const int64_t d = s.head_dim;
  // Query rows per work item: with every head of a group in it, about kRowBlock rows of
  // queries against each key panel.
  const int64_t group = s.heads / s.kv_heads;
  const int64_t rows_per_item = std::max<int64_t>(1, kRowBlock / group);
  const int64_t blocks = (s.rows + rows_per_item - 1) / rows_per_item;
  const bool decode = blocks == 1;
  const bool keys_in_place = decode && KeysInPlace(kt, a);
  scratch->keys.resize(keys_in_place ? 0 : static_cast<size_t>(s.kv_heads * panels * d * kPanel));
  scratch->values.resize(
      ValuesInPlace(s, a.v_cache) ? 0 : static_cast<size_t>(s.kv_heads * ValueStride(count, d)));
  if (decode) {
    // A decode step: each KV head reads its part of the cache and attends on one thread, so
    // that both the reading and the arithmetic are shared out with a single hand-off.
    return ParallelRows(s.kv_heads, 1, [&](int64_t begin, int64_t end) {
      for (int64_t h = begin; h < end; ++h) {
        GatherHead(kt, s, a, h, 0, panels, keys_in_place, scratch);
        AttendBlock(kt, s, a, *scratch, h, 0, s.rows, keys_in_place);
      }
    });
  }
  const int64_t gather_grain = std::max<int64_t>(1, kGatherWork / (kPanel * d));
  const bool gathered = ParallelRows(s.kv_heads * panels, gather_grain, [&](int64_t b, int64_t e) {
    // Items run head by head, panel by panel; a range may span the end of a head.
    for (int64_t item = b; item < e;) {
      const int64_t h = item / panels;
      const int64_t stop = std::min(e, (h + 1) * panels);
      GatherHead(kt, s, a, h, item - h * panels, stop - h * panels, false, scratch);
      item = stop;
    }
  });
  const int64_t item_work =
      std::min(rows_per_item, s.rows) * group * std::max<int64_t>(count, 1) * d * 2;
  return gathered &&
         ParallelRows(s.kv_heads * blocks, std::max<int64_t>(1, kAttendWork / item_work),
                      [&](int64_t begin, int64_t end) {
                        for (int64_t item = begin; item < end; ++item) {
                          const int64_t r0 = (item % blocks) * rows_per_item;
                          AttendBlock(kt, s, a, *scratch, item / blocks, r0,
                                      std::min(s.rows, r0 + rows_per_item), false);
                        }
                      });
}

}  // namespace zr::host::kinds
