// Cylindrical field grid, angle reduction and trilinear interpolation.
//
// A component array is laid out [nR][nZ][nPhi] in C order (phi fastest).
// R and Z axes are uniform (only their end values are read); the phi axis is
// strictly increasing, may be non-uniform and is periodic over its own span
// Phi_grid[nPhi-1] - Phi_grid[0] (the last plane is the image of the first).
//
// The hot path of every tracer is the fused evaluator below: one cell
// location and one phi search serve the three components (and their R and Z
// derivatives). Each component gives bit for bit what its own interp3d /
// interp3d_grad call would give, including its own non-finite-corner rule.
#pragma once

#include <cmath>

namespace quix {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;

// Non-owning view of one sampled vector field (nine members, fixed order).
struct FieldGrid {
    const double* BR;
    const double* BZ;
    const double* BPhi;
    const double* R_grid;
    int nR;
    const double* Z_grid;
    int nZ;
    const double* Phi_grid;
    int nPhi;
};

// x reduced to [0, 2*pi]; may return exactly 2*pi through rounding.
inline double mod2pi(double x) {
    double r = std::fmod(x, TWO_PI);
    return r < 0 ? r + TWO_PI : r;
}

// x reduced to [0, P] for P > 0; may return exactly P through rounding.
inline double mod_period(double x, double P) {
    double r = std::fmod(x, P);
    return r < 0 ? r + P : r;
}

// Toroidal cell of phi. On success phi holds the reduced angle, k0/k1 the
// corner planes and t the weight of k1 in [0, 1].
bool locate_phi_cell(const double* Phi_grid, int nPhi, double& phi, int& k0,
                     int& k1, double& t);

double interp3d(const double* data, const double* R_grid, int nR,
                const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                double R, double Z, double phi);

bool interp3d_grad(double& value, double& dR, double& dZ, const double* data,
                   const double* R_grid, int nR, const double* Z_grid, int nZ,
                   const double* Phi_grid, int nPhi, double R, double Z,
                   double phi);

namespace detail {

// The halves of a period P for reduce_period: hi carries the leading 26
// bits of P (Veltkamp split) and lo = P - hi the rest, both exactly.
struct PeriodSplit {
    double P, invP, hi, lo;
};

inline PeriodSplit split_period(double P) {
    PeriodSplit s;
    s.P = P;
    s.invP = 1.0 / P;
    const double c = 134217729.0 * P;  // 2^27 + 1
    s.hi = c - (c - P);
    s.lo = P - s.hi;
    return s;
}

// mod_period(x, P), bit for bit, without the library fmod when |x| is below
// 2^25 periods. With n the integer quotient trunc(x/P), the remainder
// x - n*P is exactly representable, and it is formed exactly: n*hi and n*lo
// are exact (at most 26 + 26 bits), x - n*hi is exact (it is a multiple of
// the spacing of P's last bit smaller than 2P in magnitude) and the final
// subtraction rounds an exactly representable value. A quotient that
// x * (1/P) puts one off gives a remainder outside (-P, P) of the wrong
// sign or size; that case, and large |x|, go to fmod.
inline double reduce_period(double x, const PeriodSplit& s) {
    if (x >= 0.0 && x < s.P) return x;
    if (!(std::fabs(x) < 33554432.0 * s.P)) return mod_period(x, s.P);  // 2^25
    const double n = static_cast<double>(static_cast<long long>(x * s.invP));
    const double r = (x - n * s.hi) - n * s.lo;
    if (x >= 0.0) {
        if (r >= 0.0 && r < s.P) return r;
    } else if (r <= 0.0 && r > -s.P) {
        // fmod keeps the sign of x for an exact multiple of P: -0.
        return r < 0.0 ? r + s.P : -0.0;
    }
    return mod_period(x, s.P);
}

// Location of a point: offset of the first of the 4x4 (R, Z) coefficient
// rows, the four phi slots, and the local coordinates in the cell.
struct SplineLoc {
    std::ptrdiff_t base;
    int k[4];
    double tR, tZ, tP;
};

// Toroidal part of a cell location.
struct PhiCell {
    int k0, k1;
    double t;
    bool ok;
};

// phi_cell for a finite phi on a grid of nPhi >= 2 planes whose period
// P = plast - p0 is finite and positive; split: the halves of this P
// (split_period(P)) for reduce_period, which gives mod_period's bits
// without the library call, or null.
inline PhiCell phi_cell_periodic(const double* Phi_grid, int nPhi, double p0, double plast,
                                 double& phi, int& hint, const PeriodSplit* split) {
    PhiCell c{0, 0, 0.0, false};
    phi = (split ? reduce_period(phi - p0, *split) : mod_period(phi - p0, plast - p0)) + p0;
    if (phi >= plast) phi = p0;
    // the hinted cell and, for a line that moved on by one cell, its
    // neighbours
    auto holds = [&](int k) {
        return k >= 0 && k <= nPhi - 2 && (k == 0 || phi >= Phi_grid[k]) &&
               (k == nPhi - 2 || phi < Phi_grid[k + 1]);
    };
    int lo;
    if (holds(hint)) {
        lo = hint;
    } else if (hint >= 0 && holds(hint + 1)) {
        lo = hint = hint + 1;
    } else if (hint >= 1 && holds(hint - 1)) {
        lo = hint = hint - 1;
    } else {
        lo = 0;
        int hi = nPhi - 2;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (phi >= Phi_grid[mid + 1]) lo = mid + 1;
            else hi = mid;
        }
        hint = lo;
    }
    c.k0 = lo;
    c.k1 = lo + 1;
    const double a = Phi_grid[c.k0], b = Phi_grid[c.k1];
    double t = b > a ? (phi - a) / (b - a) : 0.0;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
    c.t = t;
    c.ok = true;
    return c;
}

// locate_phi_cell (phi is reduced in place); `hint` (a cell index from an
// earlier call, or -1) is tried before the binary search. Because Phi_grid is strictly
// increasing the containing cell is unique, so the hint never changes the
// result, only the cost.
inline PhiCell phi_cell(const double* Phi_grid, int nPhi, double& phi, int& hint,
                        const PeriodSplit* split = nullptr) {
    PhiCell c{0, 0, 0.0, false};
    if (nPhi < 1 || !std::isfinite(phi)) return c;
    if (nPhi == 1) {
        phi = Phi_grid[0];
        c.ok = true;
        return c;
    }
    const double p0 = Phi_grid[0];
    const double plast = Phi_grid[nPhi - 1];
    const double P = plast - p0;
    if (!std::isfinite(P) || P <= 0) return c;
    return phi_cell_periodic(Phi_grid, nPhi, p0, plast, phi, hint, split);
}

// Location on one uniform axis (R or Z): cell index i and weight t.
// Fails for a point outside [first, last] (bounds inclusive), a non-finite
// coordinate, or an axis whose span is zero or not finite.
inline bool axis_cell(const double* grid, int n, double x, int& i, double& t) {
    const double first = grid[0], last = grid[n - 1];
    if (!(x >= first && x <= last)) return false;
    const double span = last - first;
    if (!(span != 0.0 && std::isfinite(span))) return false;
    const double f = (n - 1) * ((x - first) / span);
    int k = static_cast<int>(f);
    if (k < 0) k = 0;
    if (k >= n - 1) k = n - 2;
    i = k;
    t = f - k;
    return true;
}

// Full location of a point: offsets of the eight corners and their weights.
struct Cell {
    int o000, o001, o010, o011, o100, o101, o110, o111;
    double wR0, wR1, wZ0, wZ1, wP0, wP1;
};

inline bool rz_cell(const double* R_grid, int nR, const double* Z_grid, int nZ,
                    int nPhi, double R, double Z, const PhiCell& pc, Cell& c) {
    int iR, iZ;
    double tR, tZ;
    if (!axis_cell(R_grid, nR, R, iR, tR)) return false;
    if (!axis_cell(Z_grid, nZ, Z, iZ, tZ)) return false;
    const int b00 = (iR * nZ + iZ) * nPhi;
    const int b01 = (iR * nZ + (iZ + 1)) * nPhi;
    const int b10 = ((iR + 1) * nZ + iZ) * nPhi;
    const int b11 = ((iR + 1) * nZ + (iZ + 1)) * nPhi;
    c.o000 = b00 + pc.k0; c.o001 = b00 + pc.k1;
    c.o010 = b01 + pc.k0; c.o011 = b01 + pc.k1;
    c.o100 = b10 + pc.k0; c.o101 = b10 + pc.k1;
    c.o110 = b11 + pc.k0; c.o111 = b11 + pc.k1;
    c.wR0 = 1 - tR; c.wR1 = tR;
    c.wZ0 = 1 - tZ; c.wZ1 = tZ;
    c.wP0 = 1 - pc.t; c.wP1 = pc.t;
    return true;
}

// The eight corner samples of one component, in corner order.
struct Corners {
    double c000, c001, c010, c011, c100, c101, c110, c111;
};

inline void load(const double* d, const Cell& c, Corners& k) {
    k.c000 = d[c.o000]; k.c001 = d[c.o001]; k.c010 = d[c.o010]; k.c011 = d[c.o011];
    k.c100 = d[c.o100]; k.c101 = d[c.o101]; k.c110 = d[c.o110]; k.c111 = d[c.o111];
}

inline bool all_finite(const Corners& k) {
    // x - x is +0 for finite x and NaN for an infinity or a NaN.
    const double probe = (k.c000 - k.c000) + (k.c001 - k.c001) + (k.c010 - k.c010) +
                         (k.c011 - k.c011) + (k.c100 - k.c100) + (k.c101 - k.c101) +
                         (k.c110 - k.c110) + (k.c111 - k.c111);
    return probe == 0.0;
}

inline bool load_corners(const double* d, const Cell& c, Corners& k) {
    load(d, c, k);
    return all_finite(k);
}

inline double trilinear(const Corners& k, const Cell& c) {
    double v = k.c000 * c.wR0 * c.wZ0 * c.wP0;
    v = v + k.c001 * c.wR0 * c.wZ0 * c.wP1;
    v = v + k.c010 * c.wR0 * c.wZ1 * c.wP0;
    v = v + k.c011 * c.wR0 * c.wZ1 * c.wP1;
    v = v + k.c100 * c.wR1 * c.wZ0 * c.wP0;
    v = v + k.c101 * c.wR1 * c.wZ0 * c.wP1;
    v = v + k.c110 * c.wR1 * c.wZ1 * c.wP0;
    v = v + k.c111 * c.wR1 * c.wZ1 * c.wP1;
    return v;
}

// Exact R and Z derivatives of the trilinear form inside the cell.
inline void trilinear_grad(const Corners& k, const Cell& c, double inv_hR,
                           double inv_hZ, double& dR, double& dZ) {
    double sR = -k.c000 * c.wZ0 * c.wP0;
    sR = sR + -k.c001 * c.wZ0 * c.wP1;
    sR = sR + -k.c010 * c.wZ1 * c.wP0;
    sR = sR + -k.c011 * c.wZ1 * c.wP1;
    sR = sR + k.c100 * c.wZ0 * c.wP0;
    sR = sR + k.c101 * c.wZ0 * c.wP1;
    sR = sR + k.c110 * c.wZ1 * c.wP0;
    sR = sR + k.c111 * c.wZ1 * c.wP1;
    double sZ = -k.c000 * c.wR0 * c.wP0;
    sZ = sZ + -k.c001 * c.wR0 * c.wP1;
    sZ = sZ + k.c010 * c.wR0 * c.wP0;
    sZ = sZ + k.c011 * c.wR0 * c.wP1;
    sZ = sZ + -k.c100 * c.wR1 * c.wP0;
    sZ = sZ + -k.c101 * c.wR1 * c.wP1;
    sZ = sZ + k.c110 * c.wR1 * c.wP0;
    sZ = sZ + k.c111 * c.wR1 * c.wP1;
    dR = inv_hR * sR;
    dZ = inv_hZ * sZ;
}

// A trilinear value that comes out finite proves every corner finite (a
// non-finite corner makes its term, and so the sum, NaN or infinite, even
// with a zero weight), so the corner test is needed only when it does not.
inline bool component(const double* d, const Cell& c, Corners& k, double& v) {
    load(d, c, k);
    v = trilinear(k, c);
    return std::isfinite(v) || all_finite(k);
}

inline double inv_spacing(const double* grid, int n) {
    return 1.0 / ((grid[n - 1] - grid[0]) / (n - 1));
}

}  // namespace detail

