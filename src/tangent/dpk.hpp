// Cumulative tangent-map growth: one field line and its tangent map
// integrated once, continuously, through k = 1 .. max_returns returns to the
// angles phi0 + k*return_period, with DP^k and its eigenvalue magnitudes
// recorded every record_stride returns.
#pragma once

#include <cstdint>

namespace quix {

// Rows (capacity n_out): row j holds return k = (j + 1)*record_stride as
// (k, R, Z, phi0 + k*return_period, DPk[4] row-major, eig_abs[2], alive 1).
// Every row is first set to (0, NaN, NaN, NaN, NaN x4, NaN x2, 0). The trace
// ends without a record of the return in progress when a step fails, the
// line leaves the grid box or turns non-finite, the tangent map turns
// non-finite, or the angle can no longer be advanced (a target angle that
// is not finite, or a step that does not change phi). Nothing is traced for
// max_returns <= 0, record_stride <= 0, a return_period or DPhi that is not
// finite or of magnitude <= 1e-14, or a non-finite phi0.
void trace_poincare_dpk_growth(double R0, double Z0, double phi0, int max_returns,
                               double return_period, int record_stride, double DPhi,
                               const double* BR, const double* BZ, const double* BPhi,
                               const double* R_grid, int nR, const double* Z_grid,
                               int nZ, const double* Phi_grid, int nPhi, int n_out,
                               int32_t* k_out, double* R_out, double* Z_out,
                               double* phi_out, double* DPk_out, double* eig_abs_out,
                               int32_t* alive_out);

// The same against a ToroidalWall (n_phi_wall >= 1). The first step that
// leaves the wall from inside is searched by 16 halvings of the straight
// chord between its end points: hit = [R, Z, phi, (phi - phi0)/return_period]
// at the midpoint of the final bracket, term = 1; with stop_at_wall the trace
// ends there, otherwise it goes on without looking for later crossings. A
// start point outside the wall gives hit = [R0, Z0, phi0, 0], term = 1.
// Any of the stops above sets term = 2 (overwriting a 1); term stays 0 for a
// trace that ran to the end without leaving the wall. hit is NaN x 4 until a
// crossing is found.
void trace_poincare_dpk_growth_twall(
    double R0, double Z0, double phi0, int max_returns, double return_period,
    int record_stride, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid, int nZ,
    const double* Phi_grid, int nPhi, const double* wall_phi_centers,
    const double* wall_R, const double* wall_Z, int n_phi_wall, int n_theta_wall,
    bool stop_at_wall, int n_out, int32_t* k_out, double* R_out, double* Z_out,
    double* phi_out, double* DPk_out, double* eig_abs_out, int32_t* alive_out,
    double* hit_out, int32_t* term_out);

}  // namespace quix
