// The DP^k growth trace on any evaluator with FieldEval's interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/interrupt.hpp"
#include "field/field.hpp"
#include "field/wall_index.hpp"
#include "tangent/tangent.hpp"
#include "trace/stepping.hpp"

namespace quix {

struct DpkRows {
    int n_out;
    int32_t* k;
    double* R;
    double* Z;
    double* phi;
    double* DPk;
    double* eig_abs;
    int32_t* alive;
};

inline void fill_rows(const DpkRows& rows) {
    const double nan = std::nan("");
    const std::size_t n = rows.n_out > 0 ? static_cast<std::size_t>(rows.n_out) : 0;
    std::fill(rows.k, rows.k + n, 0);
    std::fill(rows.R, rows.R + n, nan);
    std::fill(rows.Z, rows.Z + n, nan);
    std::fill(rows.phi, rows.phi + n, nan);
    std::fill(rows.DPk, rows.DPk + 4 * n, nan);
    std::fill(rows.eig_abs, rows.eig_abs + 2 * n, nan);
    std::fill(rows.alive, rows.alive + n, 0);
}

inline bool all_finite4(const double* M) {
    return std::isfinite(M[0]) && std::isfinite(M[1]) && std::isfinite(M[2]) &&
           std::isfinite(M[3]);
}

// One step of the line and its tangent map: the evaluator's own
// rk4_step_DX_pol when it has one (with the same results), else the
// generic one.
template <class Ev>
inline auto dpk_step(Ev& ev, double& R, double& Z, double* M, double phi, double h, int)
    -> decltype(ev.rk4_step_DX_pol(R, Z, M, phi, h)) {
    return ev.rk4_step_DX_pol(R, Z, M, phi, h);
}
template <class Ev>
inline bool dpk_step(Ev& ev, double& R, double& Z, double* M, double phi, double h, long) {
    return rk4_step_DX_pol(ev, R, Z, M, phi, h);
}

// The inputs of one trace; wall == nullptr for the plain variant (hit and
// term are then not touched).
struct DpkJob {
    FieldGrid grid;
    const double* B4;  // interleaved copy of the field, or null
    double R0, Z0, phi0;
    int max_returns;
    double return_period;
    int record_stride;
    double DPhi;
    const ToroidalWallIndex* wall;
    bool stop_at_wall;
    DpkRows rows;
    double* hit;
    int32_t* term_out;
};

// The continuous trace shared by both variants, on the evaluator made by
// make(grid) (FieldEval, or one with the same results).
template <class MakeEval>
void dpk_trace(const DpkJob& job, MakeEval&& make) {
    const FieldGrid& grid = job.grid;
    const double R0 = job.R0, Z0 = job.Z0, phi0 = job.phi0;
    const int max_returns = job.max_returns, record_stride = job.record_stride;
    const double return_period = job.return_period, DPhi = job.DPhi;
    const ToroidalWallIndex* wall = job.wall;
    const bool stop_at_wall = job.stop_at_wall;
    const DpkRows& rows = job.rows;
    double* hit = job.hit;
    int32_t* term_out = job.term_out;
    fill_rows(rows);
    if (wall) {
        std::fill(hit, hit + 4, std::nan(""));
        *term_out = 0;
    }
    if (max_returns <= 0 || record_stride <= 0 || !std::isfinite(return_period) ||
        std::fabs(return_period) <= 1e-14 || !std::isfinite(DPhi) ||
        std::fabs(DPhi) <= 1e-14 || !std::isfinite(phi0))
        return;

    auto ev = make(grid);
    double R = R0, Z = Z0, phi = phi0;
    double M[4] = {1.0, 0.0, 0.0, 1.0};
    int j = 0;
    int term = 0;
    bool inside = true;
    const double step = std::fabs(DPhi);
    // Ends the trace as a failure (term 2 in the wall variant).
    auto fail = [&]() {
        if (wall) *term_out = 2;
    };

    if (wall) {
        inside = wall->inside(R, Z, phi);
        if (!inside) {
            hit[0] = R0;
            hit[1] = Z0;
            hit[2] = phi0;
            hit[3] = 0.0;
            term = 1;
            *term_out = 1;
            if (stop_at_wall) return;
        }
    }

    for (int k = 1; k <= max_returns; ++k) {
        const double target = static_cast<double>(k) * return_period + phi0;
        // An overflowing target could never be reached.
        if (!std::isfinite(target)) return fail();
        const double direction = target >= phi ? 1.0 : -1.0;
        while (stepping::before_end(phi, target, direction > 0 ? 1 : -1)) {
            if (interrupt::requested()) return fail();
            const double Ra = R, Za = Z, pa = phi;
            const bool inside_a = inside;
            const double h = direction * std::min(step, std::fabs(target - phi));
            // At angles so large that the step no longer moves phi the
            // target is out of reach.
            if (!stepping::moves(phi, h)) return fail();
            if (!dpk_step(ev, R, Z, M, phi, h, 0)) return fail();
            phi = phi + h;
            // inside_rz also rejects a non-finite R or Z.
            if (!ev.inside_rz(R, Z) || !all_finite4(M)) return fail();
            if (wall) {
                inside = wall->inside(R, Z, phi);
                if (term == 0 && inside_a && !inside) {
                    double a[3] = {Ra, Za, pa}, b[3] = {R, Z, phi}, m[3];
                    chord_crossing(a, b, 16, [&](double mR, double mZ, double mp) {
                        return wall->inside(mR, mZ, mp);
                    }, m);
                    hit[0] = m[0];
                    hit[1] = m[1];
                    hit[2] = m[2];
                    hit[3] = (m[2] - phi0) / return_period;
                    term = 1;
                    *term_out = 1;
                    if (stop_at_wall) return;
                }
            }
        }
        if (k % record_stride == 0 && j < rows.n_out) {
            rows.k[j] = k;
            rows.R[j] = R;
            rows.Z[j] = Z;
            rows.phi[j] = target;
            std::copy(M, M + 4, rows.DPk + 4 * static_cast<std::size_t>(j));
            eig_abs_2x2(M[0], M[1], M[2], M[3], rows.eig_abs[2 * static_cast<std::size_t>(j)],
                        rows.eig_abs[2 * static_cast<std::size_t>(j) + 1]);
            rows.alive[j] = 1;
            ++j;
        }
    }
}

}  // namespace quix
