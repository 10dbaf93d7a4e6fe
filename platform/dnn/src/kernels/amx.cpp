// AMX: blocks of at least a tile of rows against int8 and float16 panels on the tile unit. Fewer
// rows than a tile (decode) and float panels are the VNNI unit's.
//
// Int8 panels (TDPBSSD and TDPBUSD, 16 x 16 x 64 multiply-adds per instruction): rows are
// quantised to 16 bits by the VNNI unit's own QuantizeBlocks, and each 16-bit value x is split into
// a signed high byte and an unsigned low byte, x = 256 * hi + lo: the high bytes multiply the
// weights signed by signed, the low bytes unsigned by signed, and 256 * sum(hi * w) + sum(lo * w)
// is the very integer the VNNI unit's 16-bit dot products sum. The two units' results agree bit
// for bit, so which one a machine runs never changes an answer.
//
// Float16 panels (TDPBF16PS, 16 x 16 x 32): each weight is the sum of two bfloat16 numbers
// exactly (a half's 11 significant bits are the rounded 8 and at most 3 more), each input the sum
// of two to within 2^-18 of itself; the products of the high parts and the two cross products,
// summed in float32, leave out only the product of the low parts (2^-18 of the term): float32
// arithmetic on inputs rounded to about 17 bits. Three tile products per block still run several
// times as fast as the vector unit's float32 FMA.
//
// Stored panels are k-major, while a B tile wants consecutive k of one column side by side: each
// (block of k, panel) is regrouped once into a buffer that every block of rows then loads. Panels
// are the outer loop, a few at a time: a group's weights stream from memory once, in the order
// they are stored, and its outputs stay in cache while every block of k adds to them (with blocks
// of k outside, every block re-read all of y and the weights came in strides).
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/avx512_epilogue.h"
#include "kernels/isa_tables.h"
#include "kernels/matmul_driver.h"

namespace zr::kernels {
namespace {

constexpr int64_t kTileRows = 16;      // rows of every tile, and of a block of rows
constexpr int64_t kTileBytes = 64;     // bytes of every tile row
constexpr int64_t kHalf = kPanel / 2;  // columns of an accumulator tile (16 sums)
constexpr int64_t kTileSize = kTileRows * kTileBytes;
static_assert(kHalf * 4 == kTileBytes, "an accumulator tile holds half a panel");

// Tile registers used: 8, all of kTileRows rows of kTileBytes. GCC's tile intrinsics paste their
// register numbers into the instruction's text, so they are literals at each use.
constexpr int kTiles = 8;

// The tile configuration's memory form (palette 1).
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t bytes_per_row[16] = {};
  uint8_t rows[16] = {};
};
static_assert(sizeof(TileConfig) == 64, "the tile configuration is 64 bytes");

// The tile configuration of the calling thread for as long as it lives: the configuration is
// per thread, and the pool's threads run the products, so each product configures its own and
// releases the tile state after (a thread holding it makes every context switch save 8 KB).
class TileSession {
 public:
  TileSession() {
    TileConfig config;
    for (int t = 0; t < kTiles; ++t) {
      config.bytes_per_row[t] = kTileBytes;
      config.rows[t] = kTileRows;
    }
    _tile_loadconfig(&config);
  }
  ~TileSession() { _tile_release(); }
  TileSession(const TileSession&) = delete;
  TileSession& operator=(const TileSession&) = delete;
};

// Rows k and k + 1 of an int8 panel p side by side (64 bytes); zero from kn on.
__m512i RowPair(const Panels& b, int64_t p, int64_t k0, int64_t k, int64_t kn) {
  const auto row = [&](int64_t j) {
    return k + j < kn ? _mm256_loadu_si256(
                            reinterpret_cast<const __m256i*>(PanelAt<int8_t>(b, p, k0 + k + j)))
                      : _mm256_setzero_si256();
  };
  return _mm512_inserti64x4(_mm512_castsi256_si512(row(0)), row(1), 1);
}

// For each half of a panel, where byte 4c + j of a B tile row comes from in four rows of an int8
// panel (128 bytes, row j at 32 j): column c of the half, row j.
struct RegroupIndex {
  __m512i half[2];
  RegroupIndex() {
    alignas(64) uint8_t index[2][kTileBytes];
    for (int64_t h = 0; h < 2; ++h) {
      for (int64_t c = 0; c < kHalf; ++c) {
        for (int64_t j = 0; j < 4; ++j)
          index[h][4 * c + j] = static_cast<uint8_t>(j * kPanel + h * kHalf + c);
      }
    }
    half[0] = _mm512_load_si512(index[0]);
    half[1] = _mm512_load_si512(index[1]);
  }
};

// Rows of a product rounded up to whole blocks of rows; the padding rows' sums are never read.
int64_t PaddedRows(const MatMulArgs& a) { return (a.m + kTileRows - 1) / kTileRows * kTileRows; }

// A product's rows in two parts each (high and low), in buffers of the calling thread that the
// products it runs reuse. Held by reference, so that the hot loops do not look the thread's
// storage up again.
template <typename T>
struct SplitRows {
  std::vector<T> high, low;
};

template <typename T>
SplitRows<T>& ThreadSplitRows() {
  thread_local SplitRows<T> rows;
  return rows;
}

// Int8 panels: the rows' 16-bit values split into bytes for every block of k once per thread and
// quantisation; a step of k is 64 values, whose B tiles are the left and right half of a panel.
class Int8Blocks {
 public:
  static constexpr int64_t kStepK = kTileBytes;
  static constexpr int64_t kElementBytes = 1;
  static constexpr int64_t kPanelBytes = kKBlock / kStepK * 2 * kTileSize;
  // Panels regrouped together: their 32 KB of tiles and a block of rows' 8 KB fit the
  // first-level cache, and each block of rows is loaded from the second level once per group.
  static constexpr int64_t kGroup = 4;
  using Sum = int32_t;
  static constexpr int64_t kSums = 2 * kTileRows * kPanel;  // high bytes', then low bytes'

