/*
 * Traces field lines whose slopes are corrected by a pressure model and records where they cross a
 * set of toroidal sections. The sweep derives the peak pressure, wraps the section angles and
 * prepares the wall index and field copy once, then splits the seeds into blocks that run either
 * in the lane kernel or in the scalar tracer. The scalar tracer takes an RK4 step, tests grid and
 * wall, and only then interpolates crossings into the seed's own slice of the output arrays.
 */
#include "trace/beta.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "field/field.hpp"
#include "field/wall.hpp"
#include "common/parallel.hpp"
#include "trace/beta_model.hpp"
#include "trace/crossing.hpp"
#include "trace/lane_dispatch.hpp"
#include "trace/stepping.hpp"

namespace quix {

namespace {

// Corrected field-line slopes at (R, Z) in the toroidal cell pc. The three
// components come from one fused evaluation (each equal to its interp3d).
void slope_beta(const FieldEval& ev, double R, double Z, const detail::PhiCell& pc,
                const BetaModel& m, double& gR, double& gZ) {
    double BR, BZ, Bphi;
    ev.eval(R, Z, pc, BR, BZ, Bphi);
    beta_slope_from(m, R, Z, BR, BZ, Bphi, gR, gZ);
}

// No status comes back: a non-finite slope makes R or Z non-finite, which the tracer's grid test
// then catches.
void step_beta(FieldEval& ev, double& R, double& Z, double phi, double h,
               const BetaModel& m) {
    double k1R, k1Z, k2R, k2Z, k3R, k3Z, k4R, k4Z;
    slope_beta(ev, R, Z, ev.phi_cell(phi), m, k1R, k1Z);
    // Both middle stages lie at the same angle, so the toroidal cell is located once for the two.
    const detail::PhiCell mid = ev.phi_cell(phi + 0.5 * h);
    slope_beta(ev, R + k1R * (0.5 * h), Z + k1Z * (0.5 * h), mid, m, k2R, k2Z);
    slope_beta(ev, R + k2R * (0.5 * h), Z + k2Z * (0.5 * h), mid, m, k3R, k3Z);
    slope_beta(ev, R + k3R * h, Z + k3Z * h, ev.phi_cell(phi + h), m, k4R, k4Z);
    // This is k1 + 2 k2 + 2 k3 + k4 with the doubling done by addition; regrouping the sum can
    // change the last bits of the result.
    R = ((((k2R + k2R) + k1R) + (k3R + k3R)) + k4R) * (h / 6) + R;
    Z = ((((k2Z + k2Z) + k1Z) + (k3Z + k3Z)) + k4Z) * (h / 6) + Z;
}

}  // namespace

double beta_peak_pressure(double beta, double alpha_pressure, double B_ref) {
    // Zero beta gives exactly zero pressure whatever the other arguments hold. Otherwise beta =
    // 0.01, alpha_pressure = 1 and B_ref = 2 give 0.08 / 2.5133e-6, about 31831.
    if (beta == 0) return 0.0;
    return ((1 + alpha_pressure) * ((beta * B_ref) * B_ref)) / 2.5132741228718346e-6;
}

void rk4_step_beta(double& R, double& Z, double phi, double h, const double* BR,
                   const double* BZ, const double* BPhi, const double* R_grid, int nR,
                   const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                   double beta, double R_ax, double Z_ax, double a_eff,
                   double alpha_pressure, double p0) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    step_beta(ev, R, Z, phi, h, BetaModel(beta, R_ax, Z_ax, a_eff, alpha_pressure, p0));
}

