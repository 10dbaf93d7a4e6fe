/*
 * Runs the projector as three pooled steps, each feeding the next through the scratch: norm, GELU
 * product into hidden, then the output product into y.
 */
#include "dnn/kinds/common/projector.h"

#include "dnn/kinds/common/parallel_ops.h"

namespace zr::host::kinds {

bool Project(const kernels::KernelTable& kt, const Projector& p, const float* x, int64_t rows,
             ProjectorScratch* scratch, float* y) {
  const int64_t width = p.in.k;
  // The norm runs over groups of norm_width values: 4 rows of 4096 with norm_width 1024 make 16
  // groups.
  return NormRows(kt, p.norm, x, rows * width / p.norm_width, p.norm_width,
                  scratch->normed.data()) &&
         GeluProduct(kt, scratch->normed.data(), width, rows, p.in, scratch->hidden.data()) &&
         MatMuls(kt, scratch->hidden.data(), p.in.n, rows, {{&p.out, y, p.out.n}});
}

}  // namespace zr::host::kinds
