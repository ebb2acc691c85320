// Checks of the tricubic B-spline field model: exact reproduction of cubics
// (with and without phi planes, on short axes too), interpolation at the
// nodes, convergence orders on a smooth field, rejection of points outside
// the box and of non-finite input, locality of excluded (NaN) samples, the
// phi reduction, and the cost of one evaluation. Prints OK lines and one
// line per failure, and exits non-zero if any failed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "check.hpp"
#include "field/spline.hpp"

namespace {

// Value and (d/dR, d/dZ, d/dphi) of one analytic component.
struct Exact {
    double v, dR, dZ, dP;
};
using Fn = std::function<Exact(double, double, double)>;

// A sampled field with its spline coefficients.
struct Model {
    std::vector<double> R, Z, P;
    std::vector<double> samples[3];
    std::vector<double> coef[3];
    int nR, nZ, nPhi;

    quix::SplineGrid grid() const {
        return quix::SplineGrid{coef[0].data(), coef[1].data(), coef[2].data(), R.data(), nR,
                                Z.data(), nZ, P.data(), nPhi};
    }
};

std::vector<double> axis(double a, double b, int n) {
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = n == 1 ? a : a + (b - a) * i / (n - 1);
    return x;
}

// Samples of f (phi planes over one period 2*pi/nfp starting at phi0; the
// closing plane repeats the first) and their coefficients.
Model make_model(const Fn f[3], double R0, double R1, int nR, double Z0, double Z1, int nZ,
                 int nPhi, int nfp = 1, double phi0 = 0.0) {
    Model m;
    m.nR = nR;
    m.nZ = nZ;
    m.nPhi = nPhi;
    m.R = axis(R0, R1, nR);
    m.Z = axis(Z0, Z1, nZ);
    m.P = nPhi == 1 ? std::vector<double>{phi0} : axis(phi0, phi0 + quix::TWO_PI / nfp, nPhi);
    for (int c = 0; c < 3; ++c) {
        m.samples[c].resize(static_cast<std::size_t>(nR) * nZ * nPhi);
        for (int i = 0; i < nR; ++i)
            for (int j = 0; j < nZ; ++j)
                for (int k = 0; k < nPhi; ++k) {
                    const int kk = (nPhi > 1 && k == nPhi - 1) ? 0 : k;
                    m.samples[c][(static_cast<std::size_t>(i) * nZ + j) * nPhi + k] =
                        f[c](m.R[i], m.Z[j], m.P[kk]).v;
                }
    }
    for (int c = 0; c < 3; ++c) {
        m.coef[c].assign(quix::spline_coef_size(nR, nZ, nPhi), -999.0);
        quix::spline_coefficients(m.samples[c].data(), nR, nZ, nPhi, m.coef[c].data());
    }
    return m;
}

// Largest errors of values and of the R, Z, phi derivatives against f at
// random points of the box (edges included).
struct Errors {
    double v = 0, dR = 0, dZ = 0, dP = 0;
    int failed = 0;
};

Errors measure(const Model& m, const Fn f[3], int npts, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const quix::SplineEval ev(m.grid());
    Errors e;
    for (int s = 0; s < npts; ++s) {
        double r = m.R.front() + (m.R.back() - m.R.front()) * u(rng);
        double z = m.Z.front() + (m.Z.back() - m.Z.front()) * u(rng);
        if (s % 10 == 1) r = m.R.back();
        if (s % 10 == 2) z = m.Z.front();
        if (s % 10 == 3) r = m.R.front();
        if (s % 10 == 4) z = m.Z.back();
        const double phi = -7.0 + 14.0 * u(rng);
        quix::SplineSample smp;
        double B[3];
        const bool ok = ev.eval_grad(r, z, phi, smp);
        const bool ok2 = ev.eval(r, z, phi, B);
        if (!ok || !ok2) {
            ++e.failed;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            if (!same_bits(B[c], smp.B[c])) ++e.failed;  // eval and eval_grad agree
            const Exact x = f[c](r, z, phi);
            e.v = std::max(e.v, std::fabs(smp.B[c] - x.v));
            e.dR = std::max(e.dR, std::fabs(smp.dR[c] - x.dR));
            e.dZ = std::max(e.dZ, std::fabs(smp.dZ[c] - x.dZ));
            e.dP = std::max(e.dP, std::fabs(smp.dPhi[c] - x.dP));
        }
    }
    return e;
}

// Fields of degree <= 3 in R and in Z (degree n-1 on an axis of n < 4
// nodes), without phi dependence, are reproduced with exact derivatives, for
// nPhi == 1 and nPhi > 1.
void check_polynomials() {
    struct Case {
        int nR, nZ, nPhi, degR, degZ;
    };
    const Case cases[] = {{7, 9, 1, 3, 3},  {4, 5, 1, 3, 3},  {5, 4, 1, 3, 3}, {3, 6, 1, 2, 3},
                          {2, 4, 1, 1, 3},  {6, 3, 1, 3, 2},  {6, 2, 1, 3, 1}, {8, 7, 9, 3, 3},
                          {4, 4, 2, 3, 3},  {5, 6, 3, 3, 3},  {3, 2, 5, 2, 1}, {12, 10, 17, 3, 3}};
    for (const Case& cs : cases) {
        // p(x) = sum a_k x^k truncated at the degree of each axis.
        auto poly = [](const double a[4], int deg, double x, double& d) {
            double v = 0, dv = 0;
            for (int k = deg; k >= 0; --k) {
                dv = dv * x + v;
                v = v * x + a[k];
            }
            d = dv;
            return v;
        };
        const double aR[3][4] = {
            {1.5, -2.0, 0.7, 0.9}, {-0.4, 1.1, -1.3, 0.25}, {2.0, 0.3, 0.5, -0.6}};
        const double aZ[3][4] = {
            {0.2, 1.0, -0.8, 1.2}, {1.0, -0.5, 0.4, -0.9}, {-1.5, 0.6, 0.3, 0.45}};
        const double aR2[4] = {0.3, -0.2, 0.1, 0.05}, aZ2[4] = {-0.1, 0.4, 0.2, -0.3};
        Fn f[3];
        for (int c = 0; c < 3; ++c) {
            f[c] = [=](double R, double Z, double) {
                double dr, dz, dr2, dz2;
                const double pr = poly(aR[c], cs.degR, R, dr), pz = poly(aZ[c], cs.degZ, Z, dz);
                const double pr2 = poly(aR2, cs.degR, R, dr2), pz2 = poly(aZ2, cs.degZ, Z, dz2);
                // A sum of two tensor products (not separable as one).
                return Exact{pr * pz + pr2 * pz2, dr * pz + dr2 * pz2, pr * dz + pr2 * dz2, 0.0};
            };
        }
        const Model m = make_model(f, 1.0, 2.2, cs.nR, -0.9, 0.8, cs.nZ, cs.nPhi, 3, 0.4);
        const Errors e = measure(m, f, 3000, 11u + cs.nR * 100 + cs.nZ * 10 + cs.nPhi);
        const double tol = 1e-12 * 10.0;  // field magnitudes are O(10)
        CHECK(e.failed == 0, "polynomial nR=%d nZ=%d nPhi=%d: %d failed evaluations", cs.nR, cs.nZ,
              cs.nPhi, e.failed);
        CHECK(e.v < tol && e.dR < 10 * tol && e.dZ < 10 * tol && e.dP < 10 * tol,
              "polynomial nR=%d nZ=%d nPhi=%d: errors %.3g %.3g %.3g %.3g", cs.nR, cs.nZ, cs.nPhi,
              e.v, e.dR, e.dZ, e.dP);
        std::printf("OK polynomial deg (%d, %d) on %dx%dx%d: max errors value %.2g, d/dR %.2g, "
                    "d/dZ %.2g, d/dphi %.2g\n",
                    cs.degR, cs.degZ, cs.nR, cs.nZ, cs.nPhi, e.v, e.dR, e.dZ, e.dP);
    }
}

// The smooth field of the convergence study (nfp = 1).
void smooth_field(Fn f[3]) {
    f[0] = [](double R, double Z, double p) {
        return Exact{std::sin(2 * R) * std::cos(Z) * std::cos(3 * p),
                     2 * std::cos(2 * R) * std::cos(Z) * std::cos(3 * p),
                     -std::sin(2 * R) * std::sin(Z) * std::cos(3 * p),
                     -3 * std::sin(2 * R) * std::cos(Z) * std::sin(3 * p)};
    };
    f[1] = [](double R, double Z, double p) {
        return Exact{std::cos(R) * std::sin(2 * Z) * std::sin(2 * p) + 0.5 * std::exp(-R * Z),
                     -std::sin(R) * std::sin(2 * Z) * std::sin(2 * p) - 0.5 * Z * std::exp(-R * Z),
                     2 * std::cos(R) * std::cos(2 * Z) * std::sin(2 * p) -
                         0.5 * R * std::exp(-R * Z),
                     2 * std::cos(R) * std::sin(2 * Z) * std::cos(2 * p)};
    };
    f[2] = [](double R, double Z, double p) {
        const double g = 1.0 + 0.2 * std::cos(p - Z);
        return Exact{g / R, -g / (R * R), 0.2 * std::sin(p - Z) / R, -0.2 * std::sin(p - Z) / R};
    };
}

// Values converge with order 4, first derivatives with order 3.
void check_convergence() {
    Fn f[3];
    smooth_field(f);
    const int levels = 4;
    Errors e[levels];
    for (int l = 0; l < levels; ++l) {
        const int n = 10 << l;  // cells per axis in R and Z
        const int np = 16 << l;  // cells in phi
        const Model m = make_model(f, 1.0, 2.5, n + 1, -1.0, 1.0, n + 1, np + 1);
        e[l] = measure(m, f, 20000, 77u);
        CHECK(e[l].failed == 0, "convergence level %d: %d failed evaluations", l, e[l].failed);
    }
    std::printf("OK convergence: max errors per level (value, d/dR, d/dZ, d/dphi)\n");
    for (int l = 0; l < levels; ++l)
        std::printf("   h/%d: %.3e %.3e %.3e %.3e\n", 1 << l, e[l].v, e[l].dR, e[l].dZ, e[l].dP);
    for (int l = 1; l < levels; ++l) {
        const double ov = std::log2(e[l - 1].v / e[l].v);
        const double oR = std::log2(e[l - 1].dR / e[l].dR);
        const double oZ = std::log2(e[l - 1].dZ / e[l].dZ);
        const double oP = std::log2(e[l - 1].dP / e[l].dP);
        std::printf("   orders h/%d -> h/%d: value %.2f, d/dR %.2f, d/dZ %.2f, d/dphi %.2f\n",
                    1 << (l - 1), 1 << l, ov, oR, oZ, oP);
        CHECK(ov > 3.6 && ov < 4.6, "value order %.2f", ov);
        CHECK(oR > 2.6 && oR < 3.6 && oZ > 2.6 && oZ < 3.6, "derivative orders %.2f %.2f", oR, oZ);
        CHECK(oP > 2.6, "phi derivative order %.2f", oP);
    }
}

// The spline takes the sample values at every node (closing plane and
// box edges included), for random samples.
void check_nodes() {
    struct Case {
        int nR, nZ, nPhi;
    };
    const Case cases[] = {{13, 11, 9}, {4, 5, 2}, {3, 2, 3}, {6, 7, 1}, {2, 2, 1}, {5, 4, 65}};
    for (const Case& cs : cases) {
        std::mt19937_64 rng(5u + cs.nPhi);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        Model m;
        m.nR = cs.nR;
        m.nZ = cs.nZ;
        m.nPhi = cs.nPhi;
        m.R = axis(0.5, 1.7, cs.nR);
        m.Z = axis(-0.3, 0.9, cs.nZ);
        m.P = cs.nPhi == 1 ? std::vector<double>{0.0}
                           : axis(-0.2, -0.2 + quix::TWO_PI / 4, cs.nPhi);
        for (int c = 0; c < 3; ++c) {
            auto& s = m.samples[c];
            s.resize(static_cast<std::size_t>(cs.nR) * cs.nZ * cs.nPhi);
            for (auto& v : s) v = u(rng);
            if (cs.nPhi > 1)
                for (int ij = 0; ij < cs.nR * cs.nZ; ++ij)
                    s[ij * cs.nPhi + cs.nPhi - 1] = s[ij * cs.nPhi];
            m.coef[c].resize(quix::spline_coef_size(cs.nR, cs.nZ, cs.nPhi));
            quix::spline_coefficients(s.data(), cs.nR, cs.nZ, cs.nPhi, m.coef[c].data());
        }
        const quix::SplineEval ev(m.grid());
        double err = 0;
        int failed = 0;
        for (int i = 0; i < cs.nR; ++i)
            for (int j = 0; j < cs.nZ; ++j)
                for (int k = 0; k < cs.nPhi; ++k) {
                    double B[3];
                    if (!ev.eval(m.R[i], m.Z[j], m.P[k], B)) {
                        ++failed;
                        continue;
                    }
                    for (int c = 0; c < 3; ++c) {
                        const double f = m.samples[c][(i * cs.nZ + j) * cs.nPhi + k];
                        err = std::max(err, std::fabs(B[c] - f));
                    }
                }
        CHECK(failed == 0 && err < 1e-13, "nodes %dx%dx%d: error %.3g, %d failed", cs.nR, cs.nZ,
              cs.nPhi, err, failed);
        std::printf("OK interpolation at the nodes of %dx%dx%d (random samples): max error %.2g\n",
                    cs.nR, cs.nZ, cs.nPhi, err);
    }
}

// Points outside the box and non-finite input give false and NaN; the
// box edges themselves evaluate.
void check_outside() {
    Fn f[3];
    smooth_field(f);
    const Model m = make_model(f, 1.0, 2.0, 11, -0.5, 0.5, 9, 13);
    const quix::SplineEval ev(m.grid());
    const double nan = std::nan(""), inf = INFINITY;
    const double eps = 1e-12;
    const double bad[][3] = {{1.0 - eps, 0.0, 0.3}, {2.0 + eps, 0.0, 0.3}, {1.5, -0.5 - eps, 0.3},
                             {1.5, 0.5 + eps, 0.3}, {nan, 0.0, 0.3},       {1.5, nan, 0.3},
                             {1.5, 0.0, nan},       {inf, 0.0, 0.3},       {1.5, -inf, 0.3},
                             {1.5, 0.0, inf},       {1.5, 0.0, -inf},      {-1.5, 0.0, 0.0}};
    for (const auto& p : bad) {
        double B[3] = {1, 2, 3};
        quix::SplineSample s;
        const bool a = ev.eval(p[0], p[1], p[2], B);
        const bool b = ev.eval_grad(p[0], p[1], p[2], s);
        double B2[3];
        const bool c = quix::spline_eval_point(m.grid(), p[0], p[1], p[2], B2);
        CHECK(!a && !b && !c, "accepted (%g, %g, %g)", p[0], p[1], p[2]);
        CHECK(std::isnan(B[0]) && std::isnan(B[1]) && std::isnan(B[2]) && std::isnan(s.B[0]) &&
                  std::isnan(s.dR[1]) && std::isnan(s.dPhi[2]) && std::isnan(B2[0]),
              "outputs not NaN at (%g, %g, %g)", p[0], p[1], p[2]);
    }
    CHECK(!ev.inside_rz(2.0 + eps, 0.0) && ev.inside_rz(2.0, 0.5) && !ev.inside_rz(nan, 0.0),
          "inside_rz");
    // Corners of the box (the last cell with t = 1) take the samples.
    const int corners[][2] = {{0, 0}, {10, 8}, {0, 8}, {10, 0}};
    for (const auto& p : corners) {
        double B[3];
        CHECK(ev.eval(m.R[p[0]], m.Z[p[1]], m.P[4], B), "corner (%d, %d)", p[0], p[1]);
        for (int c = 0; c < 3; ++c)
            CHECK(std::fabs(B[c] - m.samples[c][(p[0] * 9 + p[1]) * 13 + 4]) < 1e-13,
                  "corner value c=%d", c);
    }
    // The free function agrees with the evaluator bit for bit.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int s = 0; s < 200; ++s) {
        const double r = 1.0 + u(rng), z = -0.5 + u(rng), phi = 20 * u(rng) - 10;
        double B[3], B2[3];
        ev.eval(r, z, phi, B);
        quix::spline_eval_point(m.grid(), r, z, phi, B2);
        CHECK(same_bits(B[0], B2[0]) && same_bits(B[1], B2[1]) && same_bits(B[2], B2[2]),
              "spline_eval_point differs");
    }
    // Degenerate grids are rejected, not read.
    quix::SplineGrid g = m.grid();
    g.nR = 1;
    double B[3];
    CHECK(!quix::SplineEval(g).eval(1.0, 0.0, 0.0, B) && std::isnan(B[0]), "nR = 1");
    g = m.grid();
    std::vector<double> flatP(13, 0.5);
    g.Phi_grid = flatP.data();
    CHECK(!quix::SplineEval(g).eval(1.5, 0.0, 0.0, B), "zero period");
    std::printf("OK points outside the box and non-finite input are rejected\n");
}

