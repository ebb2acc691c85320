// Entry points of the generic line tracers, one namespace per instruction
// set (trace/lines_kernels.inc), and the calls that pick one.
#pragma once

#include "trace/lines.hpp"
#include "trace/model_choice.hpp"

namespace quix::lines {

// order: the seeds of the block [start, end) in the order the lane kernel
// takes them, or null for the single-line code (see poincare_on).
#define QUIX_LINES_ENTRIES                                                              \
    void poincare_block(const ModelChoice& m, const PoincareArgs& a, int start, int end, \
                        const int* order);

namespace baseline { QUIX_LINES_ENTRIES }
namespace avx2 { QUIX_LINES_ENTRIES }
namespace avx512 { QUIX_LINES_ENTRIES }

#undef QUIX_LINES_ENTRIES

// Poincare sections of N seeds on the model m (see poincare()), on the
// instruction set in use.
void poincare_on(const ModelChoice& m, const PoincareArgs& a, int N, int n_threads);

}  // namespace quix::lines
