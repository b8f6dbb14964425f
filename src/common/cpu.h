// The loops built for the machine they run on: a function marked QX_CPU_VARIANTS is built for
// AVX-512, for AVX2 and for the x86-64 baseline, and the loader picks the one the machine has,
// once (GCC's target_clones). Only the loops where a wider vector pays carry it: those that
// compare or fill 64-bit cells, which the baseline cannot do a vector at a time, and the
// summations that read through such a fill.
//
// A build for one variant alone (the CMake option QX_CPU_VARIANT: default, avx2 or avx512) builds
// every such loop for that machine only, and the kernels that read eight cells at once with
// AVX-512 (columns.h) run only in the avx512 one, so that the numeric tests run each variant
// that the dispatching build may pick, on one machine, and show each gives the same bits.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#if defined(QX_CPU_VARIANT_DEFAULT)
#define QX_CPU_VARIANTS
#elif defined(QX_CPU_VARIANT_AVX2)
#define QX_CPU_VARIANTS __attribute__((target("avx2")))
#elif defined(QX_CPU_VARIANT_AVX512)
#define QX_CPU_VARIANTS __attribute__((target("avx512f")))
#else
#define QX_CPU_VARIANTS __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
// Loops that GCC vectorises at -O2 only where asked, with its cost model at its dynamic setting.
#define QX_VECTORISED __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define QX_CPU_VARIANTS
#define QX_VECTORISED
#endif