// Excluded (non-finite) samples make a component NaN exactly on the cells
// whose 4x4x4 coefficient support holds one of them; elsewhere it stays
// close to the spline of complete data.
void check_excluded() {
    Fn f[3];
    smooth_field(f);
    const int nR = 41, nZ = 37, nPhi = 33;
    const Model full = make_model(f, 1.0, 2.5, nR, -1.0, 1.0, nZ, nPhi);
    Model m = full;
    const std::size_t n = static_cast<std::size_t>(nR) * nZ * nPhi;
    std::vector<std::vector<char>> excl(3, std::vector<char>(n, 0));
    auto exclude = [&](int c, int i, int j, int k, double v) {
        m.samples[c][(i * nZ + j) * nPhi + k] = v;
        excl[c][(i * nZ + j) * nPhi + k] = 1;
    };
    exclude(0, 20, 18, 10, NAN);  // one interior node
    for (int i = 30; i < 34; ++i)  // a block reaching the top Z edge
        for (int j = 31; j < nZ; ++j)
            for (int k = 3; k < 7; ++k) exclude(1, i, j, k, INFINITY);
    for (int j = 0; j < nZ; ++j)  // a full Z column at one plane, the first
        exclude(2, 5, j, 0, NAN);
    exclude(2, 0, 0, 20, NAN);  // a corner node
    exclude(2, 12, 3, nPhi - 1, NAN);  // closing plane only
    for (int c = 0; c < 3; ++c) {
        m.coef[c].assign(m.coef[c].size(), -1.0);
        quix::spline_coefficients(m.samples[c].data(), nR, nZ, nPhi, m.coef[c].data());
    }
    // Cell reach of the exclusions: a component is NaN at a point when an
    // excluded node lies within the 4x4x4 support of its cell.
    const double hR = 1.5 / (nR - 1), hZ = 2.0 / (nZ - 1), hP = quix::TWO_PI / (nPhi - 1);
    auto near_excluded = [&](int c, double r, double z, double phi) {
        const int iR = std::min(static_cast<int>((r - 1.0) / hR), nR - 2);
        const int iZ = std::min(static_cast<int>((z + 1.0) / hZ), nZ - 2);
        const double reduced = quix::mod_period(phi, quix::TWO_PI);
        const int iP = std::min(static_cast<int>(reduced / hP), nPhi - 2);
        for (int a = iR - 1; a <= iR + 2; ++a)
            for (int b = iZ - 1; b <= iZ + 2; ++b)
                for (int q = iP - 1; q <= iP + 2; ++q) {
                    if (a < 0 || a >= nR || b < 0 || b >= nZ) continue;
                    const int k = (q + (nPhi - 1)) % (nPhi - 1);
                    if (excl[c][(a * nZ + b) * nPhi + k]) return true;
                    if (k == 0 && excl[c][(a * nZ + b) * nPhi + nPhi - 1]) return true;
                }
        return false;
    };
    const quix::SplineEval ev(m.grid()), ev_full(full.grid());
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double worst_far = 0, worst_near = 0;
    int wrong_nan = 0, nan_points = 0;
    for (int s = 0; s < 200000; ++s) {
        const double r = 1.0 + 1.5 * u(rng), z = -1.0 + 2.0 * u(rng), phi = quix::TWO_PI * u(rng);
        quix::SplineSample a, b;
        const bool ok = ev.eval_grad(r, z, phi, a);
        ev_full.eval_grad(r, z, phi, b);
        bool any_near = false;
        for (int c = 0; c < 3; ++c) {
            const bool near = near_excluded(c, r, z, phi);
            any_near = any_near || near;
            if (near != std::isnan(a.B[c])) ++wrong_nan;
            if (near) {
                ++nan_points;
                continue;
            }
            const double d = std::fabs(a.B[c] - b.B[c]);
            worst_near = std::max(worst_near, d);
        }
        if (ok == any_near) ++wrong_nan;
    }
    // Interpolation error of the complete data, for scale.
    double err_full = 0;
    for (int s = 0; s < 20000; ++s) {
        const double r = 1.0 + 1.5 * u(rng), z = -1.0 + 2.0 * u(rng), phi = quix::TWO_PI * u(rng);
        double b[3];
        ev_full.eval(r, z, phi, b);
        for (int c = 0; c < 3; ++c)
            err_full = std::max(err_full, std::fabs(b[c] - f[c](r, z, phi).v));
    }
    // Component 0 at points at least 9 cells (in R) from its excluded node.
    for (int s = 0; s < 20000; ++s) {
        const double r = 1.0 + 0.4 * u(rng), z = -1.0 + 2.0 * u(rng), phi = quix::TWO_PI * u(rng);
        double a[3], b[3];
        ev.eval(r, z, phi, a);
        ev_full.eval(r, z, phi, b);
        worst_far = std::max(worst_far, std::fabs(a[0] - b[0]));
    }
    CHECK(wrong_nan == 0, "NaN cells do not match the reach of the exclusions: %d", wrong_nan);
    CHECK(nan_points > 0, "no NaN point drawn");
    CHECK(worst_near < 3 * err_full, "valid cells next to exclusions differ by %.3g (error %.3g)",
          worst_near, err_full);
    CHECK(worst_far < 1e-3 * err_full, "cells far from exclusions differ by %.3g (error %.3g)",
          worst_far, err_full);
    // All samples excluded: nothing to fit, every coefficient NaN, no crash.
    std::vector<double> none(4 * 5 * 6, NAN), cf(quix::spline_coef_size(4, 5, 6));
    quix::spline_coefficients(none.data(), 4, 5, 6, cf.data());
    int finite = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k) finite += std::isfinite(cf[((i + 1) * 7 + j + 1) * 5 + k]);
    CHECK(finite == 0, "all-excluded grid has %d finite node coefficients", finite);
    std::printf("OK excluded samples: NaN exactly on their cell reach (%d component values), "
                "elsewhere max change %.2g next to them, %.2g 9 cells away (interpolation "
                "error %.2g)\n",
                nan_points, worst_near, worst_far, err_full);
}

