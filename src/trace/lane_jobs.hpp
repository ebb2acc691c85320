// Inputs and outputs of the lane kernels, one job per batch kernel.
#pragma once

#include "field/field.hpp"
#include "field/interleaved.hpp"
#include "field/wall_index.hpp"
#include "trace/beta_model.hpp"
#include "trace/poincare_lanes.hpp"

namespace quix {

// trace_poincare_batch_twall: one point per full turn, the toroidal wall
// tested after every step.
struct TwallJob {
    const double* R_seeds;
    const double* Z_seeds;
    double phi0;
    int N_turns;
    double DPhi;
    int direction;
    FieldGrid field;
    const ToroidalWallIndex* wall;
    int* counts;
    double* R_out;
    double* Z_out;
    const double* B4 = nullptr;
};

// trace_map_batch_span: N_steps iterates of the map over map_span (N_steps
// >= 1, map_span and DPhi finite and above 1e-14 in size).
struct SpanJob {
    const double* R_seeds;
    const double* Z_seeds;
    double phi_section;
    double map_span;
    int N_steps;
    double DPhi;
    FieldGrid field;
    const PolygonIndex* wall;  // null without a wall
    int* counts;
    double* R_out;
    double* Z_out;
    const double* B4 = nullptr;
};

// Where and why a line of the connection-length kernels stopped: the start
// of its last step (R0, Z0, phi0), the signed step h, the point after it
// (R, Z), the term type and the length up to and including that step.
struct LineStop {
    int term;
    double L;
    double R0, Z0, phi0, h, R, Z;
};

// One direction (dir = +1 or -1) of the connection-length kernels;
// on_stop(context, seed, stop) runs for each line that stopped.
struct ConnectionJob {
    const double* R_seeds;
    const double* Z_seeds;
    double phi_start;
    int max_turns;
    double DPhi;
    double dir;
    FieldGrid field;
    const ToroidalWallIndex* wall;
    void (*on_stop)(void* context, int seed, const LineStop& stop);
    void* context;
    const double* B4 = nullptr;
};

// trace_poincare_beta_sweep: the sections phis (reduced to [0, 2 pi)) with
// the finite-beta correction of the slopes.
struct BetaJob {
    const double* R_seeds;
    const double* Z_seeds;
    const double* phis;
    int n_sec;
    int N_turns;
    double DPhi;
    FieldGrid field;
    const PolygonIndex* wall;  // null without a wall
    BetaModel model;
    int* counts;
    double* R_out;
    double* Z_out;
    const double* B4 = nullptr;
};

// trace_surface_metrics_batch_twall: iota and |B| statistics along lines.
struct MetricsJob {
    const double* R_seeds;
    const double* Z_seeds;
    double R_axis, Z_axis, phi_start;
    int N_turns;
    double DPhi;
    FieldGrid field;
    const ToroidalWallIndex* wall;
    double fd_eps_R, fd_eps_Z, fd_eps_phi;
    double* iota;
    double* B_mean;
    double* B2_mean;
    double* B_min;
    double* B_max;
    double* JxB_mean;
    double* turns_traced;
    int* alive;
    const double* B4 = nullptr;
};

}  // namespace quix
