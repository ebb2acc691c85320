// Field-line integration on any field model, with a fixed RK4 step or an
// error-controlled Dormand-Prince 5(4) step, and the tracers built on it:
// Poincare sections, span maps and connection lengths with wall hits.
//
// A model is a per-thread object with
//   bool eval(double R, double Z, double phi, double B[3]);  // BR, BZ, BPhi
//   bool grad(double R, double Z, double phi, double B[3],   // and d/dR, d/dZ
//             double dR[3], double dZ[3]);
//   bool inside_rz(double R, double Z) const;                // grid box test
// eval and grad return false where the field is not defined (outside the
// grid box, non-finite samples).
//
// The line is followed in phi: dR/dphi = R BR / BPhi, dZ/dphi = R BZ / BPhi,
// and its length dL/dphi = sqrt(R^2 + (dR/dphi)^2 + (dZ/dphi)^2) is carried
// as a third state component. With NS = 7 the tangent map M = d(R, Z)/d(R0,
// Z0) follows as well (components 3..6, row-major), dM/dphi = J M with J the
// Jacobian of the slope. With NS = 9 the first-order displacement dX of the
// line under a field perturbation dB follows too (components 7, 8):
// d(dX)/dphi = J dX + b, b = R (BPhi dB_pol - B_pol dBPhi) / BPhi^2; the
// model then also provides
//   bool perturbation(double R, double Z, double phi, double dB[3]); A line stops where the field is not defined,
// where |BPhi| <= 1e-12 T, when it leaves the grid box or the wall, or when
// an error-controlled step would have to fall below MIN_STEP.
//
// Section planes and span targets are angles known in advance: the
// integration lands on them exactly (the last step before one is
// shortened), so the recorded points carry the integration's own accuracy.
// Wall hits are located by bisection on the length of the step that left
// the wall, each trial a single step of the same method from its start.
//
// Every line depends only on its seed and the options, so results do not
// depend on the thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/interrupt.hpp"
#include "common/parallel.hpp"
#include "field/wall.hpp"
#include "field/wall_index.hpp"
#include "tangent/newton_search.hpp"
#include "trace/crossing.hpp"
#include "trace/stepping.hpp"

namespace quix::lines {

enum class Method : int { RK4 = 0, DOPRI5 = 1 };

// Why a line stopped (the codes of the connection-length results).
enum Status : int32_t { RUNNING = 0, WALL = 1, GRID = 2, UNDEFINED = 3, INTERRUPTED = 4 };

constexpr double MIN_STEP = 1e-9;   // rad: smallest error-controlled step
constexpr int HIT_BISECTIONS = 52;  // halvings of the step that left the wall

struct Options {
    Method method;
    double step;    // RK4: the step; DOPRI5: the first step tried (rad, > 0)
    double tol;     // DOPRI5: per-step error tolerance (m, and relative)
    double h_max;   // DOPRI5: largest step (rad)
};

// A wall: none (n == 0), one polygon (n_phi == 0), or polygons per centre
// angle (n_phi > 0, each of n vertices, row-major).
struct Wall {
    const double* R = nullptr;
    const double* Z = nullptr;
    int n = 0;
    const double* centers = nullptr;
    int n_phi = 0;
    const PolygonIndex* poly = nullptr;       // index of the one polygon
    const ToroidalWallIndex* tor = nullptr;   // index of the toroidal wall

    bool inside(double r, double z, double phi) const {
        if (n == 0) return true;
        if (n_phi == 0) return poly ? poly->contains(r, z) : point_in_wall(r, z, R, Z, n);
        return tor ? tor->contains(r, z, phi)
                   : point_in_toroidal_wall(r, z, phi, centers, R, Z, n_phi, n);
    }
};

// Right-hand side and steppers for one line on one model; NS = 3 (R, Z, L),
// 7 (and the tangent map) or 9 (and the displacement).
template <class M, int NS = 3>
class Integrator {
    static_assert(NS == 3 || NS == 7 || NS == 9, "state of 3, 7 or 9 components");

public:
    Integrator(M& m, const Options& o) : m_(m), o_(o) {
        h_ = std::min(o.step, o.h_max);
    }

