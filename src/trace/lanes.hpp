// Several field lines advanced in lock-step on the trilinear field.
//
// A lane group holds up to L lines, each with its own position, angle and
// step. One RK4 step of the group evaluates the field for all lanes stage
// by stage: the L evaluations of a stage are independent, so the core
// overlaps their memory loads and dependent arithmetic, and the straight-line
// loops over lanes (selects instead of early exits) let the compiler use
// vector instructions. Every lane performs exactly the operations of
// FieldEval::rk4_step on its own line, in the same order, so a lane's result
// is bit for bit the single-line result.
//
// Lanes at the same angle with the same step (all of them, when the lines of
// a kernel share one step sequence) share one toroidal cell location.
#pragma once

#include <cmath>

#include "field/field.hpp"

namespace quix::lanes {

// Per-call constants of a trilinear grid (the terms of axis_cell and
// rz_cell that do not depend on the point).
struct Grid {
    const double* BR;
    const double* BZ;
    const double* BPhi;
    // optional copy of the three components interleaved node by node
    // (BR, BZ, BPhi, padding), or null
    const double* B4 = nullptr;
    const double* Phi_grid;
    int nR, nZ, nPhi;
    double R0, R1, spanR, scaleR;
    double Z0, Z1, spanZ, scaleZ;
    // R and Z spans non-zero and finite (axis_cell's axis test)
    bool axes_ok;
    // the phi period's halves for detail::phi_cell, when it has one
    detail::PeriodSplit split{0.0, 0.0, 0.0, 0.0};
    const detail::PeriodSplit* period = nullptr;

    explicit Grid(const FieldGrid& g, const double* interleaved = nullptr)
        : BR(g.BR), BZ(g.BZ), BPhi(g.BPhi), Phi_grid(g.Phi_grid), nR(g.nR), nZ(g.nZ),
          nPhi(g.nPhi) {
        B4 = interleaved;
        R0 = g.R_grid[0];
        R1 = g.R_grid[g.nR - 1];
        Z0 = g.Z_grid[0];
        Z1 = g.Z_grid[g.nZ - 1];
        const double sR = R1 - R0, sZ = Z1 - Z0;
        axes_ok = sR != 0.0 && std::isfinite(sR) && sZ != 0.0 && std::isfinite(sZ);
        // with a failed axis test no point is located; a unit span keeps the
        // (discarded) arithmetic of such points finite
        spanR = axes_ok ? sR : 1.0;
        spanZ = axes_ok ? sZ : 1.0;
        scaleR = g.nR - 1;
        scaleZ = g.nZ - 1;
        if (g.nPhi >= 2) {
            const double P = g.Phi_grid[g.nPhi - 1] - g.Phi_grid[0];
            if (std::isfinite(P) && P > 0) {
                split = detail::split_period(P);
                period = &split;
            }
        }
    }

    Grid(const Grid&) = delete;  // period points into the object
    Grid& operator=(const Grid&) = delete;

    bool inside_rz(double R, double Z) const {
        return R >= R0 && R <= R1 && Z >= Z0 && Z <= Z1;
    }
};

// Toroidal cells of the lanes: corner planes, weight and success.
template <int L>
struct PhiCells {
    int k0[L], k1[L];
    double t[L];
    double ok[L];  // 1 or 0 (a double, like the coordinates it is tested with)

