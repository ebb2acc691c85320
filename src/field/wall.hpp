// Wall polygons: a fixed poloidal polygon (WallSlice: wall_R, wall_Z, n) and
// a toroidally varying wall (ToroidalWall: one polygon of n_theta_wall
// vertices per centre angle, row-major [n_phi_wall][n_theta_wall]).
#pragma once

namespace quix {

// Even-odd test with a ray towards increasing R. n = 0 means no polygon
// (always false); a non-finite point is outside.
inline bool point_in_wall(double R, double Z, const double* wall_R,
                          const double* wall_Z, int n) {
    bool inside = false;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        if ((wall_Z[i] > Z) != (wall_Z[j] > Z)) {
            const double x = wall_R[i] + (Z - wall_Z[i]) * (wall_R[j] - wall_R[i]) /
                                             (wall_Z[j] - wall_Z[i]);
            if (x > R) inside = !inside;
        }
    }
    return inside;
}

// Index of the polygon whose centre angle is nearest to phi (periodic), ties
// to the lower index; 0 when n_phi_wall <= 0.
int nearest_phi_idx(double phi, const double* wall_phi_centers, int n_phi_wall);

bool point_in_toroidal_wall(double R, double Z, double phi,
                            const double* wall_phi_centers, const double* wall_R,
                            const double* wall_Z, int n_phi_wall, int n_theta_wall);

}  // namespace quix
