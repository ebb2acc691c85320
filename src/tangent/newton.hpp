// Safeguarded Newton search for fixed points of the m-turn or span map,
// P(x) - x = 0, with classification of the converged points.
#pragma once

#include <cstdint>

#include "field/field.hpp"

namespace quix {

// Per-seed result; the initial values are those of a search that never
// converged.
struct FixedPointResult {
    double R = std::nan("");          // fixed point (only on convergence)
    double Z = std::nan("");
    double residual = 1e30;           // |P(x) - x| at the last iterate
    int32_t converged = 0;
    double DPm[4] = {0, 0, 0, 0};     // DX_pol of one period (on convergence)
    double eig_r[2] = {0, 0};         // eigenvalues of DPm (on convergence)
    double eig_i[2] = {0, 0};
    int32_t point_type = -1;          // 1 X point, 0 not X, -1 not converged
};


FixedPointResult newton_fixed_point_span(double R0, double Z0, double phi_section,
                                         double map_span, double DPhi,
                                         double fd_eps, int max_iter, double tol,
                                         const double* BR, const double* BZ,
                                         const double* BPhi, const double* R_grid,
                                         int nR, const double* Z_grid, int nZ,
                                         const double* Phi_grid, int nPhi);

// newton_fixed_point_span with map_span = 2*pi*m_turns.
FixedPointResult newton_fixed_point(double R0, double Z0, double phi_section,
                                    int m_turns, double DPhi, double fd_eps,
                                    int max_iter, double tol, const double* BR,
                                    const double* BZ, const double* BPhi,
                                    const double* R_grid, int nR,
                                    const double* Z_grid, int nZ,
                                    const double* Phi_grid, int nPhi);

// Batch kernels: one search per seed on the per-call pool; seed i writes
// R_out[i], Z_out[i], residual[i], converged[i], DPm[4i..4i+3],
// eig_r[2i..2i+1], eig_i[2i..2i+1], point_type[i].
void find_fixed_points_batch(const double* R_seeds, const double* Z_seeds, int N,
                             double phi_section, int m_turns, double DPhi,
                             double fd_eps, int max_iter, double tol,
                             const double* BR, const double* BZ, const double* BPhi,
                             const double* R_grid, int nR, const double* Z_grid,
                             int nZ, const double* Phi_grid, int nPhi, int n_threads,
                             double* R_out, double* Z_out, double* residual,
                             int32_t* converged, double* DPm, double* eig_r,
                             double* eig_i, int32_t* point_type);

void find_fixed_points_batch_span(const double* R_seeds, const double* Z_seeds,
                                  int N, double phi_section, double map_span,
                                  double DPhi, double fd_eps, int max_iter,
                                  double tol, const double* BR, const double* BZ,
                                  const double* BPhi, const double* R_grid, int nR,
                                  const double* Z_grid, int nZ,
                                  const double* Phi_grid, int nPhi, int n_threads,
                                  double* R_out, double* Z_out, double* residual,
                                  int32_t* converged, double* DPm, double* eig_r,
                                  double* eig_i, int32_t* point_type);

}  // namespace quix
