#include "perturb/cycle_shift.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/interrupt.hpp"
#include "common/parallel.hpp"
#include "field/field.hpp"
#include "perturb/perturb.hpp"
#include "trace/stepping.hpp"

namespace quix {

namespace {

// State of the single pass: the line (R, Z), the tangent map DP from the
// start (row-major) and the zero-initial particular solution dXpol.
constexpr int NSTATE = 8;

// Derivative of the state. The base field gives the direction
// g = (R*BR/BPhi, R*BZ/BPhi) and its Jacobian A; the perturbed field (same
// axes, hence the same toroidal cell) gives the source
// b = R*((Bpert - Bbase)_pol*BPhi - B_pol*(BPhi_pert - BPhi)) / BPhi^2.
// Nothing fails: a point that cannot be evaluated gives NaN slopes.
class CycleRhs {
public:
    CycleRhs(const FieldGrid& base, const FieldGrid& pert) : base_(base), pert_(pert) {}

    void operator()(const double* s, double phi, double* ds) {
        const double nan = std::nan("");
        const double R = s[0], Z = s[1];
        double gR = nan, gZ = nan, b0 = nan, b1 = nan;
        double A[4] = {nan, nan, nan, nan};
        const detail::PhiCell pc = base_.phi_cell(phi);
        FieldGradSample g;
        if (base_.eval_grad(R, Z, pc, g)) {
            // The values equal separate value-only interpolations (NaN next
            // to a non-finite sample).
            const double BR = g.okR ? g.BR : nan;
            const double BZ = g.okZ ? g.BZ : nan;
            const double BPhi = g.okPhi ? g.BPhi : nan;
            const bool base_ok = std::isfinite(BPhi) && !(std::fabs(BPhi) < 1e-30) &&
                                 std::isfinite(BR) && std::isfinite(BZ);
            if (base_ok) {
                gR = R * BR / BPhi;
                gZ = R * BZ / BPhi;
            }
            if (g.okR && g.okZ && g.okPhi && !(std::fabs(g.BPhi) < 1e-30))
                direction_jacobian(g, R, A);
            double pR, pZ, pPhi;
            pert_.eval(R, Z, pc, pR, pZ, pPhi);
            if (base_ok && std::isfinite(pPhi) && std::isfinite(pR) && std::isfinite(pZ)) {
                const double dR = pR - BR;
                const double dZ = pZ - BZ;
                const double dP = pPhi - BPhi;
                const double q = 1.0 / (BPhi * BPhi);
                b0 = (dR * BPhi - BR * dP) * R * q;
                b1 = (dZ * BPhi - BZ * dP) * R * q;
            }
        }
        ds[0] = gR;
        ds[1] = gZ;
        ds[2] = A[0] * s[2] + A[1] * s[4];
        ds[3] = A[0] * s[3] + A[1] * s[5];
        ds[4] = A[2] * s[2] + A[3] * s[4];
        ds[5] = A[2] * s[3] + A[3] * s[5];
        ds[6] = b0 + (A[0] * s[6] + A[1] * s[7]);
        ds[7] = b1 + (A[2] * s[6] + A[3] * s[7]);
    }

private:
    FieldEval base_;
    FieldEval pert_;
};

// One classical RK4 step of all eight components from phi with signed step h.
void cycle_rk4_step(CycleRhs& f, double* s, double phi, double h) {
    double k1[NSTATE], k2[NSTATE], k3[NSTATE], k4[NSTATE], t[NSTATE];
    f(s, phi, k1);
    for (int i = 0; i < NSTATE; ++i) t[i] = s[i] + 0.5 * h * k1[i];
    f(t, phi + 0.5 * h, k2);
    for (int i = 0; i < NSTATE; ++i) t[i] = s[i] + 0.5 * h * k2[i];
    f(t, phi + 0.5 * h, k3);
    for (int i = 0; i < NSTATE; ++i) t[i] = s[i] + h * k3[i];
    f(t, phi + h, k4);
    for (int i = 0; i < NSTATE; ++i)
        s[i] = s[i] + (k4[i] + (k1[i] + 2 * k2[i] + 2 * k3[i])) * (h / 6);
}

// Output rows of the pass (n_out rows each, pre-filled NaN / alive 0).
struct CycleRows {
    int n_out;
    int count;
    double *R, *Z, *phi, *DP, *dXpol;
    int32_t* alive;