// Field and its R, Z derivatives at one point, per component. A component
// whose corners are not all finite has ok = false and untouched values.
struct FieldGradSample {
    double BR, dBR_dR, dBR_dZ;
    double BZ, dBZ_dR, dBZ_dZ;
    double BPhi, dBPhi_dR, dBPhi_dZ;
    bool okR, okZ, okPhi;
};

// Fused evaluator over a FieldGrid. It keeps a one-entry cache of the last
// phi looked up (keyed by the exact angle) and a cell hint, so consecutive
// evaluations at the same angle skip the reduction and the search. One
// evaluator belongs to one thread.
class FieldEval {
public:
    explicit FieldEval(const FieldGrid& g) : g_(g) {
        // the derivative factors of eval_grad, once (the same values)
        if (g.nR >= 2) inv_hR_ = detail::inv_spacing(g.R_grid, g.nR);
        if (g.nZ >= 2) inv_hZ_ = detail::inv_spacing(g.Z_grid, g.nZ);
        if (g.nPhi >= 2) {
            const double P = g.Phi_grid[g.nPhi - 1] - g.Phi_grid[0];
            if (std::isfinite(P) && P > 0) {
                split_ = detail::split_period(P);
                has_split_ = true;
                p0_ = g.Phi_grid[0];
                plast_ = g.Phi_grid[g.nPhi - 1];
            }
        }
    }

