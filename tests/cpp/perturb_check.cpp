// Checks of the perturbation kernels against literal transcriptions that
// interpolate every component separately (interp3d / interp3d_grad): the
// displacement propagation along sampled orbits and the cycle-shift pass
// agree bit for bit, including where they fail (grids with NaN, inf and
// vanishing BPhi samples, orbits leaving the grid, decreasing and repeated
// angles). Prints one line per failure and exits non-zero if any.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "field/field.hpp"
#include "perturb/cycle_shift.hpp"
#include "perturb/perturb.hpp"

// Each check draws random fields on a shared grid, runs a plainly written RK4 reference (Lit or
// CycleLit) and then the library kernel on the same arrays, and compares the results entry by
// entry. One seeded generator supplies the fields first and the orbits or start points after them,
// so the order of the draws fixes the test data. Because the comparison is on bits, the grouping
// of sums and products in the references is part of what is tested. Both checks also count failed
// and successful rows, so that a run in which no integration broke down is reported.
struct Axes {
    std::vector<double> R, Z, P;
    int nR() const { return (int)R.size(); }
    int nZ() const { return (int)Z.size(); }
    int nP() const { return (int)P.size(); }
};

// R in [1, 1.5], Z in [-0.3, 0.3], phi over a full turn (slightly non-uniform).
static Axes make_axes(int nR, int nZ, int nPhi) {
    Axes a;
    // Each axis needs at least two nodes, since the spacing divides by the node count minus one.
    for (int i = 0; i < nR; ++i) a.R.push_back(1.0 + 0.5 * i / (nR - 1));
    for (int j = 0; j < nZ; ++j) a.Z.push_back(-0.3 + 0.6 * j / (nZ - 1));
    // Odd planes are shifted by 0.05 while the last one stays exactly at a full turn. With 13
    // planes the regular spacing is about 0.524, so the gaps alternate between about 0.574 and
    // 0.474 and the angles still increase.
    for (int k = 0; k < nPhi; ++k)
        a.P.push_back(2 * quix::PI * k / (nPhi - 1) + 0.05 * (k % 2) * (k < nPhi - 1));
    return a;
}

// Component 2 stays between 0.87 and 1.13 on these axes, so BPhi at scale 1 comes nowhere near
// zero even with the noise of component(). Small BPhi samples come from the explicit injection
// there.
static double smooth(double R, double Z, double p, int c) {
    const double x = R - 1.25;
    if (c == 0) return -1.5 * Z + 0.3 * x * std::cos(p) + 0.2 * x * x;
    if (c == 1) return 1.5 * x + 0.4 * Z * std::sin(2 * p) - 0.3 * x * Z;
    return 1.0 + 0.2 * x - 0.1 * Z + 0.05 * std::cos(p);
}

// Three components on the axes: the smooth field times `scale` plus noise,
// with a share of non-finite samples and of vanishing BPhi samples.
template <class Rng>
static std::vector<double> component(const Axes& a, int c, double scale, double bad,
                                     Rng& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> v;
    // The nesting makes phi the fastest index and R the slowest, the layout in which these arrays
    // are handed to the interpolation and the kernels.
    for (double R : a.R)
        for (double Z : a.Z)
            for (double p : a.P) {
                // One draw picks the kind of sample: with bad = 0.01, r below 0.01 gives NaN or
                // infinity, and r from 0.01 to 0.02 gives a tiny BPhi. That value, 1e-13, is under
                // the 1e-12 limit of Lit::rhs but above the 1e-30 limit of CycleLit::f, so the two
                // references treat it differently. With bad = 0 neither branch is taken.
                const double r = u(rng);
                if (r < bad) v.push_back(u(rng) < 0.5 ? NAN : INFINITY);
                else if (c == 2 && r < 2 * bad) v.push_back(1e-13);
                else v.push_back(scale * smooth(R, Z, p, c) + 0.05 * (2 * u(rng) - 1));
            }
    return v;
}

