// Tricubic B-spline coefficients (see spline.hpp for the layout and the end
// conditions).
//
// The tensor-product interpolation problem separates into one-dimensional
// solves: first along phi (each line contiguous, cyclic), then along Z and
// along R. The Z and R solves treat whole contiguous rows at once (every line
// along an axis has the same matrix), so they stream through memory and
// vectorise; each is O(1) per coefficient.
#include "field/spline.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace quix {

std::size_t spline_coef_size(int nR, int nZ, int nPhi) {
    if (nR < 1 || nZ < 1 || nPhi < 1) return 0;
    const std::size_t nP = nPhi > 1 ? static_cast<std::size_t>(nPhi - 1) : 1;
    return static_cast<std::size_t>(nR + 2) * static_cast<std::size_t>(nZ + 2) * nP;
}

namespace {

// Pole of the cubic B-spline interpolation filter: the roots of
// z^2 + 4 z + 1 are z1 and 1/z1.
const double Z1 = std::sqrt(3.0) - 2.0;

// Terms kept in the periodic start-up sums when a line is longer than this
// (|Z1|^40 < 1e-22); shorter lines are summed exactly over one period.
constexpr int CYCLIC_TERMS = 40;

// In-place periodic solve of (c[k-1] + 4 c[k] + c[k+1]) / 6 = f[k],
// k = 0..N-1 (indices mod N), as a causal then an anticausal first-order
// recursion with pole Z1, each started from its exact periodic sum.
void cyclic_solve(double* x, int N) {
    if (N == 1) return;  // (c + 4c + c)/6 = f: c = f
    const double z = Z1;
    const bool exact = N <= CYCLIC_TERMS;
    const int J = exact ? N : CYCLIC_TERMS;
    double zN = 1.0;
    if (exact)
        for (int j = 0; j < N; ++j) zN *= z;
    const double norm = exact ? 1.0 / (1.0 - zN) : 1.0;

    // Causal: p[k] = 6 f[k] + z p[k-1].
    double s = 0.0, zj = 1.0;
    for (int j = 0; j < J; ++j) {
        const int idx = j == 0 ? 0 : N - j;
        s += zj * (6.0 * x[idx]);
        zj *= z;
    }
    x[0] = s * norm;
    for (int k = 1; k < N; ++k) x[k] = 6.0 * x[k] + z * x[k - 1];

    // Anticausal: c[k] = z (c[k+1] - p[k]), with c[N-1] = -z sum_j z^j p[N-1+j].
    s = 0.0;
    zj = 1.0;
    for (int j = 0; j < J; ++j) {
        const int idx = j == 0 ? N - 1 : j - 1;
        s += zj * x[idx];
        zj *= z;
    }
    x[N - 1] = -z * (s * norm);
    for (int k = N - 2; k >= 0; --k) x[k] = z * (x[k + 1] - x[k]);
}

// Rows r(s) = c + s*stride, s = 0..n+1, each of L entries. On entry rows
// 1..n hold the samples of n nodes (row s is node s-1), line by line across
// the rows; on exit rows 0..n+1 hold the coefficients with the end
// conditions of spline.hpp. `invw` and `scratch` are work space.
void solve_rows(double* c, int n, std::size_t L, std::size_t stride,
                std::vector<double>& invw, std::vector<double>& scratch) {
    auto r = [&](int s) { return c + static_cast<std::size_t>(s) * stride; };
    if (n == 1) {
        double* r0 = r(0);
        const double* r1 = r(1);
        double* r2 = r(2);
        for (std::size_t e = 0; e < L; ++e) r0[e] = r2[e] = r1[e];
        return;
    }
    if (n == 2) {  // straight line: coefficients are the line at the slot centres
        double* r0 = r(0);
        const double* r1 = r(1);
        const double* r2 = r(2);
        double* r3 = r(3);
        for (std::size_t e = 0; e < L; ++e) {
            const double f0 = r1[e], f1 = r2[e];
            r0[e] = 2.0 * f0 - f1;
            r3[e] = 2.0 * f1 - f0;
        }
        return;
    }
    if (n == 3) {  // parabola p: coefficient p(x) - p''/6 at each slot centre x
        double* r0 = r(0);
        double* r1 = r(1);
        double* r2 = r(2);
        double* r3 = r(3);
        double* r4 = r(4);
        for (std::size_t e = 0; e < L; ++e) {
            const double f0 = r1[e], f1 = r2[e], f2 = r3[e];
            const double d = (f0 - 2.0 * f1 + f2) * (1.0 / 6.0);
            r0[e] = ((3.0 * f0 - 3.0 * f1) + f2) - d;
            r1[e] = f0 - d;
            r2[e] = f1 - d;
            r3[e] = f2 - d;
            r4[e] = ((f0 - 3.0 * f1) + 3.0 * f2) - d;
        }
        return;
    }

    // Not-a-knot. The first two cells carry one cubic p, so the coefficient
    // of the B-spline centred on node 1 is p(x1) - p''(x1)/6 with
    // p''(x1) = f0 - 2 f1 + f2 exactly: a = (8 f1 - f0 - f2)/6 (row 2);
    // likewise b = (8 f[n-2] - f[n-3] - f[n-1])/6 (row n-1). The
    // interpolation conditions at nodes 2..n-3 then form a tridiagonal
    // (1, 4, 1) system for rows 3..n-2, and the conditions at nodes 0, 1 and
    // n-2, n-1 give the two outer rows at each end.
    scratch.resize(2 * L);
    double* A = scratch.data();
    double* B = A + L;
    {
        const double *f0 = r(1), *f1 = r(2), *f2 = r(3);
        const double *g0 = r(n - 2), *g1 = r(n - 1), *g2 = r(n);
        for (std::size_t e = 0; e < L; ++e) {
            A[e] = (8.0 * f1[e] - f0[e] - f2[e]) * (1.0 / 6.0);
            B[e] = (8.0 * g1[e] - g0[e] - g2[e]) * (1.0 / 6.0);
        }
    }
    const int first = 3, last = n - 2;  // rows of the tridiagonal system
    if (last >= first) {
        invw.resize(n);
        double w = 4.0;
        invw[first] = 1.0 / w;
        for (int s = first + 1; s <= last; ++s) {
            w = 4.0 - invw[s - 1];
            invw[s] = 1.0 / w;
        }
        // Forward elimination (right-hand sides 6 f minus the known rows).
        {
            double* x = r(first);
            for (std::size_t e = 0; e < L; ++e) x[e] = 6.0 * x[e] - A[e];
            if (last == first)
                for (std::size_t e = 0; e < L; ++e) x[e] = x[e] - B[e];
        }
        for (int s = first + 1; s <= last; ++s) {
            double* x = r(s);
            const double* xp = r(s - 1);
            const double m = invw[s - 1];
            if (s == last) {
                for (std::size_t e = 0; e < L; ++e) x[e] = (6.0 * x[e] - B[e]) - m * xp[e];
            } else {
                for (std::size_t e = 0; e < L; ++e) x[e] = 6.0 * x[e] - m * xp[e];
            }
        }
        // Back substitution.
        {
            double* x = r(last);
            const double m = invw[last];
            for (std::size_t e = 0; e < L; ++e) x[e] = x[e] * m;
        }
        for (int s = last - 1; s >= first; --s) {
            double* x = r(s);
            const double* xn = r(s + 1);
            const double m = invw[s];
            for (std::size_t e = 0; e < L; ++e) x[e] = (x[e] - xn[e]) * m;
        }
    }
    // Outer rows. For n == 4 the system is empty and rows 3 and n-2 are the
    // known rows b and a themselves.
    double *r0 = r(0), *r1 = r(1), *r2 = r(2), *r3 = r(3);
    double *q0 = r(n + 1), *q1 = r(n), *q2 = r(n - 1), *q3 = r(n - 2);
    for (std::size_t e = 0; e < L; ++e) {
        const double f0 = r1[e], f1 = r2[e];
        const double g0 = q1[e], g1 = q2[e];  // f[n-1], f[n-2]
        const double a = A[e], b = B[e];
        const double c3 = n == 4 ? b : r3[e];
        const double d3 = n == 4 ? a : q3[e];
        const double c1 = (6.0 * f1 - 4.0 * a) - c3;
        const double c0 = (6.0 * f0 - 4.0 * c1) - a;
        const double d1 = (6.0 * g1 - 4.0 * b) - d3;
        const double d0 = (6.0 * g0 - 4.0 * d1) - b;
        r0[e] = c0;
        r1[e] = c1;
        r2[e] = a;
        q2[e] = b;
        q1[e] = d1;
        q0[e] = d0;
    }
}

// Work space of fill_line.
struct FillScratch {
    std::vector<int> left, right;
};

// Line of n entries x[p*xs] with exclusion flags m[p*ms]. Every excluded
// entry is replaced by the value at its position of the polynomial (degree
// up to 3) through nearby valid entries: the two nearest valid entries on
// each side of its gap when the gap has valid entries on both sides
// (interpolation), otherwise the run of up to four valid entries next to the
// gap (extrapolation). A line with no valid entry is left as it is. Cyclic
// lines wrap around (positions are then unwrapped, so both sides exist).
void fill_line(double* x, std::ptrdiff_t xs, const std::uint8_t* m, std::ptrdiff_t ms, int n,
               bool cyclic, FillScratch& w) {
    int excluded = 0;
    for (int p = 0; p < n; ++p) excluded += m[p * ms] != 0;
    if (excluded == 0 || excluded == n) return;

    // Distance to the nearest valid entry on each side (0: none).
    w.left.assign(n, 0);
    w.right.assign(n, 0);
    // A cyclic line is swept twice (positions t and t + n are one entry).
    const int rounds = cyclic ? 2 : 1;
    int lastv = -1;
    for (int round = 0, t = 0; round < rounds; ++round)
        for (int p = 0; p < n; ++p, ++t) {
            if (!m[p * ms]) lastv = t;
            else if (lastv >= 0) w.left[p] = t - lastv;
        }
    lastv = -1;
    for (int round = 0, t = rounds * n - 1; round < rounds; ++round)
        for (int p = n - 1; p >= 0; --p, --t) {
            if (!m[p * ms]) lastv = t;
            else if (lastv >= 0) w.right[p] = lastv - t;
        }

    // Entry at unwrapped position q, or false when it is outside a
    // non-cyclic line or excluded.
    auto valid = [&](int q, double& v) {
        if (cyclic) {  // q is within two periods of the line
            while (q < 0) q += n;
            while (q >= n) q -= n;
        } else if (q < 0 || q >= n) {
            return false;
        }
        if (m[q * ms]) return false;
        v = x[q * xs];
        return true;
    };

    for (int p = 0; p < n; ++p) {
        if (!m[p * ms]) continue;
        const int dl = w.left[p], dr = w.right[p];
        // Nodes (offsets from p) and values of the polynomial.
        double xo[4], y[4];
        int cnt = 0;
        if (dl > 0 && dr > 0) {
            for (int s = 0; s < 2; ++s)
                if (valid(p - dl - s, y[cnt])) xo[cnt++] = -(dl + s);
                else break;
            for (int s = 0; s < 2; ++s)
                if (valid(p + dr + s, y[cnt])) xo[cnt++] = dr + s;
                else break;
        } else {
            const int dir = dl > 0 ? -1 : 1;
            const int d = dl > 0 ? dl : dr;
            for (int s = 0; s < 4; ++s)
                if (valid(p + dir * (d + s), y[cnt])) xo[cnt++] = dir * (d + s);
                else break;
        }
        // Lagrange form at offset 0.
        double v = 0.0;
        for (int a = 0; a < cnt; ++a) {
            double l = 1.0;
            for (int b = 0; b < cnt; ++b)
                if (b != a) l *= xo[b] / (xo[b] - xo[a]);
            v += l * y[a];
        }
        x[p * xs] = v;
    }
}

}  // namespace