    const FieldGrid& grid() const { return g_; }

    // Toroidal cell of phi, cached on the exact angle.
    const detail::PhiCell& phi_cell(double phi) {
        if (!(phi == last_phi_)) {
            double reduced = phi;
            // a periodic grid's tests were made once, here and in the
            // constructor; the other cases (one plane, no valid period, a
            // non-finite phi) end before any reduction
            last_cell_ = has_split_ && std::isfinite(phi)
                             ? detail::phi_cell_periodic(g_.Phi_grid, g_.nPhi, p0_, plast_,
                                                         reduced, hint_, &split_)
                             : detail::phi_cell(g_.Phi_grid, g_.nPhi, reduced, hint_);
            last_phi_ = phi;
        }
        return last_cell_;
    }

    // BR, BZ, BPhi at (R, Z, phi); each equals interp3d of that component
    // (NaN outside the grid or for a non-finite corner).
    void eval(double R, double Z, const detail::PhiCell& pc, double& BR,
              double& BZ, double& BPhi) const {
        const double nan = std::nan("");
        detail::Cell c;
        if (!pc.ok || !std::isfinite(R) || !std::isfinite(Z) ||
            !detail::rz_cell(g_.R_grid, g_.nR, g_.Z_grid, g_.nZ, g_.nPhi, R, Z, pc, c)) {
            BR = BZ = BPhi = nan;
            return;
        }
        detail::Corners k;
        if (!detail::component(g_.BR, c, k, BR)) BR = nan;
        if (!detail::component(g_.BZ, c, k, BZ)) BZ = nan;
        if (!detail::component(g_.BPhi, c, k, BPhi)) BPhi = nan;
    }