    void set(int l, const detail::PhiCell& c) {
        k0[l] = c.k0;
        k1[l] = c.k1;
        t[l] = c.t;
        ok[l] = c.ok ? 1.0 : 0.0;
    }
    void copy(int l, int from) {
        k0[l] = k0[from];
        k1[l] = k1[from];
        t[l] = t[from];
        ok[l] = ok[from];
    }
};

// x - x is +0 for finite x and NaN otherwise: std::isfinite as arithmetic,
// which vectorises.
inline bool finite(double x) { return (x - x) == 0.0; }

// Trilinear value of one component from its eight corners (corner c of lane
// l at k[c][l]), before the non-finite-corner rule (finite_or_nan).
template <int L>
inline double trilinear(const double (&k)[8][L], int l, double wR0, double wR1, double wZ0,
                        double wZ1, double wP0, double wP1) {
    double v = k[0][l] * wR0 * wZ0 * wP0;
    v = v + k[1][l] * wR0 * wZ0 * wP1;
    v = v + k[2][l] * wR0 * wZ1 * wP0;
    v = v + k[3][l] * wR0 * wZ1 * wP1;
    v = v + k[4][l] * wR1 * wZ0 * wP0;
    v = v + k[5][l] * wR1 * wZ0 * wP1;
    v = v + k[6][l] * wR1 * wZ1 * wP0;
    v = v + k[7][l] * wR1 * wZ1 * wP1;
    return v;
}

// Four doubles in one vector register (two registers on plain x86-64): BR, BZ, BPhi
// and padding of one node of the interleaved field. Arithmetic on it is
// element by element, so each element is the IEEE result of the scalar
// expression.
#if defined(__AVX__)
typedef double Node __attribute__((vector_size(32), aligned(32)));
#else
// Without AVX: two 16-byte halves (a 32-byte vector would be split through
// memory).
typedef double Half __attribute__((vector_size(16)));
struct alignas(32) Node {
    Half lo, hi;
    double operator[](int i) const { return i < 2 ? lo[i] : hi[i - 2]; }
};
inline Node operator*(const Node& a, double w) { return Node{a.lo * w, a.hi * w}; }
inline Node operator+(const Node& a, const Node& b) { return Node{a.lo + b.lo, a.hi + b.hi}; }
inline Node operator-(const Node& a, const Node& b) { return Node{a.lo - b.lo, a.hi - b.hi}; }
#endif

inline double nan_unless_finite(double v, double probe) {
    return finite(v) ? v : (probe == 0.0 ? v : std::nan(""));
}

// The non-finite-corner rule of detail::component for a value v of lane l
// from the corners k: v when it is finite or every corner is, else NaN.
template <int L>
inline double finite_or_nan(const double (&k)[8][L], int l, double v) {
    double probe = 0.0;
    for (int c = 0; c < 8; ++c) probe = probe + (k[c][l] - k[c][l]);
    return nan_unless_finite(v, probe);
}

// The corner rule for the lanes whose value is not finite: a test over all
// lanes (arithmetic, vectorised), then fix(l) for each such lane, which
// applies the rule to vR[l], vZ[l], vP[l].
template <int L, class Fix>
inline void corner_rule(const double* vR, const double* vZ, const double* vP, int n,
                        Fix&& fix) {
    double bad[L];
    for (int l = 0; l < n; ++l) {
        const double d = (vR[l] - vR[l]) + (vZ[l] - vZ[l]) + (vP[l] - vP[l]);
        bad[l] = d == 0.0 ? 0.0 : 1.0;
    }
    for (int l = 0; l < n; ++l)
        if (bad[l] != 0.0) fix(l);
}

// FieldEval::slope_from for every lane from its interpolated components vR,
// vZ, vP (a lane with in[l] == 0 was not located: no field, zero slopes), in
// one pass over the lanes (arithmetic, vectorised, the divisions included).
template <int L>
inline void slopes_from(const double* in, const double* __restrict X, const double* vR,
                        const double* vZ, const double* vP, double* __restrict fR,
                        double* __restrict fZ, double (*Bout)[L], int n) {
    const double nan = std::nan("");
    for (int l = 0; l < n; ++l) {
        const double bR = vR[l], bZ = vZ[l], bP = vP[l];
        const double bp = in[l] != 0.0 ? bP : nan;
        const double R = X[l];
        if (Bout) {
            Bout[0][l] = in[l] != 0.0 ? bR : nan;
            Bout[1][l] = in[l] != 0.0 ? bZ : nan;
            Bout[2][l] = bp;
        }
        // zero slopes where bp is not finite or |bp| <= 1e-12
        const double sR = finite(bR) ? (R * bR) / bp : 0.0;
        const double sZ = finite(bZ) ? (R * bZ) / bp : 0.0;
        const double small = std::fabs(bp) <= 1e-12 ? 0.0 : 1.0;
        const double use = finite(bp) ? small : 0.0;
        fR[l] = use != 0.0 ? sR : 0.0;
        fZ[l] = use != 0.0 ? sZ : 0.0;
    }
}

// Pass 3 on the interleaved field: for each lane the eight corner nodes are
// loaded as vectors and the three components interpolated together, with
// the same products and sums, in the same order, as trilinear(); the
// values are tested for being finite over all lanes at once, and the corner
// test runs only for a lane with a non-finite value. The slopes follow for
// all lanes at once.
template <int L>
inline void slopes_interleaved(const double* __restrict B4, const double* in,
                               const int (&o)[8][L], const double* tR, const double* tZ,
                               const double* tP, const double* __restrict X,
                               double* __restrict fR, double* __restrict fZ,
                               double (*Bout)[L], int n) {
    const Node* nodes = reinterpret_cast<const Node*>(B4);
    double vR[L], vZ[L], vP[L];
    for (int l = 0; l < n; ++l) {
        const Node c000 = nodes[o[0][l]], c001 = nodes[o[1][l]];
        const Node c010 = nodes[o[2][l]], c011 = nodes[o[3][l]];
        const Node c100 = nodes[o[4][l]], c101 = nodes[o[5][l]];
        const Node c110 = nodes[o[6][l]], c111 = nodes[o[7][l]];
        const double wR0 = 1 - tR[l], wR1 = tR[l], wZ0 = 1 - tZ[l], wZ1 = tZ[l];
        const double wP0 = 1 - tP[l], wP1 = tP[l];
        Node v = c000 * wR0 * wZ0 * wP0;
        v = v + c001 * wR0 * wZ0 * wP1;
        v = v + c010 * wR0 * wZ1 * wP0;
        v = v + c011 * wR0 * wZ1 * wP1;
        v = v + c100 * wR1 * wZ0 * wP0;
        v = v + c101 * wR1 * wZ0 * wP1;
        v = v + c110 * wR1 * wZ1 * wP0;
        v = v + c111 * wR1 * wZ1 * wP1;
        vR[l] = v[0];
        vZ[l] = v[1];
        vP[l] = v[2];
    }
    corner_rule<L>(vR, vZ, vP, n, [&](int l) {
        Node probe = nodes[o[0][l]] - nodes[o[0][l]];
        for (int c = 1; c < 8; ++c) probe = probe + (nodes[o[c][l]] - nodes[o[c][l]]);
        vR[l] = nan_unless_finite(vR[l], probe[0]);
        vZ[l] = nan_unless_finite(vZ[l], probe[1]);
        vP[l] = nan_unless_finite(vP[l], probe[2]);
    });
    slopes_from<L>(in, X, vR, vZ, vP, fR, fZ, Bout, n);
}

// Field-line slopes of every lane at (X[l], Y[l]) in its toroidal cell:
// FieldEval::slope, lane by lane, in three passes over the lanes: the
// location (arithmetic, vectorised), the corner loads (one lane at a time)
// and the interpolation and slopes (arithmetic, vectorised).
template <int L>
inline void slopes(const Grid& g, const PhiCells<L>& pc, const double* __restrict X,
                   const double* __restrict Y, double* __restrict fR,
                   double* __restrict fZ, int n, double (*Bout)[L] = nullptr) {
    const double R0 = g.R0, R1 = g.R1, Z0 = g.Z0, Z1 = g.Z1;
    if (!g.axes_ok) {
        // no point can be located: no field, zero slopes
        for (int l = 0; l < n; ++l) fR[l] = fZ[l] = 0.0;
        if (Bout)
            for (int l = 0; l < n; ++l) Bout[0][l] = Bout[1][l] = Bout[2][l] = std::nan("");
        return;
    }
    // pass 1: which lanes are located, and their fractional cell coordinates
    double in[L], f1[L], f2[L];
    {
        const double spanR = g.spanR, spanZ = g.spanZ, scaleR = g.scaleR, scaleZ = g.scaleZ;
        for (int l = 0; l < n; ++l) {
            const double R = X[l], Z = Y[l];
            double ok = pc.ok[l];
            ok = R >= R0 ? ok : 0.0;
            ok = R <= R1 ? ok : 0.0;
            ok = Z >= Z0 ? ok : 0.0;
            ok = Z <= Z1 ? ok : 0.0;
            // a point that is not located is evaluated at the first corner
            // and its field discarded (NaN, zero slopes)
            const double x = ok != 0.0 ? R : R0;
            const double y = ok != 0.0 ? Z : Z0;
            in[l] = ok;
            f1[l] = scaleR * ((x - R0) / spanR);
            f2[l] = scaleZ * ((y - Z0) / spanZ);
        }
    }
    // pass 2: cell indices and weights (axis_cell), the corners of each component
    double tR[L], tZ[L], tP[L];
    double kR[8][L], kZ[8][L], kP[8][L];
    int o[8][L];
    {
        const int nR = g.nR, nZ = g.nZ, nPhi = g.nPhi;
        for (int l = 0; l < n; ++l) {
            int iR = static_cast<int>(f1[l]);
            iR = iR < 0 ? 0 : iR;
            iR = iR >= nR - 1 ? nR - 2 : iR;
            tR[l] = f1[l] - iR;
            int iZ = static_cast<int>(f2[l]);
            iZ = iZ < 0 ? 0 : iZ;
            iZ = iZ >= nZ - 1 ? nZ - 2 : iZ;
            tZ[l] = f2[l] - iZ;
            const bool ok = in[l] != 0.0;
            const int k0 = ok ? pc.k0[l] : 0;
            const int k1 = ok ? pc.k1[l] : 0;
            tP[l] = ok ? pc.t[l] : 0.0;
            const int b00 = (iR * nZ + iZ) * nPhi;
            const int b01 = (iR * nZ + (iZ + 1)) * nPhi;
            const int b10 = ((iR + 1) * nZ + iZ) * nPhi;
            const int b11 = ((iR + 1) * nZ + (iZ + 1)) * nPhi;
            o[0][l] = b00 + k0; o[1][l] = b00 + k1; o[2][l] = b01 + k0; o[3][l] = b01 + k1;
            o[4][l] = b10 + k0; o[5][l] = b10 + k1; o[6][l] = b11 + k0; o[7][l] = b11 + k1;
        }
    }
    if (g.B4) {
        slopes_interleaved<L>(g.B4, in, o, tR, tZ, tP, X, fR, fZ, Bout, n);
        return;
    }
    {
        const double* __restrict BR = g.BR;
        const double* __restrict BZ = g.BZ;
        const double* __restrict BP = g.BPhi;
        for (int l = 0; l < n; ++l)
            for (int c = 0; c < 8; ++c) {
                kR[c][l] = BR[o[c][l]];
                kZ[c][l] = BZ[o[c][l]];
                kP[c][l] = BP[o[c][l]];
            }
    }
    // pass 3: the trilinear values and FieldEval::slope_from
    double vR[L], vZ[L], vP[L];
    for (int l = 0; l < n; ++l) {
        const double wR0 = 1 - tR[l], wR1 = tR[l], wZ0 = 1 - tZ[l], wZ1 = tZ[l];
        const double wP0 = 1 - tP[l], wP1 = tP[l];
        vR[l] = trilinear(kR, l, wR0, wR1, wZ0, wZ1, wP0, wP1);
        vZ[l] = trilinear(kZ, l, wR0, wR1, wZ0, wZ1, wP0, wP1);
        vP[l] = trilinear(kP, l, wR0, wR1, wZ0, wZ1, wP0, wP1);
    }
    corner_rule<L>(vR, vZ, vP, n, [&](int l) {
        vR[l] = finite_or_nan(kR, l, vR[l]);
        vZ[l] = finite_or_nan(kZ, l, vZ[l]);
        vP[l] = finite_or_nan(kP, l, vP[l]);
    });
    slopes_from<L>(in, X, vR, vZ, vP, fR, fZ, Bout, n);
}

// Toroidal cell of each lane's angle, cached per lane on the exact angle
// (like FieldEval's cache); the end cell of a step is the start cell of the next.
template <int L>
class CellCache {
public:
    CellCache() {
        for (int l = 0; l < L; ++l) {
            last_[l] = std::nan("");
            hint_[l] = -1;
            cell_[l] = detail::PhiCell{0, 0, 0.0, false};
        }
    }

