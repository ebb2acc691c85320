// Flux-surface metrics: the field and J x B probe, per-line surface metrics
// traced against a toroidal wall, and their reduction to scalar objectives.
// Fields in tesla and lengths in metres give J in A/m^2 and J x B in N/m^3.
#pragma once

#include "common/constants.hpp"
#include "field/field.hpp"

namespace quix {

// |B|, |B|^2 and |J x B| at (R, Z, phi), J = curl(B)/mu0 from central
// differences of the interpolated field with half-widths fd_eps_* (each at
// least 1e-6), one-sided where the stencil is clamped to the R or Z range.
// Outside the grid, at a non-finite field value or for R <= 1e-12 all three
// outputs are NaN; a non-finite stencil value leaves |B| and |B|^2 and
// makes |J x B| NaN. Returns whether |J x B| is finite.
bool eval_field_jxb(double R, double Z, double phi, const double* BR, const double* BZ,
                    const double* BPhi, const double* R_grid, int nR,
                    const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                    double fd_eps_R, double fd_eps_Z, double fd_eps_phi,
                    double& Bmag_out, double& B2_out, double& JxB_out);

// The same on a caller's evaluator (one per thread).
bool eval_field_jxb(FieldEval& ev, double R, double Z, double phi, double fd_eps_R,
                    double fd_eps_Z, double fd_eps_phi, double& Bmag_out,
                    double& B2_out, double& JxB_out);

// Traces each seed from phi_start over N_turns turns with steps of at most
// DPhi (finite and positive) inside the toroidal wall (at least one polygon)
// and writes slot i of the eight outputs: rotational transform about
// (R_axis, Z_axis), mean / min / max of |B|, mean of |B|^2 and of |J x B|
// over the samples, turns traced and whether all turns were completed. A
// line is lost (alive 0) at a failed probe, a step that leaves the grid box
// or the wall or turns non-finite, and a step that no longer moves phi
// forward.
void trace_surface_metrics_batch_twall(
    const double* R_seeds, const double* Z_seeds, int n, double R_axis, double Z_axis,
    double phi_start, int N_turns, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid, int nZ,
    const double* Phi_grid, int nPhi, const double* wall_phi_centers, int n_phi_wall,
    const double* wall_R, const double* wall_Z, int n_theta_wall, double fd_eps_R,
    double fd_eps_Z, double fd_eps_phi, int n_threads, double* iota, double* B_mean,
    double* B2_mean, double* B_min, double* B_max, double* JxB_mean,
    double* turns_traced, int* alive);

// Area-weighted reduction of per-surface metrics over the disc of radius
// a_eff. Surfaces with a non-finite value or r_eff <= 0 are skipped;
// n_valid is always written. The last pointer may be null (no penalty).
void summarize_profile_objectives(const double* r_eff, const double* iota,
                                  const double* B_mean, const double* B2_mean,
                                  const double* B_min, const double* B_max,
                                  const double* JxB_mean, int n, double a_eff,
                                  double* out_iota_shear_mean,
                                  double* out_iota_shear_abs_mean,
                                  double* out_mirror_term_mean, double* out_B_mean_avg,
                                  double* out_JxB_ratio, double* out_JxB_avg,
                                  double* out_magnetic_pressure, int* out_n_valid,
                                  double* out_shear_penalty);

}  // namespace quix
