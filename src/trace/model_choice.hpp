// Which field model a tracer call runs on, and the model made from it.
#pragma once

#include "field/field.hpp"
#include "field/linear_model.hpp"
#include "field/spline.hpp"
#include "field/spline_model.hpp"

namespace quix::lines {

struct ModelChoice {
    int kind;  // 0 linear (samples), 1 cubic (spline coefficients), 2 cubic-sym
    FieldGrid grid;
    SplineGrid spline;
    double period = 0.0;  // cubic-sym: the field period
    const double* spline_copy = nullptr;  // cubic: interleaved coefficients, or null
};

// Calls f(make) with make() building the model (one per thread).
template <class F>
void with_model(const ModelChoice& a, F&& f) {
    if (a.kind == 0) {
        const FieldGrid g = a.grid;
        f([g] { return LinearModel(g); });
    } else if (a.kind == 1) {
        const SplineGrid g = a.spline;
        f([g] { return SplineModel(g); });
    } else {
        const SplineGrid g = a.spline;
        const double P = a.period;
        f([g, P] { return SymSplineModel(g, P); });
    }
}

}  // namespace quix::lines
