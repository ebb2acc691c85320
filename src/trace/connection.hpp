// Connection length and wall hits of field lines against a ToroidalWall.
//
// Every seed is followed towards increasing phi (forward pass) and then
// towards decreasing phi (backward pass), each pass on its own per-call pool,
// with fixed RK4 steps of DPhi for at most max_turns full turns. After each
// step the line stops, with its term_type, when
//   3  R or Z is not finite,
//   2  R or Z lies outside the grid range (bounds inclusive),
//   1  the point is outside the wall polygon nearest to its angle,
// tested in that order; 0 means the line ran max_turns turns without
// stopping. The length is the rectangle-rule sum of R*|B|/|BPhi| * step with
// the field at the start of each step; the stopping step counts in full.
#pragma once

#include <cstdint>

namespace quix {

// Term types of a traced line.
constexpr int32_t TERM_NONE = 0;
constexpr int32_t TERM_WALL = 1;
constexpr int32_t TERM_GRID = 2;
constexpr int32_t TERM_NONFINITE = 3;

// Length reported for a direction in which the line did not stop.
constexpr double CONNECTION_SENTINEL = 1e30;

// L_fwd, L_bwd (N each) are fully written; CONNECTION_SENTINEL where the
// line did not stop.
void trace_connection_length_twall(
    const double* R_seeds, const double* Z_seeds, int N, double phi_start,
    int max_turns, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid,
    int nZ, const double* Phi_grid, int nPhi, const double* wall_phi_centers,
    int n_phi_wall, const double* wall_R, const double* wall_Z,
    int n_theta_wall, int n_threads, double* L_fwd, double* L_bwd);

// Lengths, hit points (angle reduced to [0, 2*pi]) and term types, all N
// each and fully written. A direction that did not stop has L and hit point
// NaN and term type 0. Hit points: the start of the last step for term type
// 3; otherwise the crossing of the step's straight chord with the wall (or
// grid boundary), located by 14 halvings.
void trace_wall_hits_twall(
    const double* R_seeds, const double* Z_seeds, int N, double phi_start,
    int max_turns, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid,
    int nZ, const double* Phi_grid, int nPhi, const double* wall_phi_centers,
    int n_phi_wall, const double* wall_R, const double* wall_Z,
    int n_theta_wall, int n_threads, double* L_fwd, double* L_bwd,
    double* R_hit_fwd, double* Z_hit_fwd, double* phi_hit_fwd,
    double* R_hit_bwd, double* Z_hit_bwd, double* phi_hit_bwd,
    int32_t* term_type_fwd, int32_t* term_type_bwd);

}  // namespace quix
