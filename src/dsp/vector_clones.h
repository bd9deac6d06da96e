#pragma once
// ZELVAR_VECTOR_CLONES marks a hot per-bin or per-sample loop function to be built for AVX2 as
// well as the baseline x86-64 and picked at run time. Both builds do the same IEEE operations
// in the same order (no reassociation; the dsp library is built without fused multiply-adds),
// so the results are the same bits on every machine, only faster where AVX2 exists.
//
// A macro, against the usual rule, because an attribute cannot be chosen per platform
// otherwise: run-time selection needs ELF indirect functions, so elsewhere (macOS, Windows,
// Arm) the mark is empty and the baseline build is the only one.

// Builds configured with ZELVAR_VECTOR_CLONES=OFF (ThreadSanitizer) define
// ZELVAR_NO_VECTOR_CLONES and keep the baseline build alone.

#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute) && !defined(ZELVAR_NO_VECTOR_CLONES)
#if __has_attribute(target_clones)
#define ZELVAR_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef ZELVAR_VECTOR_CLONES
#define ZELVAR_VECTOR_CLONES
#endif
