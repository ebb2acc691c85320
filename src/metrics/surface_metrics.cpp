/*
 * Follows each seed by RK4 steps in phi, probing |B| and J x B at the start of each step and
 * summing the angle turned about the axis, then writes averages and turns to the seed's own slot.
 * Blocks of seeds are handed out in parallel and share the read-only wall index. When lanes are
 * enabled, a block goes to the lane kernel through the job, which carries the same inputs and
 * output pointers; otherwise the scalar loop here runs.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "field/field.hpp"
#include "field/wall.hpp"
#include "field/wall_index.hpp"
#include "metrics/metrics.hpp"
#include "common/parallel.hpp"
#include "trace/lane_dispatch.hpp"
#include "trace/stepping.hpp"

namespace quix {

void trace_surface_metrics_batch_twall(
    const double* R_seeds, const double* Z_seeds, int n, double R_axis, double Z_axis,
    double phi_start, int N_turns, double DPhi, const double* BR, const double* BZ,
    const double* BPhi, const double* R_grid, int nR, const double* Z_grid, int nZ,
    const double* Phi_grid, int nPhi, const double* wall_phi_centers, int n_phi_wall,
    const double* wall_R, const double* wall_Z, int n_theta_wall, double fd_eps_R,
    double fd_eps_Z, double fd_eps_phi, int n_threads, double* iota, double* B_mean,
    double* B2_mean, double* B_min, double* B_max, double* JxB_mean,
    double* turns_traced, int* alive) {
    const FieldGrid g{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi};
    const ToroidalWallIndex wall(wall_phi_centers, wall_R, wall_Z, n_phi_wall, n_theta_wall);
    const double phi_end = PI * (2.0 * static_cast<double>(N_turns)) + phi_start;
    const double nan = std::nan("");
    const MetricsJob job{R_seeds, Z_seeds, R_axis, Z_axis, phi_start, N_turns, DPhi, g, &wall,
                         fd_eps_R, fd_eps_Z, fd_eps_phi, iota, B_mean, B2_mean, B_min, B_max,
                         JxB_mean, turns_traced, alive};
    parallel_blocks(n, n_threads, [&](int start, int end) {
        if (lanes_enabled()) {
            run_lane_kernel(job, start, end);
            return;
        }
        FieldEval ev(g);
        for (int i = start; i < end; ++i) {
            double R = R_seeds[i], Z = Z_seeds[i], phi = phi_start;
            double theta_prev = std::atan2(Z - Z_axis, R - R_axis);
            double sum_B = 0, sum_B2 = 0, sum_JxB = 0, sum_angle = 0;
            double b_min = std::numeric_limits<double>::infinity(), b_max = 0;
            int j = 0;
            int ok = 1;
            while (stepping::before_end(phi, phi_end, 1)) {
                // An interrupt leaves this slot and the rest of the block unwritten.
                if (interrupt::requested()) return;
                double Bm, B2, JxB;
                if (!eval_field_jxb(ev, R, Z, phi, fd_eps_R, fd_eps_Z, fd_eps_phi, Bm, B2,
                                    JxB)) {
                    ok = 0;
                    break;
                }
                sum_B += Bm;
                sum_B2 += B2;
                sum_JxB += JxB;
                b_min = std::min(b_min, Bm);
                b_max = std::max(b_max, Bm);
                ++j;
                // The last step is cut to end on phi_end: one turn from 0 with DPhi = 0.1 takes 62
                // full steps and one of about 0.083.
                const double h = std::min(DPhi, phi_end - phi);
                const double phi1 = phi + h;
                // A step that no longer moves phi forward (h below the
                // rounding of a large angle, or not positive) would never
                // reach phi_end: the line is lost there.
                if (!(phi1 > phi)) {
                    ok = 0;
                    break;
                }
                double R1 = R, Z1 = Z;
                ev.rk4_step(R1, Z1, phi, h);
                // R, Z and phi move on only after these tests, so a lost line reports the turns up
                // to its last accepted point.
                if (!std::isfinite(R1) || !std::isfinite(Z1) || !ev.inside_rz(R1, Z1) ||
                    !wall.contains(R1, Z1, phi1)) {
                    ok = 0;
                    break;
                }
                const double theta = std::atan2(Z1 - Z_axis, R1 - R_axis);
                // The loops below bring the change into [-pi, pi]: from 3.1 to -3.1 the raw -6.2
                // becomes about 0.083. A step must turn less than half a poloidal circle for this
                // to be right.
                double d = theta - theta_prev;
                while (d > PI) d = d - TWO_PI;
                while (d < -PI) d = d + TWO_PI;
                sum_angle += d;
                theta_prev = theta;
                R = R1;
                Z = Z1;
                phi = phi1;
            }
            const double turns = std::max(0.0, (phi - phi_start) / TWO_PI);
            turns_traced[i] = turns;
            alive[i] = ok;
            // A first step that fails leaves one sample but zero turns, and so NaN outputs as
            // well.
            if (j < 1 || turns <= 1e-12) {
                iota[i] = B_mean[i] = B2_mean[i] = B_min[i] = B_max[i] = JxB_mean[i] = nan;
            } else {
                // The sign of the winding is dropped.
                iota[i] = std::fabs(sum_angle / (turns * TWO_PI));
                B_mean[i] = sum_B / j;
                B2_mean[i] = sum_B2 / j;
                B_min[i] = b_min;
                B_max[i] = b_max;
                JxB_mean[i] = sum_JxB / j;
            }
        }
    });
}

}  // namespace quix
