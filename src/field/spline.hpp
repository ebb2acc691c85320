// Tricubic B-spline (C2) interpolation of a field sampled on a cylindrical
// grid.
//
// Grid conventions are those of the trilinear model (field.hpp): R_grid and
// Z_grid are uniform and increasing, Phi_grid is uniform and increasing and
// spans exactly one field period P = Phi_grid[nPhi-1] - Phi_grid[0], its last
// plane being the image of the first (nPhi == 1: no phi dependence). A
// component is laid out [nR][nZ][nPhi] in C order (phi fastest).
//
// Each component is represented by cubic B-spline coefficients on the uniform
// knots of the grid, laid out [nR+2][nZ+2][nP] in C order with nP = nPhi-1
// (the distinct planes) when nPhi > 1 and nP = 1 when nPhi == 1. Slot s of
// the R (or Z) axis holds the B-spline centred on node s-1: slots 0 and n+1
// are centred one spacing outside the grid. Slot k of the phi axis holds the
// B-spline centred on plane k, periodically (slot k+nP is slot k). The
// closing plane is taken to repeat the first: its samples count only for
// exclusion (below).
//
// The spline interpolates every sample. End conditions on R and Z, per axis
// with n nodes:
//   n >= 4  not-a-knot: the third derivative is continuous across the second
//           and the second-to-last nodes, so the first two and the last two
//           cells each carry one cubic (fourth order up to the edges);
//   n == 3  the spline is the parabola through the three nodes;
//   n == 2  the spline is the straight line through the two nodes;
//   n == 1  the spline is the constant sample (such an axis has no span and
//           the evaluator rejects it).
// A cubic polynomial (a polynomial of degree n-1 when n < 4) along an axis is
// reproduced exactly. In phi the spline is periodic over the period.
//
// Excluded nodes (non-finite samples; a node whose first-plane or
// closing-plane sample is non-finite counts for both planes) do not spread
// NaN through the whole grid: before each axis' solve, the excluded entries
// of every line along that axis are replaced by the value of a polynomial of
// degree up to 3 through nearby valid entries of the line (across the gap
// when it has valid entries on both sides, else beyond the nearest run),
// and after the last solve the coefficient centred on each excluded node is
// set to NaN. A component is therefore NaN exactly on the cells whose 4x4x4
// coefficient support holds an excluded node (the cells with an excluded
// node among their corners or one node further along an axis); elsewhere the
// spline interpolates the valid samples, with an accuracy that returns to
// that of complete data within a few cells of the excluded region.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "field/field.hpp"