// The field is periodic in phi with the field period.
void check_phi_reduction() {
    Fn f[3];
    smooth_field(f);
    const int nfp = 5;
    // Build the field on one period of a 5-fold field: phi -> nfp*phi.
    Fn g[3];
    for (int c = 0; c < 3; ++c)
        g[c] = [=](double R, double Z, double p) { return f[c](R, Z, nfp * p); };
    const Model m = make_model(g, 1.0, 2.0, 12, -0.5, 0.5, 10, 25, nfp, -0.3);
    const quix::SplineEval ev(m.grid());
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double worst = 0;
    int failed = 0;
    const double P = quix::TWO_PI / nfp;
    for (int s = 0; s < 5000; ++s) {
        const double r = 1.0 + u(rng), z = -0.5 + u(rng);
        double phi = -0.3 + P * u(rng);
        if (s % 50 == 0) phi = m.P[s / 50 % 25];  // planes, the closing one included
        quix::SplineSample ref;
        if (!ev.eval_grad(r, z, phi, ref)) ++failed;
        for (int k = -3; k <= 3; ++k) {
            quix::SplineSample x;
            if (!ev.eval_grad(r, z, phi + k * P, x)) ++failed;
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst, std::fabs(x.B[c] - ref.B[c]));
                worst = std::max(worst, std::fabs(x.dPhi[c] - ref.dPhi[c]) / 30.0);
            }
        }
    }
    CHECK(failed == 0 && worst < 1e-12, "phi reduction: worst %.3g, %d failed", worst, failed);
    std::printf("OK phi reduction over m = -3..3 periods (nfp = %d): max difference %.2g\n", nfp,
                worst);
}

