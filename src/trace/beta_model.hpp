// The finite-beta correction of the field-line slopes, shared by the
// single-line tracer and the lane kernel.
#pragma once

#include <algorithm>
#include <cmath>

#include "common/constants.hpp"

namespace quix {

struct BetaModel {
    BetaModel(double beta_, double R_ax_, double Z_ax_, double a_eff_, double alpha_,
              double p0_)
        : beta(beta_), R_ax(R_ax_), Z_ax(Z_ax_), a_eff(a_eff_), alpha(alpha_), p0(p0_),
          a2(a_eff_ * a_eff_), inv_a2(1 / (a_eff_ * a_eff_)), c(MU0 * p0_) {}
    double beta, R_ax, Z_ax, a_eff, alpha, p0;
    // Per-call constants of the slope (the same values the slope formula
    // would form at every evaluation).
    double a2, inv_a2, c;
};

// Corrected field-line slopes at (R, Z) from the field (BR, BZ, Bphi) there
// as FieldEval::eval gives it. Non-finite components or |Bphi| < 1e-12,
// before or after the correction, give zero slopes.
inline void beta_slope_from(const BetaModel& m, double R, double Z, double BR, double BZ,
                            double Bphi, double& gR, double& gZ) {
    if (!std::isfinite(Bphi) || !std::isfinite(BR) || !std::isfinite(BZ) ||
        std::fabs(Bphi) < 1e-12) {
        gR = 0.0;
        gZ = 0.0;
        return;
    }
    if (m.beta != 0 && m.p0 != 0) {
        const double dR = R - m.R_ax;
        const double dZ = Z - m.Z_ax;
        const double r2 = dZ * dZ + dR * dR;
        const double r = std::sqrt(r2) + 1e-10;
        const double s = std::min(r2 / m.a2, 1.0);
        const double u = std::max(1 - s, 0.0);
        const double f = std::pow(u, m.alpha);
        const double fp = u > 0 ? std::pow(u, m.alpha - 1) * (-m.alpha) : 0.0;
        double B2 = BZ * BZ + (BR * BR + Bphi * Bphi);
        if (B2 < 1e-12) B2 = 1e-12;
        const double c = m.c;
        const double dia_R = ((((-(c / Bphi)) * fp) * 2) * dR) * m.inv_a2;
        const double dia_Z = ((((-(c / Bphi)) * fp) * 2) * dZ) * m.inv_a2;
        const double dia_phi = (c / Bphi) * f;
        const double w = -dZ / (r * R);
        const double ps_R = (((c / B2) * 2) * w) * f;
        const double BR_c = (dia_R + ps_R) + BR;
        const double BZ_c = BZ + dia_Z;
        const double Bphi_c = Bphi + dia_phi;
        BR = BR_c;
        BZ = BZ_c;
        Bphi = Bphi_c;
    }
    if (std::fabs(Bphi) < 1e-12) {
        gR = 0.0;
        gZ = 0.0;
        return;
    }
    gR = (R * BR) / Bphi;
    gZ = (R * BZ) / Bphi;
}

}  // namespace quix
