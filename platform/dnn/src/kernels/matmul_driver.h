// The blocking of y = x · B shared by every instruction set; each unit includes it and supplies
// its own inner kernels through `Ops`:
//   kRowBlock            rows of one tile (the register block)
//   kGemvRows            up to this many rows (at most kMaxGemvRows), Gemv streams each panel
//                        once for all rows
//   Gemv(args, p, sums)  all rows, panel p, whole k: the raw sums, row r at sums + r * kPanel
//   ConvertBlock(b, p, k0, kn, out)  panel p, rows k0..k0+kn of B as float32, kPanel per row
//   Tile(rows, x, ldx, b, ldb, kn, y, ldy, epilogue)  one register block over kn values of k
//   kTilesReadStored     whether TileStored(rows, x, ldx, panels, p, k0, kn, y, ldy, epilogue)
//                        does the same from panel p of B in its stored type, from k0 on
//
// Panels go in groups whose outputs stay in the second-level cache; within a group, blocks of k
// keep a block of x in that cache while every panel of the group passes over it, and one
// converted block of B in the first-level cache while every row block uses it.
// Partial sums live in y itself: the epilogue of the first block of k writes (or adds to) y with
// the bias, later blocks add to it, and the column scale, being linear, applies to each block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "kernels/kernels.h"

namespace zr::kernels {

inline constexpr int64_t kKBlock = kQuantBlock;

// What a tile does with its sums: y[c] = (load ? y[c] : 0) + sum[c] * scale[c] + bias[c].
struct Epilogue {
  const float* scale;  // per column of the panel, or null for 1
  const float* bias;   // per column of the panel, or null for 0
  bool load;
  int64_t cols;  // valid columns of the panel, 1 to kPanel
};

// The epilogue of panel p: the column scales, the bias with the first block of k, and y loaded
// after the first block or when the product accumulates.
inline Epilogue PanelEpilogue(const MatMulArgs& a, int64_t p, bool first_block) {
  const int64_t col0 = p * kPanel;
  return {a.col_scale != nullptr ? a.col_scale + col0 : nullptr,
          first_block && a.bias != nullptr ? a.bias + col0 : nullptr, !first_block || a.accumulate,
          std::min(kPanel, a.n - col0)};
}

// Outputs of a group of panels that the blocked road keeps in the second-level cache while every
// block of k adds to them: with blocks of k outside all panels, each block re-read and re-wrote
// the whole of y (2.5 MB for 128 rows of a 4864-wide product) from the next level down.
inline constexpr int64_t kGroupOutputBytes = 256 * 1024;

// Panels per group of the blocked road for m rows.
inline int64_t PanelGroup(int64_t m) {
  return std::max<int64_t>(1,
                           kGroupOutputBytes / (m * kPanel * static_cast<int64_t>(sizeof(float))));
}

inline constexpr int64_t kMaxGemvRows = kMaxStreamedRows;
// Panels whose raw sums the streaming road keeps before their epilogue (16 KB at most).
inline constexpr int64_t kGemvChunk = 32;

// Panel p of y from its raw sums (rows kPanel apart), through the epilogue.
inline void FinishSums(const MatMulArgs& a, int64_t p, const float* sums) {
  const Epilogue e = PanelEpilogue(a, p, true);
  float* y = a.y + p * kPanel;
  for (int64_t r = 0; r < a.m; ++r, y += a.ldy, sums += kPanel) {
    for (int64_t c = 0; c < e.cols; ++c) {
      float v = sums[c];
      if (e.scale != nullptr) v *= e.scale[c];
      if (e.bias != nullptr) v += e.bias[c];
      y[c] = e.load ? y[c] + v : v;
    }
  }
}

// Panels [p_begin, p_end) of at most kMaxGemvRows rows: sums(p, out) writes panel p's raw sums,
// kGemvChunk panels at a time into a buffer that stays in the first-level cache, and their
// epilogue follows. The loop that streams the weights from memory then touches nothing else: a
// line of scales, biases or outputs loaded in it costs a core a tenth of its streaming rate.
template <typename Sums>
void StreamPanels(const MatMulArgs& a, int64_t p_begin, int64_t p_end, Sums&& sums) {
  alignas(64) float buffer[kGemvChunk * kMaxGemvRows * kPanel];
  for (int64_t c = p_begin; c < p_end; c += kGemvChunk) {
    const int64_t end = std::min(p_end, c + kGemvChunk);
    for (int64_t p = c; p < end; ++p) sums(p, buffer + (p - c) * a.m * kPanel);
    for (int64_t p = c; p < end; ++p) FinishSums(a, p, buffer + (p - c) * a.m * kPanel);
  }
}

// Element (k, n) of the panel operand, as stored.
template <typename T>
const T* PanelAt(const Panels& b, int64_t p, int64_t k) {
  return static_cast<const T*>(b.data) + p * b.panel_stride + k * b.k_stride;
}

template <class Ops>
void MatMulPanels(const MatMulArgs& a, int64_t p_begin, int64_t p_end) {
  static_assert(Ops::kGemvRows <= kMaxGemvRows, "the streaming road's buffer holds 4 rows");
  if (a.m <= 0 || p_begin >= p_end) return;
  if (a.m <= Ops::kGemvRows) {
    StreamPanels(a, p_begin, p_end, [&](int64_t p, float* sums) { Ops::Gemv(a, p, sums); });
    return;
  }
  alignas(64) float block[kKBlock * kPanel];
  const int64_t group = PanelGroup(a.m);
  for (int64_t g0 = p_begin; g0 < p_end; g0 += group) {
    const int64_t g1 = std::min(p_end, g0 + group);
    for (int64_t k0 = 0; k0 < a.k; k0 += kKBlock) {
      const int64_t kn = std::min(kKBlock, a.k - k0);
      for (int64_t p = g0; p < g1; ++p) {
        const int64_t col0 = p * kPanel;
        const Epilogue epilogue = PanelEpilogue(a, p, k0 == 0);
        if constexpr (Ops::kTilesReadStored) {
          // One tile converts each element of B once either way: in registers, it spares the
          // round trip through the block (values read in place by attention, short prompts).
          if (a.b.type != kWeightF32 && a.m <= Ops::kRowBlock) {
            Ops::TileStored(a.m, a.x + k0, a.ldx, a.b, p, k0, kn, a.y + col0, a.ldy, epilogue);
            continue;
          }
        }
        const float* b = block;
        int64_t ldb = kPanel;
        if (a.b.type == kWeightF32) {
          b = static_cast<const float*>(a.b.data) + p * a.b.panel_stride + k0 * a.b.k_stride;
          ldb = a.b.k_stride;
        } else {
          Ops::ConvertBlock(a.b, p, k0, kn, block);
        }
        for (int64_t r = 0; r < a.m; r += Ops::kRowBlock) {
          Ops::Tile(std::min<int64_t>(Ops::kRowBlock, a.m - r), a.x + r * a.ldx + k0, a.ldx, b, ldb,
                    kn, a.y + r * a.ldy + col0, a.ldy, epilogue);
        }
      }
    }
  }
}

// fn(std::integral_constant<int64_t, rows>()) for rows from 1 to Max (larger counts take Max):
// the register tiles are templates on their row count.
template <int64_t Max, int64_t R = 1, typename Fn>
void WithRows(int64_t rows, Fn&& fn) {
  if constexpr (R < Max) {
    if (rows != R) return WithRows<Max, R + 1>(rows, std::forward<Fn>(fn));
  }
  fn(std::integral_constant<int64_t, R>());
}

}  // namespace zr::kernels