// The fast reduction of phi agrees with mod_period bit for bit, near
// multiples of the period, for negative angles and far from the origin.
void check_reduce_period() {
    std::mt19937_64 rng(33);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double periods[] = {quix::TWO_PI, quix::TWO_PI / 5, quix::TWO_PI / 3, 0.1, 1.0, 3.0,
                              quix::TWO_PI / 7 * (1 + 1e-15)};
    long differ = 0, tried = 0;
    for (double P : periods) {
        const quix::detail::PeriodSplit sp = quix::detail::split_period(P);
        for (int s = 0; s < 400000; ++s) {
            double x;
            const int kind = s % 5;
            if (kind == 0) x = (2 * u(rng) - 1) * 50;
            else if (kind == 1) x = (2 * u(rng) - 1) * 1e6;
            else if (kind == 2) x = (2 * u(rng) - 1) * 1e9;  // beyond 2^25 periods
            else {
                // next to a multiple of P, a few ulps either way
                const double n = std::floor((2 * u(rng) - 1) * (kind == 3 ? 100 : 3e7));
                x = n * P;
                const int steps = static_cast<int>(u(rng) * 9) - 4;
                for (int t = 0; t < std::abs(steps); ++t)
                    x = std::nextafter(x, steps > 0 ? INFINITY : -INFINITY);
            }
            ++tried;
            if (!same_bits(quix::detail::reduce_period(x, sp), quix::mod_period(x, P))) {
                if (differ < 5)
                    std::printf("   reduce_period(%.17g, %.17g) = %.17g, mod_period %.17g\n", x, P,
                                quix::detail::reduce_period(x, sp), quix::mod_period(x, P));
                ++differ;
            }
        }
        CHECK(same_bits(quix::detail::reduce_period(-0.0, sp), quix::mod_period(-0.0, P)), "-0");
        CHECK(same_bits(quix::detail::reduce_period(-P, sp), quix::mod_period(-P, P)), "-P");
        CHECK(same_bits(quix::detail::reduce_period(P, sp), quix::mod_period(P, P)), "P");
    }
    CHECK(differ == 0, "reduce_period differs from mod_period for %ld of %ld angles", differ,
          tried);
    std::printf("OK phi reduction equals mod_period bit for bit (%ld angles)\n", tried);
}