void spline_coefficients(const double* values, int nR, int nZ, int nPhi, double* coef) {
    if (nR < 1 || nZ < 1 || nPhi < 1) return;
    const std::ptrdiff_t nP = nPhi > 1 ? nPhi - 1 : 1;
    const std::ptrdiff_t NZ = nZ + 2;
    const std::ptrdiff_t rowR = NZ * nP;  // one R slot
    auto slot = [&](std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t k) {
        return ((i + 1) * NZ + (j + 1)) * nP + k;
    };

    // Samples into the node slots; excluded nodes flagged (and set to 0).
    std::vector<std::uint8_t> mask;
    bool any_excluded = false;
    for (std::ptrdiff_t i = 0; i < nR; ++i)
        for (std::ptrdiff_t j = 0; j < nZ; ++j) {
            const double* v = values + (i * nZ + j) * nPhi;
            double* c = coef + slot(i, j, 0);
            const bool closing_bad = nPhi > 1 && !std::isfinite(v[nPhi - 1]);
            for (std::ptrdiff_t k = 0; k < nP; ++k) {
                const bool bad = !std::isfinite(v[k]) || (k == 0 && closing_bad);
                if (bad && !any_excluded) {
                    any_excluded = true;
                    mask.assign(static_cast<std::size_t>(nR) * nZ * nP, 0);
                }
                if (bad) mask[(i * nZ + j) * nP + k] = 1;
                c[k] = bad ? 0.0 : v[k];
            }
        }
    const std::uint8_t* mk = any_excluded ? mask.data() : nullptr;
    FillScratch fs;

    // Periodic solves along phi.
    if (nPhi > 1) {
        for (std::ptrdiff_t i = 0; i < nR; ++i)
            for (std::ptrdiff_t j = 0; j < nZ; ++j) {
                double* line = coef + slot(i, j, 0);
                if (mk)
                    fill_line(line, 1, mk + (i * nZ + j) * nP, 1, static_cast<int>(nP), true, fs);
                cyclic_solve(line, static_cast<int>(nP));
            }
    }

    std::vector<double> invw, scratch;
    // Solves along Z, one R slot at a time (rows of nP entries).
    for (std::ptrdiff_t i = 0; i < nR; ++i) {
        double* block = coef + (i + 1) * rowR;
        if (mk)
            for (std::ptrdiff_t k = 0; k < nP; ++k)
                fill_line(block + nP + k, nP, mk + i * nZ * nP + k, nP, nZ, false, fs);
        solve_rows(block, nZ, static_cast<std::size_t>(nP), static_cast<std::size_t>(nP), invw,
                   scratch);
    }

    // Solves along R (rows of (nZ+2)*nP entries). The Z end slots of a line
    // take the exclusion flags of the nearest node row, so values built there
    // from filled entries are replaced before they can spread along R.
    if (mk)
        for (std::ptrdiff_t jj = 0; jj < NZ; ++jj) {
            const std::ptrdiff_t j = jj == 0 ? 0 : (jj > nZ ? nZ - 1 : jj - 1);
            for (std::ptrdiff_t k = 0; k < nP; ++k)
                fill_line(coef + rowR + jj * nP + k, rowR, mk + j * nP + k, nZ * nP, nR, false, fs);
        }
    solve_rows(coef, nR, static_cast<std::size_t>(rowR), static_cast<std::size_t>(rowR), invw,
               scratch);

    // The B-spline of every excluded node gets a NaN coefficient.
    if (mk) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::ptrdiff_t i = 0; i < nR; ++i)
            for (std::ptrdiff_t j = 0; j < nZ; ++j)
                for (std::ptrdiff_t k = 0; k < nP; ++k)
                    if (mk[(i * nZ + j) * nP + k]) coef[slot(i, j, k)] = nan;
    }
}

bool spline_eval_point(const SplineGrid& g, double R, double Z, double phi, double B[3]) {
    return SplineEval(g).eval(R, Z, phi, B);
}

}  // namespace quix