    // Slope (dR, dZ, dL per rad) at (y, phi); false where it is not defined
    // (`why` tells GRID or UNDEFINED).
    bool slope(const double y[NS], double phi, double k[NS]) {
        double B[3], dR[3], dZ[3];
        const bool ok = NS == 3 ? m_.eval(y[0], y[1], phi, B) : m_.grad(y[0], y[1], phi, B, dR, dZ);
        if (!ok) {
            why_ = m_.inside_rz(y[0], y[1]) ? UNDEFINED : GRID;
            return false;
        }
        if (!(std::fabs(B[2]) > 1e-12)) {
            why_ = UNDEFINED;
            return false;
        }
        const double R = y[0];
        const double fR = R * B[0] / B[2];
        const double fZ = R * B[1] / B[2];
        if (!std::isfinite(fR) || !std::isfinite(fZ)) {
            why_ = UNDEFINED;
            return false;
        }
        k[0] = fR;
        k[1] = fZ;
        k[2] = std::sqrt(R * R + fR * fR + fZ * fZ);
        if constexpr (NS >= 7) {
            // J = d(fR, fZ)/d(R, Z) from the field and its derivatives
            const double iP = 1.0 / B[2];
            const double J11 = (B[0] + R * dR[0]) * iP - fR * dR[2] * iP;
            const double J12 = R * dZ[0] * iP - fR * dZ[2] * iP;
            const double J21 = (B[1] + R * dR[1]) * iP - fZ * dR[2] * iP;
            const double J22 = R * dZ[1] * iP - fZ * dZ[2] * iP;
            k[3] = J11 * y[3] + J12 * y[5];
            k[4] = J11 * y[4] + J12 * y[6];
            k[5] = J21 * y[3] + J22 * y[5];
            k[6] = J21 * y[4] + J22 * y[6];
            if constexpr (NS == 9) {
                double dB[3];
                if (!m_.perturbation(R, y[1], phi, dB)) {
                    why_ = UNDEFINED;
                    return false;
                }
                const double w = R * iP * iP;
                const double b0 = (B[2] * dB[0] - B[0] * dB[2]) * w;
                const double b1 = (B[2] * dB[1] - B[1] * dB[2]) * w;
                k[7] = b0 + (J11 * y[7] + J12 * y[8]);
                k[8] = b1 + (J21 * y[7] + J22 * y[8]);
            }
            for (int i = 3; i < NS; ++i)
                if (!std::isfinite(k[i])) {
                    why_ = UNDEFINED;
                    return false;
                }
        }
        return true;
    }

    // One classical RK4 step of signed size h.
    bool rk4(const double y[NS], double phi, double h, double out[NS]) {
        double k1[NS], k2[NS], k3[NS], k4[NS], t[NS];
        if (!slope(y, phi, k1)) return false;
        for (int i = 0; i < NS; ++i) t[i] = y[i] + 0.5 * h * k1[i];
        if (!slope(t, phi + 0.5 * h, k2)) return false;
        for (int i = 0; i < NS; ++i) t[i] = y[i] + 0.5 * h * k2[i];
        if (!slope(t, phi + 0.5 * h, k3)) return false;
        for (int i = 0; i < NS; ++i) t[i] = y[i] + h * k3[i];
        if (!slope(t, phi + h, k4)) return false;
        for (int i = 0; i < NS; ++i)
            out[i] = y[i] + (h / 6) * (((k1[i] + 2 * k2[i]) + 2 * k3[i]) + k4[i]);
        return true;
    }

