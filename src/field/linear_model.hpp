// The trilinear grid field as a model for the generic line tracers
// (trace/lines.hpp): the values the original kernels interpolate.
#pragma once

#include <cmath>

#include "field/field.hpp"
#include "metrics/metrics.hpp"

namespace quix {

class LinearModel {
public:
    explicit LinearModel(const FieldGrid& g) : ev_(g) {}

    bool eval(double R, double Z, double phi, double B[3]) {
        ev_.eval(R, Z, phi, B[0], B[1], B[2]);
        return std::isfinite(B[0]) && std::isfinite(B[1]) && std::isfinite(B[2]);
    }

    bool grad(double R, double Z, double phi, double B[3], double dR[3], double dZ[3]) {
        FieldGradSample s;
        if (!ev_.eval_grad(R, Z, phi, s) || !s.okR || !s.okZ || !s.okPhi) return false;
        B[0] = s.BR;
        B[1] = s.BZ;
        B[2] = s.BPhi;
        dR[0] = s.dBR_dR;
        dR[1] = s.dBZ_dR;
        dR[2] = s.dBPhi_dR;
        dZ[0] = s.dBR_dZ;
        dZ[1] = s.dBZ_dZ;
        dZ[2] = s.dBPhi_dZ;
        return true;
    }

    // |B|, |B|^2 and |J x B| as the original metrics probe forms them
    // (central differences of 1e-4 in R, Z and phi).
    bool jxb(double R, double Z, double phi, double& Bm, double& B2, double& JxB) {
        return eval_field_jxb(ev_, R, Z, phi, 1e-4, 1e-4, 1e-4, Bm, B2, JxB);
    }

    bool inside_rz(double R, double Z) const { return ev_.inside_rz(R, Z); }

private:
    FieldEval ev_;
};

}  // namespace quix