  explicit Int8Blocks(const MatMulArgs& a) : a_(a), rows_(RowsOf(a)) {
    const int64_t blocks = QuantizedBlocks(a.k);
    // The quantisation whose rows high and low hold: a thread runs several ranges of a product,
    // and of the products that share one quantisation, and splits the rows once for all of them.
    thread_local uint64_t split_id = 0;
    const bool split = rows_.id == 0 || rows_.id != split_id;
    split_id = rows_.id;
    parts_.high.resize(static_cast<size_t>(blocks * BlockBytes()));
    parts_.low.resize(parts_.high.size());
    for (int64_t kb = 0; split && kb < blocks; ++kb) {
      const int64_t k0 = kb * kKBlock;
      int8_t* block_high = parts_.high.data() + kb * BlockBytes();
      int8_t* block_low = parts_.low.data() + kb * BlockBytes();
      SplitBytes(rows_.values + kb * a.m * kKBlock, a.m, std::min(kKBlock, a.k - k0), block_high,
                 block_low);
      // The rows that pad the last block of rows to a tile stay zero; their sums are never read.
      const auto pad_bytes = static_cast<size_t>((PaddedRows(a) - a.m) * kKBlock);
      std::memset(block_high + a.m * kKBlock, 0, pad_bytes);
      std::memset(block_low + a.m * kKBlock, 0, pad_bytes);
    }
  }

  // Rows k0..k0+kn of panel p as B tiles, one pair (left and right half of the panel) per step:
  // tile row j holds, for each of its 16 columns, the 4 values of k 4j..4j+3 side by side (one
  // two-source byte permute per half). Values of k past kn are zero.
  static void Regroup(const Panels& b, int64_t p, int64_t k0, int64_t kn, uint8_t* out) {
    static const RegroupIndex index;
    const int64_t padded = (kn + kStepK - 1) / kStepK * kStepK;
    for (int64_t k = 0; k < padded; k += 4) {
      const __m512i first = RowPair(b, p, k0, k, kn);
      const __m512i next = RowPair(b, p, k0, k + 2, kn);
      uint8_t* dst = out + k / kStepK * 2 * kTileSize + k % kStepK / 4 * kTileBytes;
      _mm512_store_si512(dst, _mm512_permutex2var_epi8(first, index.half[0], next));
      _mm512_store_si512(dst + kTileSize, _mm512_permutex2var_epi8(first, index.half[1], next));
    }
  }