    void eval(double R, double Z, double phi, double& BR, double& BZ, double& BPhi) {
        eval(R, Z, phi_cell(phi), BR, BZ, BPhi);
    }

    // Values and R, Z derivatives; returns false (sample untouched) when the
    // point cannot be located. Per-component ok flags follow interp3d_grad.
    bool eval_grad(double R, double Z, const detail::PhiCell& pc,
                   FieldGradSample& s) const {
        detail::Cell c;
        if (!pc.ok || !std::isfinite(R) || !std::isfinite(Z) ||
            !detail::rz_cell(g_.R_grid, g_.nR, g_.Z_grid, g_.nZ, g_.nPhi, R, Z, pc, c)) {
            s.okR = s.okZ = s.okPhi = false;
            return false;
        }
        const double iR = inv_hR_, iZ = inv_hZ_;
        detail::Corners k;
        double v;
        s.okR = detail::component(g_.BR, c, k, v);
        if (s.okR) {
            s.BR = v;
            detail::trilinear_grad(k, c, iR, iZ, s.dBR_dR, s.dBR_dZ);
        }
        s.okZ = detail::component(g_.BZ, c, k, v);
        if (s.okZ) {
            s.BZ = v;
            detail::trilinear_grad(k, c, iR, iZ, s.dBZ_dR, s.dBZ_dZ);
        }
        s.okPhi = detail::component(g_.BPhi, c, k, v);
        if (s.okPhi) {
            s.BPhi = v;
            detail::trilinear_grad(k, c, iR, iZ, s.dBPhi_dR, s.dBPhi_dZ);
        }
        return true;
    }

