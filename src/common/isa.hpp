// Instruction-set variants of the hot kernels and the lane switch.
//
// The lane kernels are compiled three times: for plain x86-64, for
// x86-64-v3 (AVX2) and for x86-64-v4 (AVX-512). The variant in use is the
// highest one the CPU runs, lowered by the environment variable QUIX_ISA
// ("baseline", "avx2" or "avx512", read once) or by set_level(). Every
// variant computes the same IEEE operations in the same order (no
// contraction into fused multiply-adds), so they give the same bits; only
// the speed differs.
//
// lanes() is the number of field lines a batch kernel advances together:
// 1 selects the single-line code, anything else the lane kernels
// (QUIX_LANES=1 or set_lanes(1) to compare the two).
#pragma once

namespace quix::isa {

enum Level : int { BASELINE = 0, AVX2 = 1, AVX512 = 2 };

// Lines per lane group of the lane kernels.
constexpr int DEFAULT_LANES = 16;

// Highest level this CPU (and this build) runs.
int supported();
// Level in use.
int level();
// Sets the level in use, capped at supported(); returns the level now in use.
int set_level(int level);

// Lines advanced together by the lane kernels (1: single-line code).
int lanes();
// Sets the lane switch (values below 1 restore the default); returns it.
int set_lanes(int lanes);

// Name of a level ("baseline", "avx2", "avx512").
const char* name(int level);

}  // namespace quix::isa

// The variants exist on x86-64 builds whose compiler takes -march=x86-64-v4
// (CMakeLists.txt compiles src/trace/lanes_<isa>.cpp for each level and
// defines QUIX_ISA_VARIANTS).
#if defined(QUIX_ISA_VARIANTS) && defined(__x86_64__) && defined(__GNUC__)
#define QUIX_HAVE_ISA_VARIANTS 1
#else
#define QUIX_HAVE_ISA_VARIANTS 0
#endif