struct Field {
    // The order matters: the checks fill these by position from components 0, 1 and 2.
    std::vector<double> BR, BZ, BPhi;
};

// --- literal displacement propagation ----------------------------------------------

struct Lit {
    // These are references, so the axes and fields must outlive the object.
    const Axes& a;
    const Field& base;
    // This is the perturbation itself, to be added to base, unlike CycleLit::pert, which is a
    // complete field.
    const Field& d;

    double val(const std::vector<double>& f, double R, double Z, double phi) const {
        return quix::interp3d(f.data(), a.R.data(), a.nR(), a.Z.data(), a.nZ(), a.P.data(),
                              a.nP(), R, Z, phi);
    }
    bool grad(const std::vector<double>& f, double R, double Z, double phi, double& v,
              double& dR, double& dZ) const {
        return quix::interp3d_grad(v, dR, dZ, f.data(), a.R.data(), a.nR(), a.Z.data(),
                                   a.nZ(), a.P.data(), a.nP(), R, Z, phi);
    }

    // Right-hand side of the linear equation d(x, y)/dphi = A (x, y) + b along a given orbit. A is
    // the R, Z Jacobian of (R BR/BPhi, R BZ/BPhi), and b is the first-order change of that vector
    // caused by d. After an early false, dx and dy are unset and must not be read.
    bool rhs(double R, double Z, double phi, double x, double y, double& dx,
             double& dy) const {
        double br, brR, brZ, bp, bpR, bpZ, bz, bzR, bzZ;
        if (!grad(base.BR, R, Z, phi, br, brR, brZ)) return false;
        if (!grad(base.BPhi, R, Z, phi, bp, bpR, bpZ)) return false;
        if (!grad(base.BZ, R, Z, phi, bz, bzR, bzZ)) return false;
        if (std::fabs(bp) <= 1e-12) return false;
        // w is 1/bp^2 formed by two divisions; writing it as 1/(bp*bp) may round differently and
        // break the bit comparison.
        const double u = 1.0 / bp, w = u / bp;
        // Quotient rule for R*br/bp. The trailing br*u comes from differentiating the factor R,
        // which is why only the R-derivative entries A00 and A10 have such a term.
        const double A00 = (brR * u - bpR * (br * w)) * R + br * u;
        const double A01 = (brZ * u - bpZ * (br * w)) * R;
        const double A10 = (bzR * u - bpR * (bz * w)) * R + bz * u;
        const double A11 = (bzZ * u - bpZ * (bz * w)) * R;
        const double pR = val(d.BR, R, Z, phi), pZ = val(d.BZ, R, Z, phi),
                     pP = val(d.BPhi, R, Z, phi);
        if (!std::isfinite(pR) || !std::isfinite(pZ) || !std::isfinite(pP)) return false;
        // First-order change of R*br/bp. For R = 1, bp = 2, br = 0.4, pR = 0.1 and pP = 0, it is
        // 0.2 * 0.25 = 0.05.
        const double b0 = (bp * pR - br * pP) * R * w;
        const double b1 = (bp * pZ - bz * pP) * R * w;
        for (double v : {A00, A01, A10, A11, b0, b1})
            if (!std::isfinite(v)) return false;
        dx = b0 + (A00 * x + A01 * y);
        dy = b1 + (A10 * x + A11 * y);
        return std::isfinite(dx) && std::isfinite(dy);
    }

