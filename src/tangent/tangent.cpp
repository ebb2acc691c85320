/*
 * Integrates the tangent map over whole turns and provides the entry points that take raw grid
 * arrays. The point and a 2x2 matrix M advance together in RK4 steps, with M starting from the
 * identity, and M is handed out only once the end angle is reached. The raw-array overloads build
 * a FieldEval for one call and pass on to the evaluator versions.
 */
#include "tangent/tangent.hpp"

#include "common/interrupt.hpp"
#include "trace/stepping.hpp"

#include <algorithm>

namespace quix {

namespace {

inline void set_identity(double* M) {
    M[0] = 1.0;
    M[1] = 0.0;
    M[2] = 0.0;
    M[3] = 1.0;
}

}  // namespace

bool rk4_step_DX_pol(double& R, double& Z, double& M11, double& M12, double& M21,
                     double& M22, double phi, double h, const double* BR,
                     const double* BZ, const double* BPhi, const double* R_grid,
                     int nR, const double* Z_grid, int nZ, const double* Phi_grid,
                     int nPhi) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    double M[4] = {M11, M12, M21, M22};
    // The step works on the local M, so a failed stage returns with M11 to M22 as the caller left
    // them.
    if (!rk4_step_DX_pol(ev, R, Z, M, phi, h)) return false;
    M11 = M[0];
    M12 = M[1];
    M21 = M[2];
    M22 = M[3];
    return true;
}

bool DX_pol_m_turns(FieldEval& ev, double& R, double& Z, double* DX_out,
                    double phi0, int m_turns, double DPhi) {
    // A non-finite start angle would end the loop at once and pass the
    // identity off as the map of m turns.
    if (m_turns > 0 && !std::isfinite(phi0)) return false;
    double M[4];
    set_identity(M);
    // The sign of DPhi is dropped because the turns run forward in phi.
    const double step = std::fabs(DPhi);
    double phi = phi0;
    const double phi_end = phi0 + TWO_PI * m_turns;
    while (stepping::before_end(phi, phi_end, 1)) {
        if (interrupt::requested()) return false;
        // The last step shrinks to meet phi_end: one turn with a step of 1 takes six steps of 1
        // and one of about 0.283.
        const double h = std::min(step, phi_end - phi);
        if (!rk4_step_DX_pol(ev, R, Z, M, phi, h)) return false;
        phi = phi + h;
        // Also rejects a non-finite R or Z.
        if (!ev.inside_rz(R, Z)) return false;
    }
    std::copy(M, M + 4, DX_out);
    return true;
}

bool DX_pol_m_turns(double& R, double& Z, double* DX_out, double phi0, int m_turns,
                    double DPhi, const double* BR, const double* BZ,
                    const double* BPhi, const double* R_grid, int nR,
                    const double* Z_grid, int nZ, const double* Phi_grid, int nPhi) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    return DX_pol_m_turns(ev, R, Z, DX_out, phi0, m_turns, DPhi);
}

bool DX_pol_span(double& R, double& Z, double* DX_out, double phi0, double span,
                 double DPhi, const double* BR, const double* BZ,
                 const double* BPhi, const double* R_grid, int nR,
                 const double* Z_grid, int nZ, const double* Phi_grid, int nPhi) {
    // One evaluator serves the whole span, so its cached toroidal cell carries over between steps.
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    return DX_pol_span(ev, R, Z, DX_out, phi0, span, DPhi);
}

}  // namespace quix
