// Poincare sections with an analytic finite-beta correction of the field.
//
// The grid holds a vacuum field. At every slope evaluation a pressure
// profile p(r) = p0*(1 - r^2/a_eff^2)^alpha_pressure about the axis point
// (R_ax, Z_ax) corrects it by a diamagnetic term (all three components) and
// a Pfirsch-Schluter term (BR only). Tracing is towards increasing phi.
#pragma once

#include "common/constants.hpp"
#include "field/wall_index.hpp"

namespace quix {

// Peak pressure p0 for which the area average of p over r < a_eff is
// beta*B_ref^2/(2*mu0); 0 when beta is exactly 0.
double beta_peak_pressure(double beta, double alpha_pressure, double B_ref);

// One RK4 step of the corrected field-line equations from phi to phi + h;
// R and Z are overwritten. The last argument is the peak pressure p0.
void rk4_step_beta(double& R, double& Z, double phi, double h, const double* BR,
                   const double* BZ, const double* BPhi, const double* R_grid, int nR,
                   const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                   double beta, double R_ax, double Z_ax, double a_eff,
                   double alpha_pressure, double p0);

// Traces seed i from (R0, Z0) at phis[0] over N_turns full turns with step
// DPhi (finite and positive) and records the crossings of the n_sec section
// angles phis (reduced to [0, 2*pi]): count of section s at
// counts[i*n_sec + s], crossing k at (i*n_sec + s)*N_turns + k of R_out /
// Z_out. A WallSlice with n_wall > 0 stops the line when it leaves it, and
// so does a step ending outside the grid box or at a non-finite position (the
// step records nothing); a step that no longer moves phi forward stops it too.
void trace_one_seed_beta(int i, double R0, double Z0, const double* phis, int n_sec,
                         int N_turns, double DPhi, const double* BR, const double* BZ,
                         const double* BPhi, const double* R_grid, int nR,
                         const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                         const double* wall_R, const double* wall_Z, int n_wall,
                         double beta, double R_ax, double Z_ax, double a_eff,
                         double alpha_pressure, double p0, int* counts, double* R_out,
                         double* Z_out, const PolygonIndex* wall_index = nullptr);

// All seeds on the per-call pool, every one starting on the first section.
// poi_counts must be 0 on entry; unwritten crossing slots keep the caller's
// fill. DPhi must be finite and positive.
void trace_poincare_beta_sweep(const double* R_seeds, const double* Z_seeds, int N,
                               const double* phi_sections, int n_sec, int N_turns,
                               double DPhi, const double* BR, const double* BZ,
                               const double* BPhi, const double* R_grid, int nR,
                               const double* Z_grid, int nZ, const double* Phi_grid,
                               int nPhi, const double* wall_R, const double* wall_Z,
                               int n_wall, double beta, double R_ax, double Z_ax,
                               double a_eff, double alpha_pressure, double B_ref,
                               int n_threads, int* poi_counts, double* poi_R,
                               double* poi_Z);

}  // namespace quix