    // Integrates the displacement from one orbit point to the next with RK4 and stores two doubles
    // per point. The first failure ends the whole orbit, because later rows depend on the state
    // that was lost.
    void propagate(const std::vector<double>& Rt, const std::vector<double>& Zt,
                   const std::vector<double>& Pt, const double* dX0, double max_step,
                   std::vector<double>& out) const {
        const int n = (int)Rt.size();
        // Filling with NaN up front lets each early return below leave the current and all later
        // rows marked as failed.
        out.assign(2 * n, NAN);
        if (n < 1) return;
        double x = dX0[0], y = dX0[1];
        out[0] = x;
        out[1] = y;
        for (int i = 1; i < n; ++i) {
            for (double v : {Rt[i - 1], Zt[i - 1], Pt[i - 1], Rt[i], Zt[i], Pt[i]})
                if (!std::isfinite(v)) return;
            const double dphi = Pt[i] - Pt[i - 1];
            // A repeated angle copies the displacement without touching the field. Otherwise a
            // single zero-length substep would still call rhs, which could fail and end the orbit.
            if (std::fabs(dphi) <= 1e-30) {
                out[2 * i] = x;
                out[2 * i + 1] = y;
                continue;
            }
            // Rounding up keeps each substep within max_step: dphi = 0.12 with max_step = 0.05
            // gives ceil(2.4) = 3 substeps of 0.04. The sign of dphi passes into h, so decreasing
            // angles integrate backwards.
            int nsub = (int)std::ceil(std::fabs(dphi) / max_step);
            if (nsub < 1) nsub = 1;
            const double h = dphi / nsub;
            double pc = Pt[i - 1];
            // The orbit is prescribed, so R and Z between two samples are linear in the angle and
            // do not depend on x and y.
            auto pos = [&](double phi, double& R, double& Z) {
                const double den = Pt[i] - Pt[i - 1];
                const double t = std::fabs(den) > 1e-30 ? (phi - Pt[i - 1]) / den : 0.0;
                R = Rt[i - 1] + t * (Rt[i] - Rt[i - 1]);
                Z = Zt[i - 1] + t * (Zt[i] - Zt[i - 1]);
            };
            for (int s = 0; s < nsub; ++s) {
                double R0, Z0, R1, Z1, R2, Z2;
                pos(pc, R0, Z0);
                pos(pc + 0.5 * h, R1, Z1);
                pos(pc + h, R2, Z2);
                double k1x, k1y, k2x, k2y, k3x, k3y, k4x, k4y;
                if (!rhs(R0, Z0, pc, x, y, k1x, k1y)) return;
                // Both midpoint stages use the same R1, Z1 and differ only in the trial
                // displacement.
                if (!rhs(R1, Z1, pc + 0.5 * h, x + 0.5 * h * k1x, y + 0.5 * h * k1y, k2x, k2y))
                    return;
                if (!rhs(R1, Z1, pc + 0.5 * h, x + 0.5 * h * k2x, y + 0.5 * h * k2y, k3x, k3y))
                    return;
                if (!rhs(R2, Z2, pc + h, x + h * k3x, y + h * k3y, k4x, k4y)) return;
                // The grouping of this sum is deliberate and differs from the one in
                // CycleLit::step; regrouping can change the last bits.
                x = x + (k4x + (2 * k2x + k1x + 2 * k3x)) * (h / 6);
                y = y + (k4y + (2 * k2y + k1y + 2 * k3y)) * (h / 6);
                if (!std::isfinite(x) || !std::isfinite(y)) return;
                // The angle is accumulated instead of recomputed from s, so its rounding enters
                // the field lookups and has to be kept.
                pc = pc + h;
            }
            out[2 * i] = x;
            out[2 * i + 1] = y;
        }
    }
};

