// Entry points of the perturbation response: progress_delta_X_along_orbit,
// evolve_delta_X_cycle_along_cycle (also registered as
// evolve_delta_X_cycle_along_orbit) and compute_cycle_perturbation_shift,
// whose single-pass integration lives in the helpers below.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "field/field.hpp"
#include "module/bindings.hpp"
#include "module/wrap_common.hpp"
#include "perturb/perturb.hpp"

namespace quix::wrap {

namespace {

// --- displacement along a sampled orbit ----------------------------------------

// Shared body of the two displacement entry points; both name their initial
// displacement "delta_X0" in messages.
darray delta_X_call(const farray& R_traj, const farray& Z_traj, const farray& phi_traj,
                    const farray& delta_X0, const farray& BR, const farray& BZ,
                    const farray& BPhi, const farray& dBR, const farray& dBZ,
                    const farray& dBPhi, const farray& R_grid, const farray& Z_grid,
                    const farray& Phi_grid, double max_step, bool cycle) {
    const int n = length32(R_traj, "R_traj");
    if (length32(Z_traj, "Z_traj") != n || length32(phi_traj, "phi_traj") != n)
        fail("R_traj, Z_traj and phi_traj must have the same length");
    if (delta_X0.size() != 2) fail("delta_X0 must have length 2");
    check_finite_positive(max_step, "max_step");
    const GridDims g =
        check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi, &dBR, &dBZ, &dBPhi});

    // The kernel sets every row (NaN until integrated).
    darray out = new_f64_nofill({n, 2});

    const double* pg = buf(Phi_grid, "Phi_grid");
    const double* zg = buf(Z_grid, "Z_grid");
    const double* rg = buf(R_grid, "R_grid");
    const double* dbp = buf(dBPhi, "dBPhi");
    const double* dbz = buf(dBZ, "dBZ");
    const double* dbr = buf(dBR, "dBR");
    const double* bp = buf(BPhi, "BPhi");
    const double* bz = buf(BZ, "BZ");
    const double* br = buf(BR, "BR");
    double* o = ptr(out);  // fresh, hence contiguous
    const double* dx0 = buf(delta_X0, "delta_X0");
    const double* pt = buf(phi_traj, "phi_traj");
    const double* zt = buf(Z_traj, "Z_traj");
    const double* rt = buf(R_traj, "R_traj");

    if (cycle)
        quix::evolve_delta_X_cycle_along_cycle(rt, zt, pt, n, dx0, o, br, bz, bp, dbr,
                                               dbz, dbp, rg, g.nR, zg, g.nZ, pg, g.nPhi,
                                               max_step);
    else
        quix::progress_delta_X_along_orbit(rt, zt, pt, n, dx0, o, br, bz, bp, dbr, dbz,
                                           dbp, rg, g.nR, zg, g.nZ, pg, g.nPhi,
                                           max_step);
    return out;
}

darray py_progress_delta_X_along_orbit(farray R_traj, farray Z_traj, farray phi_traj,
                                       farray delta_X0, farray BR, farray BZ,
                                       farray BPhi, farray dBR, farray dBZ,
                                       farray dBPhi, farray R_grid, farray Z_grid,
                                       farray Phi_grid, double max_step) {
    return delta_X_call(R_traj, Z_traj, phi_traj, delta_X0, BR, BZ, BPhi, dBR, dBZ,
                        dBPhi, R_grid, Z_grid, Phi_grid, max_step, false);
}

darray py_evolve_delta_X_cycle_along_cycle(farray R_traj, farray Z_traj,
                                           farray phi_traj, farray delta_X_cyc0,
                                           farray BR, farray BZ, farray BPhi,
                                           farray dBR, farray dBZ, farray dBPhi,
                                           farray R_grid, farray Z_grid,
                                           farray Phi_grid, double max_step) {
    return delta_X_call(R_traj, Z_traj, phi_traj, delta_X_cyc0, BR, BZ, BPhi, dBR, dBZ,
                        dBPhi, R_grid, Z_grid, Phi_grid, max_step, true);
}

