// Periodic shift of a closed field-line cycle under a field change.
//
// One RK4 pass from the start point carries eight components together: the
// base-field line (R, Z), its tangent map DP from the start (row-major, as
// DX_pol) and the particular solution dXpol of
//   d(dX)/dphi = A dX + b,  dX(phi0) = 0,
// with A the Jacobian of the base field-line direction and b the first-order
// change of that direction from the base to the perturbed field. At the end
// of the span the closure (I - DP) dXcyc0 = dXpol(end) gives the periodic
// initial displacement, and dXcyc(phi) = dXpol(phi) + DP(phi) dXcyc0.
#pragma once

#include <cstdint>

namespace quix {

// Rows: 0 at phi0, then at phi0 + k*|dphi_out| towards the sign of phi_span
// (accumulated), the last one clamped to phi0 + phi_span; steps of at most
// |DPhi| are shortened to land on every row angle. Every row is first set to
// NaN (alive 0); a recorded row holds the state at its angle, alive 1 when R
// and Z are finite. A line that leaves the grid, meets |BPhi| < 1e-30 or
// turns non-finite keeps a NaN state; so does one whose steps no longer
// change phi (angles beyond about 2^52 |DPhi|). dXcyc0 is NaN when the final
// state is, and for a singular I - DP unless dXpol(end) vanishes (then 0).
// BR_pert, BZ_pert, BPhi_pert hold the whole perturbed field on the base
// field's axes; the perturbation is their difference to the base field.
void compute_cycle_perturbation_shift(
    double R0, double Z0, double phi0, double phi_span, double dphi_out, double DPhi,
    const double* BR_base, const double* BZ_base, const double* BPhi_base,
    const double* BR_pert, const double* BZ_pert, const double* BPhi_pert,
    const double* R_grid, int nR, const double* Z_grid, int nZ, const double* Phi_grid,
    int nPhi, int n_out, double* R_out, double* Z_out, double* phi_out, double* DP_out,
    double* dXpol_out, double* dXcyc_out, double* dXcyc0_out, int32_t* alive_out);

}  // namespace quix
