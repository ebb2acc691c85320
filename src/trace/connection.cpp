#include "trace/connection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "field/field.hpp"
#include "field/wall.hpp"
#include "field/wall_index.hpp"
#include "common/parallel.hpp"
#include "trace/lane_dispatch.hpp"
#include "trace/stepping.hpp"

namespace quix {

namespace {

constexpr int HIT_HALVINGS = 14;

// Shared inputs of one kernel call.
struct Setup {
    const double* R_seeds;
    const double* Z_seeds;
    int N;
    double phi_start;
    int max_turns;
    double DPhi;
    FieldGrid grid;
    ToroidalWallIndex wall;  // indexed once per call
    int n_threads;
};

// Where and why a line stopped: the start of its last step (R0, Z0, phi0),
// the signed step h and the point after it (R, Z).
struct Stop {
    int32_t term;
    double L;
    double R0, Z0, phi0, h, R, Z;
};

// Follows one line in direction dir (+1 or -1). Returns true and fills `s`
// when the line stopped within max_turns turns.
bool walk_line(FieldEval& ev, const Setup& su, double R, double Z, double dir,
               Stop& s) {
    double phi = mod2pi(su.phi_start);
    double L = 0.0;
    double travelled = 0.0;
    // 2*pi*max_turns; the doubling is done in floating point so that turn
    // counts of 2^30 and more do not overflow.
    const double turns = static_cast<double>(su.max_turns);
    const double total = PI * (turns + turns);
    const FieldGrid& g = su.grid;
    while (stepping::before_end(travelled, total, 1)) {
        if (interrupt::requested()) return false;
        const double d = std::min(su.DPhi, total - travelled);
        const double R0 = R, Z0 = Z, phi0 = phi;

        // Length of this step from the field at its start.
        double bR, bZ, b;
        ev.eval(R, Z, phi, bR, bZ, b);
        if (std::isfinite(b) && std::fabs(b) > 1e-12) {
            const double B = std::sqrt((bR * bR + b * b) + bZ * bZ);
            if (std::isfinite(B)) L = ((R * B) / std::fabs(b)) * d + L;
        }

        const double h = dir * d;
        // The step's first stage is the field just evaluated at its start.
        ev.rk4_step(R, Z, phi, h, bR, bZ, b);
        phi = mod2pi(phi + h);
        travelled = travelled + d;

        int32_t term = TERM_NONE;
        if (!std::isfinite(R) || !std::isfinite(Z)) {
            term = TERM_NONFINITE;
        } else if (R < g.R_grid[0] || R > g.R_grid[g.nR - 1] || Z < g.Z_grid[0] ||
                   Z > g.Z_grid[g.nZ - 1]) {
            term = TERM_GRID;
        } else if (!su.wall.inside(R, Z, phi)) {
            term = TERM_WALL;
        }
        if (term != TERM_NONE) {
            s.term = term;
            s.L = L;
            s.R0 = R0;
            s.Z0 = Z0;
            s.phi0 = phi0;
            s.h = h;
            s.R = R;
            s.Z = Z;
            return true;
        }
    }
    return false;
}

// Hit point of a stopped line. For term types 1 and 2 the crossing is
// bracketed on the straight chord from the start of the last step (inside)
// to its end (outside); the bracket's angles run along the signed step and
// are reduced only in the result.
void hit_point(const Setup& su, const Stop& s, double& R_hit, double& Z_hit,
               double& phi_hit) {
    if (s.term == TERM_NONFINITE) {
        R_hit = s.R0;
        Z_hit = s.Z0;
        phi_hit = s.phi0;
        return;
    }
    const FieldGrid& g = su.grid;
    const double Rlo = g.R_grid[0], Rhi = g.R_grid[g.nR - 1];
    const double Zlo = g.Z_grid[0], Zhi = g.Z_grid[g.nZ - 1];
    double a[3] = {s.R0, s.Z0, s.phi0};
    double b[3] = {s.R, s.Z, s.phi0 + s.h};
    double m[3];
    chord_crossing(a, b, HIT_HALVINGS, [&](double mR, double mZ, double mP) {
        return s.term == TERM_WALL ? su.wall.inside(mR, mZ, mP)
                                   : (Rlo <= mR && mR <= Rhi && Zlo <= mZ && mZ <= Zhi);
    }, m);
    R_hit = m[0];
    Z_hit = m[1];
    phi_hit = mod2pi(m[2]);
}

// One pass over all seeds in direction dir; on_stop(i, stop) runs for each
// seed whose line stopped, on the worker that traced it.
template <class OnStop>
void run_pass(const Setup& su, double dir, const double* B4, OnStop on_stop) {
    const ConnectionJob job{su.R_seeds, su.Z_seeds, su.phi_start, su.max_turns, su.DPhi, dir,
                            su.grid, &su.wall,
                            [](void* ctx, int i, const LineStop& ls) {
                                const Stop s{ls.term, ls.L, ls.R0, ls.Z0, ls.phi0, ls.h,
                                             ls.R, ls.Z};
                                (*static_cast<OnStop*>(ctx))(i, s);
                            },
                            &on_stop, B4};
    parallel_blocks(su.N, su.n_threads, [&](int start, int end) {
        if (lanes_enabled()) {
            run_lane_kernel(job, start, end);
            return;
        }
        FieldEval ev(su.grid);
        Stop s;
        for (int i = start; i < end; ++i)
            if (walk_line(ev, su, su.R_seeds[i], su.Z_seeds[i], dir, s)) on_stop(i, s);
    });
}

// The interleaved field for both passes of a call (see lane_field_copy); the
// estimate counts every line over all its turns.
FieldCopy pass_field(const Setup& su) {
    if (su.N <= 0 || !(su.DPhi > 0)) return {};
    const double turns = static_cast<double>(su.max_turns);
    return lane_field_copy(su.grid, 2.0 * su.N * (PI * (turns + turns) / su.DPhi), su.n_threads);
}

Setup make_setup(const double* R_seeds, const double* Z_seeds, int N,
                 double phi_start, int max_turns, double DPhi, const double* BR,
                 const double* BZ, const double* BPhi, const double* R_grid, int nR,
                 const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                 const double* wall_phi_centers, int n_phi_wall,
                 const double* wall_R, const double* wall_Z, int n_theta_wall,
                 int n_threads) {
    return Setup{R_seeds,
                 Z_seeds,
                 N,
                 phi_start,
                 max_turns,
                 DPhi,
                 FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi},
                 ToroidalWallIndex(wall_phi_centers, wall_R, wall_Z, n_phi_wall,
                                   n_theta_wall),
                 effective_threads(n_threads)};
}

}  // namespace

