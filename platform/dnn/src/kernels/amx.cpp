// AMX: blocks of at least a tile of rows against int8 panels on the tile unit (TDPBSSD and
// TDPBUSD, 16 x 16 x 64 multiply-adds per instruction). Rows are quantised to 16 bits by the VNNI
// unit's own QuantizeBlocks, and each 16-bit value x is split into a signed
// high byte and an unsigned low byte, x = 256 * hi + lo: the high bytes multiply the weights
// signed by signed, the low bytes unsigned by signed, and 256 * sum(hi * w) + sum(lo * w) is the
// very integer the VNNI unit's 16-bit dot products sum. The two units' results agree bit for bit,
// so which one a machine runs never changes an answer. Fewer rows than a tile (decode) and float
// panels are the VNNI unit's.
//
// Stored panels are k-major, while a B tile wants four consecutive k of one column side by side:
// each (block of k, panel) is regrouped once into a buffer that every block of rows then loads.
// Panels are the outer loop, a few at a time: a group's weights stream from memory once, in the
// order they are stored, and its outputs stay in cache while every block of k adds to them (with
// blocks of k outside, every block re-read all of y and the weights came in strides).
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/avx512_epilogue.h"
#include "kernels/isa_tables.h"
#include "kernels/matmul_driver.h"