    const detail::PhiCell& get(const Grid& g, int l, double phi) {
        if (!(phi == last_[l])) {
            double reduced = phi;
            cell_[l] = detail::phi_cell(g.Phi_grid, g.nPhi, reduced, hint_[l], g.period);
            last_[l] = phi;
        }
        return cell_[l];
    }

private:
    double last_[L];
    int hint_[L];
    detail::PhiCell cell_[L];
};

// One RK4 step for every lane: lane l advances (R[l], Z[l]) from phi[l] by
// the signed step h[l]. Lanes with a NaN position compute zero slopes and
// stay NaN (an empty lane is parked so).
template <int L>
class Stepper {
public:
    explicit Stepper(const Grid& g) : g_(g) {}

    // B0, when given, receives the field (BR, BZ, BPhi) at the start of
    // each lane's step, as FieldEval::eval gives it. Only lanes [0, n) step.
    void step(double* R, double* Z, const double* phi, const double* h,
              double (*B0)[L] = nullptr, int n = L) {
        cells(phi, h, n);
        double k1R[L], k1Z[L], k2R[L], k2Z[L], k3R[L], k3Z[L], k4R[L], k4Z[L], x[L], y[L];
        slopes(g_, c0_, R, Z, k1R, k1Z, n, B0);
        for (int l = 0; l < n; ++l) {
            x[l] = R[l] + 0.5 * h[l] * k1R[l];
            y[l] = Z[l] + 0.5 * h[l] * k1Z[l];
        }
        slopes(g_, cm_, x, y, k2R, k2Z, n);
        for (int l = 0; l < n; ++l) {
            x[l] = R[l] + 0.5 * h[l] * k2R[l];
            y[l] = Z[l] + 0.5 * h[l] * k2Z[l];
        }
        slopes(g_, cm_, x, y, k3R, k3Z, n);
        for (int l = 0; l < n; ++l) {
            x[l] = R[l] + h[l] * k3R[l];
            y[l] = Z[l] + h[l] * k3Z[l];
        }
        slopes(g_, ce_, x, y, k4R, k4Z, n);
        for (int l = 0; l < n; ++l) {
            R[l] = R[l] + (h[l] / 6) * (((k1R[l] + 2 * k2R[l]) + 2 * k3R[l]) + k4R[l]);
            Z[l] = Z[l] + (h[l] / 6) * (((k1Z[l] + 2 * k2Z[l]) + 2 * k3Z[l]) + k4Z[l]);
        }
    }

