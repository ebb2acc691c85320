/*
 * Searches for points that a field-line map over a toroidal span brings back to the same R and Z,
 * from one seed or from many. The turn-count entry points multiply by 2*pi, so both forms run the
 * same span-based search. The single-seed path runs on the caller's thread and returns a struct,
 * while the batch path packs its arguments into a NewtonJob, may prepare an interleaved field, and
 * splits the seeds into blocks whose results go straight to the caller's arrays.
 */
#include "tangent/newton.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel.hpp"
#include "tangent/newton_block.hpp"
#include "trace/lane_dispatch.hpp"

namespace quix {

namespace {

// The interleaved field for a batch of N seeds over `span` (see
// lane_field_copy: only with the lane kernels on, and when it pays).
FieldCopy batch_field(const FieldGrid& g, int N, double span, double DPhi,
                             int max_iter, int n_threads) {
    // The step estimate below divides by DPhi, so a zero or non-finite step, a non-finite span or
    // an empty batch returns an empty FieldCopy.
    if (N <= 0 || !(std::isfinite(span) && std::isfinite(DPhi) && DPhi != 0.0)) return {};
    // Estimated integration steps for one seed, at one map per iteration; line-search trials are
    // not counted. With max_iter 20, span 6.28 and DPhi 0.01 this is 20 * 628 = 12560, and 100
    // seeds pass 1256000 to lane_field_copy.
    const double per_seed = std::max(1, max_iter) * (std::fabs(span) / std::fabs(DPhi));
    return lane_field_copy(g, N * per_seed, n_threads);
}

// The seeds of the job on the pool: with the lane switch at 1 on the
// single-line evaluator, otherwise on the instruction-set variant's.
void run_batch(int N, int n_threads, NewtonJob job) {
    // B4 must stay in this scope until parallel_blocks is done, because the job carries just the
    // raw pointer from get().
    const FieldCopy B4 = batch_field(job.grid, N, job.map_span, job.DPhi, job.max_iter, n_threads);
    job.B4 = B4.get();
    parallel_blocks(N, effective_threads(n_threads), [&](int start, int end) {
        if (lanes_enabled()) {
            run_lane_kernel(job, start, end);
            return;
        }
        // Each block builds its own evaluator, so no evaluator is shared between blocks; the job
        // is shared, but seed i writes only its own output slots.
        FieldEval ev(job.grid);
        newton_block(ev, job, start, end);
    });
}

}  // namespace

FixedPointResult newton_fixed_point_span(double R0, double Z0, double phi_section,
                                         double map_span, double DPhi,
                                         double fd_eps, int max_iter, double tol,
                                         const double* BR, const double* BZ,
                                         const double* BPhi, const double* R_grid,
                                         int nR, const double* Z_grid, int nZ,
                                         const double* Phi_grid, int nPhi) {
    (void)fd_eps;  // the Jacobian comes from the tangent map
    const FieldGrid g{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    FieldEval ev(g);
    // Without convergence R and Z stay NaN and point_type stays -1. The residual stays 1e30 if not
    // even the seed could be evaluated, for example when it lies outside the grid box or max_iter
    // is 0.
    return Search<FieldEval>(ev, g, R0, Z0, phi_section, map_span, DPhi).run(max_iter, tol);
}

FixedPointResult newton_fixed_point(double R0, double Z0, double phi_section,
                                    int m_turns, double DPhi, double fd_eps,
                                    int max_iter, double tol, const double* BR,
                                    const double* BZ, const double* BPhi,
                                    const double* R_grid, int nR,
                                    const double* Z_grid, int nZ,
                                    const double* Phi_grid, int nPhi) {
    return newton_fixed_point_span(R0, Z0, phi_section, TWO_PI * m_turns, DPhi, fd_eps,
                                   max_iter, tol, BR, BZ, BPhi, R_grid, nR, Z_grid,
                                   nZ, Phi_grid, nPhi);
}

void find_fixed_points_batch(const double* R_seeds, const double* Z_seeds, int N,
                             double phi_section, int m_turns, double DPhi,
                             double fd_eps, int max_iter, double tol,
                             const double* BR, const double* BZ, const double* BPhi,
                             const double* R_grid, int nR, const double* Z_grid,
                             int nZ, const double* Phi_grid, int nPhi, int n_threads,
                             double* R_out, double* Z_out, double* residual,
                             int32_t* converged, double* DPm, double* eig_r,
                             double* eig_i, int32_t* point_type) {
    (void)fd_eps;
    // The initializers follow NewtonJob's field order; neighbours such as R_out and Z_out share a
    // type, so the compiler would accept a swap. The nullptr is the B4 slot, which run_batch fills
    // in its own copy of the job.
    run_batch(N, n_threads,
              NewtonJob{R_seeds, Z_seeds,
                        FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi},
                        nullptr, phi_section, TWO_PI * m_turns, DPhi, max_iter, tol, R_out,
                        Z_out, residual, converged, DPm, eig_r, eig_i, point_type});
}

void find_fixed_points_batch_span(const double* R_seeds, const double* Z_seeds,
                                  int N, double phi_section, double map_span,
                                  double DPhi, double fd_eps, int max_iter,
                                  double tol, const double* BR, const double* BZ,
                                  const double* BPhi, const double* R_grid, int nR,
                                  const double* Z_grid, int nZ,
                                  const double* Phi_grid, int nPhi, int n_threads,
                                  double* R_out, double* Z_out, double* residual,
                                  int32_t* converged, double* DPm, double* eig_r,
                                  double* eig_i, int32_t* point_type) {
    (void)fd_eps;
    // map_span goes in as given and need not be a whole number of turns; the search still compares
    // R and Z at the two ends of the span.
    run_batch(N, n_threads,
              NewtonJob{R_seeds, Z_seeds,
                        FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi},
                        nullptr, phi_section, map_span, DPhi, max_iter, tol, R_out, Z_out,
                        residual, converged, DPm, eig_r, eig_i, point_type});
}

}  // namespace quix