    // The values of eval_grad without the derivatives: false when the point
    // cannot be located or some component is not defined (eval_grad's ok
    // flags); the values are eval_grad's.
    bool eval_ok(double R, double Z, const detail::PhiCell& pc, double& BR, double& BZ,
                 double& BPhi) const {
        detail::Cell c;
        if (!pc.ok || !std::isfinite(R) || !std::isfinite(Z) ||
            !detail::rz_cell(g_.R_grid, g_.nR, g_.Z_grid, g_.nZ, g_.nPhi, R, Z, pc, c))
            return false;
        detail::Corners k;
        return detail::component(g_.BR, c, k, BR) && detail::component(g_.BZ, c, k, BZ) &&
               detail::component(g_.BPhi, c, k, BPhi);
    }

    bool eval_grad(double R, double Z, double phi, FieldGradSample& s) {
        return eval_grad(R, Z, phi_cell(phi), s);
    }

    // Field-line slopes (dR/dphi, dZ/dphi) = (R*BR/BPhi, R*BZ/BPhi) from the
    // field at R; a slope is 0 where BPhi is non-finite or |BPhi| <= 1e-12,
    // or its numerator component is non-finite (outside the grid every
    // slope is 0).
    static void slope_from(double R, double bR, double bZ, double b, double& fR,
                           double& fZ) {
        if (!std::isfinite(b) || std::fabs(b) <= 1e-12) {
            fR = 0.0;
            fZ = 0.0;
            return;
        }
        fR = std::isfinite(bR) ? (R * bR) / b : 0.0;
        fZ = std::isfinite(bZ) ? (R * bZ) / b : 0.0;
    }

    void slope(double R, double Z, const detail::PhiCell& pc, double& fR,
               double& fZ) const {
        double bR, bZ, b;
        eval(R, Z, pc, bR, bZ, b);
        slope_from(R, bR, bZ, b, fR, fZ);
    }

    // One classical RK4 step of the field-line equations from angle phi with
    // signed step h; R and Z are overwritten, phi is the caller's.
    void rk4_step(double& R, double& Z, double phi, double h) {
        double k1R, k1Z;
        slope(R, Z, phi_cell(phi), k1R, k1Z);
        rk4_finish(R, Z, phi, h, k1R, k1Z);
    }

    // The same step for a caller that has already evaluated the field
    // (bR, bZ, b) = eval(R, Z, phi) at the start point.
    void rk4_step(double& R, double& Z, double phi, double h, double bR, double bZ,
                  double b) {
        double k1R, k1Z;
        slope_from(R, bR, bZ, b, k1R, k1Z);
        rk4_finish(R, Z, phi, h, k1R, k1Z);
    }

    bool inside_rz(double R, double Z) const {
        return R >= g_.R_grid[0] && R <= g_.R_grid[g_.nR - 1] &&
               Z >= g_.Z_grid[0] && Z <= g_.Z_grid[g_.nZ - 1];
    }

private:
    // Stages 2 to 4 of the RK4 step and the update, given the first slope.
    void rk4_finish(double& R, double& Z, double phi, double h, double k1R, double k1Z) {
        const double ph = phi + 0.5 * h;
        const double pe = phi + h;
        double k2R, k2Z, k3R, k3Z, k4R, k4Z;
        // the cached cell by reference (used before the next lookup)
        const detail::PhiCell& mid = phi_cell(ph);
        slope(R + 0.5 * h * k1R, Z + 0.5 * h * k1Z, mid, k2R, k2Z);
        slope(R + 0.5 * h * k2R, Z + 0.5 * h * k2Z, mid, k3R, k3Z);
        slope(R + h * k3R, Z + h * k3Z, phi_cell(pe), k4R, k4Z);
        R = R + (h / 6) * (((k1R + 2 * k2R) + 2 * k3R) + k4R);
        Z = Z + (h / 6) * (((k1Z + 2 * k2Z) + 2 * k3Z) + k4Z);
    }

    FieldGrid g_;
    double inv_hR_ = 0.0, inv_hZ_ = 0.0;
    detail::PeriodSplit split_{0.0, 0.0, 0.0, 0.0};
    bool has_split_ = false;
    double p0_ = 0.0, plast_ = 0.0;  // the ends of a periodic phi grid
    double last_phi_ = std::nan("");
    detail::PhiCell last_cell_{0, 0, 0.0, false};
    int hint_ = -1;
};

// The field-line RK4 step on a FieldGrid (nine members in standard order).
void rk4_step(double& R, double& Z, double phi, double h, const double* BR,
              const double* BZ, const double* BPhi, const double* R_grid, int nR,
              const double* Z_grid, int nZ, const double* Phi_grid, int nPhi);

}  // namespace quix