    // One Dormand-Prince step of signed size h: the fifth-order solution in
    // out, and the error norm (<= 1: within tolerance) in err. k1 is the
    // slope at the start; k7 receives the slope at the end (FSAL).
    bool dopri(const double y[NS], double phi, double h, const double k1[NS], double out[NS],
               double k7[NS], double& err) {
        static constexpr double a21 = 1.0 / 5;
        static constexpr double a31 = 3.0 / 40, a32 = 9.0 / 40;
        static constexpr double a41 = 44.0 / 45, a42 = -56.0 / 15, a43 = 32.0 / 9;
        static constexpr double a51 = 19372.0 / 6561, a52 = -25360.0 / 2187,
                                a53 = 64448.0 / 6561, a54 = -212.0 / 729;
        static constexpr double a61 = 9017.0 / 3168, a62 = -355.0 / 33,
                                a63 = 46732.0 / 5247, a64 = 49.0 / 176,
                                a65 = -5103.0 / 18656;
        static constexpr double b1 = 35.0 / 384, b3 = 500.0 / 1113, b4 = 125.0 / 192,
                                b5 = -2187.0 / 6784, b6 = 11.0 / 84;
        static constexpr double e1 = 71.0 / 57600, e3 = -71.0 / 16695, e4 = 71.0 / 1920,
                                e5 = -17253.0 / 339200, e6 = 22.0 / 525, e7 = -1.0 / 40;
        double k2[NS], k3[NS], k4[NS], k5[NS], k6[NS], t[NS];
        for (int i = 0; i < NS; ++i) t[i] = y[i] + h * (a21 * k1[i]);
        if (!slope(t, phi + h / 5, k2)) return false;
        for (int i = 0; i < NS; ++i) t[i] = y[i] + h * (a31 * k1[i] + a32 * k2[i]);
        if (!slope(t, phi + 3 * h / 10, k3)) return false;
        for (int i = 0; i < NS; ++i) t[i] = y[i] + h * (a41 * k1[i] + a42 * k2[i] + a43 * k3[i]);
        if (!slope(t, phi + 4 * h / 5, k4)) return false;
        for (int i = 0; i < NS; ++i)
            t[i] = y[i] + h * (a51 * k1[i] + a52 * k2[i] + a53 * k3[i] + a54 * k4[i]);
        if (!slope(t, phi + 8 * h / 9, k5)) return false;
        for (int i = 0; i < NS; ++i)
            t[i] = y[i] + h * (a61 * k1[i] + a62 * k2[i] + a63 * k3[i] + a64 * k4[i] +
                               a65 * k5[i]);
        if (!slope(t, phi + h, k6)) return false;
        for (int i = 0; i < NS; ++i)
            out[i] = y[i] + h * (b1 * k1[i] + b3 * k3[i] + b4 * k4[i] + b5 * k5[i] +
                                 b6 * k6[i]);
        if (!slope(out, phi + h, k7)) return false;
        err = 0.0;
        // the length is not part of the error control: it follows the line
        for (int i = 0; i < NS; ++i) {
            if (i == 2) continue;
            const double e = h * (e1 * k1[i] + e3 * k3[i] + e4 * k4[i] + e5 * k5[i] +
                                  e6 * k6[i] + e7 * k7[i]);
            const double sc = o_.tol * (1.0 + std::max(std::fabs(y[i]), std::fabs(out[i])));
            err = std::max(err, std::fabs(e) / sc);
        }
        if (!std::isfinite(err)) {
            why_ = UNDEFINED;
            return false;
        }
        return true;
    }

    // A single step of the method over h without error control (trial
    // steps of the wall-hit bisection).
    bool trial(const double y[NS], double phi, double h, double out[NS]) {
        if (o_.method == Method::RK4) return rk4(y, phi, h, out);
        double k1[NS], k7[NS], err;
        if (!slope(y, phi, k1)) return false;
        return dopri(y, phi, h, k1, out, k7, err);
    }

    // Advances (y, phi) to exactly phi = target, checking the grid box and
    // the wall after every step. On a stop, y and phi are the start of the
    // step that failed and last_h its size; returns RUNNING when the target
    // was reached. observe(y, phi, h, y_end) sees every accepted step.
    Status advance(double y[NS], double& phi, double target, const Wall& wall) {
        return advance(y, phi, target, wall, [](const double*, double, double, const double*) {});
    }

    template <class Observe>
    Status advance(double y[NS], double& phi, double target, const Wall& wall,
                   Observe&& observe) {
        const double s = target >= phi ? 1.0 : -1.0;
        if (o_.method == Method::RK4) {
            while (phi != target) {
                if (interrupt::requested()) return INTERRUPTED;
                const double rest = target - phi;
                const bool last = std::fabs(rest) <= o_.step;
                const double h = last ? rest : s * o_.step;
                if (!stepping::moves(phi, h)) return UNDEFINED;
                double out[NS];
                last_h = h;
                if (!rk4(y, phi, h, out)) return why_;
                const double phi_new = last ? target : phi + h;
                const Status st = check(out, phi_new, wall);
                if (st != RUNNING) return st;
                observe(y, phi, phi_new - phi, out);
                for (int i = 0; i < NS; ++i) y[i] = out[i];
                phi = phi_new;
            }
            return RUNNING;
        }
        double k1[NS];
        if (phi != target && !slope(y, phi, k1)) return why_;
        double h = s * std::fabs(h_);
        while (phi != target) {
            if (interrupt::requested()) return INTERRUPTED;
            const double rest = target - phi;
            const bool last = std::fabs(rest) <= std::fabs(h);
            const double hh = last ? rest : h;
            // an angle so large that the step no longer moves it: the
            // target is out of reach
            if (!stepping::moves(phi, hh)) return UNDEFINED;
            double out[NS], k7[NS], err;
            last_h = hh;
            if (!dopri(y, phi, hh, k1, out, k7, err)) {
                // a failed stage may lie outside the grid only because the
                // step is long: retry shorter, down to MIN_STEP
                if (std::fabs(hh) * 0.25 < MIN_STEP) return why_;
                h = 0.25 * hh;
                continue;
            }
            if (err > 1.0) {
                const double f = std::max(0.2, 0.9 * std::pow(err, -0.2));
                if (std::fabs(hh) * f < MIN_STEP) return UNDEFINED;
                h = hh * f;
                continue;
            }
            const double phi_new = last ? target : phi + hh;
            const Status st = check(out, phi_new, wall);
            if (st != RUNNING) return st;
            observe(y, phi, phi_new - phi, out);
            for (int i = 0; i < NS; ++i) {
                y[i] = out[i];
                k1[i] = k7[i];
            }
            phi = phi_new;
            const double grow = err > 0.0 ? std::min(5.0, 0.9 * std::pow(err, -0.2)) : 5.0;
            const double next = std::min(std::fabs(hh) * grow, o_.h_max);
            // a shortened last step does not shrink the step carried on
            if (!(last && std::fabs(hh) < std::fabs(h))) h = s * next;
            h_ = std::fabs(h);
        }
        return RUNNING;
    }

