/*
 * Entry points for the DP^k growth trace along one field line, with and without a wall. Both wrap
 * the caller's arrays, without copying them, in a grid and a row descriptor and pass them as one
 * job to run_dpk, which picks the evaluator. The variants differ only in the job's wall, stop
 * flag, hit and term entries.
 */
#include "tangent/dpk.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/parallel.hpp"
#include "field/field.hpp"
#include "field/wall.hpp"
#include "field/wall_index.hpp"
#include "tangent/dpk_trace.hpp"
#include "tangent/tangent.hpp"
#include "trace/lane_dispatch.hpp"

namespace quix {

namespace {

// The lane switch at 1 keeps the single-line evaluator; otherwise the
// instruction-set variant's (with the interleaved field when the trace is
// long enough to repay the copy).
void run_dpk(DpkJob job) {
    if (!lanes_enabled()) {
        dpk_trace(job, [](const FieldGrid& g) { return FieldEval(g); });
        return;
    }
    FieldCopy B4;
    // The product estimates the step count of the whole trace: 100 returns of period 6 with DPhi
    // 0.01 give 100 * 600 = 60000. The tests avoid a division by zero and skip the estimate for
    // inputs that dpk_trace rejects before its first step.
    if (std::isfinite(job.return_period) && std::isfinite(job.DPhi) && job.DPhi != 0.0 &&
        job.max_returns > 0)
        B4 = lane_field_copy(job.grid, static_cast<double>(job.max_returns) *
                                           (std::fabs(job.return_period) / std::fabs(job.DPhi)));
    // The job holds only a raw pointer, so B4 must stay in scope until run_lane_kernel returns.
    job.B4 = B4.get();
    run_lane_kernel(job);
}

}  // namespace

void trace_poincare_dpk_growth(double R0, double Z0, double phi0, int max_returns,
                               double return_period, int record_stride, double DPhi,
                               const double* BR, const double* BZ, const double* BPhi,
                               const double* R_grid, int nR, const double* Z_grid,
                               int nZ, const double* Phi_grid, int nPhi, int n_out,
                               int32_t* k_out, double* R_out, double* Z_out,
                               double* phi_out, double* DPk_out, double* eig_abs_out,
                               int32_t* alive_out) {
    const FieldGrid grid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    const DpkRows rows{n_out, k_out, R_out, Z_out, phi_out, DPk_out, eig_abs_out, alive_out};
    run_interruptible([&] {
        run_dpk(DpkJob{grid, nullptr, R0, Z0, phi0, max_returns, return_period, record_stride,
                       DPhi, nullptr, false, rows, nullptr, nullptr});
    });
}

void trace_poincare_dpk_growth_twall(
    double R0, double Z0, double phi0, int max_returns, double return_period,
    int record_stride, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid, int nZ,
    const double* Phi_grid, int nPhi, const double* wall_phi_centers,
    const double* wall_R, const double* wall_Z, int n_phi_wall, int n_theta_wall,
    bool stop_at_wall, int n_out, int32_t* k_out, double* R_out, double* Z_out,
    double* phi_out, double* DPk_out, double* eig_abs_out, int32_t* alive_out,
    double* hit_out, int32_t* term_out) {
    const FieldGrid grid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    const DpkRows rows{n_out, k_out, R_out, Z_out, phi_out, DPk_out, eig_abs_out, alive_out};
    // Built once because dpk_trace queries it after every step; the job keeps its address, so it
    // must outlive the run.
    const ToroidalWallIndex wall(wall_phi_centers, wall_R, wall_Z, n_phi_wall, n_theta_wall);
    run_interruptible([&] {
        // hit[3] counts returns as a fraction: a crossing halfway through the third return gives
        // 2.5, also for a negative return_period, since both signs flip.
        run_dpk(DpkJob{grid, nullptr, R0, Z0, phi0, max_returns, return_period, record_stride,
                       DPhi, &wall, stop_at_wall, rows, hit_out, term_out});
    });
}

}  // namespace quix
