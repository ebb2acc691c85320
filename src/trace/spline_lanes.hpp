// Several field lines advanced in lock-step on the tricubic spline field
// with fixed RK4 steps.
//
// Each lane performs exactly the operations of Integrator<SplineModel>'s
// RK4 step on its own line (the evaluation of SplineEval::eval, the slope
// and its failure rules, the update), in the same order; only the work is
// arranged differently: the toroidal location and weights of a stage angle
// are computed once for all lanes at that angle, the R, Z locations of all
// lanes in one pass, and the three components of a lane contracted in one
// pass over the coefficient rows. The arc length is not carried (the
// Poincare tracer does not report it, and it never stops a line).
#pragma once

#include <cmath>
#include <cstddef>

#include "field/spline.hpp"
#include "trace/lines.hpp"

namespace quix::lines::spl {

// The toroidal part of SplineEval's location of one angle.
struct PhiLoc {
    int k[4];
    double wP[4];
    detail::Quad wq;  // wP as a vector (the phi contraction's weights)
    bool contig;
    bool ok;  // the angle is finite
};

inline void phi_loc(const SplineEval::Layout& lo, double phi, PhiLoc& p) {
    p.ok = std::isfinite(phi);
    if (!p.ok) return;
    double r = detail::reduce_period(phi - lo.p0, lo.per);
    if (r >= lo.per.P) r = 0.0;
    const double f = r * lo.invhP;
    int k = static_cast<int>(f);
    if (k > lo.nP - 1) k = lo.nP - 1;
    if (k < 0) k = 0;
    const double tP = f - k;
    int km = k - 1, k1 = k + 1, k2 = k + 2;
    if (km < 0) km += lo.nP;
    if (k1 >= lo.nP) k1 -= lo.nP;
    if (k2 >= lo.nP) k2 -= lo.nP;
    if (k2 >= lo.nP) k2 -= lo.nP;  // nP == 1
    p.k[0] = km;
    p.k[1] = k;
    p.k[2] = k1;
    p.k[3] = k2;
    p.contig = k2 == km + 3;
    detail::bspline_weights(tP, p.wP);
    p.wq = detail::quad(p.wP[0], p.wP[1], p.wP[2], p.wP[3]);
}

// (w0 x0 + w2 x2) + (w1 x1 + w3 x3), as SplineEval's dot of four lanes
// (w: the weights as a vector).
inline double dot_quad(const detail::Quad& w, detail::Quad x) {
    const detail::Quad t = w * x;
    return (t[0] + t[2]) + (t[1] + t[3]);
}

// SplineEval::value for the three components at once: the same products
// and sums per component, in the same order.
template <bool Contig>
inline void contract3(const double* const c[3], std::ptrdiff_t base, const std::ptrdiff_t* rows,
                      const int k[4], const double wR[4], const double wZ[4],
                      const detail::Quad& wP, double B[3]) {
    using detail::Quad;
    auto load = [&](const double* p) {
        if (Contig) return detail::load4(p + k[0]);
        return detail::quad(p[k[0]], p[k[1]], p[k[2]], p[k[3]]);
    };
    Quad U0{}, U1{}, U2{};
    for (int a = 0; a < 4; ++a) {
        Quad V0{}, V1{}, V2{};
        for (int b = 0; b < 4; ++b) {
            const std::ptrdiff_t off = base + rows[4 * a + b];
            const Quad x0 = load(c[0] + off), x1 = load(c[1] + off), x2 = load(c[2] + off);
            const Quad w = detail::splat(wZ[b]);
            if (b == 0) {
                V0 = w * x0;
                V1 = w * x1;
                V2 = w * x2;
            } else {
                V0 = V0 + w * x0;
                V1 = V1 + w * x1;
                V2 = V2 + w * x2;
            }
        }
        const Quad w = detail::splat(wR[a]);
        if (a == 0) {
            U0 = w * V0;
            U1 = w * V1;
            U2 = w * V2;
        } else {
            U0 = U0 + w * V0;
            U1 = U1 + w * V1;
            U2 = U2 + w * V2;
        }
    }
    B[0] = dot_quad(wP, U0);
    B[1] = dot_quad(wP, U1);
    B[2] = dot_quad(wP, U2);
}

// RK4 steps of L lanes on one spline field (nPhi > 1).
template <int L>
class Stepper {
public:
    explicit Stepper(const SplineEval& ev) : lo_(ev.layout()), g_(ev.grid()) {
        c_[0] = g_.cR;
        c_[1] = g_.cZ;
        c_[2] = g_.cPhi;
        // the offsets of the 4 x 4 coefficient rows of a cell (a * sR + b * sZ)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) rows_[4 * a + b] = a * lo_.sR + b * lo_.sZ;
    }

    bool inside_rz(double R, double Z) const {
        return lo_.ok && R >= lo_.R0 && R <= lo_.R1 && Z >= lo_.Z0 && Z <= lo_.Z1;
    }