    const Grid& grid() const { return g_; }

    // The toroidal cells of the three stage angles of lanes [0, n), shared by
    // lanes at the same angle with the same step.
    void cells(const double* phi, const double* h, int n) {
        for (int l = 0; l < n; ++l) {
            if (l > 0 && phi[l] == phi[l - 1] && h[l] == h[l - 1]) {
                c0_.copy(l, l - 1);
                cm_.copy(l, l - 1);
                ce_.copy(l, l - 1);
                continue;
            }
            c0_.set(l, start_.get(g_, l, phi[l]));
            {
                double p = phi[l] + 0.5 * h[l];
                int hint = c0_.k0[l];
                cm_.set(l, detail::phi_cell(g_.Phi_grid, g_.nPhi, p, hint, g_.period));
            }
            ce_.set(l, start_.get(g_, l, phi[l] + h[l]));
        }
    }

    const PhiCells<L>& c0() const { return c0_; }
    const PhiCells<L>& cm() const { return cm_; }
    const PhiCells<L>& ce() const { return ce_; }

private:
    const Grid& g_;
    CellCache<L> start_;
    PhiCells<L> c0_, cm_, ce_;
};

// One RK4 step of the finite-beta tracer for lanes [0, n): the field of
// each stage as FieldEval::eval gives it, corrected by slope(R, Z, B, fR,
// fZ), and the tracer's own combination of the stages.
template <int L>
class CorrectedStepper {
public:
    explicit CorrectedStepper(const Grid& g) : base_(g) {}