// --- cycle perturbation shift ----------------------------------------------------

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
    double *R, *Z, *phi, *DP, *dXpol, *dXcyc;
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
            const double h = sgn * std::min(step, std::fabs(target - phi_cur));
            if (phi_cur + h == phi_cur) {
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

py::tuple py_compute_cycle_perturbation_shift(
    double R0, double Z0, double phi0, double phi_span, double dphi_out, double DPhi,
    double fd_eps, farray BR_base, farray BZ_base, farray BPhi_base, farray BR_pert,
    farray BZ_pert, farray BPhi_pert, farray R_grid, farray Z_grid, farray Phi_grid) {
    (void)fd_eps;
    // Contiguity first, from the first array parameter forward.
    const double* rg = buf(R_grid, "R_grid");
    const double* zg = buf(Z_grid, "Z_grid");
    const double* pg = buf(Phi_grid, "Phi_grid");
    const double* brb = buf(BR_base, "BR_base");
    const double* bzb = buf(BZ_base, "BZ_base");
    const double* bpb = buf(BPhi_base, "BPhi_base");
    const double* brp = buf(BR_pert, "BR_pert");
    const double* bzp = buf(BZ_pert, "BZ_pert");
    const double* bpp = buf(BPhi_pert, "BPhi_pert");
    // The row count needs a finite span and a finite, non-zero spacing, and a
    // zero step never advances.
    check_finite_nonzero(dphi_out, "dphi_out");
    check_finite(phi_span, "phi_span");
    check_finite_nonzero(DPhi, "DPhi");
    const int n_out = sample_rows(phi_span, dphi_out);
    check_finite(phi0, "phi0");
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid,
                                  {&BR_base, &BZ_base, &BPhi_base, &BR_pert, &BZ_pert,
                                   &BPhi_pert});

    const double nan = std::nan("");
    darray R = new_f64({n_out}, nan);
    darray Z = new_f64({n_out}, nan);
    darray phi = new_f64({n_out}, nan);
    darray DP = new_f64({n_out, 4}, nan);
    darray dXpol = new_f64({n_out, 2}, nan);
    darray dXcyc = new_f64({n_out, 2}, nan);
    iarray alive = new_i32({n_out}, 0);

    CycleRhs f(FieldGrid{brb, bzb, bpb, rg, g.nR, zg, g.nZ, pg, g.nPhi},
               FieldGrid{brp, bzp, bpp, rg, g.nR, zg, g.nZ, pg, g.nPhi});
    CycleRows rows{n_out, 0, ptr(R), ptr(Z), ptr(phi), ptr(DP), ptr(dXpol), ptr(dXcyc),
                   ptr(alive)};
    double s[NSTATE] = {R0, Z0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    trace_cycle(f, s, phi0, phi_span, dphi_out, DPhi, rows);

    double x[2];
    closure_solve(s, x);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n_out); ++k) {
        const double* M = rows.DP + 4 * k;
        const double* p = rows.dXpol + 2 * k;
        rows.dXcyc[2 * k] = p[0] + M[0] * x[0] + M[1] * x[1];
        rows.dXcyc[2 * k + 1] = p[1] + M[2] * x[0] + M[3] * x[1];
    }
    darray dXcyc0 = new_f64_nofill({2});
    ptr(dXcyc0)[0] = x[0];
    ptr(dXcyc0)[1] = x[1];
    return py::make_tuple(R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive);
}

}  // namespace

void register_progress_delta_X_along_orbit(py::module_& m) {
    m.def("progress_delta_X_along_orbit", &py_progress_delta_X_along_orbit,
          py::arg("R_traj"), py::arg("Z_traj"), py::arg("phi_traj"), py::arg("delta_X0"),
          py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("dBR"), py::arg("dBZ"),
          py::arg("dBPhi"), py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("max_step") = 0.005,
          "Progress delta_X along an already sampled orbit using\n"
          "d(delta_X)/dphi = d(RBpol/Bphi)/d(R,Z) delta_X + delta(RBpol/Bphi).\n"
          "dBR, dBZ and dBPhi are first-order delta-B component arrays.");
}

namespace {

void def_evolve_delta_X_cycle(py::module_& m, const char* name, const char* doc) {
    m.def(name, &py_evolve_delta_X_cycle_along_cycle, py::arg("R_traj"),
          py::arg("Z_traj"), py::arg("phi_traj"), py::arg("delta_X_cyc0"), py::arg("BR"),
          py::arg("BZ"), py::arg("BPhi"), py::arg("dBR"), py::arg("dBZ"), py::arg("dBPhi"),
          py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("max_step") = 0.005, doc);
}

}  // namespace

void register_evolve_delta_X_cycle_along_cycle(py::module_& m) {
    def_evolve_delta_X_cycle(
        m, "evolve_delta_X_cycle_along_cycle",
        "Evolve an already closed periodic cycle displacement delta_X_cyc(phi).\n"
        "This intentionally uses the same inhomogeneous ODE as\n"
        "progress_delta_X_along_orbit; the difference is semantic: delta_X_cyc0\n"
        "is the periodic initial displacement from the cycle closure solve.");
}

void register_evolve_delta_X_cycle_along_orbit(py::module_& m) {
    def_evolve_delta_X_cycle(m, "evolve_delta_X_cycle_along_orbit",
                             "Compatibility alias for evolve_delta_X_cycle_along_cycle.");
}

void register_compute_cycle_perturbation_shift(py::module_& m) {
    m.def("compute_cycle_perturbation_shift", &py_compute_cycle_perturbation_shift,
          py::arg("R0"), py::arg("Z0"), py::arg("phi0"), py::arg("phi_span"),
          py::arg("dphi_out"), py::arg("DPhi") = 0.05, py::arg("fd_eps") = 1e-4,
          py::arg("BR_base"), py::arg("BZ_base"), py::arg("BPhi_base"),
          py::arg("BR_pert"), py::arg("BZ_pert"), py::arg("BPhi_pert"),
          py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          "Integrate the first-order field-line response along one cycle.\n"
          "Returns (R, Z, phi, DP[n,4], dXpol[n,2], dXcyc[n,2], dXcyc0[2], alive[n]).\n"
          "dXpol is the zero-initial particular solution; dXcyc is the periodic\n"
          "cycle displacement satisfying (I-DP) dXcyc0 = dXpol(end).");
}

}  // namespace quix::wrap