static void check_displacement(unsigned seed, double bad) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Axes a = make_axes(9, 8, 13);
    // Braced initialisation evaluates its elements from left to right, so the draws from rng
    // happen in a fixed order and a seed gives reproducible fields.
    const Field base{component(a, 0, 1.0, bad, rng), component(a, 1, 1.0, bad, rng),
                     component(a, 2, 1.0, bad, rng)};
    // Only the smooth part is scaled to a tenth; the noise of up to 0.05 is added at full size.
    const Field d{component(a, 0, 0.1, bad, rng), component(a, 1, 0.1, bad, rng),
                  component(a, 2, 0.1, bad, rng)};
    const Lit lit{a, base, d};
    int n_rows = 0, n_nan = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 1 + (int)(40 * u(rng));
        std::vector<double> Rt, Zt, Pt;
        // Starts lie inside the box but as near as 0.05 to its edges, while a step moves up to
        // 0.03 in R and Z. Orbits can therefore walk off the grid, which is what yields NaN rows
        // when bad is 0.
        double R = 1.05 + 0.4 * u(rng), Z = -0.25 + 0.5 * u(rng), p = -10 + 20 * u(rng);
        const double dir = u(rng) < 0.5 ? -1.0 : 1.0;
        for (int i = 0; i < n; ++i) {
            Rt.push_back(R);
            Zt.push_back(Z);
            Pt.push_back(p);
            R += 0.03 * (2 * u(rng) - 1);
            Z += 0.03 * (2 * u(rng) - 1);
            const double r = u(rng);
            // About 10% of the steps repeat the angle, 5% go back by 0.05 against dir, and the
            // rest advance by up to 0.2 along dir.
            p += r < 0.1 ? 0.0 : r < 0.15 ? -dir * 0.05 : dir * 0.2 * u(rng);
        }
        const double dX0[2] = {0.1 * (2 * u(rng) - 1), 0.1 * (2 * u(rng) - 1)};
        const double max_step = 0.005 + 0.05 * u(rng);
        // The filler 12345 exposes entries the kernel leaves unwritten, including those that
        // should have become NaN.
        std::vector<double> ref, got(2 * n, 12345.0);
        lit.propagate(Rt, Zt, Pt, dX0, max_step, ref);
        quix::progress_delta_X_along_orbit(
            Rt.data(), Zt.data(), Pt.data(), n, dX0, got.data(), base.BR.data(),
            base.BZ.data(), base.BPhi.data(), d.BR.data(), d.BZ.data(), d.BPhi.data(),
            a.R.data(), a.nR(), a.Z.data(), a.nZ(), a.P.data(), a.nP(), max_step);
        bool ok = true;
        for (int i = 0; i < 2 * n; ++i) ok = ok && same_bits_or_nan(got[i], ref[i]);
        CHECK(ok, "displacement seed %u trial %d", seed, trial);
        for (int i = 0; i < n; ++i) {
            ++n_rows;
            // Looking at x is enough, because propagate writes both components of a row or
            // neither.
            n_nan += std::isnan(ref[2 * i]);
        }
    }
    // both outcomes must be exercised
    CHECK(n_nan > 0 && n_nan < n_rows, "seed %u: %d NaN rows of %d", seed, n_nan, n_rows);
}

// --- literal cycle-shift pass --------------------------------------------------------

struct CycleLit {
    const Axes& a;
    const Field& base;
    // This is the complete perturbed field; f() subtracts base to get the perturbation.
    const Field& pert;

    double val(const std::vector<double>& f, double R, double Z, double phi) const {
        return quix::interp3d(f.data(), a.R.data(), a.nR(), a.Z.data(), a.nZ(), a.P.data(),
                              a.nP(), R, Z, phi);
    }
    bool grad(const std::vector<double>& f, double R, double Z, double phi, double& v,
              double& dR, double& dZ) const {
        return quix::interp3d_grad(v, dR, dZ, f.data(), a.R.data(), a.nR(), a.Z.data(),
                                   a.nZ(), a.P.data(), a.nP(), R, Z, phi);
    }