    // Where the step of size last_h from (y, phi) left the wall or the grid:
    // the point and length at the end of the longest trial step that stays
    // inside, found by bisection (the last inside point when the first trial
    // already fails).
    void locate_hit(const double y[NS], double phi, const Wall& wall, double hit[NS],
                    double& phi_hit) {
        double lo = 0.0, hi = last_h;
        for (int i = 0; i < NS; ++i) hit[i] = y[i];
        phi_hit = phi;
        for (int it = 0; it < HIT_BISECTIONS; ++it) {
            const double mid = 0.5 * (lo + hi);
            if (mid == lo || mid == hi) break;
            double out[NS];
            if (trial(y, phi, mid, out) && check(out, phi + mid, wall) == RUNNING) {
                lo = mid;
                for (int i = 0; i < NS; ++i) hit[i] = out[i];
                phi_hit = phi + mid;
            } else {
                hi = mid;
            }
        }
    }

    double last_h = 0.0;

private:
    Status check(const double y[NS], double phi, const Wall& wall) const {
        if (!std::isfinite(y[0]) || !std::isfinite(y[1])) return UNDEFINED;
        if (!m_.inside_rz(y[0], y[1])) return GRID;
        if (!wall.inside(y[0], y[1], phi)) return WALL;
        return RUNNING;
    }

