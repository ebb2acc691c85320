// The tricubic spline field as a model for the generic line tracers
// (trace/lines.hpp).
#pragma once

#include <cmath>

#include "field/spline.hpp"
#include "metrics/metrics.hpp"

namespace quix {

class SplineModel {
public:
    explicit SplineModel(const SplineGrid& g) : ev_(g) {}

    bool eval(double R, double Z, double phi, double B[3]) const {
        return ev_.eval(R, Z, phi, B);
    }

    bool grad(double R, double Z, double phi, double B[3], double dR[3], double dZ[3]) const {
        SplineSample s;
        if (!ev_.eval_grad(R, Z, phi, s)) return false;
        for (int c = 0; c < 3; ++c) {
            B[c] = s.B[c];
            dR[c] = s.dR[c];
            dZ[c] = s.dZ[c];
        }
        return true;
    }

    // |B|, |B|^2 and |J x B| with J = curl B / mu0 from the spline's derivatives.
    bool jxb(double R, double Z, double phi, double& Bm, double& B2, double& JxB) const {
        SplineSample s;
        if (!ev_.eval_grad(R, Z, phi, s)) return false;
        const double BR = s.B[0], BZ = s.B[1], BP = s.B[2];
        const double JR = (s.dPhi[1] / R - s.dZ[2]) / METRICS_MU0;
        const double JZ = ((BP + R * s.dR[2]) / R - s.dPhi[0] / R) / METRICS_MU0;
        const double JP = (s.dZ[0] - s.dR[1]) / METRICS_MU0;
        // (J x B) in the right-handed (R, phi, Z) frame
        const double cR = JP * BZ - JZ * BP;
        const double cP = JZ * BR - JR * BZ;
        const double cZ = JR * BP - JP * BR;
        B2 = BR * BR + BZ * BZ + BP * BP;
        Bm = std::sqrt(B2);
        JxB = std::sqrt(cR * cR + cP * cP + cZ * cZ);
        return std::isfinite(JxB);
    }

    bool inside_rz(double R, double Z) const { return ev_.inside_rz(R, Z); }

private:
    SplineEval ev_;
};

}  // namespace quix
