// Tangent quantities along an orbit that is already known as samples
// (R[k], Z[k], phi[k]): no field line is traced again.
#pragma once

namespace quix {

// A[k] = d(g)/d(R, Z) of the slopes g = (R*BR/BPhi, R*BZ/BPhi) at each of
// the N points by central differences of half-width eps, written row-major
// (4 values per point). g is NaN where BPhi is not finite or |BPhi| < 1e-30
// (among others outside the grid), so such stencils give NaN entries.
void compute_A_matrix_batch(const double* R_arr, const double* Z_arr,
                            const double* phi_arr, int N, double eps,
                            const double* BR, const double* BZ, const double* BPhi,
                            const double* R_grid, int nR, const double* Z_grid,
                            int nZ, const double* Phi_grid, int nPhi, double* out);

// Cumulative DX_pol from sample 0 to every sample (row-major, 4 values per
// row; row 0 the identity), from dM/dphi = A M along the straight path in
// (R, Z) between consecutive samples, in ceil(|dphi| / max_step) equal RK4
// sub-steps (max_step not finite and positive: 0.005). Rows stay NaN from
// the first interval with a non-finite sample, a sub-step count that is not
// finite or does not fit in 32 bits, a field that cannot be interpolated, or
// a non-finite A or matrix. Samples at the same angle repeat the row.
void progress_DX_pol_along_orbit(const double* R_traj, const double* Z_traj,
                                 const double* phi_traj, int N, double* out,
                                 const double* BR, const double* BZ,
                                 const double* BPhi, const double* R_grid, int nR,
                                 const double* Z_grid, int nZ,
                                 const double* Phi_grid, int nPhi, double max_step);

// DPm carried along a cycle by d(DPm)/dphi = J DPm - DPm J (4 values per
// row; row 0 = DPm_init). Over an increasing interval, fixed sub-steps of at
// most 0.005 rad, J taken at the earlier sample's (R, Z) at the start of each
// sub-step; a sub-step where the field cannot be interpolated or
// |BPhi| <= 1e-12 leaves DPm unchanged. A decreasing or repeated angle
// carries DPm over unchanged. An angle difference that is not finite, or a
// sub-step count that does not fit in 32 bits, ends the propagation: the
// rows from there on are NaN.
void evolve_DPm_along_cycle(const double* R_traj, const double* Z_traj,
                            const double* phi_traj, int N, const double* DPm_init,
                            double* out, const double* BR, const double* BZ,
                            const double* BPhi, const double* R_grid, int nR,
                            const double* Z_grid, int nZ, const double* Phi_grid,
                            int nPhi);

}  // namespace quix
