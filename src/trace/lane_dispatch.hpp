// Choosing the lane kernel of the instruction set in use.
#pragma once

#include "common/isa.hpp"
#include "trace/lane_entry.hpp"
#include "trace/lane_order.hpp"

namespace quix {

#if defined(QUIX_NO_LANE_KERNELS)

// A standalone build of single kernels (the C++ checks of the tests) leaves
// the lane kernels out: everything runs the single-line code.
inline bool lanes_enabled() { return false; }
template <class... Args>
inline void run_lane_kernel(const Args&...) {}
inline FieldCopy lane_field_copy(const FieldGrid&, double, int = 1) { return {}; }

#else

// Whether the batch kernels run the lane kernels (the lane switch is not 1).
inline bool lanes_enabled() { return isa::lanes() != 1; }

#define QUIX_LANE_DISPATCH(Job, entry)                                     \
    inline void run_lane_kernel(const Job& job, int start, int end) {      \
        const std::vector<int> order =                                     \
            locality_order(job.R_seeds, job.Z_seeds, start, end);          \
        const int n = static_cast<int>(order.size());                      \
        switch (isa::level()) {                                            \
            case isa::AVX512: avx512::entry(job, order.data(), n); break;  \
            case isa::AVX2: avx2::entry(job, order.data(), n); break;      \
            default: baseline::entry(job, order.data(), n); break;         \
        }                                                                  \
    }

QUIX_LANE_DISPATCH(PoincareJob, poincare)
QUIX_LANE_DISPATCH(TwallJob, poincare_twall)
QUIX_LANE_DISPATCH(SpanJob, span_map)
QUIX_LANE_DISPATCH(ConnectionJob, connection)
QUIX_LANE_DISPATCH(BetaJob, beta)
QUIX_LANE_DISPATCH(MetricsJob, metrics)

#undef QUIX_LANE_DISPATCH

// The single-line searches and traces on the variant's evaluator.
inline void run_lane_kernel(const NewtonJob& job, int start, int end) {
    switch (isa::level()) {
        case isa::AVX512: avx512::newton(job, start, end); break;
        case isa::AVX2: avx2::newton(job, start, end); break;
        default: baseline::newton(job, start, end); break;
    }
}

inline void run_lane_kernel(const DpkJob& job) {
    switch (isa::level()) {
        case isa::AVX512: avx512::dpk(job); break;
        case isa::AVX2: avx2::dpk(job); break;
        default: baseline::dpk(job); break;
    }
}

// The interleaved field for a call of about `steps` RK4 steps on g when the
// lane kernels run: the copy pinned for g's arrays if there is one, else a
// copy of the call's own when the call is long enough to repay it.
inline FieldCopy lane_field_copy(const FieldGrid& g, double steps, int n_threads = 1) {
    FieldCopy c;
    if (!lanes_enabled()) return c;
    c.shared = pinned(g);
    if (!c.shared && interleave_pays(g, steps)) c.own = interleave(g, n_threads);
    return c;
}

#endif

}  // namespace quix
