// The tricubic spline field as a model for the generic line tracers
// (trace/lines.hpp).
#pragma once

#include "field/spline.hpp"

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

    bool inside_rz(double R, double Z) const { return ev_.inside_rz(R, Z); }

private:
    SplineEval ev_;
};

}  // namespace quix
