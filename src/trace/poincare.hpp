// Poincare sections, toroidal-span maps and the toroidal-wall section tracer.
#pragma once

#include "field/wall_index.hpp"

namespace quix {

// Traces seed i from (R0, Z0) at phi0 over N_turns full turns (direction < 0:
// decreasing phi) and records the crossings of the n_sec section planes:
// count of section k at counts[i*n_sec + k], crossing c at
// i*n_sec*N_turns + k*N_turns + c of R_out / Z_out. Only |DPhi| is used and
// it must be non-zero. The line stops after the first step that ends outside
// the wall, outside the grid box or at a non-finite position; that step
// records nothing. wall_index, when given, is the index of the same wall
// (built once per call; the same answers as point_in_wall).
void trace_one_seed(int i, double R0, double Z0, double phi0,
                    const double* phi_sections, int n_sec, int N_turns, double DPhi,
                    const double* BR, const double* BZ, const double* BPhi,
                    const double* R_grid, int nR, const double* Z_grid, int nZ,
                    const double* Phi_grid, int nPhi, const double* wall_R,
                    const double* wall_Z, int n_wall, int* counts, double* R_out,
                    double* Z_out, int direction, const PolygonIndex* wall_index = nullptr);

// One section (mod2pi(phi_section)), every seed starting on it.
void trace_poincare_batch(const double* R_seeds, const double* Z_seeds, int N,
                          double phi_section, int N_turns, double DPhi,
                          const double* BR, const double* BZ, const double* BPhi,
                          const double* R_grid, int nR, const double* Z_grid, int nZ,
                          const double* Phi_grid, int nPhi, const double* wall_R,
                          const double* wall_Z, int n_wall, int n_threads, int* counts,
                          double* R_out, double* Z_out, int direction);

// N_steps iterates of the map over a toroidal advance of map_span, each span
// integrated exactly up to its target angle. map_counts must be 0 on entry.
// A line stops where a step no longer changes phi (angles so large that the
// step is below their spacing).
void trace_map_batch_span(const double* R_seeds, const double* Z_seeds, int N,
                          double phi_section, double map_span, int N_steps,
                          double DPhi, const double* BR, const double* BZ,
                          const double* BPhi, const double* R_grid, int nR,
                          const double* Z_grid, int nZ, const double* Phi_grid,
                          int nPhi, const double* wall_R, const double* wall_Z,
                          int n_wall, int n_threads, int* map_counts,
                          double* map_R_flat, double* map_Z_flat);

// One point per full turn against a toroidally varying wall tested after
// every step. poi_counts must be 0 on entry.
void trace_poincare_batch_twall(const double* R_seeds, const double* Z_seeds, int N,
                                double phi_section, int N_turns, double DPhi,
                                const double* BR, const double* BZ, const double* BPhi,
                                const double* R_grid, int nR, const double* Z_grid,
                                int nZ, const double* Phi_grid, int nPhi,
                                const double* wall_phi_centers, int n_phi_wall,
                                const double* wall_R, const double* wall_Z,
                                int n_theta_wall, int n_threads, int* poi_counts,
                                double* poi_R_flat, double* poi_Z_flat, int direction);

}  // namespace quix
