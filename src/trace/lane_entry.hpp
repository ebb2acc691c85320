// Entry points of the lane kernels, one namespace per instruction set.
#pragma once

#include "tangent/dpk_trace.hpp"
#include "tangent/newton_block.hpp"
#include "trace/lane_jobs.hpp"

namespace quix {

// One list expanded in all three namespaces keeps the signatures identical, so the dispatch switch
// can call any variant with the same arguments; an entry it dispatches needs a definition in each
// namespace or linking fails. order holds n seed indices into the job's arrays, sorted by
// position: for seeds 4 to 6 it may be {5, 4, 6}.
#define QUIX_LANE_ENTRIES                                           \
    void poincare(const PoincareJob& job, const int* order, int n);       \
    void poincare_twall(const TwallJob& job, const int* order, int n);    \
    void span_map(const SpanJob& job, const int* order, int n);           \
    void connection(const ConnectionJob& job, const int* order, int n); \
    void newton(const NewtonJob& job, int start, int end);            \
    void dpk(const DpkJob& job);                                      \
    void beta(const BetaJob& job, const int* order, int n);           \
    void metrics(const MetricsJob& job, const int* order, int n);

namespace baseline { QUIX_LANE_ENTRIES }
namespace avx2 { QUIX_LANE_ENTRIES }
namespace avx512 { QUIX_LANE_ENTRIES }

#undef QUIX_LANE_ENTRIES

}  // namespace quix
