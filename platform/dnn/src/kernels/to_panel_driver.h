// The loop of ToPanel and F16ToPanel (kernels.h) that every vector unit shares: square blocks of
// Lanes rows by Lanes values turned in registers, rows past n read as zeros, and the values left
// over after the last whole block done one by one. Header-only so that each unit compiles it with
// its own flags.
#pragma once

#include <cstdint>

#include "kernels/kernels.h"
#include "kernels/scalar_ops.h"

namespace zr::kernels {

// load(p) reads Lanes values at p (float32, or float16 that it converts) into a register of
// floats, zero() gives a register of zeros, and turn(r, out) writes the transposed block r (row j
// of r: Lanes values of key j) as Lanes rows of the panel from out on, kPanel apart.
template <int64_t Lanes, typename Vec, typename T, typename Load, typename Zero, typename Turn>
void ToPanelBlocks(const T* rows, int64_t ld, int64_t n, int64_t d, float* panel, Load load,
                   Zero zero, Turn turn) {
  int64_t i0 = 0;
  for (; i0 + Lanes <= d; i0 += Lanes) {
    for (int64_t j0 = 0; j0 < kPanel; j0 += Lanes) {
      Vec r[Lanes];
      for (int64_t j = 0; j < Lanes; ++j) {
        r[j] = j0 + j < n ? load(rows + (j0 + j) * ld + i0) : zero();
      }
      turn(r, panel + i0 * kPanel + j0);
    }
  }
  scalar::ToPanel(rows, ld, n, i0, d, panel);
}

}  // namespace zr::kernels
