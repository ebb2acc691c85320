/*
 * Follows magnetic field lines in toroidal angle with fixed RK4 steps and records the R, Z points
 * where they meet chosen angles. The batch functions build a grid view, a wall index and a field
 * copy sized by the expected work, then hand blocks of seeds to worker threads. Two of them choose
 * inside each block between the lane kernel and a scalar loop over the seeds. Results go into flat
 * caller-owned arrays with one fixed slice per seed, so blocks never write to the same slots. The
 * counts are read before being raised, so the caller must set them to zero first.
 */
#include "trace/poincare.hpp"

#include <algorithm>
#include <cmath>

#include "field/field.hpp"
#include "field/wall.hpp"
#include "common/parallel.hpp"
#include "trace/crossing.hpp"
#include "trace/lane_dispatch.hpp"
#include "trace/poincare_lanes.hpp"
#include "trace/stepping.hpp"

namespace quix {

namespace {

// A NaN makes each range comparison false and would pass as inside, hence the finite tests. Points
// exactly on the border count as inside.
inline bool outside_grid(const FieldGrid& g, double R, double Z) {
    return !std::isfinite(R) || !std::isfinite(Z) || R < g.R_grid[0] ||
           R > g.R_grid[g.nR - 1] || Z < g.Z_grid[0] || Z > g.Z_grid[g.nZ - 1];
}

}  // namespace

// Traces one seed through N_turns turns and records its crossings with n_sec section angles. The
// trace ends early when the line leaves the grid or the wall, or on an interrupt; points stored up
// to then remain valid, and the counts tell how many there are.
void trace_one_seed(int i, double R0, double Z0, double phi0,
                    const double* phi_sections, int n_sec, int N_turns, double DPhi,
                    const double* BR, const double* BZ, const double* BPhi,
                    const double* R_grid, int nR, const double* Z_grid, int nZ,
                    const double* Phi_grid, int nPhi, const double* wall_R,
                    const double* wall_Z, int n_wall, int* counts, double* R_out,
                    double* Z_out, int direction, const PolygonIndex* wall_index) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    const int s = direction < 0 ? -1 : 1;
    // The turns are doubled as doubles, not as ints, so a large N_turns cannot overflow in the
    // doubling.
    const double phi_end =
        PI * (static_cast<double>(N_turns * s) + static_cast<double>(N_turns * s)) + phi0;
    // The sign of DPhi is dropped; only direction decides which way the line runs.
    const double h = std::fabs(DPhi);
    double R = R0, Z = Z0, phi = phi0;
    int* cnt = counts + static_cast<long>(i) * n_sec;
    const long base = static_cast<long>(i) * n_sec * N_turns;
    while (stepping::before_end(phi, phi_end, s)) {
        if (interrupt::requested()) return;
        // The last step is cut to land on the end angle: with h = 0.1 and 0.04 left, the step is
        // 0.04.
        const double step = std::min(h, std::fabs(phi_end - phi)) * s;
        const double R_prev = R, Z_prev = Z, phi_prev = phi;
        ev.rk4_step(R, Z, phi, step);
        phi = phi + step;
        crossing::snap_to_end(phi, phi_end);
        // A line that has left the grid box (or whose position is no longer
        // finite) ends here; the crossings of this step are not recorded.
        if (!ev.inside_rz(R, Z)) return;
        // n_wall of 0 turns the wall test off, and a null wall_index falls back to the plain
        // polygon. As this comes before the section loop, a step that ends outside the wall
        // records nothing.
        if (n_wall > 0 && !(wall_index ? wall_index->contains(R, Z)
                                       : point_in_wall(R, Z, wall_R, wall_Z, n_wall)))
            return;
        for (int k = 0; k < n_sec; ++k) {
            const int c = cnt[k];
            // A full section is skipped, since one more point would land in the slots of the next
            // section or seed.
            if (c >= N_turns) continue;
            const double phs = phi_sections[k];
            const double phi_c =
                crossing::plane_angle(crossing::next_plane(phi_prev, phs, s), phs);
            // The interval is open at the start of the step and closed at its end, so a plane hit
            // exactly by a step end is counted once: in that step, not again in the next.
            const bool crosses = s > 0 ? (phi_prev < phi_c && phi_c <= phi)
                                       : (phi_prev > phi_c && phi_c >= phi);
            if (!crosses) continue;
            // The crossing test ensures that phi differs from phi_prev, so t lies in (0, 1]. Going
            // from 1.0 to 1.2 with the plane at 1.05 gives t = 0.25, a quarter of the way along
            // the chord.
            const double t = (phi_c - phi_prev) / (phi - phi_prev);
            // Slots run by seed, then section, then crossing: with n_sec = 2 and N_turns = 10,
            // seed 1, section 1, c = 3 gives 20 + 10 + 3 = 33.
            const long slot = base + static_cast<long>(k) * N_turns + c;
            R_out[slot] = (R - R_prev) * t + R_prev;
            Z_out[slot] = (Z - Z_prev) * t + Z_prev;
            cnt[k] = c + 1;
        }
    }
}

