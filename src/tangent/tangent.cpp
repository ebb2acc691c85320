#include "tangent/tangent.hpp"

#include "common/interrupt.hpp"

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

bool rk4_step_DX_pol(FieldEval& ev, double& R, double& Z, double* M, double phi,
                     double h) {
    const double hh = h / 2;
    TangentSlope s1, s2, s3, s4;
    double K1[4], K2[4], K3[4], K4[4], Mt[4];

    const detail::PhiCell c0 = ev.phi_cell(phi);
    if (!tangent_rhs(ev, R, Z, c0, s1)) return false;
    mat_slope(s1, M, K1);

    const detail::PhiCell cm = ev.phi_cell(phi + hh);
    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + hh * K1[i];
    if (!tangent_rhs(ev, R + hh * s1.fR, Z + hh * s1.fZ, cm, s2)) return false;
    mat_slope(s2, Mt, K2);

    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + hh * K2[i];
    if (!tangent_rhs(ev, R + hh * s2.fR, Z + hh * s2.fZ, cm, s3)) return false;
    mat_slope(s3, Mt, K3);

    const detail::PhiCell ce = ev.phi_cell(phi + h);
    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + h * K3[i];
    if (!tangent_rhs(ev, R + h * s3.fR, Z + h * s3.fZ, ce, s4)) return false;
    mat_slope(s4, Mt, K4);

    const double h6 = h / 6;
    R = R + h6 * (((s1.fR + 2 * s2.fR) + 2 * s3.fR) + s4.fR);
    Z = Z + h6 * (((s1.fZ + 2 * s2.fZ) + 2 * s3.fZ) + s4.fZ);
    for (int i = 0; i < 4; ++i)
        M[i] = M[i] + h6 * (((K1[i] + 2 * K2[i]) + 2 * K3[i]) + K4[i]);
    return true;
}

bool rk4_step_DX_pol(double& R, double& Z, double& M11, double& M12, double& M21,
                     double& M22, double phi, double h, const double* BR,
                     const double* BZ, const double* BPhi, const double* R_grid,
                     int nR, const double* Z_grid, int nZ, const double* Phi_grid,
                     int nPhi) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    double M[4] = {M11, M12, M21, M22};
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
    const double step = std::fabs(DPhi);
    double phi = phi0;
    const double phi_end = phi0 + TWO_PI * m_turns;
    while (phi < phi_end - 1e-12) {
        if (interrupt::requested()) return false;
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

bool DX_pol_span(FieldEval& ev, double& R, double& Z, double* DX_out, double phi0,
                 double span, double DPhi) {
    // A non-finite phi0 is refused as well: the loop would end at once and
    // report the identity as the map of the span.
    if (!std::isfinite(span) || std::fabs(span) <= 1e-14 || !std::isfinite(DPhi) ||
        std::fabs(DPhi) <= 1e-14 || !std::isfinite(phi0))
        return false;
    double M[4];
    set_identity(M);
    double phi = phi0;
    const double phi_end = phi0 + span;
    const double direction = span >= 0 ? 1.0 : -1.0;
    const double step = std::fabs(DPhi);
    while (direction > 0 ? phi < phi_end - 1e-12 : phi > phi_end + 1e-12) {
        if (interrupt::requested()) return false;
        const double h = direction * std::min(step, std::fabs(phi_end - phi));
        if (!rk4_step_DX_pol(ev, R, Z, M, phi, h)) return false;
        phi = phi + h;
        if (!ev.inside_rz(R, Z)) return false;
    }
    std::copy(M, M + 4, DX_out);
    return true;
}

bool DX_pol_span(double& R, double& Z, double* DX_out, double phi0, double span,
                 double DPhi, const double* BR, const double* BZ,
                 const double* BPhi, const double* R_grid, int nR,
                 const double* Z_grid, int nZ, const double* Phi_grid, int nPhi) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    return DX_pol_span(ev, R, Z, DX_out, phi0, span, DPhi);
}

}  // namespace quix
