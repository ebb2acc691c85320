// Several field lines advanced in lock-step on the tricubic spline field
// with fixed RK4 steps.
//
// Each lane performs exactly the operations of Integrator<SplineModel>'s
// RK4 step on its own line (the evaluation of SplineEval::eval, the slope
// and its failure rules, the update), in the same order; only the work is
// arranged differently: the toroidal location and weights of a stage angle
// are computed once for all lanes at that angle, the R, Z locations, weights
// and slopes of all lanes in straight-line passes (vectorised), and the
// three components of a lane contracted in one pass over the coefficient
// rows, from the interleaved copy of the coefficients when the call has one
// (each row's 12 numbers adjacent). The arc length is not carried (the
// Poincare tracer does not report it, and it never stops a line).
#pragma once

#include <cmath>
#include <cstddef>

#include "field/spline.hpp"
#include "field/spline_rows.hpp"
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

// The Z and then R contractions of a cell's 4 x 4 rows of three vectors,
// load(a, b, x) giving the vectors of row (a, b): U[q] = sum over a of
// wR[a] (sum over b of wZ[b] x[q]), each lane summed in the order of
// SplineEval::value. Weight a of wR is wR[a * Stride] (a lane's weights,
// read where the weight pass stored them for all lanes), and so for wZ.
template <int Stride, class Load>
__attribute__((always_inline)) inline void contract_rz(Load&& load, const double* wR,
                                                       const double* wZ, detail::Quad U[3]) {
    using detail::Quad;
    Quad U0{}, U1{}, U2{};
    for (int a = 0; a < 4; ++a) {
        Quad V0{}, V1{}, V2{};
        for (int b = 0; b < 4; ++b) {
            Quad x[3];
            load(a, b, x);
            const Quad w = detail::splat(wZ[b * Stride]);
            if (b == 0) {
                V0 = w * x[0];
                V1 = w * x[1];
                V2 = w * x[2];
            } else {
                V0 = V0 + w * x[0];
                V1 = V1 + w * x[1];
                V2 = V2 + w * x[2];
            }
        }
        const Quad w = detail::splat(wR[a * Stride]);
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
    U[0] = U0;
    U[1] = U1;
    U[2] = U2;
}

// SplineEval::value for the three components at once: the same products
// and sums per component, in the same order.
template <int Stride, bool Contig>
inline void contract3(const double* const c[3], std::ptrdiff_t base, const std::ptrdiff_t* rows,
                      const int k[4], const double* wR, const double* wZ,
                      const detail::Quad& wP, double B[3]) {
    auto load4 = [&](const double* p) {
        if (Contig) return detail::load4(p + k[0]);
        return detail::quad(p[k[0]], p[k[1]], p[k[2]], p[k[3]]);
    };
    detail::Quad U[3];
    contract_rz<Stride>([&](int a, int b, detail::Quad x[3]) {
        const std::ptrdiff_t off = base + rows[4 * a + b];
        for (int q = 0; q < 3; ++q) x[q] = load4(c[q] + off);
    }, wR, wZ, U);
    for (int q = 0; q < 3; ++q) B[q] = dot_quad(wP, U[q]);
}

// contract3 on the interleaved copy (field/spline_rows.hpp): the 12
// numbers of a row, four phi slots of (BR, BZ, BPhi), at p + a sR + b sZ,
// as three vectors of four; each number takes the same products and sums as
// in contract3.
template <int Stride>
inline void contract_rows(const double* p, std::ptrdiff_t sR, std::ptrdiff_t sZ,
                          const double* wR, const double* wZ, const double wP[4],
                          double B[3]) {
    using detail::Quad;
    Quad U[3];
    contract_rz<Stride>([&](int a, int b, Quad x[3]) {
        const double* r = p + a * sR + b * sZ;
        for (int q = 0; q < 3; ++q) x[q] = detail::load4(r + 4 * q);
    }, wR, wZ, U);
    // lanes: U[0] = (s0 BR, s0 BZ, s0 BPhi, s1 BR), U[1] = (s1 BZ, s1 BPhi,
    // s2 BR, s2 BZ), U[2] = (s2 BPhi, s3 BR, s3 BZ, s3 BPhi) for phi slots s;
    // component q is (t0 + t2) + (t1 + t3) of its slots' products t, summed
    // for the three components at once in lanes 0..2
    const Quad T0 = detail::quad(wP[0], wP[0], wP[0], wP[1]) * U[0];
    const Quad T1 = detail::quad(wP[1], wP[1], wP[2], wP[2]) * U[1];
    const Quad T2 = detail::quad(wP[2], wP[3], wP[3], wP[3]) * U[2];
    const Quad S = (T0 + detail::shuffle<2, 3, 4, 5>(T1, T2)) +
                   (detail::shuffle<3, 4, 5, 0>(T0, T1) + detail::shuffle<1, 2, 3, 0>(T2, T2));
    B[0] = S[0];
    B[1] = S[1];
    B[2] = S[2];
}

// RK4 steps of L lanes on one spline field (nPhi > 1).
template <int L>
class Stepper {
public:
    // copy: the interleaved copy of ev's coefficients (spline_rows.hpp), or
    // null to read the three arrays
    Stepper(const SplineEval& ev, const double* copy)
        : lo_(ev.layout()), g_(ev.grid()), copy_(copy) {
        c_[0] = g_.cR;
        c_[1] = g_.cZ;
        c_[2] = g_.cPhi;
        // the offsets of the 4 x 4 coefficient rows of a cell (a * sR + b * sZ)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) rows_[4 * a + b] = a * lo_.sR + b * lo_.sZ;
        copy_sZ_ = spline_row_stride(g_);
        copy_sR_ = copy_sZ_ * (g_.nZ + 2);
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
        // the toroidal location of each stage angle, one for a run of lanes
        // at the same angle
        int at[L];
        bool one_angle = true;
        for (int l = 1; l < L; ++l) one_angle &= P[l] == P[0];
        if (one_angle) {
            phi_loc(lo_, P[0], pl_[0]);
            for (int l = 0; l < L; ++l) at[l] = 0;
        } else {
            int n_loc = 0;
            for (int l = 0; l < L; ++l) {
                if (l > 0 && P[l] == P[l - 1]) {
                    at[l] = at[l - 1];
                    continue;
                }
                phi_loc(lo_, P[l], pl_[n_loc]);
                at[l] = n_loc++;
            }
        }
        // R, Z locations of all lanes: the cell, its coordinates and weights
        // (a point outside the box is located at the box's corner and not
        // used)
        double tR[L], tZ[L];
        int cR[L], cZ[L];
        double in[L];  // 1 or 0 (a double, like the coordinates it is tested with)
        const double box = lo_.ok ? 1.0 : 0.0;
        const double R0 = lo_.R0, R1 = lo_.R1, Z0 = lo_.Z0, Z1 = lo_.Z1;
        const int topR = g_.nR - 2, topZ = g_.nZ - 2;
        for (int l = 0; l < L; ++l) {
            // inside_rz as selects (a NaN fails every comparison)
            double inside = X[l] >= R0 ? box : 0.0;
            inside = X[l] <= R1 ? inside : 0.0;
            inside = Y[l] >= Z0 ? inside : 0.0;
            inside = Y[l] <= Z1 ? inside : 0.0;
            in[l] = inside;
            const double xr = inside != 0.0 ? X[l] : R0;
            const double xz = inside != 0.0 ? Y[l] : Z0;
            const double f1 = (xr - R0) * lo_.invhR;
            int iR = static_cast<int>(f1);
            iR = iR > topR ? topR : iR;
            iR = iR < 0 ? 0 : iR;
            tR[l] = f1 - iR;
            const double f2 = (xz - Z0) * lo_.invhZ;
            int iZ = static_cast<int>(f2);
            iZ = iZ > topZ ? topZ : iZ;
            iZ = iZ < 0 ? 0 : iZ;
            tZ[l] = f2 - iZ;
            cR[l] = iR;
            cZ[l] = iZ;
        }
        double wR[4][L], wZ[4][L];
        for (int l = 0; l < L; ++l) {
            double w[4], v[4];
            detail::bspline_weights(tR[l], w);
            detail::bspline_weights(tZ[l], v);
            for (int k = 0; k < 4; ++k) {
                wR[k][l] = w[k];
                wZ[k][l] = v[k];
            }
        }
        // outside the box: GRID; an angle that is not finite: UNDEFINED
        for (int l = 0; l < L; ++l) {
            if (live[l] && in[l] == 0.0) {
                live[l] = false;
                why[l] = GRID;
            } else if (live[l] && !pl_[at[l]].ok) {
                live[l] = false;
                why[l] = UNDEFINED;
            }
        }
        double B0[L], B1[L], B2[L];
        for (int l = 0; l < L; ++l) {
            double B[3] = {0.0, 0.0, 0.0};
            if (live[l]) {
                const PhiLoc& pl = pl_[at[l]];
                const std::ptrdiff_t iR = cR[l], iZ = cZ[l];
                if (copy_) {
                    const double* cell = copy_ + (iR * copy_sR_ + iZ * copy_sZ_) + 3 * pl.k[1];
                    contract_rows<L>(cell, copy_sR_, copy_sZ_, &wR[0][l], &wZ[0][l], pl.wP, B);
                } else {
                    const std::ptrdiff_t base = iR * lo_.sR + iZ * lo_.sZ;
                    const double* w = &wR[0][l];
                    const double* v = &wZ[0][l];
                    if (pl.contig)
                        contract3<L, true>(c_, base, rows_, pl.k, w, v, pl.wq, B);
                    else
                        contract3<L, false>(c_, base, rows_, pl.k, w, v, pl.wq, B);
                }
            }
            B0[l] = B[0];
            B1[l] = B[1];
            B2[l] = B[2];
        }
        // the slopes, and their failure rule (x - x == 0: x is finite; a lane
        // that is not live has B = 0 and fails it)
        double ok[L];  // 1 or 0, as selects (vectorised)
        for (int l = 0; l < L; ++l) {
            const double R = X[l];
            const double d = (B0[l] - B0[l]) + (B1[l] - B1[l]) + (B2[l] - B2[l]);
            const double sR = R * B0[l] / B2[l];
            const double sZ = R * B1[l] / B2[l];
            double good = d == 0.0 ? 1.0 : 0.0;
            good = std::fabs(B2[l]) > 1e-12 ? good : 0.0;
            good = sR - sR == 0.0 ? good : 0.0;
            good = sZ - sZ == 0.0 ? good : 0.0;
            ok[l] = good;
            fR[l] = good != 0.0 ? sR : 0.0;
            fZ[l] = good != 0.0 ? sZ : 0.0;
        }
        for (int l = 0; l < L; ++l)
            if (live[l] && ok[l] == 0.0) {
                live[l] = false;
                why[l] = UNDEFINED;
            }
    }

    SplineEval::Layout lo_;
    SplineGrid g_;
    const double* c_[3];
    std::ptrdiff_t rows_[16];
    const double* copy_;
    std::ptrdiff_t copy_sR_, copy_sZ_;  // strides of R and Z in the copy
    PhiLoc pl_[L];
};

}  // namespace quix::lines::spl
