// The loops built for the machine they run on: a function marked QX_CPU_VARIANTS is built for
// AVX2 and for the x86-64 baseline, and the loader picks the one the machine has, once (GCC's
// target_clones). Only the loops where a wider vector pays carry it: those that compare or fill
// 64-bit cells, which the baseline cannot do a vector at a time, and the summations that read
// through such a fill. No AVX-512 variant of them: on the Xeons measured, a call that runs
// AVX-512 code lowers the core's clock for what runs after it, and the engine's calls over small
// columns came out a third slower than with the AVX2 loops. The AVX-512 kernels (columns.h:
// eight float32 or 32- and 64-bit integer cells widened at once, and the extremes of 64-bit
// integers, which AVX2 compares at half the speed) run over large columns only.
//
// A build for one variant alone (the CMake option QX_CPU_VARIANT: default or avx2) builds every
// such loop for that machine only, without the AVX-512 kernels: with the dispatching build on a
// machine with AVX-512, the numeric tests then run all three ways a machine may compute, on one
// machine, and show each gives the same bits.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#if defined(QX_CPU_VARIANT_DEFAULT)
#define QX_CPU_VARIANTS
#elif defined(QX_CPU_VARIANT_AVX2)
#define QX_CPU_VARIANTS __attribute__((target("avx2")))
#else
#define QX_CPU_VARIANTS __attribute__((target_clones("avx2", "default")))
#endif
// Loops that GCC vectorises at -O2 only where asked, with its cost model at its dynamic setting.
#define QX_VECTORISED __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
// A loop written by hand for a vector width (GCC's vector types) is built twice instead: once
// for AVX2 (QX_AVX2, 32-byte vectors) and once for the baseline (16-byte ones), and
// runs_avx2() picks which runs; a vector wider than the machine's registers would be split
// into scalar steps.
#define QX_AVX2 __attribute__((target("avx2")))
inline bool runs_avx2() {
#if defined(QX_CPU_VARIANT_DEFAULT)
  return false;
#elif defined(QX_CPU_VARIANT_AVX2)
  return true;
#else
  return __builtin_cpu_supports("avx2");
#endif
}
#else
#define QX_CPU_VARIANTS
#define QX_VECTORISED
#define QX_AVX2
inline bool runs_avx2() { return false; }
#endif