// Uses the reduced section angle both as the start angle and as the one section. The job points at
// phi_sec, the wall index and the field copy, which are locals here and must outlive the parallel
// run.
void trace_poincare_batch(const double* R_seeds, const double* Z_seeds, int N,
                          double phi_section, int N_turns, double DPhi,
                          const double* BR, const double* BZ, const double* BPhi,
                          const double* R_grid, int nR, const double* Z_grid, int nZ,
                          const double* Phi_grid, int nPhi, const double* wall_R,
                          const double* wall_Z, int n_wall, int n_threads, int* counts,
                          double* R_out, double* Z_out, int direction) {
    const double phi_sec = mod2pi(phi_section);
    const PolygonIndex wall(wall_R, wall_Z, n_wall);
    const FieldGrid f{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    PoincareJob job{R_seeds, Z_seeds, phi_sec, &phi_sec, 1, N_turns, DPhi, f,
                    n_wall > 0 ? &wall : nullptr, counts, R_out, Z_out, direction};
    const FieldCopy B4 = poincare_field_copy(job, N, n_threads);
    job.B4 = B4.get();
    parallel_blocks(N, n_threads, [&](int start, int end) { poincare_block(job, start, end); });
}

// Records each line after every map_span of angle, up to N_steps points per seed; a negative span
// runs backwards.
void trace_map_batch_span(const double* R_seeds, const double* Z_seeds, int N,
                          double phi_section, double map_span, int N_steps,
                          double DPhi, const double* BR, const double* BZ,
                          const double* BPhi, const double* R_grid, int nR,
                          const double* Z_grid, int nZ, const double* Phi_grid,
                          int nPhi, const double* wall_R, const double* wall_Z,
                          int n_wall, int n_threads, int* map_counts,
                          double* map_R_flat, double* map_Z_flat) {
    // Returns before any output or count is touched. It also keeps the division by a below from
    // dividing by zero.
    if (N_steps < 1 || !std::isfinite(map_span) || std::fabs(map_span) <= 1e-14 ||
        !std::isfinite(DPhi) || std::fabs(DPhi) <= 1e-14)
        return;
    const double a = std::fabs(DPhi);
    const FieldGrid g{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    const PolygonIndex wall(wall_R, wall_Z, n_wall);
    // The product estimates the RK4 steps of the whole call: 100 seeds, 50 map steps, span 0.5 and
    // step 0.01 give 250000.
    const FieldCopy B4 = lane_field_copy(
        g, static_cast<double>(N) * N_steps * (std::fabs(map_span) / a), n_threads);
    const SpanJob job{R_seeds, Z_seeds, phi_section, map_span, N_steps, DPhi, g,
                      n_wall > 0 ? &wall : nullptr, map_counts, map_R_flat, map_Z_flat,
                      B4.get()};
    parallel_blocks(N, n_threads, [&](int start, int end) {
        if (lanes_enabled()) {
            run_lane_kernel(job, start, end);
            return;
        }
        // Built inside the block, so no evaluator is shared between threads.
        FieldEval ev(g);
        for (int i = start; i < end; ++i) {
            double R = R_seeds[i], Z = Z_seeds[i], phi = phi_section;
            if (outside_grid(g, R, Z)) continue;
            if (n_wall > 0 && !wall.contains(R, Z)) continue;
            const long base = static_cast<long>(i) * N_steps;
            // a 64-bit count: k <= N_steps holds for every int k when N_steps
            // is the largest int, and the loop would never end
            for (long k = 1; k <= N_steps; ++k) {
                // Measured from phi_section rather than from the previous target, so rounding does
                // not build up over many map steps.
                const double target = phi_section + k * map_span;
                const int s = target >= phi ? 1 : -1;
                bool alive = true;
                while (stepping::before_end(phi, target, s)) {
                    // Leaves the whole block, not just this seed; seeds not yet reached keep their
                    // counts.
                    if (interrupt::requested()) return;
                    const double h = s * std::min(a, std::fabs(target - phi));
                    // At angles so large that the step no longer changes phi
                    // the target is out of reach: the line stops here.
                    if (!stepping::moves(phi, h)) {
                        alive = false;
                        break;
                    }
                    ev.rk4_step(R, Z, phi, h);
                    phi = phi + h;
                    if (outside_grid(g, R, Z)) {
                        alive = false;
                        break;
                    }
                }
                if (!alive) break;
                // The wall is tested only at the end of a span, while the grid is tested after
                // each step.
                if (n_wall > 0 && !wall.contains(R, Z)) break;
                const int c = map_counts[i];
                if (c < N_steps) {
                    map_R_flat[base + c] = R;
                    map_Z_flat[base + c] = Z;
                    map_counts[i] = c + 1;
                }
            }
        }
    });
}

// Records one point per full turn inside a wall whose outline varies with toroidal angle.
void trace_poincare_batch_twall(const double* R_seeds, const double* Z_seeds, int N,
                                double phi_section, int N_turns, double DPhi,
                                const double* BR, const double* BZ, const double* BPhi,
                                const double* R_grid, int nR, const double* Z_grid,
                                int nZ, const double* Phi_grid, int nPhi,
                                const double* wall_phi_centers, int n_phi_wall,
                                const double* wall_R, const double* wall_Z,
                                int n_theta_wall, int n_threads, int* poi_counts,
                                double* poi_R_flat, double* poi_Z_flat, int direction) {
    const double phi0 = mod2pi(phi_section);
    const int dir = direction < 0 ? -1 : 1;
    const double a = std::fabs(DPhi);
    const FieldGrid g{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    const ToroidalWallIndex wall(wall_phi_centers, wall_R, wall_Z, n_phi_wall, n_theta_wall);
    const FieldCopy B4 =
        lane_field_copy(g, static_cast<double>(N) * N_turns * (TWO_PI / a), n_threads);
    const TwallJob job{R_seeds, Z_seeds, phi0, N_turns, DPhi, dir, g, &wall,
                       poi_counts, poi_R_flat, poi_Z_flat, B4.get()};
    parallel_blocks(N, n_threads, [&](int start, int end) {
        if (lanes_enabled()) {
            run_lane_kernel(job, start, end);
            return;
        }
        FieldEval ev(g);
        for (int i = start; i < end; ++i) {
            double R = R_seeds[i], Z = Z_seeds[i], phi = phi0;
            const long base = static_cast<long>(i) * N_turns;
            bool alive = true;
            for (int turn = 0; turn < N_turns && alive; ++turn) {
                // One full turn on from the angle reached so far: dir + dir is 2 or -2, giving
                // plus or minus 2 pi.
                const double target = (dir + dir) * PI + phi;
                while (stepping::before_end(phi, target, dir)) {
                    if (interrupt::requested()) return;
                    const double h = dir * std::min(a, std::fabs(target - phi));
                    ev.rk4_step(R, Z, phi, h);
                    phi = phi + h;
                    // The wall test needs the updated phi, because the outline to compare with
                    // depends on the angle.
                    if (outside_grid(g, R, Z) || !wall.contains(R, Z, phi)) {
                        alive = false;
                        break;
                    }
                }
                // A line lost partway through a turn gets no point for that turn, but keeps its
                // earlier ones.
                if (!alive) break;
                const int c = poi_counts[i];
                if (c < N_turns) {
                    poi_R_flat[base + c] = R;
                    poi_Z_flat[base + c] = Z;
                    poi_counts[i] = c + 1;
                }
            }
        }
    });
}

}  // namespace quix