  // The raw sums of the block of rows from r on against a regrouped panel over `steps` steps of
  // block kb: tiles 0 and 1 the high bytes' sums of the left and right half of the panel, 2 and 3
  // the low bytes', 4 and 5 the high and low bytes of the rows, 6 and 7 the panel's halves.
  void Multiply(int64_t kb, int64_t r, const uint8_t* weights, int64_t steps, int32_t* sums) const {
    const int8_t* high = parts_.high.data() + kb * BlockBytes() + r * kKBlock;
    const int8_t* low = parts_.low.data() + kb * BlockBytes() + r * kKBlock;
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
    for (int64_t s = 0; s < steps; ++s) {
      _tile_loadd(4, high + s * kStepK, kKBlock);
      _tile_loadd(5, low + s * kStepK, kKBlock);
      _tile_loadd(6, weights + s * 2 * kTileSize, kTileBytes);
      _tile_loadd(7, weights + s * 2 * kTileSize + kTileSize, kTileBytes);
      _tile_dpbssd(0, 4, 6);
      _tile_dpbssd(1, 4, 7);
      _tile_dpbusd(2, 5, 6);
      _tile_dpbusd(3, 5, 7);
    }
    constexpr int64_t kStride = kPanel * sizeof(int32_t);
    int32_t* low_sums = sums + kTileRows * kPanel;
    _tile_stored(0, sums, kStride);
    _tile_stored(1, sums + kHalf, kStride);
    _tile_stored(2, low_sums, kStride);
    _tile_stored(3, low_sums + kHalf, kStride);
  }

  // y of `rows` rows from r on: 256 * high + low, then the same float steps as the VNNI unit's
  // tiles (row scale, then the epilogue).
  void Finish(const int32_t* sums, int64_t kb, int64_t r, int64_t rows, float* y,
              const Epilogue& e) const {
    const float* row_scales = rows_.scales + kb * a_.m + r;
    const int32_t* low_sums = sums + kTileRows * kPanel;
    for (int64_t i = 0; i < rows; ++i) {
      const __m512 scale = _mm512_set1_ps(row_scales[i]);
      for (int64_t h = 0; h < 2; ++h) {
        const __m512i high = _mm512_load_si512(sums + i * kPanel + h * kHalf);
        const __m512i low = _mm512_load_si512(low_sums + i * kPanel + h * kHalf);
        const __m512i total = _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
        zr::kernels::Finish(_mm512_mul_ps(_mm512_cvtepi32_ps(total), scale), y + i * a_.ldy, e, h);
      }
    }
  }

 private:
  int64_t BlockBytes() const { return PaddedRows(a_) * kKBlock; }  // one block of k of every row

  // Rows of 16-bit values (kKBlock apart; only [0, kn) read, zero after) as their high bytes
  // (arithmetic shift) and low bytes, kKBlock apart.
  static void SplitBytes(const int16_t* q, int64_t rows, int64_t kn, int8_t* high, int8_t* low) {
    const __m512i low_byte = _mm512_set1_epi16(0xff);
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t i = 0; i < kKBlock; i += 32) {
        const int64_t left = std::clamp<int64_t>(kn - i, 0, 32);
        const auto mask = static_cast<__mmask32>(left == 32 ? ~0u : (1u << left) - 1u);
        const __m512i v = _mm512_maskz_loadu_epi16(mask, q + r * kKBlock + i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + r * kKBlock + i),
                            _mm512_cvtepi16_epi8(_mm512_srai_epi16(v, 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + r * kKBlock + i),
                            _mm512_cvtepi16_epi8(_mm512_and_si512(v, low_byte)));
      }
    }
  }

  const MatMulArgs& a_;
  const QuantizedRows rows_;
  SplitRows<int8_t>& parts_ = ThreadSplitRows<int8_t>();
};