namespace zr::kernels {
namespace {

constexpr int64_t kTileRows = 16;       // rows of every tile, and of a block of rows
constexpr int64_t kTileBytes = 64;      // bytes of every tile row
constexpr int64_t kStepK = kTileBytes;  // values of k one tile product covers
constexpr int64_t kHalf = kPanel / 2;   // columns of an accumulator tile (16 int32)
constexpr int64_t kTileSize = kTileRows * kTileBytes;
constexpr int64_t kBlockSteps = kKBlock / kStepK;
constexpr int64_t kPanelBytes = kBlockSteps * 2 * kTileSize;  // a block of k of a panel, regrouped
// Panels regrouped together: their 32 KB of tiles and a block of rows' 8 KB fit the first-level
// cache, and each block of rows is loaded from the second level once per group.
constexpr int64_t kGroup = 4;
static_assert(kKBlock % kStepK == 0, "a block of k is whole tile products");
static_assert(kHalf * 4 == kTileBytes, "an accumulator tile holds half a panel");

// Tile registers used: 8. GCC's tile intrinsics paste their register numbers into the
// instruction's text, so they are literals at each use: 0 and 1 the high bytes' sums of the left
// and right half of a panel, 2 and 3 the low bytes', 4 and 5 the high and low bytes of a block of
// rows, 6 and 7 the left and right half of the panel.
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

// Rows of 16-bit values (kKBlock apart; only [0, kn) read, zero after) as their high bytes
// (arithmetic shift) and low bytes, kKBlock apart.
void SplitBytes(const int16_t* q, int64_t rows, int64_t kn, int8_t* high, int8_t* low) {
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

// Rows k and k + 1 of panel p side by side (64 bytes); zero from kn on.
__m512i RowPair(const Panels& b, int64_t p, int64_t k0, int64_t k, int64_t kn) {
  const auto row = [&](int64_t j) {
    return k + j < kn ? _mm256_loadu_si256(
                            reinterpret_cast<const __m256i*>(PanelAt<int8_t>(b, p, k0 + k + j)))
                      : _mm256_setzero_si256();
  };
  return _mm512_inserti64x4(_mm512_castsi256_si512(row(0)), row(1), 1);
}

// For each half of a panel, where byte 4c + j of a B tile row comes from in four rows of the panel
// (128 bytes, row j at 32 j): column c of the half, row j.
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

// Rows k0..k0+kn of panel p as B tiles, one pair (left and right half of the panel) per step of
// kStepK values of k: tile row j holds, for each of its 16 columns, the 4 values of k 4j..4j+3
// side by side (one two-source byte permute per half). Values of k past kn are zero.
void RegroupPanel(const Panels& b, int64_t p, int64_t k0, int64_t kn, int8_t* out) {
  static const RegroupIndex index;
  const int64_t padded = (kn + kStepK - 1) / kStepK * kStepK;
  for (int64_t k = 0; k < padded; k += 4) {
    const __m512i first = RowPair(b, p, k0, k, kn);
    const __m512i next = RowPair(b, p, k0, k + 2, kn);
    int8_t* dst = out + k / kStepK * 2 * kTileSize + k % kStepK / 4 * kTileBytes;
    _mm512_store_si512(dst, _mm512_permutex2var_epi8(first, index.half[0], next));
    _mm512_store_si512(dst + kTileSize, _mm512_permutex2var_epi8(first, index.half[1], next));
  }
}

// The raw sums of one block of kTileRows rows against a regrouped panel over `steps` steps of k:
// the high bytes' at sums[r * kPanel + c], the low bytes' kTileRows * kPanel after.
void MultiplyBlock(const int8_t* high, const int8_t* low, const int8_t* weights, int64_t steps,
                   int32_t* sums) {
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

// y of `rows` rows from the sums of MultiplyBlock: 256 * high + low, then the same float steps
// as the VNNI unit's tiles (row scale, then the epilogue).
void FinishBlock(const int32_t* sums, int64_t rows, const float* row_scales, float* y, int64_t ldy,
                 const Epilogue& e) {
  const int32_t* low_sums = sums + kTileRows * kPanel;
  for (int64_t r = 0; r < rows; ++r) {
    const __m512 scale = _mm512_set1_ps(row_scales[r]);
    for (int64_t h = 0; h < 2; ++h) {
      const __m512i high = _mm512_load_si512(sums + r * kPanel + h * kHalf);
      const __m512i low = _mm512_load_si512(low_sums + r * kPanel + h * kHalf);
      const __m512i total = _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
      Finish(_mm512_mul_ps(_mm512_cvtepi32_ps(total), scale), y + r * ldy, e, h);
    }
  }
}

// Rows quantised (RowsOf) and split for every block of k at once, then panels kGroup at a time: per
// block of k, the group's panels are regrouped and every block of rows runs against each.
void AmxMatMul(const MatMulArgs& a, int64_t p_begin, int64_t p_end) {
  if (a.b.type != kWeightI8 || a.m < kTileRows) {
    Avx512VnniMatMul(a, p_begin, p_end);
    return;
  }
  if (p_begin >= p_end) return;
  const int64_t padded_rows = (a.m + kTileRows - 1) / kTileRows * kTileRows;
  const int64_t blocks = QuantizedBlocks(a.k);
  const int64_t block_bytes = padded_rows * kKBlock;  // one block of k of every row
  const QuantizedRows rows = RowsOf(a);
  thread_local std::vector<int8_t> high, low;
  // The quantisation whose rows high and low hold: a thread runs several ranges of a product, and
  // of the products that share one quantisation, and splits the rows once for all of them.
  thread_local uint64_t split_id = 0;
  const bool split = rows.id == 0 || rows.id != split_id;
  split_id = rows.id;
  high.resize(static_cast<size_t>(blocks * block_bytes));
  low.resize(high.size());
  for (int64_t kb = 0; split && kb < blocks; ++kb) {
    const int64_t k0 = kb * kKBlock;
    int8_t* block_high = high.data() + kb * block_bytes;
    int8_t* block_low = low.data() + kb * block_bytes;
    SplitBytes(rows.values + kb * a.m * kKBlock, a.m, std::min(kKBlock, a.k - k0), block_high,
               block_low);
    // The rows that pad the last block of rows to a tile stay zero; their sums are never read.
    const auto pad_bytes = static_cast<size_t>((padded_rows - a.m) * kKBlock);
    std::memset(block_high + a.m * kKBlock, 0, pad_bytes);
    std::memset(block_low + a.m * kKBlock, 0, pad_bytes);
  }
  alignas(64) int8_t weights[kGroup * kPanelBytes];
  alignas(64) int32_t sums[2 * kTileRows * kPanel];
  const TileSession tiles;
  for (int64_t p0 = p_begin; p0 < p_end; p0 += kGroup) {
    const int64_t group = std::min(kGroup, p_end - p0);
    for (int64_t kb = 0; kb < blocks; ++kb) {
      const int64_t k0 = kb * kKBlock;
      const int64_t kn = std::min(kKBlock, a.k - k0);
      const int64_t steps = (kn + kStepK - 1) / kStepK;
      for (int64_t g = 0; g < group; ++g)
        RegroupPanel(a.b, p0 + g, k0, kn, weights + g * kPanelBytes);
      for (int64_t r = 0; r < a.m; r += kTileRows) {
        const int64_t at = kb * block_bytes + r * kKBlock;
        for (int64_t g = 0; g < group; ++g) {
          MultiplyBlock(high.data() + at, low.data() + at, weights + g * kPanelBytes, steps, sums);
          FinishBlock(sums, std::min(kTileRows, a.m - r), rows.scales + kb * a.m + r,
                      a.y + r * a.ldy + (p0 + g) * kPanel, a.ldy,
                      PanelEpilogue(a, p0 + g, kb == 0));
        }
      }
    }
  }
}

}  // namespace

const KernelTable& AmxTable() {
  static const KernelTable table = WithMatMul(Avx512VnniTable(), Isa::kAmx, &AmxMatMul);
  return table;
}

}  // namespace zr::kernels
