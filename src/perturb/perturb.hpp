// First-order response of field lines to a field perturbation.
//
// A poloidal displacement delta_X = (delta_R, delta_Z) of a field line obeys
//   d(delta_X)/dphi = A(phi) delta_X + b(phi),
// where A is the Jacobian of the field-line direction
// g = (R*BR/BPhi, R*BZ/BPhi) with respect to (R, Z) and b the first-order
// change of g caused by the perturbation (dBR, dBZ, dBPhi):
//   b = R * (BPhi*dB_pol - B_pol*dBPhi) / BPhi^2.
#pragma once

#include "field/field.hpp"

namespace quix {

// A = d(gR, gZ)/d(R, Z) (row-major) from the base field and its R, Z
// derivatives at radius R; BPhi must be non-zero. With u = 1/BPhi and
// w = u/BPhi:
//   A00 = (dBR/dR*u - dBPhi/dR*(BR*w))*R + BR*u,  A01 = (dBR/dZ*u - dBPhi/dZ*(BR*w))*R,
//   A10 = (dBZ/dR*u - dBPhi/dR*(BZ*w))*R + BZ*u,  A11 = (dBZ/dZ*u - dBPhi/dZ*(BZ*w))*R.
inline void direction_jacobian(const FieldGradSample& g, double R, double* A) {
    const double u = 1.0 / g.BPhi;
    const double w = u / g.BPhi;
    A[0] = (g.dBR_dR * u - g.dBPhi_dR * (g.BR * w)) * R + g.BR * u;
    A[1] = (g.dBR_dZ * u - g.dBPhi_dZ * (g.BR * w)) * R;
    A[2] = (g.dBZ_dR * u - g.dBPhi_dR * (g.BZ * w)) * R + g.BZ * u;
    A[3] = (g.dBZ_dZ * u - g.dBPhi_dZ * (g.BZ * w)) * R;
}

// Displacement along an already sampled orbit: sample i is
// (R_traj[i], Z_traj[i]) at phi_traj[i] (not reduced, increasing or
// decreasing); between samples the path is the straight line in (R, Z)
// against phi. Row i of out (2n values) is delta_X at phi_traj[i]; row 0 is
// delta_X0 ((0, 0) when delta_X0 is null). Each interval is integrated with
// ceil(|dphi|/max_step) equal RK4 sub-steps (max_step not finite and positive
// counts as 0.005); samples closer than 1e-30 in phi repeat the row.
// (dBR, dBZ, dBPhi) are the perturbation increments on the base field's axes.
// All rows start as NaN; the propagation stops, leaving row i and later NaN,
// at the first interval i with a non-finite sample, a sub-step count beyond
// 32 bits, a point outside the grid, |BPhi| <= 1e-12 or a non-finite slope
// or state. n < 1 leaves out untouched.
void progress_delta_X_along_orbit(const double* R_traj, const double* Z_traj,
                                  const double* phi_traj, int n,
                                  const double* delta_X0, double* out,
                                  const double* BR, const double* BZ,
                                  const double* BPhi, const double* dBR,
                                  const double* dBZ, const double* dBPhi,
                                  const double* R_grid, int nR, const double* Z_grid,
                                  int nZ, const double* Phi_grid, int nPhi,
                                  double max_step);

// The same propagation from the periodic initial displacement of a closed
// cycle (delta_X0 = delta_X_cyc0); forwards to progress_delta_X_along_orbit.
void evolve_delta_X_cycle_along_cycle(const double* R_traj, const double* Z_traj,
                                      const double* phi_traj, int n,
                                      const double* delta_X0, double* out,
                                      const double* BR, const double* BZ,
                                      const double* BPhi, const double* dBR,
                                      const double* dBZ, const double* dBPhi,
                                      const double* R_grid, int nR,
                                      const double* Z_grid, int nZ,
                                      const double* Phi_grid, int nPhi,
                                      double max_step);

}  // namespace quix