// Sixteen floats as the high bfloat16 parts (rounded to nearest even) and the bfloat16 parts of
// what they leave.
inline void SplitHalves(__m512 v, __m256bh* high, __m256bh* low) {
  *high = _mm512_cvtneps_pbh(v);
  __m256i bits;
  std::memcpy(&bits, high, sizeof(bits));
  const __m512 rounded = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
  *low = _mm512_cvtneps_pbh(_mm512_sub_ps(v, rounded));
}

// Float16 panels: every row split into bfloat16 high and low parts per call; a step of k is 32
// values, whose B tiles are the high and low parts of the left and right half of a panel.
class Float16Blocks {
 public:
  static constexpr int64_t kStepK = kTileBytes / 2;
  static constexpr int64_t kElementBytes = 2;
  static constexpr int64_t kPanelBytes = kKBlock / kStepK * 4 * kTileSize;
  // A panel's 32 KB of tiles and a block of rows' 16 KB fill the first-level cache.
  static constexpr int64_t kGroup = 1;
  using Sum = float;
  static constexpr int64_t kSums = kTileRows * kPanel;

  explicit Float16Blocks(const MatMulArgs& a) : a_(a), block_values_(PaddedRows(a) * kKBlock) {
    parts_.high.resize(static_cast<size_t>(QuantizedBlocks(a.k) * block_values_));
    parts_.low.resize(parts_.high.size());
    for (int64_t kb = 0; kb * kKBlock < a.k; ++kb) {
      const int64_t k0 = kb * kKBlock;
      const int64_t kn = std::min(kKBlock, a.k - k0);
      // Whole steps of k: the values past kn (masked loads) are zero, as tile loads read them.
      const int64_t stepped = (kn + kStepK - 1) / kStepK * kStepK;
      uint16_t* high = parts_.high.data() + kb * block_values_;
      uint16_t* low = parts_.low.data() + kb * block_values_;
      for (int64_t r = 0; r < a.m; ++r) {
        for (int64_t i = 0; i < stepped; i += kLanes) {
          __m256bh h, l;
          SplitHalves(_mm512_maskz_loadu_ps(ColumnMask(kn - i), a.x + r * a.ldx + k0 + i), &h, &l);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + r * kKBlock + i), Bits(h));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + r * kKBlock + i), Bits(l));
        }
      }
      // The rows that pad the last block of rows to a tile are zero; their sums are never read.
      const auto pad = static_cast<size_t>((PaddedRows(a) - a.m) * kKBlock);
      std::fill_n(high + a.m * kKBlock, pad, uint16_t{0});
      std::fill_n(low + a.m * kKBlock, pad, uint16_t{0});
    }
  }

  // Rows k0..k0+kn of panel p as B tiles, four per step (the high parts of the left and right
  // half of the panel, then the low parts): tile row j holds, for each of its 16 columns, the
  // values of k 2j and 2j + 1 side by side. Values of k past kn are zero. A weight's high part is
  // its float32 form rounded to bfloat16 (to nearest even, on the bits), and its low part, the
  // rest, has at most 3 significant bits: both are exact, and both are the upper halves of float32
  // numbers, so a pair of rows becomes a tile row with integer operations alone.
  static void Regroup(const Panels& b, int64_t p, int64_t k0, int64_t kn, uint8_t* out) {
    const __m512i upper = _mm512_set1_epi32(static_cast<int32_t>(0xffff0000u));
    const __m512i below_half = _mm512_set1_epi32(0x7fff);
    const __m512i one = _mm512_set1_epi32(1);
    const int64_t padded = (kn + kStepK - 1) / kStepK * kStepK;
    auto row = [&](int64_t k, int64_t h) {
      if (k >= kn) return _mm512_setzero_si512();
      return _mm512_castps_si512(_mm512_cvtph_ps(_mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(PanelAt<uint16_t>(b, p, k0 + k) + h * kHalf))));
    };
    // The float32 bits of the bfloat16 nearest to v, ties to even. (Halves hold no NaN payload
    // that rounding could turn into infinity.)
    auto high = [&](__m512i v) {
      const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(v, 16), one);
      return _mm512_and_si512(_mm512_add_epi32(_mm512_add_epi32(v, below_half), odd), upper);
    };
    auto rest = [&](__m512i v, __m512i v_high) {
      return _mm512_castps_si512(
          _mm512_sub_ps(_mm512_castsi512_ps(v), _mm512_castsi512_ps(v_high)));
    };
    // Upper halves of `first` in the low word of each lane, of `next` in the high word
    // (0xF8: a | (b & c), bitwise).
    auto pair = [&](__m512i first, __m512i next) {
      return _mm512_ternarylogic_epi32(_mm512_srli_epi32(first, 16), next, upper, 0xF8);
    };
    for (int64_t k = 0; k < padded; k += 2) {
      uint8_t* dst = out + k / kStepK * 4 * kTileSize + k % kStepK / 2 * kTileBytes;
      for (int64_t h = 0; h < 2; ++h) {
        const __m512i first = row(k, h);
        const __m512i next = row(k + 1, h);
        const __m512i first_high = high(first);
        const __m512i next_high = high(next);
        _mm512_store_si512(dst + h * kTileSize, pair(first_high, next_high));
        _mm512_store_si512(dst + (2 + h) * kTileSize,
                           pair(rest(first, first_high), rest(next, next_high)));
      }
    }
  }

  // The sums of the block of rows from r on against a regrouped panel over `steps` steps of block
  // kb, high by high plus high by low plus low by high: tiles 0 and 1 the sums of the left and
  // right half of the panel, 2 and 3 the rows' high and low parts, 4 and 5 the panel halves' high
  // parts, 6 and 7 their low parts.
  void Multiply(int64_t kb, int64_t r, const uint8_t* weights, int64_t steps, float* sums) const {
    const uint16_t* high = parts_.high.data() + kb * block_values_ + r * kKBlock;
    const uint16_t* low = parts_.low.data() + kb * block_values_ + r * kKBlock;
    constexpr int64_t kRowStride = kKBlock * sizeof(uint16_t);
    _tile_zero(0);
    _tile_zero(1);
    for (int64_t s = 0; s < steps; ++s) {
      const uint8_t* w = weights + s * 4 * kTileSize;
      _tile_loadd(2, high + s * kStepK, kRowStride);
      _tile_loadd(3, low + s * kStepK, kRowStride);
      _tile_loadd(4, w, kTileBytes);
      _tile_loadd(5, w + kTileSize, kTileBytes);
      _tile_loadd(6, w + 2 * kTileSize, kTileBytes);
      _tile_loadd(7, w + 3 * kTileSize, kTileBytes);
      _tile_dpbf16ps(0, 2, 4);
      _tile_dpbf16ps(1, 2, 5);
      _tile_dpbf16ps(0, 2, 6);
      _tile_dpbf16ps(1, 2, 7);
      _tile_dpbf16ps(0, 3, 4);
      _tile_dpbf16ps(1, 3, 5);
    }
    constexpr int64_t kStride = kPanel * sizeof(float);
    _tile_stored(0, sums, kStride);
    _tile_stored(1, sums + kHalf, kStride);
  }

  void Finish(const float* sums, int64_t /*kb*/, int64_t /*r*/, int64_t rows, float* y,
              const Epilogue& e) const {
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t h = 0; h < 2; ++h) {
        zr::kernels::Finish(_mm512_load_ps(sums + i * kPanel + h * kHalf), y + i * a_.ldy, e, h);
      }
    }
  }

 private:
  static __m256i Bits(__m256bh v) {
    __m256i bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
  }

  const MatMulArgs& a_;
  const int64_t block_values_;  // one block of k of every row
  SplitRows<uint16_t>& parts_ = ThreadSplitRows<uint16_t>();
};