    // One RK4 step of every lane with run[l] set: (R[l], Z[l]) from phi[l]
    // by h[l] into (Ro[l], Zo[l]). why[l] is RUNNING, or the status with
    // which Integrator::rk4 fails on that lane (GRID or UNDEFINED).
    void step(const bool* run, const double* R, const double* Z, const double* phi,
              const double* h, double* Ro, double* Zo, Status* why) {
        double k1R[L], k1Z[L], k2R[L], k2Z[L], k3R[L], k3Z[L], k4R[L], k4Z[L];
        double x[L], y[L], p[L];
        bool live[L];
        for (int l = 0; l < L; ++l) {
            live[l] = run[l];
            why[l] = RUNNING;
        }
        slopes(live, R, Z, phi, k1R, k1Z, why);
        for (int l = 0; l < L; ++l) {
            x[l] = R[l] + 0.5 * h[l] * k1R[l];
            y[l] = Z[l] + 0.5 * h[l] * k1Z[l];
            p[l] = phi[l] + 0.5 * h[l];
        }
        slopes(live, x, y, p, k2R, k2Z, why);
        for (int l = 0; l < L; ++l) {
            x[l] = R[l] + 0.5 * h[l] * k2R[l];
            y[l] = Z[l] + 0.5 * h[l] * k2Z[l];
        }
        slopes(live, x, y, p, k3R, k3Z, why);
        for (int l = 0; l < L; ++l) {
            x[l] = R[l] + h[l] * k3R[l];
            y[l] = Z[l] + h[l] * k3Z[l];
            p[l] = phi[l] + h[l];
        }
        slopes(live, x, y, p, k4R, k4Z, why);
        for (int l = 0; l < L; ++l) {
            Ro[l] = R[l] + (h[l] / 6) * (((k1R[l] + 2 * k2R[l]) + 2 * k3R[l]) + k4R[l]);
            Zo[l] = Z[l] + (h[l] / 6) * (((k1Z[l] + 2 * k2Z[l]) + 2 * k3Z[l]) + k4Z[l]);
        }
    }

private:
    // Integrator::slope (R and Z components) for the live lanes; a lane
    // whose slope fails gets its status and is no longer live.
    void slopes(bool* live, const double* X, const double* Y, const double* P, double* fR,
                double* fZ, Status* why) {
        // the toroidal location of each stage angle, shared by lanes at the
        // same angle
        for (int l = 0; l < L; ++l) {
            if (l > 0 && P[l] == P[l - 1]) {
                pl_[l] = pl_[l - 1];
                continue;
            }
            phi_loc(lo_, P[l], pl_[l]);
        }
        // R, Z locations: inside the box (else GRID), finite angle (else
        // UNDEFINED); the cell, its coordinates and weights
        double tR[L], tZ[L];
        std::ptrdiff_t base[L];
        for (int l = 0; l < L; ++l) {
            const bool in = inside_rz(X[l], Y[l]);
            if (live[l] && !in) {
                live[l] = false;
                why[l] = GRID;
            } else if (live[l] && !pl_[l].ok) {
                live[l] = false;
                why[l] = UNDEFINED;
            }
            const double xr = in ? X[l] : lo_.R0;
            const double xz = in ? Y[l] : lo_.Z0;
            const double f1 = (xr - lo_.R0) * lo_.invhR;
            int iR = static_cast<int>(f1);
            if (iR > g_.nR - 2) iR = g_.nR - 2;
            if (iR < 0) iR = 0;
            tR[l] = f1 - iR;
            const double f2 = (xz - lo_.Z0) * lo_.invhZ;
            int iZ = static_cast<int>(f2);
            if (iZ > g_.nZ - 2) iZ = g_.nZ - 2;
            if (iZ < 0) iZ = 0;
            tZ[l] = f2 - iZ;
            base[l] = iR * lo_.sR + iZ * lo_.sZ;
        }
        for (int l = 0; l < L; ++l) {
            if (!live[l]) {
                fR[l] = fZ[l] = 0.0;
                continue;
            }
            double wR[4], wZ[4], B[3];
            detail::bspline_weights(tR[l], wR);
            detail::bspline_weights(tZ[l], wZ);
            const PhiLoc& pl = pl_[l];
            if (pl.contig)
                contract3<true>(c_, base[l], rows_, pl.k, wR, wZ, pl.wq, B);
            else
                contract3<false>(c_, base[l], rows_, pl.k, wR, wZ, pl.wq, B);
            const double R = X[l];
            const bool finite = (B[0] - B[0]) + (B[1] - B[1]) + (B[2] - B[2]) == 0.0;
            const double sR = R * B[0] / B[2];
            const double sZ = R * B[1] / B[2];
            if (!finite || !(std::fabs(B[2]) > 1e-12) || !std::isfinite(sR) ||
                !std::isfinite(sZ)) {
                live[l] = false;
                why[l] = UNDEFINED;
                fR[l] = fZ[l] = 0.0;
                continue;
            }
            fR[l] = sR;
            fZ[l] = sZ;
        }
    }

    SplineEval::Layout lo_;
    SplineGrid g_;
    const double* c_[3];
    std::ptrdiff_t rows_[16];
    PhiLoc pl_[L];
};

}  // namespace quix::lines::spl