namespace quix {

// Number of coefficients of one component: (nR+2)*(nZ+2)*nP.
std::size_t spline_coef_size(int nR, int nZ, int nPhi);

// Coefficients of one component (values laid out [nR][nZ][nPhi]) into coef
// (spline_coef_size(nR, nZ, nPhi) entries). O(1) work per coefficient; needs
// nR, nZ, nPhi >= 1 (otherwise coef is left untouched).
void spline_coefficients(const double* values, int nR, int nZ, int nPhi, double* coef);

// Non-owning view of the coefficients of BR, BZ, BPhi and the sample axes.
struct SplineGrid {
    const double* cR;
    const double* cZ;
    const double* cPhi;
    const double* R_grid;
    int nR;
    const double* Z_grid;
    int nZ;
    const double* Phi_grid;
    int nPhi;
};

// Values and first derivatives at one point; index 0, 1, 2 is BR, BZ, BPhi.
struct SplineSample {
    double B[3];
    double dR[3];
    double dZ[3];
    double dPhi[3];
};

namespace detail {

// Uniform cubic B-spline weights of the four coefficients of a cell at
// local coordinate t in [0, 1].
inline void bspline_weights(double t, double w[4]) {
    const double s = 1.0 - t;
    const double t2 = t * t;
    const double t3 = t2 * t;
    w[0] = (s * s * s) * (1.0 / 6.0);
    w[1] = (3.0 * t3 - 6.0 * t2 + 4.0) * (1.0 / 6.0);
    w[2] = (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) * (1.0 / 6.0);
    w[3] = t3 * (1.0 / 6.0);
}

// Weights and their derivatives with respect to t.
inline void bspline_weights_d(double t, double w[4], double d[4]) {
    const double s = 1.0 - t;
    const double t2 = t * t;
    const double t3 = t2 * t;
    w[0] = (s * s * s) * (1.0 / 6.0);
    w[1] = (3.0 * t3 - 6.0 * t2 + 4.0) * (1.0 / 6.0);
    w[2] = (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) * (1.0 / 6.0);
    w[3] = t3 * (1.0 / 6.0);
    d[0] = -0.5 * (s * s);
    d[1] = 1.5 * t2 - 2.0 * t;
    d[2] = -1.5 * t2 + t + 0.5;
    d[3] = 0.5 * t2;
}

// Two doubles operated on lane by lane (one SSE2 register on x86-64, two
// scalars elsewhere); each lane is the IEEE result of the scalar expression.
typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four doubles operated on lane by lane: one AVX register where the code is
// compiled for AVX, else two v2d. Each lane is the IEEE result of the
// scalar expression either way.
#if defined(__AVX__)
typedef double Quad __attribute__((vector_size(32)));
inline Quad quad(double a, double b, double c, double d) { return Quad{a, b, c, d}; }
inline Quad splat(double w) { return Quad{w, w, w, w}; }
inline Quad load4(const double* p) {
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Lanes (a b)[i], ... of the eight lanes of a followed by b.
template <int I0, int I1, int I2, int I3>
inline Quad shuffle(Quad a, Quad b) {
    typedef long long Mask __attribute__((vector_size(32)));
    return __builtin_shuffle(a, b, Mask{I0, I1, I2, I3});
}
#else
struct Quad {
    v2d lo, hi;
    double operator[](int i) const { return i < 2 ? lo[i] : hi[i - 2]; }
};
inline Quad quad(double a, double b, double c, double d) { return Quad{v2d{a, b}, v2d{c, d}}; }
inline Quad splat(double w) { return Quad{v2d{w, w}, v2d{w, w}}; }
inline Quad load4(const double* p) { return Quad{load2(p), load2(p + 2)}; }
inline Quad operator*(Quad a, Quad b) { return Quad{a.lo * b.lo, a.hi * b.hi}; }
inline Quad operator+(Quad a, Quad b) { return Quad{a.lo + b.lo, a.hi + b.hi}; }
template <int I0, int I1, int I2, int I3>
inline Quad shuffle(Quad a, Quad b) {
    const double x[8] = {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
    return quad(x[I0], x[I1], x[I2], x[I3]);
}
#endif

}  // namespace detail

// Evaluator over a SplineGrid. Stateless after construction: a call depends
// only on its arguments, and one evaluator may be shared between threads.
class SplineEval {
public:
    explicit SplineEval(const SplineGrid& g) : g_(g) {
        ok_ = g.nR >= 2 && g.nZ >= 2 && g.nPhi >= 1 && g.cR && g.cZ && g.cPhi;
        if (!ok_) return;
        R0_ = g.R_grid[0];
        R1_ = g.R_grid[g.nR - 1];
        Z0_ = g.Z_grid[0];
        Z1_ = g.Z_grid[g.nZ - 1];
        const double spanR = R1_ - R0_, spanZ = Z1_ - Z0_;
        ok_ = spanR > 0 && std::isfinite(spanR) && spanZ > 0 && std::isfinite(spanZ);
        invhR_ = (g.nR - 1) / spanR;
        invhZ_ = (g.nZ - 1) / spanZ;
        nP_ = g.nPhi > 1 ? g.nPhi - 1 : 1;
        sZ_ = nP_;
        sR_ = static_cast<std::ptrdiff_t>(g.nZ + 2) * nP_;
        p0_ = g.Phi_grid[0];
        if (g.nPhi > 1) {
            const double P = g.Phi_grid[g.nPhi - 1] - p0_;
            ok_ = ok_ && P > 0 && std::isfinite(P) && std::isfinite(p0_);
            per_ = detail::split_period(P);
            invhP_ = nP_ / P;
        } else {
            per_ = detail::PeriodSplit{0.0, 0.0, 0.0, 0.0};
            invhP_ = 0.0;
        }
    }

    const SplineGrid& grid() const { return g_; }

    // The constants of the evaluation, for code that evaluates several
    // points at once with the same operations (trace/spline_lanes.hpp).
    struct Layout {
        bool ok;
        double R0, R1, Z0, Z1, invhR, invhZ, p0, invhP;
        detail::PeriodSplit per;
        int nP;
        std::ptrdiff_t sR, sZ;
    };
    Layout layout() const {
        return Layout{ok_, R0_, R1_, Z0_, Z1_, invhR_, invhZ_, p0_, invhP_, per_, nP_, sR_, sZ_};
    }

    bool inside_rz(double R, double Z) const {
        return ok_ && R >= R0_ && R <= R1_ && Z >= Z0_ && Z <= Z1_;
    }

    // BR, BZ, BPhi at (R, Z, phi). Returns false when the point is outside
    // the grid box, an input is not finite or the grid is degenerate (B is
    // then NaN), and also when a value comes out non-finite (near excluded
    // nodes; B then holds the values as computed).
    bool eval(double R, double Z, double phi, double B[3]) const {
        detail::SplineLoc L;
        if (!locate(R, Z, phi, L)) {
            B[0] = B[1] = B[2] = std::nan("");
            return false;
        }
        double wR[4], wZ[4], wP[4];
        detail::bspline_weights(L.tR, wR);
        detail::bspline_weights(L.tZ, wZ);
        const double* c[3] = {g_.cR, g_.cZ, g_.cPhi};
        if (g_.nPhi == 1) {
            for (int q = 0; q < 3; ++q) B[q] = value_axisym(c[q] + L.base, wR, wZ);
        } else {
            detail::bspline_weights(L.tP, wP);
            if (L.k[3] == L.k[0] + 3) {
                for (int q = 0; q < 3; ++q) B[q] = value<true>(c[q] + L.base, L.k, wR, wZ, wP);
            } else {
                for (int q = 0; q < 3; ++q) B[q] = value<false>(c[q] + L.base, L.k, wR, wZ, wP);
            }
        }
        return (B[0] - B[0]) + (B[1] - B[1]) + (B[2] - B[2]) == 0.0;
    }

    // Values and d/dR, d/dZ, d/dphi of the three components from one pass
    // over the coefficients. The values are bit for bit those of eval. Same
    // return rule as eval (on failure to locate, every entry of s is NaN).
    bool eval_grad(double R, double Z, double phi, SplineSample& s) const {
        detail::SplineLoc L;
        if (!locate(R, Z, phi, L)) {
            const double nan = std::nan("");
            for (int q = 0; q < 3; ++q) s.B[q] = s.dR[q] = s.dZ[q] = s.dPhi[q] = nan;
            return false;
        }
        double wR[4], dR[4], wZ[4], dZ[4], wP[4], dP[4];
        detail::bspline_weights_d(L.tR, wR, dR);
        detail::bspline_weights_d(L.tZ, wZ, dZ);
        const double* c[3] = {g_.cR, g_.cZ, g_.cPhi};
        if (g_.nPhi == 1) {
            for (int q = 0; q < 3; ++q) {
                grad_axisym(c[q] + L.base, wR, dR, wZ, dZ, s.B[q], s.dR[q], s.dZ[q]);
                s.dPhi[q] = 0.0;
            }
        } else {
            detail::bspline_weights_d(L.tP, wP, dP);
            if (L.k[3] == L.k[0] + 3) {
                for (int q = 0; q < 3; ++q)
                    grad<true>(c[q] + L.base, L.k, wR, dR, wZ, dZ, wP, dP, s.B[q], s.dR[q],
                               s.dZ[q], s.dPhi[q]);
            } else {
                for (int q = 0; q < 3; ++q)
                    grad<false>(c[q] + L.base, L.k, wR, dR, wZ, dZ, wP, dP, s.B[q], s.dR[q],
                                s.dZ[q], s.dPhi[q]);
            }
        }
        return (s.B[0] - s.B[0]) + (s.B[1] - s.B[1]) + (s.B[2] - s.B[2]) == 0.0;
    }

private:
    // Cell and local coordinate on a uniform axis; x is known to lie in
    // [x0, x0 + (n-1)/invh]. The top edge falls in the last cell with t = 1.
    static void axis(double x, double x0, double invh, int n, int& i, double& t) {
        const double f = (x - x0) * invh;
        int k = static_cast<int>(f);
        if (k > n - 2) k = n - 2;
        if (k < 0) k = 0;
        i = k;
        t = f - k;
    }

    bool locate(double R, double Z, double phi, detail::SplineLoc& L) const {
        // The comparisons are false for NaN; infinities fall outside the box.
        if (!inside_rz(R, Z) || !std::isfinite(phi)) return false;
        int iR, iZ;
        axis(R, R0_, invhR_, g_.nR, iR, L.tR);
        axis(Z, Z0_, invhZ_, g_.nZ, iZ, L.tZ);
        L.base = iR * sR_ + iZ * sZ_;
        if (g_.nPhi == 1) {
            L.tP = 0.0;
            L.k[0] = L.k[1] = L.k[2] = L.k[3] = 0;
            return true;
        }
        // Reduction into [0, P) as in detail::phi_cell, measured from Phi_grid[0].
        double r = detail::reduce_period(phi - p0_, per_);
        if (r >= per_.P) r = 0.0;
        const double f = r * invhP_;
        int k = static_cast<int>(f);
        if (k > nP_ - 1) k = nP_ - 1;
        if (k < 0) k = 0;
        L.tP = f - k;
        int km = k - 1, k1 = k + 1, k2 = k + 2;
        if (km < 0) km += nP_;
        if (k1 >= nP_) k1 -= nP_;
        if (k2 >= nP_) k2 -= nP_;
        if (k2 >= nP_) k2 -= nP_;  // nP == 1
        L.k[0] = km;
        L.k[1] = k;
        L.k[2] = k1;
        L.k[3] = k2;
        return true;
    }

    // Weighted sum of four coefficients, in a fixed order.
    static double dot4(const double w[4], double c0, double c1, double c2, double c3) {
        return (w[0] * c0 + w[2] * c2) + (w[1] * c1 + w[3] * c3);
    }

    using Quad = detail::Quad;

    // The four phi coefficients of the row at p. With Contig the slots are
    // k[0]..k[0]+3 (no wrap across the seam of the period).
    template <bool Contig>
    static Quad load4(const double* p, const int k[4]) {
        if (Contig) return detail::load4(p + k[0]);
        return detail::quad(p[k[0]], p[k[1]], p[k[2]], p[k[3]]);
    }

    // (w0 x0 + w2 x2) + (w1 x1 + w3 x3): dot4 of the four lanes.
    static double dot_quad(const double w[4], Quad x) {
        const Quad t = detail::quad(w[0], w[1], w[2], w[3]) * x;
        return (t[0] + t[2]) + (t[1] + t[3]);
    }

    // Contractions over the 4x4x4 coefficients starting at c: Z first and
    // then R, on the four phi slots of a row at once (they are adjacent in
    // memory), and phi last. Every lane sums in the fixed order
    // ((w0 x0 + w1 x1) + w2 x2) + w3 x3.
    template <bool Contig>
    double value(const double* c, const int k[4], const double wR[4], const double wZ[4],
                 const double wP[4]) const {
        Quad U{};
        for (int a = 0; a < 4; ++a) {
            const double* row = c + a * sR_;
            Quad V{};
            for (int b = 0; b < 4; ++b) {
                const Quad x = load4<Contig>(row + b * sZ_, k);
                const Quad w = detail::splat(wZ[b]);
                V = b == 0 ? w * x : V + w * x;
            }
            const Quad w = detail::splat(wR[a]);
            U = a == 0 ? w * V : U + w * V;
        }
        return dot_quad(wP, U);
    }

    double value_axisym(const double* c, const double wR[4], const double wZ[4]) const {
        double u[4];
        for (int a = 0; a < 4; ++a) {
            const double* p = c + a * sR_;
            u[a] = dot4(wZ, p[0], p[sZ_], p[2 * sZ_], p[3 * sZ_]);
        }
        return dot4(wR, u[0], u[1], u[2], u[3]);
    }

    template <bool Contig>
    void grad(const double* c, const int k[4], const double wR[4], const double dR[4],
              const double wZ[4], const double dZ[4], const double wP[4], const double dP[4],
              double& val, double& gR, double& gZ, double& gP) const {
        Quad U{}, UR{}, UZ{};  // value, d/dR, d/dZ
        for (int a = 0; a < 4; ++a) {
            const double* row = c + a * sR_;
            Quad V{}, VZ{};
            for (int b = 0; b < 4; ++b) {
                const Quad x = load4<Contig>(row + b * sZ_, k);
                const Quad w = detail::splat(wZ[b]), d = detail::splat(dZ[b]);
                if (b == 0) {
                    V = w * x;
                    VZ = d * x;
                } else {
                    V = V + w * x;
                    VZ = VZ + d * x;
                }
            }
            const Quad w = detail::splat(wR[a]), d = detail::splat(dR[a]);
            if (a == 0) {
                U = w * V;
                UR = d * V;
                UZ = w * VZ;
            } else {
                U = U + w * V;
                UR = UR + d * V;
                UZ = UZ + w * VZ;
            }
        }
        val = dot_quad(wP, U);
        gR = dot_quad(wP, UR) * invhR_;
        gZ = dot_quad(wP, UZ) * invhZ_;
        gP = dot_quad(dP, U) * invhP_;
    }

    void grad_axisym(const double* c, const double wR[4], const double dR[4],
                     const double wZ[4], const double dZ[4], double& val, double& gR,
                     double& gZ) const {
        double u[4], uz[4];
        for (int a = 0; a < 4; ++a) {
            const double* p = c + a * sR_;
            const double c0 = p[0], c1 = p[sZ_], c2 = p[2 * sZ_], c3 = p[3 * sZ_];
            u[a] = dot4(wZ, c0, c1, c2, c3);
            uz[a] = dot4(dZ, c0, c1, c2, c3);
        }
        val = dot4(wR, u[0], u[1], u[2], u[3]);
        gR = dot4(dR, u[0], u[1], u[2], u[3]) * invhR_;
        gZ = dot4(wR, uz[0], uz[1], uz[2], uz[3]) * invhZ_;
    }

    SplineGrid g_;
    bool ok_ = false;
    double R0_ = 0, R1_ = 0, Z0_ = 0, Z1_ = 0;
    double invhR_ = 0, invhZ_ = 0;
    double p0_ = 0, invhP_ = 0;
    detail::PeriodSplit per_{0.0, 0.0, 0.0, 0.0};
    int nP_ = 1;
    std::ptrdiff_t sR_ = 0, sZ_ = 0;
};

// BR, BZ, BPhi at one point through a temporary SplineEval (same result and
// return value as SplineEval::eval).
bool spline_eval_point(const SplineGrid& g, double R, double Z, double phi, double B[3]);

}  // namespace quix