// Panels Blocks::kGroup at a time: per block of k, the group's panels are regrouped and every
// block of rows runs against each.
// The weights a group's block of k regroups from, where they lie in one run: stored panels (rows
// kPanel apart) of `element` bytes. Empty where they do not (values read in place).
struct WeightSpan {
  const char* begin = nullptr;
  int64_t lines = 0;  // of 64 bytes
};

WeightSpan NextWeights(const MatMulArgs& a, int64_t element, int64_t p, int64_t k0) {
  if (a.b.k_stride != kPanel || k0 >= a.k) return {};
  const int64_t kn = std::min(kKBlock, a.k - k0);
  return {static_cast<const char*>(a.b.data) + (p * a.b.panel_stride + k0 * kPanel) * element,
          (kn * kPanel * element + 63) / 64};
}

// Panels Blocks::kGroup at a time: per block of k, the group's panels are regrouped and every
// block of rows runs against each. While the tiles multiply, the weights of the next block of k
// (or of the next group) are asked for, a share per block of rows, so that the regrouping after
// finds them in the second-level cache instead of waiting on memory.
template <class Blocks>
void TileProducts(const MatMulArgs& a, int64_t p_begin, int64_t p_end) {
  const Blocks rows(a);
  alignas(64) uint8_t weights[Blocks::kGroup * Blocks::kPanelBytes];
  alignas(64) typename Blocks::Sum sums[Blocks::kSums];
  const int64_t row_blocks = (a.m + kTileRows - 1) / kTileRows;
  const TileSession tiles;
  for (int64_t p0 = p_begin; p0 < p_end; p0 += Blocks::kGroup) {
    const int64_t group = std::min(Blocks::kGroup, p_end - p0);
    for (int64_t kb = 0; kb * kKBlock < a.k; ++kb) {
      const int64_t k0 = kb * kKBlock;
      const int64_t kn = std::min(kKBlock, a.k - k0);
      const int64_t steps = (kn + Blocks::kStepK - 1) / Blocks::kStepK;
      for (int64_t g = 0; g < group; ++g)
        Blocks::Regroup(a.b, p0 + g, k0, kn, weights + g * Blocks::kPanelBytes);
      const bool last = k0 + kn >= a.k;
      const int64_t next_p0 = last ? p0 + Blocks::kGroup : p0;
      const int64_t next_group = std::max<int64_t>(0, std::min(Blocks::kGroup, p_end - next_p0));
      for (int64_t r = 0, block = 0; r < a.m; r += kTileRows, ++block) {
        for (int64_t g = 0; g < next_group; ++g) {
          const WeightSpan next =
              NextWeights(a, Blocks::kElementBytes, next_p0 + g, last ? 0 : k0 + kn);
          const int64_t from = next.lines * block / row_blocks;
          const int64_t to = next.lines * (block + 1) / row_blocks;
          for (int64_t line = from; line < to; ++line)
            _mm_prefetch(next.begin + line * 64, _MM_HINT_T1);
        }
        for (int64_t g = 0; g < group; ++g) {
          rows.Multiply(kb, r, weights + g * Blocks::kPanelBytes, steps, sums);
          rows.Finish(sums, kb, r, std::min(kTileRows, a.m - r),
                      a.y + r * a.ldy + (p0 + g) * kPanel, PanelEpilogue(a, p0 + g, kb == 0));
        }
      }
    }
  }
}

void AmxMatMul(const MatMulArgs& a, int64_t p_begin, int64_t p_end) {
  if (a.m < kTileRows || a.b.type == kWeightF32) return Avx512VnniMatMul(a, p_begin, p_end);
  if (p_begin >= p_end) return;
  if (a.b.type == kWeightI8) return TileProducts<Int8Blocks>(a, p_begin, p_end);
  TileProducts<Float16Blocks>(a, p_begin, p_end);
}

}  // namespace

const KernelTable& AmxTable() {
  static const KernelTable table = WithMatMul(Avx512VnniTable(), Isa::kAmx, &AmxMatMul);
  return table;
}

}  // namespace zr::kernels
