#include "tangent/classify.hpp"

#include <cmath>

namespace quix {

int32_t classify_fixed_point(const double* DPm, double* eig_r, double* eig_i) {
    const double a = DPm[0], b = DPm[1], c = DPm[2], d = DPm[3];
    const double tr = a + d;
    const double det = a * d - b * c;
    // (a - d)^2 + 4bc equals tr^2 - 4 det but does not cancel when the two
    // eigenvalues nearly coincide (a near-parabolic DPm).
    const double amd = a - d;
    const double disc = amd * amd + 4 * b * c;
    if (disc >= 0) {
        eig_r[0] = 0.5 * (tr + std::sqrt(disc));
        eig_r[1] = 0.5 * (tr - std::sqrt(disc));
        eig_i[0] = 0.0;
        eig_i[1] = 0.0;
    } else {
        eig_r[0] = 0.5 * tr;
        eig_r[1] = 0.5 * tr;
        eig_i[0] = 0.5 * std::sqrt(-disc);
        eig_i[1] = -0.5 * std::sqrt(-disc);
    }
    const double hi = 1.00000001, lo = 0.99999999;
    const double m0 = std::fabs(eig_r[0]), m1 = std::fabs(eig_r[1]);
    const bool saddle = (m0 > hi && m1 < lo) || (m1 > hi && m0 < lo);
    const bool x_point =
        disc >= 0 && std::isfinite(det) && std::fabs(det - 1) <= 0.05 && saddle;
    return x_point ? 1 : 0;
}

}  // namespace quix