    M& m_;
    Options o_;
    double h_;
    Status why_ = UNDEFINED;
};

// Whether a line can start at (R, Z, phi): RUNNING, or why not.
template <class M>
Status start_status(const M& model, const Wall& wall, double R, double Z, double phi) {
    if (!std::isfinite(R) || !std::isfinite(Z)) return UNDEFINED;
    if (!model.inside_rz(R, Z)) return GRID;
    if (!wall.inside(R, Z, phi)) return WALL;
    return RUNNING;
}

// Poincare sections: lines start at (R0, Z0) on phi0 = sections[0] reduced
// to [0, 2*pi) and are followed `turns` turns in `direction`; each crossing of
// a section plane is recorded. counts: (N, n_sec); R_out, Z_out: (N, n_sec,
// turns), NaN beyond the counts.
struct PoincareArgs {
    const double* R0;
    const double* Z0;
    const double* sections;
    int n_sec;
    int turns;
    int direction;
    Options o;
    Wall wall;
    int32_t* counts;
    double* R_out;
    double* Z_out;
};

// The outputs' initial values (NaN points, zero counts) for N seeds.
inline void poincare_init(const PoincareArgs& a, int N) {
    const double nan = std::nan("");
    const long total = static_cast<long>(N) * a.n_sec * a.turns;
    std::fill(a.R_out, a.R_out + total, nan);
    std::fill(a.Z_out, a.Z_out + total, nan);
    std::fill(a.counts, a.counts + static_cast<long>(N) * a.n_sec, 0);
}

// Seeds [start, end) on one model.
template <class Model>
void poincare_block(Model& model, const PoincareArgs& a, int start, int end) {
    const double phi0 = mod2pi(a.sections[0]);
    const int s = a.direction < 0 ? -1 : 1;
    const int turns = a.turns, n_sec = a.n_sec;
    const double phi_end =
        PI * (static_cast<double>(turns * s) + static_cast<double>(turns * s)) + phi0;
    const double* sections = a.sections;
    std::vector<double> planes(static_cast<size_t>(n_sec));
    for (int i = start; i < end; ++i) {
        double y[3] = {a.R0[i], a.Z0[i], 0.0};
        double phi = phi0;
        if (start_status(model, a.wall, y[0], y[1], phi) != RUNNING) continue;
        Integrator<Model> in(model, a.o);
        int32_t* cnt = a.counts + static_cast<long>(i) * n_sec;
        while (true) {
            // the next plane of each section still recording; the nearest
            // of them is the next target
            bool any = false;
            double target = 0.0;
            for (int k = 0; k < n_sec; ++k) {
                planes[k] = std::nan("");
                if (cnt[k] >= turns) continue;
                const double pc = crossing::plane_angle(
                    crossing::next_plane(phi, sections[k], s), sections[k]);
                if (stepping::past_end(pc, phi_end, s)) continue;
                planes[k] = pc;
                if (!any || (s > 0 ? pc < target : pc > target)) target = pc;
                any = true;
            }
            if (!any) break;
            if (in.advance(y, phi, target, a.wall) != RUNNING) break;
            for (int k = 0; k < n_sec; ++k) {
                if (!(planes[k] == target)) continue;
                const long slot = (static_cast<long>(i) * n_sec + k) * turns + cnt[k];
                a.R_out[slot] = y[0];
                a.Z_out[slot] = y[1];
                ++cnt[k];
            }
        }
    }
}

template <class MakeModel>
void poincare(MakeModel make, const double* R0, const double* Z0, int N, const double* sections,
              int n_sec, int turns, int direction, const Options& o, const Wall& wall,
              int n_threads, int32_t* counts, double* R_out, double* Z_out) {
    const PoincareArgs a{R0, Z0, sections, n_sec, turns, direction, o, wall, counts, R_out,
                         Z_out};
    poincare_init(a, N);
    parallel_blocks(N, n_threads, [&](int start, int end) {
        auto model = make();
        poincare_block(model, a, start, end);
    });
}

// Iterates of the map over `span`: the point after k spans from phi0,
// k = 1 .. iterates. counts: (N,); R_out, Z_out: (N, iterates).
template <class MakeModel>
void span_map(MakeModel make, const double* R0, const double* Z0, int N, double phi0,
              double span, int iterates, const Options& o, const Wall& wall, int n_threads,
              int32_t* counts, double* R_out, double* Z_out) {
    const double nan = std::nan("");
    std::fill(R_out, R_out + static_cast<long>(N) * iterates, nan);
    std::fill(Z_out, Z_out + static_cast<long>(N) * iterates, nan);
    std::fill(counts, counts + N, 0);
    parallel_blocks(N, n_threads, [&](int start, int end) {
        auto model = make();
        for (int i = start; i < end; ++i) {
            double y[3] = {R0[i], Z0[i], 0.0};
            double phi = phi0;
            if (start_status(model, wall, y[0], y[1], phi) != RUNNING) continue;
            Integrator<decltype(model)> in(model, o);
            // a 64-bit count: k <= iterates holds for every int k when
            // iterates is the largest int, and the loop would never end
            for (long k = 1; k <= iterates; ++k) {
                const double target = phi0 + k * span;
                // at angles so large that the span is lost to rounding the
                // target is out of reach: the line stops here
                if (target == phi) break;
                if (in.advance(y, phi, target, wall) != RUNNING) break;
                R_out[static_cast<long>(i) * iterates + counts[i]] = y[0];
                Z_out[static_cast<long>(i) * iterates + counts[i]] = y[1];
                ++counts[i];
            }
        }
    });
}

// Connection lengths, forward and backward from phi0, at most max_turns
// turns each way. Per seed: L (m, NaN when the line did not stop), the
// stop point (R, Z, phi; NaN when it did not stop) and the stop code
// (0 none, 1 wall, 2 grid, 3 undefined field or step).
template <class MakeModel>
void connection(MakeModel make, const double* R0, const double* Z0, int N, double phi_start,
                int max_turns, const Options& o, const Wall& wall, int n_threads, double* L_fwd,
                double* L_bwd, double* R_fwd, double* Z_fwd, double* phi_fwd, double* R_bwd,
                double* Z_bwd, double* phi_bwd, int32_t* stop_fwd, int32_t* stop_bwd) {
    const double nan = std::nan("");
    // the start angle reduced to [0, 2 pi), as the trilinear kernels do
    const double phi0 = mod2pi(phi_start);
    parallel_blocks(N, n_threads, [&](int start, int end) {
        auto model = make();
        for (int i = start; i < end; ++i) {
            for (int d = 0; d < 2; ++d) {
                const int s = d == 0 ? 1 : -1;
                double* L_out = d == 0 ? L_fwd : L_bwd;
                double* R_out = d == 0 ? R_fwd : R_bwd;
                double* Z_out = d == 0 ? Z_fwd : Z_bwd;
                double* p_out = d == 0 ? phi_fwd : phi_bwd;
                int32_t* st_out = d == 0 ? stop_fwd : stop_bwd;
                double y[3] = {R0[i], Z0[i], 0.0};
                double phi = phi0;
                Status st = start_status(model, wall, y[0], y[1], phi);
                if (st != RUNNING) {
                    L_out[i] = 0.0;
                    R_out[i] = y[0];
                    Z_out[i] = y[1];
                    p_out[i] = phi;
                    st_out[i] = st;
                    continue;
                }
                Integrator<decltype(model)> line(model, o);
                // a 64-bit turn count, so that max_turns = 2^31 - 1 ends
                for (long t = 1; t <= max_turns && st == RUNNING; ++t) {
                    const double target =
                        PI * (static_cast<double>(t * s) + static_cast<double>(t * s)) + phi0;
                    st = line.advance(y, phi, target, wall);
                }
                if (st == INTERRUPTED) return;
                if (st == RUNNING) {
                    L_out[i] = R_out[i] = Z_out[i] = p_out[i] = nan;
                    st_out[i] = 0;
                    continue;
                }
                double hit[3] = {y[0], y[1], y[2]};
                double phi_hit = phi;
                if (st == WALL || st == GRID) line.locate_hit(y, phi, wall, hit, phi_hit);
                L_out[i] = std::fabs(hit[2]);
                R_out[i] = hit[0];
                Z_out[i] = hit[1];
                p_out[i] = phi_hit;
                st_out[i] = st == UNDEFINED ? 3 : st;
            }
        }
    });
}

// Rotational transform and |B| statistics along each line over `turns`
// turns from phi0: iota = poloidal angle about (R_axis, Z_axis) gained per
// toroidal angle; |B|, |B|^2 and |J x B| averaged over phi (each step's
// start sample weighted by the step's length), |B| extremes over those
// samples. A line that stops keeps the values of the part traced (NaN when
// no step was taken); turns_traced = angle covered / 2 pi; alive = 1 when
// all turns were traced. The model provides
//   bool jxb(double R, double Z, double phi, double& B, double& B2, double& JxB);
template <class MakeModel>
void surface_metrics(MakeModel make, const double* R0, const double* Z0, int N, double R_axis,
                     double Z_axis, double phi0, int turns, const Options& o, const Wall& wall,
                     int n_threads, double* iota, double* B_mean, double* B2_mean,
                     double* B_min, double* B_max, double* JxB_mean, double* turns_traced,
                     int32_t* alive) {
    const double nan = std::nan("");
    const double phi_end = PI * (2.0 * static_cast<double>(turns)) + phi0;
    parallel_blocks(N, n_threads, [&](int start, int end) {
        auto model = make();
        for (int i = start; i < end; ++i) {
            double y[3] = {R0[i], Z0[i], 0.0};
            double phi = phi0;
            double w = 0, sB = 0, sB2 = 0, sJ = 0, angle = 0;
            double bmin = std::numeric_limits<double>::infinity(), bmax = 0;
            bool broken = false;
            auto observe = [&](const double* a, double p, double h, const double* b) {
                double Bm, B2, J;
                if (!model.jxb(a[0], a[1], p, Bm, B2, J)) {
                    broken = true;
                    return;
                }
                const double wt = std::fabs(h);
                w += wt;
                sB += wt * Bm;
                sB2 += wt * B2;
                sJ += wt * J;
                bmin = std::min(bmin, Bm);
                bmax = std::max(bmax, Bm);
                double d = std::atan2(b[1] - Z_axis, b[0] - R_axis) -
                           std::atan2(a[1] - Z_axis, a[0] - R_axis);
                if (d > PI) d -= TWO_PI;
                if (d <= -PI) d += TWO_PI;
                angle += d;
            };
            Status st = start_status(model, wall, y[0], y[1], phi);
            Integrator<decltype(model)> in(model, o);
            // a turn at a time, so that a broken sample ends the line near it
            // (a 64-bit turn count, so that turns = 2^31 - 1 ends)
            for (long t = 1; t <= turns && st == RUNNING && !broken; ++t) {
                const double target = t == turns ? phi_end : PI * (2.0 * t) + phi0;
                if (target == phi) {  // the turn is lost to rounding
                    st = UNDEFINED;
                    break;
                }
                st = in.advance(y, phi, target, wall, observe);
            }
            if (st == INTERRUPTED) return;
            const double covered = phi - phi0;
            iota[i] = covered > 0 ? angle / covered : nan;
            B_mean[i] = w > 0 ? sB / w : nan;
            B2_mean[i] = w > 0 ? sB2 / w : nan;
            JxB_mean[i] = w > 0 ? sJ / w : nan;
            B_min[i] = w > 0 ? bmin : nan;
            B_max[i] = w > 0 ? bmax : nan;
            turns_traced[i] = covered / TWO_PI;
            alive[i] = st == RUNNING && !broken ? 1 : 0;
        }
    });
}

// Cumulative tangent maps DP^k at returns k = 1 .. max_returns (phi0 +
// k * period) of each line, the line and its tangent map integrated once.
// Rows j = 0 .. n_rows - 1 hold return k = (j + 1) * stride: k, R, Z, DP^k
// (4, row-major), alive; unrecorded rows keep k = 0, NaN, alive = 0. The
// wall: the first crossing is located by bisection of the step that left
// it (hit = R, Z, phi and the fractional return (phi - phi0) / period) with
// term = 1; the line stops there when stop_at_wall, and otherwise goes on
// (its steps no longer checked against the wall). A stop at the grid or
// an undefined field gives term = 2.
template <class MakeModel>
void tangent_growth(MakeModel make, const double* R0, const double* Z0, int N, double phi0,
                    double period, int max_returns, int stride, const Options& o,
                    const Wall& wall, bool stop_at_wall, int n_threads, int n_rows,
                    int32_t* k_out, double* R_out, double* Z_out, double* DPk,
                    int32_t* alive, double* hit, int32_t* term) {
    const double nan = std::nan("");
    const Wall none;
    parallel_blocks(N, n_threads, [&](int start, int end) {
        auto model = make();
        for (int i = start; i < end; ++i) {
            const long row0 = static_cast<long>(i) * n_rows;
            for (long r = row0; r < row0 + n_rows; ++r) {
                k_out[r] = 0;
                R_out[r] = Z_out[r] = nan;
                for (int j = 0; j < 4; ++j) DPk[4 * r + j] = nan;
                alive[r] = 0;
            }
            for (int j = 0; j < 4; ++j) hit[4 * i + j] = nan;
            term[i] = 0;
            double y[7] = {R0[i], Z0[i], 0.0, 1.0, 0.0, 0.0, 1.0};
            double phi = phi0;
            if (!std::isfinite(y[0]) || !std::isfinite(y[1]) || !model.inside_rz(y[0], y[1])) {
                term[i] = 2;
                continue;
            }
            bool watching = wall.n > 0;
            if (watching && !wall.inside(y[0], y[1], phi)) {
                hit[4 * i] = y[0];
                hit[4 * i + 1] = y[1];
                hit[4 * i + 2] = phi;
                hit[4 * i + 3] = 0.0;
                term[i] = 1;
                if (stop_at_wall) continue;
                watching = false;
            }
            Integrator<decltype(model), 7> in(model, o);
            int j = 0;
            // a 64-bit count, so that max_returns = 2^31 - 1 ends
            for (long k = 1; k <= max_returns; ++k) {
                const double target = k * period + phi0;
                if (target == phi) {  // the return is lost to rounding
                    term[i] = 2;
                    break;
                }
                Status st = in.advance(y, phi, target, watching ? wall : none);
                if (st == WALL) {
                    double h[7], ph;
                    in.locate_hit(y, phi, wall, h, ph);
                    hit[4 * i] = h[0];
                    hit[4 * i + 1] = h[1];
                    hit[4 * i + 2] = ph;
                    hit[4 * i + 3] = (ph - phi0) / period;
                    term[i] = 1;
                    if (stop_at_wall) break;
                    watching = false;
                    st = in.advance(y, phi, target, none);
                }
                if (st == INTERRUPTED) return;
                if (st != RUNNING) {
                    term[i] = 2;
                    break;
                }
                if (k % stride == 0 && j < n_rows) {
                    const long r = row0 + j;
                    k_out[r] = static_cast<int32_t>(k);
                    R_out[r] = y[0];
                    Z_out[r] = y[1];
                    for (int c = 0; c < 4; ++c) DPk[4 * r + c] = y[3 + c];
                    alive[r] = 1;
                    ++j;
                }
            }
        }
    });
}

// A model with a perturbation field beside the base field (NS = 9).
template <class Base>
struct Perturbed {
    Base base;
    Base pert;

