// Choosing the lane kernel of the instruction set in use.
#pragma once

#include "common/isa.hpp"
#include "trace/lane_entry.hpp"
#include "trace/lane_order.hpp"

namespace quix {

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

#undef QUIX_LANE_DISPATCH

// The interleaved field for a call of about `steps` RK4 steps on g when the
// lane kernels run and the call is long enough to repay it; empty otherwise.
inline InterleavedField lane_field_copy(const FieldGrid& g, double steps) {
    if (!lanes_enabled() || !interleave_pays(g, steps)) return {};
    return interleave(g);
}

}  // namespace quix
