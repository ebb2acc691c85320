// The tricubic spline field as a model for the generic line tracers
// (trace/lines.hpp).
#pragma once

#include <cmath>

#include "field/spline.hpp"
#include "metrics/metrics.hpp"

namespace quix {

// |B|, |B|^2 and |J x B| at R from a spline sample, J = curl B / mu0 from its
// derivatives.
inline bool jxb_from_sample(double R, const SplineSample& s, double& Bm, double& B2,
                            double& JxB) {
    const double BR = s.B[0], BZ = s.B[1], BP = s.B[2];
    const double JR = (s.dPhi[1] / R - s.dZ[2]) / MU0;
    const double JZ = ((BP + R * s.dR[2]) / R - s.dPhi[0] / R) / MU0;
    const double JP = (s.dZ[0] - s.dR[1]) / MU0;
    // (J x B) in the right-handed (R, phi, Z) frame
    const double cR = JP * BZ - JZ * BP;
    const double cP = JZ * BR - JR * BZ;
    const double cZ = JR * BP - JP * BR;
    B2 = BR * BR + BZ * BZ + BP * BP;
    Bm = std::sqrt(B2);
    JxB = std::sqrt(cR * cR + cP * cP + cZ * cZ);
    return std::isfinite(JxB);
}

// The values and R, Z derivatives of a sample as the tracers take them.
inline bool unpack(const SplineSample& s, double B[3], double dR[3], double dZ[3]) {
    for (int c = 0; c < 3; ++c) {
        B[c] = s.B[c];
        dR[c] = s.dR[c];
        dZ[c] = s.dZ[c];
    }
    return true;
}

class SplineModel {
public:
    explicit SplineModel(const SplineGrid& g) : ev_(g) {}

    bool eval(double R, double Z, double phi, double B[3]) const {
        return ev_.eval(R, Z, phi, B);
    }

    bool grad(double R, double Z, double phi, double B[3], double dR[3], double dZ[3]) const {
        SplineSample s;
        return ev_.eval_grad(R, Z, phi, s) && unpack(s, B, dR, dZ);
    }

    bool jxb(double R, double Z, double phi, double& Bm, double& B2, double& JxB) const {
        SplineSample s;
        if (!ev_.eval_grad(R, Z, phi, s)) return false;
        return jxb_from_sample(R, s, Bm, B2, JxB);
    }

    bool inside_rz(double R, double Z) const { return ev_.inside_rz(R, Z); }

private:
    SplineEval ev_;
};

}  // namespace quix

namespace quix {

// A stellarator-symmetric spline field stored over half its period P: the
// spline of phi in [0, P/2] (its coefficients with one ghost plane beyond
// each end, over a phi axis from -h to P/2 + 2h read as periodic, which the
// evaluation never wraps), and the other half by the symmetry (R, phi, Z) ->
// (R, -phi, -Z) under which BR is odd and BZ, BPhi are even.
class SymSplineModel {
public:
    SymSplineModel(const SplineGrid& ghost, double period)
        : ev_(ghost), P_(period), split_(detail::split_period(period)) {}

    bool eval(double R, double Z, double phi, double B[3]) const {
        const double p = detail::reduce_period(phi, split_);
        if (p <= 0.5 * P_) return ev_.eval(R, Z, p, B);
        const bool ok = ev_.eval(R, -Z, P_ - p, B);
        B[0] = -B[0];
        return ok;
    }

    bool sample(double R, double Z, double phi, SplineSample& s) const {
        const double p = detail::reduce_period(phi, split_);
        if (p <= 0.5 * P_) return ev_.eval_grad(R, Z, p, s);
        const bool ok = ev_.eval_grad(R, -Z, P_ - p, s);
        for (int c = 0; c < 3; ++c) {
            const double sg = c == 0 ? -1.0 : 1.0;
            s.B[c] *= sg;
            s.dR[c] *= sg;
            s.dZ[c] *= -sg;
            s.dPhi[c] *= -sg;
        }
        return ok;
    }

    bool grad(double R, double Z, double phi, double B[3], double dR[3], double dZ[3]) const {
        SplineSample s;
        return sample(R, Z, phi, s) && unpack(s, B, dR, dZ);
    }

    bool jxb(double R, double Z, double phi, double& Bm, double& B2, double& JxB) const {
        SplineSample s;
        if (!sample(R, Z, phi, s)) return false;
        return jxb_from_sample(R, s, Bm, B2, JxB);
    }

    bool inside_rz(double R, double Z) const { return ev_.inside_rz(R, Z); }

private:
    SplineEval ev_;
    double P_;
    detail::PeriodSplit split_;
};

}  // namespace quix