    // Derivative of the 8-element state: s[0..1] is the position R, Z, s[2..5] the 2x2 matrix DP
    // stored by rows, and s[6..7] the displacement dXpol. Nothing is returned on failure. The
    // position, A and b parts each fall back to NaN on their own, so the position can stay finite
    // while the matrix or displacement is lost.
    void f(const double* s, double phi, double* ds) const {
        const double R = s[0], Z = s[1];
        double gR = NAN, gZ = NAN;
        {
            const double bp = val(base.BPhi, R, Z, phi), br = val(base.BR, R, Z, phi),
                         bz = val(base.BZ, R, Z, phi);
            if (std::isfinite(bp) && !(std::fabs(bp) < 1e-30) && std::isfinite(br) &&
                std::isfinite(bz)) {
                gR = R * br / bp;
                gZ = R * bz / bp;
            }
        }
        double A[4] = {NAN, NAN, NAN, NAN};
        {
            double br, brR, brZ, bz, bzR, bzZ, bp, bpR, bpZ;
            if (grad(base.BR, R, Z, phi, br, brR, brZ) && grad(base.BZ, R, Z, phi, bz, bzR, bzZ) &&
                grad(base.BPhi, R, Z, phi, bp, bpR, bpZ) && !(std::fabs(bp) < 1e-30)) {
                const double u = 1.0 / bp, w = u / bp;
                A[0] = (brR * u - bpR * (br * w)) * R + br * u;
                A[1] = (brZ * u - bpZ * (br * w)) * R;
                A[2] = (bzR * u - bpR * (bz * w)) * R + bz * u;
                A[3] = (bzZ * u - bpZ * (bz * w)) * R;
            }
        }
        double b0 = NAN, b1 = NAN;
        {
            const double bp = val(base.BPhi, R, Z, phi), br = val(base.BR, R, Z, phi),
                         bz = val(base.BZ, R, Z, phi), pp = val(pert.BPhi, R, Z, phi),
                         pr = val(pert.BR, R, Z, phi), pz = val(pert.BZ, R, Z, phi);
            if (std::isfinite(bp) && !(std::fabs(bp) < 1e-30) && std::isfinite(br) &&
                std::isfinite(bz) && std::isfinite(pp) && std::isfinite(pr) &&
                std::isfinite(pz)) {
                const double dR = pr - br, dZ = pz - bz, dP = pp - bp;
                // One division by the square here, unlike w above, which divides twice; the two
                // can differ in the last bit.
                const double q = 1.0 / (bp * bp);
                b0 = (dR * bp - br * dP) * R * q;
                b1 = (dZ * bp - bz * dP) * R * q;
            }
        }
        ds[0] = gR;
        ds[1] = gZ;
        // These four lines are the row-by-row product A * DP, so DP follows the linearised flow.
        // The last two entries use the same A plus the source b.
        ds[2] = A[0] * s[2] + A[1] * s[4];
        ds[3] = A[0] * s[3] + A[1] * s[5];
        ds[4] = A[2] * s[2] + A[3] * s[4];
        ds[5] = A[2] * s[3] + A[3] * s[5];
        ds[6] = b0 + (A[0] * s[6] + A[1] * s[7]);
        ds[7] = b1 + (A[2] * s[6] + A[3] * s[7]);
    }

    // Advances all eight entries in place. Since R and Z are part of the state, the two midpoint
    // stages sample the field at different positions, unlike in Lit::propagate.
    void step(double* s, double phi, double h) const {
        double k1[8], k2[8], k3[8], k4[8], t[8];
        f(s, phi, k1);
        for (int i = 0; i < 8; ++i) t[i] = s[i] + 0.5 * h * k1[i];
        f(t, phi + 0.5 * h, k2);
        for (int i = 0; i < 8; ++i) t[i] = s[i] + 0.5 * h * k2[i];
        f(t, phi + 0.5 * h, k3);
        for (int i = 0; i < 8; ++i) t[i] = s[i] + h * k3[i];
        f(t, phi + h, k4);
        for (int i = 0; i < 8; ++i) s[i] = s[i] + (k4[i] + (k1[i] + 2 * k2[i] + 2 * k3[i])) * (h / 6);
    }

