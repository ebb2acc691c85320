// Tangent-map integration: the field-line map between two poloidal planes
// together with its 2x2 Jacobian DX_pol.
//
// DX_pol storage (shared by every tangent-map result): four doubles in
// row-major order, M[i][j] = d x_i(phi_e) / d x_j(phi_s) with x = (R, Z):
//   [0] dR_e/dR_s   [1] dR_e/dZ_s   [2] dZ_e/dR_s   [3] dZ_e/dZ_s
//
// The variational equation dM/dphi = A(R, Z, phi) M is advanced in the same
// RK4 pass as the line, so a DX_pol costs no retracing. The slopes come from
// the fused evaluator (one cell location per stage for BR, BZ, BPhi and
// their R and Z derivatives), bit-identical to three interp3d_grad calls.
#pragma once

#include <algorithm>
#include <cmath>

#include "common/interrupt.hpp"
#include "field/field.hpp"
#include "trace/stepping.hpp"

namespace quix {

// Field-line slopes (fR, fZ) = (dR/dphi, dZ/dphi) and their Jacobian
// A = [[ARR, ARZ], [AZR, AZZ]] with respect to (R, Z).
struct TangentSlope {
    double fR, fZ;
    double ARR, ARZ, AZR, AZZ;
};

// Outcome of a slope evaluation: failed (some component cannot be
// interpolated with derivatives), weak (|BPhi| <= 1e-12: slopes and Jacobian
// set to 0) or ok.
enum class SlopeStatus { failed, weak, ok };

// Slopes and Jacobian at (R, Z) in the toroidal cell pc, telling a vanishing
// toroidal field apart from a regular point.
// Ev: FieldEval, or an evaluator with the same eval_grad (same results).
template <class Ev>
inline SlopeStatus tangent_rhs_status(const Ev& ev, double R, double Z,
                                      const detail::PhiCell& pc, TangentSlope& s) {
    FieldGradSample g;
    if (!ev.eval_grad(R, Z, pc, g) || !g.okR || !g.okPhi || !g.okZ)
        return SlopeStatus::failed;
    if (std::fabs(g.BPhi) <= 1e-12) {
        s.fR = s.fZ = 0.0;
        s.ARR = s.ARZ = s.AZR = s.AZZ = 0.0;
        return SlopeStatus::weak;
    }
    const double b = 1.0 / g.BPhi;
    const double b2 = b / g.BPhi;
    s.fR = g.BR * R * b;
    s.fZ = g.BZ * R * b;
    s.ARR = (g.dBR_dR * b - g.dBPhi_dR * g.BR * b2) * R + g.BR * b;
    s.ARZ = (g.dBR_dZ * b - g.dBPhi_dZ * g.BR * b2) * R;
    s.AZR = (g.dBZ_dR * b - g.dBPhi_dR * g.BZ * b2) * R + g.BZ * b;
    s.AZZ = (g.dBZ_dZ * b - g.dBPhi_dZ * g.BZ * b2) * R;
    return SlopeStatus::ok;
}

// Slopes and Jacobian at (R, Z) in the toroidal cell pc. Fails when any of
// BR, BZ, BPhi cannot be interpolated with derivatives (outside the grid, a
// non-finite corner sample). Where |BPhi| <= 1e-12 everything is 0.
template <class Ev>
inline bool tangent_rhs(const Ev& ev, double R, double Z, const detail::PhiCell& pc,
                        TangentSlope& s) {
    return tangent_rhs_status(ev, R, Z, pc, s) != SlopeStatus::failed;
}

// tangent_rhs at an angle (the evaluator caches the toroidal cell).
template <class Ev>
inline bool tangent_rhs(Ev& ev, double R, double Z, double phi, TangentSlope& s) {
    const detail::PhiCell pc = ev.phi_cell(phi);
    return tangent_rhs(ev, R, Z, pc, s);
}

// K = A * M for row-major M, A the Jacobian of s.
inline void mat_slope(const TangentSlope& s, const double* M, double* K) {
    K[0] = s.ARR * M[0] + s.ARZ * M[2];
    K[1] = s.ARR * M[1] + s.ARZ * M[3];
    K[2] = s.AZR * M[0] + s.AZZ * M[2];
    K[3] = s.AZR * M[1] + s.AZZ * M[3];
}

// One RK4 step of the line and of M (row-major 2x2) from phi with signed
// step h. On failure of any stage R, Z and M are left untouched. The new
// point is not tested; callers do that.
//
// Here and in rk4_step_pos the toroidal cells are held as the evaluator
// returns them (a reference to its cache): each is used before the next
// phi_cell call, and the slopes take the cell as given. Copying the cell
// just after it was written would stall the load on the stores.
template <class Ev>
inline bool rk4_step_DX_pol(Ev& ev, double& R, double& Z, double* M, double phi, double h) {
    const double hh = h / 2;
    TangentSlope s1, s2, s3, s4;
    double K1[4], K2[4], K3[4], K4[4], Mt[4];

    const detail::PhiCell& c0 = ev.phi_cell(phi);
    if (!tangent_rhs(ev, R, Z, c0, s1)) return false;
    mat_slope(s1, M, K1);

    const detail::PhiCell& cm = ev.phi_cell(phi + hh);
    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + hh * K1[i];
    if (!tangent_rhs(ev, R + hh * s1.fR, Z + hh * s1.fZ, cm, s2)) return false;
    mat_slope(s2, Mt, K2);

    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + hh * K2[i];
    if (!tangent_rhs(ev, R + hh * s2.fR, Z + hh * s2.fZ, cm, s3)) return false;
    mat_slope(s3, Mt, K3);

    const detail::PhiCell& ce = ev.phi_cell(phi + h);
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
                     int nPhi);

// Map and DX_pol over m_turns full turns forward from phi0 (steps of |DPhi|,
// the last one shortened). m_turns <= 0 gives the identity; otherwise a
// non-finite phi0 fails. DPhi must be non-zero (callers reject
// |DPhi| <= 1e-14). On success (R, Z) is the image
// and DX_out holds DX_pol; on failure DX_out is not written and (R, Z) is the
// last point reached.
bool DX_pol_m_turns(FieldEval& ev, double& R, double& Z, double* DX_out,
                    double phi0, int m_turns, double DPhi);

bool DX_pol_m_turns(double& R, double& Z, double* DX_out, double phi0, int m_turns,
                    double DPhi, const double* BR, const double* BZ,
                    const double* BPhi, const double* R_grid, int nR,
                    const double* Z_grid, int nZ, const double* Phi_grid, int nPhi);

// Map and DX_pol over a signed span from phi0 (steps of |DPhi| towards the
// end, the last one shortened). Fails at once, writing nothing, for a span
// or DPhi that is not finite or of magnitude <= 1e-14, or a non-finite phi0.
// The steps of a span from phi0 (|DPhi| towards the end, the last one
// shortened): step(phi, h) advances (R, Z), false when it fails; the trace
// fails as well when the point leaves the grid or an interrupt comes.
template <class Ev, class Step>
inline bool over_span(const Ev& ev, const double& R, const double& Z, double phi0, double span,
                      double DPhi, Step&& step) {
    double phi = phi0;
    const double phi_end = phi0 + span;
    const double direction = span >= 0 ? 1.0 : -1.0;
    const double a = std::fabs(DPhi);
    while (stepping::before_end(phi, phi_end, direction > 0 ? 1 : -1)) {
        if (interrupt::requested()) return false;
        const double h = direction * std::min(a, std::fabs(phi_end - phi));
        if (!step(phi, h)) return false;
        phi = phi + h;
        if (!ev.inside_rz(R, Z)) return false;
    }
    return true;
}

template <class Ev>
inline bool DX_pol_span(Ev& ev, double& R, double& Z, double* DX_out, double phi0,
                        double span, double DPhi) {
    // A non-finite phi0 is refused as well: the loop would end at once and
    // report the identity as the map of the span.
    if (!std::isfinite(span) || std::fabs(span) <= 1e-14 || !std::isfinite(DPhi) ||
        std::fabs(DPhi) <= 1e-14 || !std::isfinite(phi0))
        return false;
    double M[4] = {1.0, 0.0, 0.0, 1.0};
    if (!over_span(ev, R, Z, phi0, span, DPhi, [&](double phi, double h) {
            return rk4_step_DX_pol(ev, R, Z, M, phi, h);
        }))
        return false;
    std::copy(M, M + 4, DX_out);
    return true;
}

bool DX_pol_span(double& R, double& Z, double* DX_out, double phi0, double span,
                 double DPhi, const double* BR, const double* BZ,
                 const double* BPhi, const double* R_grid, int nR,
                 const double* Z_grid, int nZ, const double* Phi_grid, int nPhi);

// The line alone along DX_pol_span: the same positions, bit for bit, and
// the same failures (a stage whose field is not defined, a point that
// leaves the grid, an interrupt), without the tangent map.
template <class Ev>
inline bool pos_slope(const Ev& ev, double R, double Z, const detail::PhiCell& pc, double& fR,
                      double& fZ) {
    double BR, BZ, BPhi;
    if (!ev.eval_ok(R, Z, pc, BR, BZ, BPhi)) return false;
    if (std::fabs(BPhi) <= 1e-12) {
        fR = fZ = 0.0;
        return true;
    }
    const double b = 1.0 / BPhi;
    fR = BR * R * b;
    fZ = BZ * R * b;
    return true;
}

template <class Ev>
inline bool rk4_step_pos(Ev& ev, double& R, double& Z, double phi, double h) {
    const double hh = h / 2;
    double f1R, f1Z, f2R, f2Z, f3R, f3Z, f4R, f4Z;
    const detail::PhiCell& c0 = ev.phi_cell(phi);
    if (!pos_slope(ev, R, Z, c0, f1R, f1Z)) return false;
    const detail::PhiCell& cm = ev.phi_cell(phi + hh);
    if (!pos_slope(ev, R + hh * f1R, Z + hh * f1Z, cm, f2R, f2Z)) return false;
    if (!pos_slope(ev, R + hh * f2R, Z + hh * f2Z, cm, f3R, f3Z)) return false;
    const detail::PhiCell& ce = ev.phi_cell(phi + h);
    if (!pos_slope(ev, R + h * f3R, Z + h * f3Z, ce, f4R, f4Z)) return false;
    const double h6 = h / 6;
    R = R + h6 * (((f1R + 2 * f2R) + 2 * f3R) + f4R);
    Z = Z + h6 * (((f1Z + 2 * f2Z) + 2 * f3Z) + f4Z);
    return true;
}

template <class Ev>
inline bool map_span(Ev& ev, double& R, double& Z, double phi0, double span, double DPhi) {
    if (!std::isfinite(span) || std::fabs(span) <= 1e-14 || !std::isfinite(DPhi) ||
        std::fabs(DPhi) <= 1e-14 || !std::isfinite(phi0))
        return false;
    return over_span(ev, R, Z, phi0, span, DPhi,
                     [&](double phi, double h) { return rk4_step_pos(ev, R, Z, phi, h); });
}

// Magnitudes of the eigenvalues of [[a, b], [c, d]]. For real eigenvalues
// abs1 belongs to (tr + sqrt(disc))/2 and abs2 to (tr - sqrt(disc))/2 (not
// sorted); for a complex pair both are sqrt(det). The discriminant is formed
// as (a - d)^2 + 4bc, which does not cancel near a double eigenvalue.
inline void eig_abs_2x2(double a, double b, double c, double d, double& abs1,
                        double& abs2) {
    const double tr = a + d;
    const double det = a * d - b * c;
    const double amd = a - d;
    const double disc = amd * amd + 4 * b * c;
    if (disc >= 0) {
        const double s = std::sqrt(disc);
        abs1 = std::fabs((tr + s) * 0.5);
        abs2 = std::fabs((tr - s) * 0.5);
    } else if (det >= 0) {
        abs1 = abs2 = std::sqrt(det);
    } else {
        abs1 = abs2 = std::nan("");
    }
}

}  // namespace quix
