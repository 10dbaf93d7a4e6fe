// The MLP that hands a vision encoder's rows to a language model, as InternVL's projector and
// Qwen2-VL's patch merger both run it: groups of neighbouring patches side by side in one row,
// a LayerNorm (over each patch's part of the row, or over the whole row), then
// Wout · GELU(Win · h + bin) + bout.
//
// Threads: called on the thread running a model; spreads its work over the shared pool. false
// means a range failed, and the run must fail.
#pragma once

#include <cstdint>
#include <vector>

#include "dnn/kinds/common/matrix.h"
#include "dnn/kinds/common/transformer_block.h"
#include "kernels/kernels.h"

namespace zr::host::kinds {

struct Projector {
  Norm norm;
  int64_t norm_width = 0;  // values one LayerNorm covers; divides the rows' width
  Matrix in;               // mid x width
  Matrix out;              // E x mid
};

// Its activations, kept for one run.
struct ProjectorScratch {
  ProjectorScratch(const Projector& p, int64_t rows)
      : normed(static_cast<size_t>(rows * p.in.k)), hidden(static_cast<size_t>(rows * p.in.n)) {}
  std::vector<float> normed, hidden;
};

// y [rows][E] from x [rows][in.k].
bool Project(const kernels::KernelTable& kt, const Projector& p, const float* x, int64_t rows,
             ProjectorScratch* scratch, float* y);

}  // namespace zr::host::kinds