    // Rows as 12 doubles (R, Z, phi, DP x4, dXpol x2, dXcyc x2, alive) and dXcyc0.
    void run(double R0, double Z0, double phi0, double span, double dphi_out, double DPhi,
             std::vector<double>& rows, double* x) const {
        // One row for the start plus one per output interval, the last possibly shorter. A span of
        // 1.0 with dphi_out = 0.3 gives ceil(3.33) + 1 = 5 rows, at offsets 0, 0.3, 0.6, 0.9 and
        // 1.0; a zero span gives one row.
        const int n_out = (int)std::ceil(std::fabs(span) / std::fabs(dphi_out)) + 1;
        rows.assign(12 * n_out, NAN);
        // The alive flag is later cast to an integer, so it must be 0 and not NaN in rows that are
        // never recorded.
        for (int k = 0; k < n_out; ++k) rows[12 * k + 11] = 0;
        int count = 0;
        // DP starts as the identity and the displacement as zero.
        double s[8] = {R0, Z0, 1, 0, 0, 1, 0, 0};
        auto record = [&](double angle) {
            if (count >= n_out) return;
            double* r = &rows[12 * count];
            r[0] = s[0];
            r[1] = s[1];
            r[2] = angle;
            for (int i = 0; i < 6; ++i) r[3 + i] = s[2 + i];
            // Only the position decides this flag; a row may be alive with NaN in DP or dXpol.
            r[11] = std::isfinite(s[0]) && std::isfinite(s[1]) ? 1 : 0;
            ++count;
        };
        const double sgn = span < 0 ? -1.0 : 1.0;
        const double end = phi0 + span;
        double cur = phi0;
        const double step_out = sgn * std::fabs(dphi_out);
        record(phi0);
        double next = phi0 + step_out;
        for (;;) {
            // The 1e-13 margin stops rounding in the accumulated angle from causing an extra, tiny
            // step at the end.
            if (sgn > 0 && !(cur < end - 1e-13)) break;
            if (sgn < 0 && !(cur > end + 1e-13)) break;
            if (count >= n_out) break;
            const double target = sgn > 0 ? std::min(next, end) : std::max(next, end);
            while ((sgn > 0 && target - 1e-13 > cur) || (sgn < 0 && cur > target + 1e-13)) {
                // The direction comes from span alone, and the last step is cut to land on the
                // target: 0.3 with DPhi = 0.08 is covered by three steps of 0.08 and one of 0.06.
                const double h = sgn * std::min(std::fabs(DPhi), std::fabs(target - cur));
                step(s, cur, h);
                cur = cur + h;
                // This leaves only the inner loop. The outer one goes on recording, so later rows
                // still receive their angle, with alive 0.
                if (!std::isfinite(s[0]) || !std::isfinite(s[1])) break;
            }
            record(target);
            next = next + step_out;
        }
        // Solves (I - DP) x = dXpol by Cramer's rule with the state at the end of the span, giving
        // the initial shift that returns to itself after the cycle.
        const double aa = 1 - s[2], c01 = -s[3], c10 = -s[4], dd = 1 - s[5];
        const double det = aa * dd - c01 * c10;
        x[0] = x[1] = NAN;
        // A zero span keeps DP at the identity, so det is 0 and, with no displacement either, the
        // shift is 0. A singular matrix with a real displacement, or a NaN det, fails both tests
        // and leaves x as NaN.
        if (std::fabs(det) > 1e-30) {
            x[0] = (s[6] * dd - s[7] * c01) / det;
            x[1] = (s[7] * aa + (-c10) * s[6]) / det;
        } else if (std::hypot(s[6], s[7]) < 1e-30) {
            x[0] = x[1] = 0;
        }
        for (int k = 0; k < n_out; ++k) {
            double* r = &rows[12 * k];
            r[9] = r[7] + r[3] * x[0] + r[4] * x[1];
            r[10] = r[8] + r[5] * x[0] + r[6] * x[1];
        }
    }
};