    template <class Slope>
    void step(double* R, double* Z, const double* phi, const double* h, int n, Slope&& slope) {
        double k1R[L], k1Z[L], k2R[L], k2Z[L], k3R[L], k3Z[L], k4R[L], k4Z[L], x[L], y[L];
        double B[3][L], fR[L], fZ[L];
        base_.cells(phi, h, n);
        auto stage = [&](const PhiCells<L>& pc, const double* X, const double* Y, double* kR,
                         double* kZ) {
            slopes(base_.grid(), pc, X, Y, fR, fZ, n, B);
            for (int l = 0; l < n; ++l) slope(X[l], Y[l], B[0][l], B[1][l], B[2][l], kR[l], kZ[l]);
        };
        stage(base_.c0(), R, Z, k1R, k1Z);
        for (int l = 0; l < n; ++l) {
            x[l] = R[l] + k1R[l] * (0.5 * h[l]);
            y[l] = Z[l] + k1Z[l] * (0.5 * h[l]);
        }
        stage(base_.cm(), x, y, k2R, k2Z);
        for (int l = 0; l < n; ++l) {
            x[l] = R[l] + k2R[l] * (0.5 * h[l]);
            y[l] = Z[l] + k2Z[l] * (0.5 * h[l]);
        }
        stage(base_.cm(), x, y, k3R, k3Z);
        for (int l = 0; l < n; ++l) {
            x[l] = R[l] + k3R[l] * h[l];
            y[l] = Z[l] + k3Z[l] * h[l];
        }
        stage(base_.ce(), x, y, k4R, k4Z);
        for (int l = 0; l < n; ++l) {
            R[l] = ((((k2R[l] + k2R[l]) + k1R[l]) + (k3R[l] + k3R[l])) + k4R[l]) * (h[l] / 6) + R[l];
            Z[l] = ((((k2Z[l] + k2Z[l]) + k1Z[l]) + (k3Z[l] + k3Z[l])) + k4Z[l]) * (h[l] / 6) + Z[l];
        }
    }

private:
    Stepper<L> base_;
};

}  // namespace quix::lanes
