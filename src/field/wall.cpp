/*
 * Tests a point against a toroidally varying wall by picking the polygon whose centre angle is
 * nearest in phi, without interpolating between neighbouring polygons.
 */
#include "field/wall.hpp"

#include <algorithm>
#include <cmath>

#include "field/field.hpp"

namespace quix {

int nearest_phi_idx(double phi, const double* wall_phi_centers, int n_phi_wall) {
    if (n_phi_wall <= 0) return 0;
    const double c0 = wall_phi_centers[0];
    double P = TWO_PI;
    if (n_phi_wall > 1) {
        const double span = wall_phi_centers[n_phi_wall - 1] - c0;
        const double step = span / (n_phi_wall - 1);
        // The centres are taken as uniform over one period, with the last one step short of
        // repeating the first: 0, 0.5, 1, 1.5 give 1.5 + 0.5 = 2.
        const double candidate = span + step;
        if (std::isfinite(candidate) && candidate > 0 &&
            candidate <= 6.283185370011439)
            P = candidate;
    }
    const double phi_w = mod_period(phi - c0, P) + c0;
    double best = 1e300;
    int result = 0;
    for (int k = 0; k < n_phi_wall; ++k) {
        double d = std::fabs(wall_phi_centers[k] - phi_w);
        // Measures the shorter way round the period: with P = 2, phi_w = 1.9 is 0.1 from centre 0,
        // not 1.9.
        d = std::min(d, P - d);
        if (d < best) {
            best = d;
            result = k;
        }
    }
    return result;
}

bool point_in_toroidal_wall(double R, double Z, double phi,
                            const double* wall_phi_centers, const double* wall_R,
                            const double* wall_Z, int n_phi_wall, int n_theta_wall) {
    const int k = nearest_phi_idx(phi, wall_phi_centers, n_phi_wall);
    const long off = static_cast<long>(k) * n_theta_wall;
    return point_in_wall(R, Z, wall_R + off, wall_Z + off, n_theta_wall);
}

}  // namespace quix
