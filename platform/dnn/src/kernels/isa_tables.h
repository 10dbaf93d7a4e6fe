// The kernel table of each instruction set's translation unit. Only the units compiled for the
// target exist: the x86-64 ones there, the NEON one on AArch64 (see CMakeLists.txt).
#pragma once

#include "kernels/kernels.h"

// The table of a unit whose namespace names its row kernels as below, in the table's order.
#define ZR_KERNEL_TABLE(isa, matmul)                                                              \
  KernelTable {                                                                                   \
    isa, matmul, &RmsNorm, &LayerNorm, &Swiglu, &Gelu, &Max, &ExpSum, &ScaleAdd, &Rope, &ToPanel, \
        &F16ToPanel, &F16ToF32, &F32ToF16, &I8ToF32, &I16ToF32, &F32ToI8, &F32ToI16               \
  }

namespace zr::kernels {

// The table of a unit that adds only its own products to a lower unit's table.
inline KernelTable WithMatMul(const KernelTable& lower, Isa isa,
                              void (*matmul)(const MatMulArgs&, int64_t, int64_t)) {
  KernelTable t = lower;
  t.isa = isa;
  t.matmul = matmul;
  return t;
}

const KernelTable& GenericTable();
#if defined(__x86_64__)
const KernelTable& Avx2Table();
const KernelTable& Avx512Table();
const KernelTable& Avx512VnniTable();
// The AVX-512 unit's products, which the VNNI unit uses for everything but blocks of rows
// against int8 panels.
void Avx512MatMul(const MatMulArgs& args, int64_t p_begin, int64_t p_end);
const KernelTable& AmxTable();
// The VNNI unit's products, which the AMX unit uses for fewer rows than a tile holds and for
// float panels.
void Avx512VnniMatMul(const MatMulArgs& args, int64_t p_begin, int64_t p_end);
// The VNNI unit's quantize_rows, whose 16-bit rows the AMX unit multiplies too.
void QuantizeBlocks(const float* x, int64_t ldx, int64_t m, int64_t k, int64_t r0, int64_t r1,
                    int16_t* values, float* scales);
// The rows of a blocked product of those units as 16-bit integers: those the caller quantised
// (MatMulArgs::quantized), or quantised into the calling thread's buffers.
QuantizedRows RowsOf(const MatMulArgs& args);
#endif
#if defined(__aarch64__)
const KernelTable& NeonTable();
#endif

}  // namespace zr::kernels
