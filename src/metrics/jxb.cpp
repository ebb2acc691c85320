/*
 * Gets the field strength and the force density at a point from seven evaluations: one at the
 * point itself and one on either side of it in R, Z and phi. The first evaluation settles |B| and
 * |B|^2, so they are already stored when a neighbour turns out unusable and only |J x B| is lost.
 * The nine differences then give a curl in cylindrical coordinates, which is scaled to a current
 * and crossed with B. The overload on plain arrays builds a FieldEval and hands over to the other
 * one.
 */
#include <algorithm>
#include <cmath>

#include "metrics/metrics.hpp"

namespace quix {

namespace {

// R, Z and phi derivatives of one component from its six stencil values
// (order: R+, R-, Z+, Z-, phi+, phi-); all NaN if any value is not finite.
inline void differences(const double (&q)[6], double dRs, double dZs, double dPs,
                        double& dR, double& dZ, double& dP) {
    // Tests all six values before any division, so one bad neighbour voids the three derivatives
    // together and the caller's finiteness loop catches it.
    for (double v : q) {
        if (!std::isfinite(v)) {
            dR = dZ = dP = std::nan("");
            return;
        }
    }
    dR = (q[0] - q[1]) / dRs;
    dZ = (q[2] - q[3]) / dZs;
    dP = (q[4] - q[5]) / dPs;
}

}  // namespace

bool eval_field_jxb(FieldEval& ev, double R, double Z, double phi, double fd_eps_R,
                    double fd_eps_Z, double fd_eps_phi, double& Bmag_out,
                    double& B2_out, double& JxB_out) {
    const double nan = std::nan("");
    const FieldGrid& g = ev.grid();
    const double p = mod2pi(phi);
    // The centre and the four R and Z neighbours share this phi cell; only the two phi neighbours
    // look up their own.
    const detail::PhiCell pc = ev.phi_cell(p);
    double BR, BZ, BPhi;
    ev.eval(R, Z, pc, BR, BZ, BPhi);
    if (!std::isfinite(BR) || !std::isfinite(BPhi) || !std::isfinite(BZ) || R <= 1e-12) {
        Bmag_out = B2_out = JxB_out = nan;
        return false;
    }
    const double B2 = BZ * BZ + (BR * BR + BPhi * BPhi);
    B2_out = B2;
    Bmag_out = std::sqrt(B2);

    const double eR = std::max(fd_eps_R, 1e-6);
    const double eZ = std::max(fd_eps_Z, 1e-6);
    const double eP = std::max(fd_eps_phi, 1e-6);
    // The clamped points set the divisor: at R = 1 with eR = 0.01 and a last node at 1.005, Rp -
    // Rm is 0.015, not 0.02.
    const double Rp = std::min(R + eR, g.R_grid[g.nR - 1]);
    const double Rm = std::max(R - eR, g.R_grid[0]);
    const double Zp = std::min(Z + eZ, g.Z_grid[g.nZ - 1]);
    const double Zm = std::max(Z - eZ, g.Z_grid[0]);
    // Left unwrapped, so that Pp - Pm stays about 2*eP next to 0 or 2*pi.
    const double Pp = p + eP;
    const double Pm = p - eP;

    // Stencil values of the three components: one fused evaluation per
    // stencil point gives what the separate interpolations would.
    double qR[6], qZ[6], qP[6];
    ev.eval(Rp, Z, pc, qR[0], qZ[0], qP[0]);
    ev.eval(Rm, Z, pc, qR[1], qZ[1], qP[1]);
    ev.eval(R, Zp, pc, qR[2], qZ[2], qP[2]);
    ev.eval(R, Zm, pc, qR[3], qZ[3], qP[3]);
    const detail::PhiCell pcp = ev.phi_cell(Pp);
    ev.eval(R, Z, pcp, qR[4], qZ[4], qP[4]);
    const detail::PhiCell pcm = ev.phi_cell(Pm);
    ev.eval(R, Z, pcm, qR[5], qZ[5], qP[5]);

    const double dRs = Rp - Rm, dZs = Zp - Zm, dPs = Pp - Pm;
    double dBR_dR, dBR_dZ, dBR_dphi, dBPhi_dR, dBPhi_dZ, dBPhi_dphi, dBZ_dR, dBZ_dZ,
        dBZ_dphi;
    differences(qR, dRs, dZs, dPs, dBR_dR, dBR_dZ, dBR_dphi);
    differences(qP, dRs, dZs, dPs, dBPhi_dR, dBPhi_dZ, dBPhi_dphi);
    differences(qZ, dRs, dZs, dPs, dBZ_dR, dBZ_dZ, dBZ_dphi);
    for (double d : {dBR_dR, dBR_dZ, dBR_dphi, dBPhi_dR, dBPhi_dZ, dBPhi_dphi, dBZ_dR,
                     dBZ_dZ, dBZ_dphi}) {
        if (!std::isfinite(d)) {
            JxB_out = nan;
            return false;
        }
    }

    // The derivative of R*BPhi is expanded by the product rule; the divisions by R are why a tiny
    // R was refused above.
    const double cR = dBZ_dphi / R - dBPhi_dZ;
    const double cZ = (dBPhi_dR * R + BPhi) / R - dBR_dphi / R;
    const double cPhi = dBR_dZ - dBZ_dR;
    const double JR = cR / MU0;
    const double JZ = cZ / MU0;
    const double JPhi = cPhi / MU0;
    const double FR = JPhi * BZ - JZ * BPhi;
    const double FZ = JR * BPhi - JPhi * BR;
    const double FPhi = JZ * BR - JR * BZ;
    const double JxB = std::sqrt(FR * FR + FZ * FZ + FPhi * FPhi);
    JxB_out = JxB;
    return std::isfinite(JxB);
}

bool eval_field_jxb(double R, double Z, double phi, const double* BR, const double* BZ,
                    const double* BPhi, const double* R_grid, int nR,
                    const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                    double fd_eps_R, double fd_eps_Z, double fd_eps_phi,
                    double& Bmag_out, double& B2_out, double& JxB_out) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    return eval_field_jxb(ev, R, Z, phi, fd_eps_R, fd_eps_Z, fd_eps_phi, Bmag_out, B2_out,
                          JxB_out);
}

}  // namespace quix