    void record(const double* s, double angle) {
        if (count >= n_out) return;
        const std::size_t k = static_cast<std::size_t>(count);
        R[k] = s[0];
        Z[k] = s[1];
        phi[k] = angle;
        for (int i = 0; i < 4; ++i) DP[4 * k + i] = s[2 + i];
        dXpol[2 * k] = s[6];
        dXpol[2 * k + 1] = s[7];
        alive[k] = std::isfinite(s[0]) && std::isfinite(s[1]) ? 1 : 0;
        count = count + 1;
    }
};

// Integrates line, tangent map and particular solution from phi0 over
// phi_span (steps of at most |DPhi|, shortened to land on every output
// angle phi0 + k*dphi_out and on the end) and records the rows. Leaves the
// final state in s. A line that dies (non-finite R or Z) keeps a NaN state;
// at angles so large that a step no longer changes phi the line cannot be
// continued either and its state becomes NaN.
void trace_cycle(CycleRhs& f, double* s, double phi0, double phi_span, double dphi_out,
                 double DPhi, CycleRows& rows) {
    const double sgn = phi_span < 0 ? -1.0 : 1.0;
    const double phi_end = phi0 + phi_span;
    const double step = std::fabs(DPhi);
    const double step_out = sgn * std::fabs(dphi_out);
    double phi_cur = phi0;
    rows.record(s, phi0);
    double phi_next = phi0 + step_out;
    for (;;) {
        if (sgn > 0 && !(phi_cur < phi_end - 1e-13)) break;
        if (sgn < 0 && !(phi_cur > phi_end + 1e-13)) break;
        if (rows.count >= rows.n_out) break;
        const double target =
            sgn > 0 ? std::min(phi_next, phi_end) : std::max(phi_next, phi_end);
        while ((sgn > 0 && target - 1e-13 > phi_cur) ||
               (sgn < 0 && phi_cur > target + 1e-13)) {
            if (interrupt::requested()) return;
            const double h = sgn * std::min(step, std::fabs(target - phi_cur));
            if (!stepping::moves(phi_cur, h)) {
                for (int i = 0; i < NSTATE; ++i) s[i] = std::nan("");
                break;
            }
            cycle_rk4_step(f, s, phi_cur, h);
            phi_cur = phi_cur + h;
            if (!std::isfinite(s[0]) || !std::isfinite(s[1])) break;
        }
        rows.record(s, target);
        phi_next = phi_next + step_out;
    }
}

// Periodic initial displacement: (I - DP) x = dXpol at the end, by Cramer's
// rule; a singular system gives (0, 0) when dXpol(end) vanishes, else NaN.
void closure_solve(const double* s, double* x) {
    x[0] = x[1] = std::nan("");
    const double a = 1 - s[2];
    const double c01 = -s[3];
    const double c10 = -s[4];
    const double d = 1 - s[5];
    const double det = a * d - c01 * c10;
    if (std::fabs(det) > 1e-30) {
        x[0] = (s[6] * d - s[7] * c01) / det;
        x[1] = (s[7] * a + (-c10) * s[6]) / det;
    } else if (std::hypot(s[6], s[7]) < 1e-30) {
        x[0] = 0.0;
        x[1] = 0.0;
    }
}

}  // namespace

void compute_cycle_perturbation_shift(
    double R0, double Z0, double phi0, double phi_span, double dphi_out, double DPhi,
    const double* BR_base, const double* BZ_base, const double* BPhi_base,
    const double* BR_pert, const double* BZ_pert, const double* BPhi_pert,
    const double* R_grid, int nR, const double* Z_grid, int nZ, const double* Phi_grid,
    int nPhi, int n_out, double* R_out, double* Z_out, double* phi_out, double* DP_out,
    double* dXpol_out, double* dXcyc_out, double* dXcyc0_out, int32_t* alive_out) {
    run_interruptible([&] {
        const double nan = std::nan("");
        const std::size_t n = n_out > 0 ? static_cast<std::size_t>(n_out) : 0;
        std::fill(R_out, R_out + n, nan);
        std::fill(Z_out, Z_out + n, nan);
        std::fill(phi_out, phi_out + n, nan);
        std::fill(DP_out, DP_out + 4 * n, nan);
        std::fill(dXpol_out, dXpol_out + 2 * n, nan);
        std::fill(dXcyc_out, dXcyc_out + 2 * n, nan);
        std::fill(alive_out, alive_out + n, 0);

        CycleRhs f(FieldGrid{BR_base, BZ_base, BPhi_base, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi},
                   FieldGrid{BR_pert, BZ_pert, BPhi_pert, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
        CycleRows rows{n_out, 0, R_out, Z_out, phi_out, DP_out, dXpol_out, alive_out};
        double s[NSTATE] = {R0, Z0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
        trace_cycle(f, s, phi0, phi_span, dphi_out, DPhi, rows);

        double x[2];
        closure_solve(s, x);
        for (std::size_t k = 0; k < n; ++k) {
            const double* M = DP_out + 4 * k;
            const double* p = dXpol_out + 2 * k;
            dXcyc_out[2 * k] = p[0] + M[0] * x[0] + M[1] * x[1];
            dXcyc_out[2 * k + 1] = p[1] + M[2] * x[0] + M[3] * x[1];
        }
        dXcyc0_out[0] = x[0];
        dXcyc0_out[1] = x[1];
    });
}

}  // namespace quix