static void check_cycle(unsigned seed, double bad) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Axes a = make_axes(9, 8, 13);
    const Field base{component(a, 0, 1.0, bad, rng), component(a, 1, 1.0, bad, rng),
                     component(a, 2, 1.0, bad, rng)};
    const Field pert{component(a, 0, 1.01, bad, rng), component(a, 1, 0.99, bad, rng),
                     component(a, 2, 1.02, bad, rng)};
    const CycleLit lit{a, base, pert};
    int n_alive = 0, n_dead = 0, n_finite_x = 0;
    for (int trial = 0; trial < 40; ++trial) {
        // Starts come within 0.02 of the box edges, so some orbits can leave the grid and give
        // dead rows even when bad is 0.
        const double R0 = 1.02 + 0.46 * u(rng), Z0 = -0.28 + 0.56 * u(rng);
        const double phi0 = -10 + 20 * u(rng);
        // About a tenth of the spans are zero, which reaches the det = 0 branch of run(). The
        // signs of span, dphi_out and DPhi are drawn independently, to test that only the sign of
        // span sets the direction.
        const double span = (u(rng) < 0.5 ? -1 : 1) * (u(rng) < 0.1 ? 0.0 : 4.0 * u(rng));
        const double dphi_out = (u(rng) < 0.5 ? -1 : 1) * (0.05 + 0.5 * u(rng));
        const double DPhi = (u(rng) < 0.5 ? -1 : 1) * (0.01 + 0.08 * u(rng));
        std::vector<double> ref;
        double xref[2];
        lit.run(R0, Z0, phi0, span, dphi_out, DPhi, ref, xref);
        const int n = (int)ref.size() / 12;
        // The filler 7 makes output the kernel fails to write show up as a mismatch.
        std::vector<double> R(n, 7), Z(n, 7), P(n, 7), DP(4 * n, 7), dXpol(2 * n, 7),
            dXcyc(2 * n, 7);
        std::vector<int32_t> alive(n, 7);
        double x[2] = {7, 7};
        quix::compute_cycle_perturbation_shift(
            R0, Z0, phi0, span, dphi_out, DPhi, base.BR.data(), base.BZ.data(),
            base.BPhi.data(), pert.BR.data(), pert.BZ.data(), pert.BPhi.data(), a.R.data(),
            a.nR(), a.Z.data(), a.nZ(), a.P.data(), a.nP(), n, R.data(), Z.data(), P.data(),
            DP.data(), dXpol.data(), dXcyc.data(), x, alive.data());
        bool ok = same_bits_or_nan(x[0], xref[0]) && same_bits_or_nan(x[1], xref[1]);
        for (int k = 0; k < n; ++k) {
            const double* r = &ref[12 * k];
            ok = ok && same_bits_or_nan(R[k], r[0]) && same_bits_or_nan(Z[k], r[1]) && same_bits_or_nan(P[k], r[2]);
            for (int i = 0; i < 4; ++i) ok = ok && same_bits_or_nan(DP[4 * k + i], r[3 + i]);
            for (int i = 0; i < 2; ++i)
                ok = ok && same_bits_or_nan(dXpol[2 * k + i], r[7 + i]) &&
                     same_bits_or_nan(dXcyc[2 * k + i], r[9 + i]);
            ok = ok && alive[k] == (int32_t)r[11];
            (alive[k] ? n_alive : n_dead) += 1;
        }
        n_finite_x += std::isfinite(x[0]);
        CHECK(ok, "cycle seed %u trial %d", seed, trial);
    }
    CHECK(n_alive > 0 && n_dead > 0 && n_finite_x > 0, "cycle seed %u: %d alive, %d dead, %d closed",
          seed, n_alive, n_dead, n_finite_x);
}

int main() {
    // Each seed runs with clean samples and, shifted by 10 to get different draws, with 1% bad
    // ones.
    for (unsigned seed : {1u, 2u, 3u}) {
        check_displacement(seed, 0.0);
        check_displacement(seed + 10, 0.01);
        check_cycle(seed, 0.0);
        check_cycle(seed + 10, 0.01);
    }
    return report();
}