    bool eval(double R, double Z, double phi, double B[3]) { return base.eval(R, Z, phi, B); }
    bool grad(double R, double Z, double phi, double B[3], double dR[3], double dZ[3]) {
        return base.grad(R, Z, phi, B, dR, dZ);
    }
    bool perturbation(double R, double Z, double phi, double dB[3]) {
        return pert.eval(R, Z, phi, dB);
    }
    bool inside_rz(double R, double Z) const { return base.inside_rz(R, Z); }
};

// The line from each seed with its tangent map DP and its first-order
// displacement dX under the perturbation (from dX0 at the start), recorded
// at phi0 + j * dphi_out, j = 0 .. n_rows - 1, the last record at phi0 +
// span. Row layout per seed: R, Z, DP (4), dX (2); rows after a stop stay
// NaN (alive 0).
template <class MakeModel>
void perturbation_response(MakeModel make, const double* R0, const double* Z0,
                           const double* dX0, int N, double phi0, double span, double dphi_out,
                           int n_rows, const Options& o, int n_threads, double* R_out,
                           double* Z_out, double* DP, double* dX, int32_t* alive) {
    const double nan = std::nan("");
    const Wall none;
    parallel_blocks(N, n_threads, [&](int start, int end) {
        auto model = make();
        for (int i = start; i < end; ++i) {
            const long row0 = static_cast<long>(i) * n_rows;
            for (long r = row0; r < row0 + n_rows; ++r) {
                R_out[r] = Z_out[r] = nan;
                for (int c = 0; c < 4; ++c) DP[4 * r + c] = nan;
                dX[2 * r] = dX[2 * r + 1] = nan;
                alive[r] = 0;
            }
            double y[9] = {R0[i], Z0[i], 0.0, 1.0, 0.0, 0.0, 1.0, dX0[2 * i], dX0[2 * i + 1]};
            double phi = phi0;
            if (!std::isfinite(y[0]) || !std::isfinite(y[1]) || !model.inside_rz(y[0], y[1]))
                continue;
            Integrator<decltype(model), 9> in(model, o);
            for (int j = 0; j < n_rows; ++j) {
                const double target = j == n_rows - 1 ? phi0 + span : phi0 + j * dphi_out;
                if (j > 0 && target == phi) break;  // the record is lost to rounding
                const Status st = in.advance(y, phi, target, none);
                if (st == INTERRUPTED) return;
                if (st != RUNNING) break;
                const long r = row0 + j;
                R_out[r] = y[0];
                Z_out[r] = y[1];
                for (int c = 0; c < 4; ++c) DP[4 * r + c] = y[3 + c];
                dX[2 * r] = y[7];
                dX[2 * r + 1] = y[8];
                alive[r] = 1;
            }
        }
    });
}

// Periodic points of the map over `span` from phi0 by the safeguarded
// Newton iteration of tangent/newton_search.hpp, the Jacobian from the
// tangent map integrated with the line (h_min: the smaller grid spacing).
// Per seed: the point and its tangent map DPm (4, row-major; NaN unless
// converged), the last residual |P(x) - x| (NaN when none was formed) and
// converged (0/1).
template <class MakeModel>
void fixed_points(MakeModel make, const double* R0, const double* Z0, int N, double phi_start,
                  double span, double h_min, int max_iter, double tol, const Options& o,
                  int n_threads, double* R_out, double* Z_out, double* residual,
                  int32_t* converged, double* DPm) {
    const double nan = std::nan("");
    const double phi0 = mod2pi(phi_start);
    const Wall none;
    parallel_blocks(N, n_threads, [&](int start, int end) {
        auto model = make();
        bool stopped = false;
        auto residual_at = [&](double R, double Z, double& FR, double& FZ, double* M) {
            if (!std::isfinite(R) || !std::isfinite(Z) || !model.inside_rz(R, Z)) return false;
            Integrator<decltype(model), 7> in(model, o);
            double y[7] = {R, Z, 0.0, 1.0, 0.0, 0.0, 1.0};
            double phi = phi0;
            const Status st = in.advance(y, phi, phi0 + span, none);
            if (st == INTERRUPTED) stopped = true;
            if (st != RUNNING) return false;
            FR = y[0] - R;
            FZ = y[1] - Z;
            if (M)
                for (int j = 0; j < 4; ++j) M[j] = y[3 + j];
            return std::isfinite(FR) && std::isfinite(FZ);
        };
        for (int i = start; i < end && !stopped; ++i) {
            NewtonSearch search(R0[i], Z0[i], h_min);
            double R, Z, res = nan, M[4];
            const bool ok = search.run(residual_at, max_iter, tol, R, Z, res, M);
            R_out[i] = ok ? R : nan;
            Z_out[i] = ok ? Z : nan;
            residual[i] = res;
            converged[i] = ok ? 1 : 0;
            for (int j = 0; j < 4; ++j) DPm[4 * i + j] = ok ? M[j] : nan;
        }
    });
}

}  // namespace quix::lines
