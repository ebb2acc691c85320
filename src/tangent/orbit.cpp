/*
 * Follows one field line in toroidal angle and records its position at evenly spaced angles, each
 * with the tangent map of a separate m-turn integration started there. The outputs are blanked
 * first, then an outer loop picks the next output angle and an inner loop takes RK4 steps up to
 * it. Any early return therefore leaves the rows written so far followed by blank ones.
 */
#include "tangent/orbit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/interrupt.hpp"
#include "common/parallel.hpp"
#include "field/field.hpp"
#include "tangent/tangent.hpp"
#include "trace/stepping.hpp"

namespace quix {

namespace {

// Writes row j: the orbit point and the m-turn DX_pol started there (on a
// copy of the point; NaN when that integration fails).
void write_row(FieldEval& ev, std::size_t j, double R, double Z, double phi,
               int m_turns, double DPhi, double* R_out, double* Z_out,
               double* phi_out, double* DPm_out, int32_t* alive_out) {
    R_out[j] = R;
    Z_out[j] = Z;
    phi_out[j] = phi;
    alive_out[j] = 1;
    // The integration takes its point by reference, so it gets copies; its start angle is reduced
    // by mod2pi while phi_out keeps the running angle.
    double Rc = R, Zc = Z;
    double M[4];
    if (DX_pol_m_turns(ev, Rc, Zc, M, mod2pi(phi), m_turns, DPhi))
        std::copy(M, M + 4, DPm_out + 4 * j);
}

}  // namespace

void trace_orbit_along_phi(double R0, double Z0, double phi0, double phi_span,
                           double dphi_out, int m_turns_DPm, double DPhi,
                           double fd_eps, const double* BR, const double* BZ,
                           const double* BPhi, const double* R_grid, int nR,
                           const double* Z_grid, int nZ, const double* Phi_grid,
                           int nPhi, int n_out, double* R_out, double* Z_out,
                           double* phi_out, double* DPm_out, int32_t* alive_out) {
    run_interruptible([&] {
        (void)fd_eps;
        const double nan = std::nan("");
        // A negative n_out becomes 0 here; cast directly to size_t it would turn into a huge count
        // for the fills.
        const std::size_t n = n_out > 0 ? static_cast<std::size_t>(n_out) : 0;
        std::fill(R_out, R_out + n, nan);
        std::fill(Z_out, Z_out + n, nan);
        std::fill(phi_out, phi_out + n, nan);
        std::fill(DPm_out, DPm_out + 4 * n, nan);
        std::fill(alive_out, alive_out + n, 0);
        if (n == 0) return;

        FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
        double R = R0, Z = Z0, phi = phi0;
        const double phi_end = phi0 + phi_span;
        const double direction = phi_span >= 0 ? 1.0 : -1.0;
        const double step = std::fabs(DPhi);
        // The sign of dphi_out is dropped: the direction comes from phi_span alone.
        const double out_step = direction * std::fabs(dphi_out);
        double next_out = phi0;

        write_row(ev, 0, R0, Z0, phi0, m_turns_DPm, DPhi, R_out, Z_out, phi_out, DPm_out,
                  alive_out);
        std::size_t j = 1;
        next_out = next_out + out_step;
        while (j < n) {
            if (!stepping::before_end(phi, phi_end, direction > 0 ? 1 : -1)) return;
            // The last target is clamped to the end angle: from 0 with span 1 and dphi_out 0.4 the
            // targets are 0.4, 0.8 and 1.0.
            const double target =
                direction > 0 ? std::min(next_out, phi_end) : std::max(next_out, phi_end);
            while (stepping::before_end(phi, target, direction > 0 ? 1 : -1)) {
                if (interrupt::requested()) return;
                // The last step is shortened to land on the target: for a distance of 0.4 and DPhi
                // 0.15 the steps are 0.15, 0.15 and 0.1.
                const double h = direction * std::min(step, std::fabs(target - phi));
                // At angles so large that the step no longer changes phi the line
                // cannot be continued (it would never reach the target).
                if (!stepping::moves(phi, h)) return;
                // The step needs the angle at its start, so phi is advanced only afterwards.
                ev.rk4_step(R, Z, phi, h);
                phi = phi + h;
                // Also rejects a non-finite R or Z.
                if (!ev.inside_rz(R, Z)) return;
            }
            // Records target rather than phi, which keeps the rounding of the summed steps out of
            // phi_out.
            write_row(ev, j, R, Z, target, m_turns_DPm, DPhi, R_out, Z_out, phi_out,
                      DPm_out, alive_out);
            ++j;
            // The tolerance catches a target that rounding leaves just short of the end: 0.1 added
            // ten times gives 0.9999999999999999, and without this test a nearly identical row at
            // 1.0 could follow.
            if (std::fabs(target - phi_end) <= 1e-12) return;
            next_out = next_out + out_step;
        }
    });
}

}  // namespace quix