void trace_one_seed_beta(int i, double R0, double Z0, const double* phis, int n_sec,
                         int N_turns, double DPhi, const double* BR, const double* BZ,
                         const double* BPhi, const double* R_grid, int nR,
                         const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                         const double* wall_R, const double* wall_Z, int n_wall,
                         double beta, double R_ax, double Z_ax, double a_eff,
                         double alpha_pressure, double p0, int* counts, double* R_out,
                         double* Z_out, const PolygonIndex* wall_index) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    const BetaModel m(beta, R_ax, Z_ax, a_eff, alpha_pressure, p0);
    double R = R0, Z = Z0, phi = phis[0];
    const double phi_end =
        (static_cast<double>(N_turns) + static_cast<double>(N_turns)) * PI + phis[0];
    // The counts double as the next free slot and are not reset here, so the caller must pass them
    // in as zero. Slots beyond the final count are not written.
    int* cnt = counts + static_cast<long>(i) * n_sec;
    const long base = static_cast<long>(i) * n_sec * N_turns;
    while (stepping::before_end(phi, phi_end, 1)) {
        if (interrupt::requested()) return;
        const double h = std::min(DPhi, phi_end - phi);
        // A step that no longer moves phi forward (h below the rounding of
        // a large angle, or not positive) would never reach phi_end: the
        // line stops there.
        if (!(phi + h > phi)) return;
        const double R_prev = R, Z_prev = Z, phi_prev = phi;
        step_beta(ev, R, Z, phi, h, m);
        phi = phi + h;
        // The last crossing of section 0 belongs at phi_end, so phi has to settle there before the
        // test phi >= cross below.
        crossing::snap_to_end(phi, phi_end);
        // Leaving the grid box or a non-finite position ends the line; the
        // crossings of this step are not recorded.
        if (!ev.inside_rz(R, Z)) return;
        // With n_wall = 0 there is no wall test. A step that ends outside the wall loses its
        // crossings too, as the return comes before they are recorded.
        if (n_wall > 0 && !(wall_index ? wall_index->contains(R, Z)
                                       : point_in_wall(R, Z, wall_R, wall_Z, n_wall)))
            return;
        for (int s = 0; s < n_sec; ++s) {
            const int c = cnt[s];
            // A full section is skipped, which keeps c below N_turns and the write out of the next
            // section's slots.
            if (c >= N_turns) continue;
            const double phs = phis[s];
            const double cross =
                crossing::plane_angle(crossing::next_plane(phi_prev, phs, 1), phs);
            // The interval is open at phi_prev and closed at phi: a plane hit exactly at the end
            // of a step counts once, and the starting point is not recorded as a crossing.
            if (!(cross > phi_prev && phi >= cross)) continue;
            // Linear interpolation in phi: for a step from 1.0 to 1.1 and a plane at 1.075, t is
            // 0.75, so R going from 3.00 to 3.04 is recorded as 3.03.
            const double t = (cross - phi_prev) / (phi - phi_prev);
            // Slots are ordered by seed, section, then crossing: with n_sec = 2 and N_turns = 100,
            // seed 3, section 1, c = 5 gives 600 + 100 + 5 = 705.
            const long slot = base + static_cast<long>(s) * N_turns + c;
            R_out[slot] = R_prev + (R - R_prev) * t;
            Z_out[slot] = Z_prev + (Z - Z_prev) * t;
            cnt[s] = c + 1;
        }
    }
}

void trace_poincare_beta_sweep(const double* R_seeds, const double* Z_seeds, int N,
                               const double* phi_sections, int n_sec, int N_turns,
                               double DPhi, const double* BR, const double* BZ,
                               const double* BPhi, const double* R_grid, int nR,
                               const double* Z_grid, int nZ, const double* Phi_grid,
                               int nPhi, const double* wall_R, const double* wall_Z,
                               int n_wall, double beta, double R_ax, double Z_ax,
                               double a_eff, double alpha_pressure, double B_ref,
                               int n_threads, int* poi_counts, double* poi_R,
                               double* poi_Z) {
    if (N <= 0 || n_sec <= 0) return;
    const double p0 = beta_peak_pressure(beta, alpha_pressure, B_ref);
    std::vector<double> phis(n_sec);
    for (int s = 0; s < n_sec; ++s) phis[s] = mod2pi(phi_sections[s]);
    const PolygonIndex wall(wall_R, wall_Z, n_wall);
    const FieldGrid g{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    // The middle argument estimates the total number of steps: 100 seeds over 200 turns at DPhi =
    // 0.01 make about 12.6 million. The guard keeps a zero, negative or non-finite DPhi out of the
    // division.
    const FieldCopy B4 = std::isfinite(DPhi) && DPhi > 0
                             ? lane_field_copy(g, static_cast<double>(N) * N_turns * (TWO_PI / DPhi),
                                               n_threads)
                             : FieldCopy{};
    // The job only points at phis, wall and the field copy, so these locals must outlive the
    // parallel run.
    const BetaJob job{R_seeds, Z_seeds, phis.data(), n_sec, N_turns, DPhi, g,
                      n_wall > 0 ? &wall : nullptr,
                      BetaModel(beta, R_ax, Z_ax, a_eff, alpha_pressure, p0),
                      poi_counts, poi_R, poi_Z, B4.get()};
    // Blocks cover separate seed ranges and a seed writes only its own counts and slots, so the
    // scalar path needs no locking.
    parallel_blocks(N, n_threads, [&](int start, int end) {
        if (lanes_enabled()) {
            run_lane_kernel(job, start, end);
            return;
        }
        for (int i = start; i < end; ++i)
            trace_one_seed_beta(i, R_seeds[i], Z_seeds[i], phis.data(), n_sec, N_turns, DPhi,
                                BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi, wall_R,
                                wall_Z, n_wall, beta, R_ax, Z_ax, a_eff, alpha_pressure, p0,
                                poi_counts, poi_R, poi_Z, &wall);
    });
}

}  // namespace quix
