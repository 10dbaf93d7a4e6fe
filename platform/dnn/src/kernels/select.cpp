#if defined(__x86_64__)
#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>

#include "host/log.h"
#include "kernels/isa_tables.h"
#include "kernels/kernels.h"

namespace zr::kernels {
namespace {

#if defined(__x86_64__)
// F16C from CPUID (not every compiler's __builtin_cpu_supports knows it); it needs the AVX
// register state, which the AVX2 test has already found enabled.
bool HasF16c() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

// AMX tiles with their int8 and bfloat16 products, and AVX-512's bfloat16 conversions, from CPUID.
// (GCC 12's __builtin_cpu_supports does not report the tiles.)
bool HasAmxInt8AndBf16() {
  // Bits of leaf 7's EDX, and of its sub-leaf 1's EAX; not every compiler's cpuid.h names them.
  constexpr unsigned int kAmxBf16 = 1u << 22, kAmxTile = 1u << 24, kAmxInt8 = 1u << 25;
  constexpr unsigned int kAvx512Bf16 = 1u << 5;
  constexpr unsigned int kAmx = kAmxBf16 | kAmxTile | kAmxInt8;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (edx & kAmx) != kAmx) return false;
  return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & kAvx512Bf16) != 0;
}

// Linux gives a process the tile registers' state only on request; without it the first tile
// instruction faults. Asked once per process, on the first thread that looks.
bool TileStatePermitted() {
  constexpr int kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
  constexpr int kTileData = 18;               // XFEATURE_XTILEDATA
  static const bool permitted = syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
  return permitted;
}
#endif

bool CpuRuns(Isa isa) {
  switch (isa) {
    case Isa::kGeneric: return true;
#if defined(__x86_64__)
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && HasF16c();
    case Isa::kAvx512:
      return CpuRuns(Isa::kAvx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    case Isa::kAvx512Vnni: return CpuRuns(Isa::kAvx512) && __builtin_cpu_supports("avx512vnni");
    case Isa::kAmx:
      return CpuRuns(Isa::kAvx512Vnni) && __builtin_cpu_supports("avx512vbmi") &&
             HasAmxInt8AndBf16() && TileStatePermitted();
#endif
#if defined(__aarch64__)
    case Isa::kNeon: return true;  // Advanced SIMD is part of every AArch64 core
#endif
    default: return false;
  }
}

const KernelTable* Compiled(Isa isa) {
  switch (isa) {
    case Isa::kGeneric: return &GenericTable();
#if defined(__x86_64__)
    case Isa::kAvx2: return &Avx2Table();
    case Isa::kAvx512: return &Avx512Table();
    case Isa::kAvx512Vnni: return &Avx512VnniTable();
    case Isa::kAmx: return &AmxTable();
#endif
#if defined(__aarch64__)
    case Isa::kNeon: return &NeonTable();
#endif
    default: return nullptr;
  }
}

constexpr Isa kPreference[] = {Isa::kAmx,  Isa::kAvx512Vnni, Isa::kAvx512,
                               Isa::kAvx2, Isa::kNeon,       Isa::kGeneric};

const KernelTable& Choose() {
  const KernelTable* best = nullptr;
  for (const Isa isa : kPreference) {
    if ((best = ForIsa(isa)) != nullptr) break;
  }
  const char* wanted = std::getenv("ZR_HOST_ISA");
  if (wanted == nullptr || *wanted == '\0') return *best;
  for (const Isa isa : kPreference) {
    if (std::strcmp(wanted, IsaName(isa)) != 0) continue;
    if (const KernelTable* table = ForIsa(isa)) return *table;
    break;
  }
  ZR_LOG_WARN(host::kDnnTag,
              "ZR_HOST_ISA='{}' is not an instruction set this machine runs; using {}", wanted,
              IsaName(best->isa));
  return *best;
}

}  // namespace

const KernelTable* ForIsa(Isa isa) {
#if defined(__x86_64__)
  __builtin_cpu_init();
#endif
  return CpuRuns(isa) ? Compiled(isa) : nullptr;
}

const KernelTable& Active() {
  static const KernelTable& table = Choose();
  return table;
}

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kGeneric: return "generic";
    case Isa::kAvx2: return "avx2";
    case Isa::kAvx512: return "avx512";
    case Isa::kAvx512Vnni: return "avx512vnni";
    case Isa::kAmx: return "amx";
    case Isa::kNeon: return "neon";
  }
  return "unknown";
}

}  // namespace zr::kernels