// Best time per call (ns) of eval and of eval_grad over the points.
void time_calls(const quix::SplineEval& ev, const std::vector<double>& pts, double& t_eval,
                double& t_grad, double& sink) {
    const std::size_t n = pts.size() / 3;
    t_eval = t_grad = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto a = std::chrono::steady_clock::now();
        for (std::size_t s = 0; s < n; ++s) {
            double B[3];
            ev.eval(pts[3 * s], pts[3 * s + 1], pts[3 * s + 2], B);
            sink += B[0] + B[1] + B[2];
        }
        const auto b = std::chrono::steady_clock::now();
        for (std::size_t s = 0; s < n; ++s) {
            quix::SplineSample x;
            ev.eval_grad(pts[3 * s], pts[3 * s + 1], pts[3 * s + 2], x);
            sink += x.B[0] + x.dR[1] + x.dZ[2] + x.dPhi[0];
        }
        const auto c = std::chrono::steady_clock::now();
        t_eval = std::min(t_eval, std::chrono::duration<double, std::nano>(b - a).count() / n);
        t_grad = std::min(t_grad, std::chrono::duration<double, std::nano>(c - b).count() / n);
    }
}

// Cost of one eval / eval_grad on a 100x100x33 grid (and its axisymmetric
// counterpart) at random points, and at points that follow one another along
// a curve as in a line tracer; cost of the coefficients.
void timing() {
    Fn f[3];
    smooth_field(f);
    const Model m = make_model(f, 1.0, 2.5, 100, -1.0, 1.0, 100, 33);
    const Model m2 = make_model(f, 1.0, 2.5, 100, -1.0, 1.0, 100, 1);
    const int n = 1 << 20;
    std::vector<double> random(3 * n), path(3 * n);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int s = 0; s < n; ++s) {
        random[3 * s] = 1.0 + 1.5 * u(rng);
        random[3 * s + 1] = -1.0 + 2.0 * u(rng);
        random[3 * s + 2] = 40 * u(rng) - 20;
        const double phi = 0.01 * s;
        path[3 * s] = 1.75 + 0.5 * std::cos(0.37 * phi);
        path[3 * s + 1] = 0.5 * std::sin(0.37 * phi);
        path[3 * s + 2] = phi;
    }
    double sink = 0, te, tg, te_p, tg_p, te_a, tg_a;
    time_calls(quix::SplineEval(m.grid()), random, te, tg, sink);
    time_calls(quix::SplineEval(m.grid()), path, te_p, tg_p, sink);
    time_calls(quix::SplineEval(m2.grid()), random, te_a, tg_a, sink);
    std::printf("OK timing per call on 100x100x33: eval %.1f ns, eval_grad %.1f ns (random "
                "points); eval %.1f ns, eval_grad %.1f ns (along a curve); axisymmetric "
                "100x100x1: eval %.1f ns, eval_grad %.1f ns (random)\n",
                te, tg, te_p, tg_p, te_a, tg_a);
    // Coefficients of one component.
    const int bR = 200, bZ = 200, bP = 65;
    std::vector<double> big(static_cast<std::size_t>(bR) * bZ * bP);
    std::vector<double> cf(quix::spline_coef_size(bR, bZ, bP));
    for (std::size_t s = 0; s < big.size(); ++s) big[s] = std::sin(0.001 * s);
    const auto t0 = std::chrono::steady_clock::now();
    quix::spline_coefficients(big.data(), bR, bZ, bP, cf.data());
    const double build =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("OK timing of the coefficients of one component on %dx%dx%d: %.1f ms "
                "(checksum %.6g)\n",
                bR, bZ, bP, 1e3 * build, sink + cf[12345]);
}

}  // namespace

int main() {
    check_polynomials();
    check_convergence();
    check_nodes();
    check_outside();
    check_excluded();
    check_phi_reduction();
    check_reduce_period();
    timing();
    return report();
}
