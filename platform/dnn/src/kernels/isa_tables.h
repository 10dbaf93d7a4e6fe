// The kernel table of each instruction set's translation unit. Only the units compiled for the
// target exist: the x86-64 ones there, the NEON one on AArch64 (see CMakeLists.txt).
#pragma once

#include "kernels/kernels.h"

// The table of a unit whose namespace names its row kernels as below, in the table's order.
#define ZR_KERNEL_TABLE(isa, matmul)                                                              \
  KernelTable {                                                                                   \
    isa, matmul, &RmsNorm, &LayerNorm, &Swiglu, &Gelu, &Max, &ExpSum, &ScaleAdd, &Rope, &ToPanel, \
        &F16ToF32, &F32ToF16, &I8ToF32, &I16ToF32, &F32ToI8, &F32ToI16                            \
  }

namespace zr::kernels {

const KernelTable& GenericTable();
#if defined(__x86_64__)
const KernelTable& Avx2Table();
const KernelTable& Avx512Table();
const KernelTable& Avx512VnniTable();
// The AVX-512 unit's products, which the VNNI unit uses for everything but blocks of rows
// against int8 panels.
void Avx512MatMul(const MatMulArgs& args, int64_t p_begin, int64_t p_end);
#endif
#if defined(__aarch64__)
const KernelTable& NeonTable();
#endif

}  // namespace zr::kernels
