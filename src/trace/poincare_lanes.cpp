/*
 * Runs a range of Poincare seeds through the lane kernels or one by one, and works out whether a
 * job gets an interleaved field copy.
 */
#include "trace/poincare_lanes.hpp"

#include <cmath>

#include "trace/lane_dispatch.hpp"
#include "trace/poincare.hpp"

namespace quix {

void poincare_block(const PoincareJob& j, int start, int end) {
    if (lanes_enabled()) {
        run_lane_kernel(j, start, end);
        return;
    }
    const FieldGrid& f = j.field;
    const int n_wall = j.wall ? j.wall->size() : 0;
    for (int i = start; i < end; ++i)
        trace_one_seed(i, j.R_seeds[i], j.Z_seeds[i], j.phi0, j.phi_sections, j.n_sec,
                       j.N_turns, j.DPhi, f.BR, f.BZ, f.BPhi, f.R_grid, f.nR, f.Z_grid, f.nZ,
                       f.Phi_grid, f.nPhi, j.wall ? j.wall->R() : nullptr,
                       j.wall ? j.wall->Z() : nullptr, n_wall, j.counts, j.R_out, j.Z_out,
                       j.direction, j.wall);
}

FieldCopy poincare_field_copy(const PoincareJob& j, int N, int n_threads) {
    // No seeds, or a zero or non-finite DPhi, would spoil the step estimate below.
    if (N <= 0 || !(std::isfinite(j.DPhi) && j.DPhi != 0.0)) return {};
    // Estimated steps of the batch: 10 seeds over 100 turns with DPhi = 2pi/200 give 200000.
    return lane_field_copy(j.field,
                           static_cast<double>(N) * j.N_turns * (TWO_PI / std::fabs(j.DPhi)),
                           n_threads);
}

}  // namespace quix