void trace_connection_length_twall(
    const double* R_seeds, const double* Z_seeds, int N, double phi_start,
    int max_turns, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid,
    int nZ, const double* Phi_grid, int nPhi, const double* wall_phi_centers,
    int n_phi_wall, const double* wall_R, const double* wall_Z,
    int n_theta_wall, int n_threads, double* L_fwd, double* L_bwd) {
    const Setup su = make_setup(R_seeds, Z_seeds, N, phi_start, max_turns, DPhi, BR,
                                BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi,
                                wall_phi_centers, n_phi_wall, wall_R, wall_Z,
                                n_theta_wall, n_threads);
    for (int i = 0; i < N; ++i) {
        L_fwd[i] = CONNECTION_SENTINEL;
        L_bwd[i] = CONNECTION_SENTINEL;
    }
    const FieldCopy B4 = pass_field(su);
    run_pass(su, 1.0, B4.get(), [&](int i, const Stop& s) { L_fwd[i] = s.L; });
    run_pass(su, -1.0, B4.get(), [&](int i, const Stop& s) { L_bwd[i] = s.L; });
}

void trace_wall_hits_twall(
    const double* R_seeds, const double* Z_seeds, int N, double phi_start,
    int max_turns, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid,
    int nZ, const double* Phi_grid, int nPhi, const double* wall_phi_centers,
    int n_phi_wall, const double* wall_R, const double* wall_Z,
    int n_theta_wall, int n_threads, double* L_fwd, double* L_bwd,
    double* R_hit_fwd, double* Z_hit_fwd, double* phi_hit_fwd,
    double* R_hit_bwd, double* Z_hit_bwd, double* phi_hit_bwd,
    int32_t* term_type_fwd, int32_t* term_type_bwd) {
    const Setup su = make_setup(R_seeds, Z_seeds, N, phi_start, max_turns, DPhi, BR,
                                BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi,
                                wall_phi_centers, n_phi_wall, wall_R, wall_Z,
                                n_theta_wall, n_threads);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < N; ++i) {
        L_fwd[i] = CONNECTION_SENTINEL;
        L_bwd[i] = CONNECTION_SENTINEL;
        R_hit_fwd[i] = Z_hit_fwd[i] = phi_hit_fwd[i] = nan;
        R_hit_bwd[i] = Z_hit_bwd[i] = phi_hit_bwd[i] = nan;
        term_type_fwd[i] = TERM_NONE;
        term_type_bwd[i] = TERM_NONE;
    }
    const FieldCopy B4 = pass_field(su);
    run_pass(su, 1.0, B4.get(), [&](int i, const Stop& s) {
        L_fwd[i] = s.L;
        term_type_fwd[i] = s.term;
        hit_point(su, s, R_hit_fwd[i], Z_hit_fwd[i], phi_hit_fwd[i]);
    });
    run_pass(su, -1.0, B4.get(), [&](int i, const Stop& s) {
        L_bwd[i] = s.L;
        term_type_bwd[i] = s.term;
        hit_point(su, s, R_hit_bwd[i], Z_hit_bwd[i], phi_hit_bwd[i]);
    });
    for (int i = 0; i < N; ++i) {
        if (L_fwd[i] >= CONNECTION_SENTINEL)
            L_fwd[i] = R_hit_fwd[i] = Z_hit_fwd[i] = phi_hit_fwd[i] = nan;
        if (L_bwd[i] >= CONNECTION_SENTINEL)
            L_bwd[i] = R_hit_bwd[i] = Z_hit_bwd[i] = phi_hit_bwd[i] = nan;
    }
}

}  // namespace quix
