// One field line sampled at even toroidal angles, with the m-turn tangent
// map DPm = DX_pol(phi -> phi + 2*pi*m_turns_DPm) at every sample.
#pragma once

#include <cstdint>

namespace quix {

// Rows: 0 at phi0, then at phi0 + j*dphi_out (accumulated, towards the sign
// of phi_span) clamped to phi0 + phi_span. Every row is first set to
// (NaN, NaN, NaN, NaN x4, alive 0); a written row has alive 1 and a DPm that
// stays NaN when its m-turn integration fails. The sampling stops when the
// line leaves the grid box or turns non-finite, when a step no longer
// changes the angle (|phi| beyond about 2^52 |DPhi|), or at the end angle.
// fd_eps is unused (DPm comes from the variational equation).
void trace_orbit_along_phi(double R0, double Z0, double phi0, double phi_span,
                           double dphi_out, int m_turns_DPm, double DPhi,
                           double fd_eps, const double* BR, const double* BZ,
                           const double* BPhi, const double* R_grid, int nR,
                           const double* Z_grid, int nZ, const double* Phi_grid,
                           int nPhi, int n_out, double* R_out, double* Z_out,
                           double* phi_out, double* DPm_out, int32_t* alive_out);

}  // namespace quix
