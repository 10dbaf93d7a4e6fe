// Hot loops that gain from wider vectors than the baseline instruction set carry
// TORV_CPU_CLONES: the compiler builds one copy per listed instruction set and the loader picks
// the best one the CPU supports. The shipped library still runs on any x86-64.
#pragma once

// Sanitizer builds keep the baseline copy only: the loader runs the clone resolvers before the
// sanitizer runtime exists, and an instrumented resolver crashes the program at start.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TORV_CPU_CLONES
#elif defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define TORV_CPU_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TORV_CPU_CLONES
#endif
