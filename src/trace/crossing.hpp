// Section-plane crossings shared by the Poincare tracers.
//
// A tracer advances phi from a start angle towards an end angle formed as
// pi*(2*N) + phi0, and records where each step passes a section plane
// phs + 2*pi*n. Plane angles are formed with the same expression as the end
// angle, so the last plane and the end of the trace coincide exactly.
#pragma once

#include <cmath>

#include "field/field.hpp"
#include "trace/stepping.hpp"

namespace quix::crossing {

// Angle of the section plane phs + 2*pi*n.
inline double plane_angle(int n, double phs) {
    return PI * (static_cast<double>(n) + static_cast<double>(n)) + phs;
}

// Index of the first section plane strictly beyond phi_prev in the
// direction of travel s. The rounded turn index is corrected against the
// plane angles themselves, so a plane is crossed exactly once when
// phi_prev < phi_c <= phi (s > 0) or phi_prev > phi_c >= phi (s < 0).
// A non-finite section angle has no plane: its angle stays NaN and no step
// crosses it.
inline int next_plane(double phi_prev, double phs, int s) {
    const double x = (phi_prev - phs) / TWO_PI;
    if (!std::isfinite(x)) return 0;
    int n;
    if (s > 0) {
        double c = std::ceil(x);
        n = static_cast<int>(c);
        if (c == x) ++n;
        for (int k = 0; k < 4 && plane_angle(n - 1, phs) > phi_prev; ++k) --n;
        for (int k = 0; k < 4 && plane_angle(n, phs) <= phi_prev; ++k) ++n;
    } else {
        double f = std::floor(x);
        n = static_cast<int>(f);
        if (f == x) --n;
        for (int k = 0; k < 4 && plane_angle(n + 1, phs) < phi_prev; ++k) ++n;
        for (int k = 0; k < 4 && plane_angle(n, phs) >= phi_prev; ++k) --n;
    }
    return n;
}

// A step ending within the loop's end margin of the end angle lands on it
// exactly, so the last plane is not lost to rounding.
inline void snap_to_end(double& phi, double phi_end) {
    if (std::fabs(phi_end - phi) <= stepping::END_MARGIN) phi = phi_end;
}

}  // namespace quix::crossing
