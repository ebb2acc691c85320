// Checks of the tangent-map kernels that have no Python entry point: the
// slopes and their Jacobian against separate interp3d_grad calls (bit for
// bit), the coupled RK4 step against a literal transcription, the step
// sequence of the span integrator, interval edge cases, eig_abs_2x2 and the
// fixed-point classification. Prints one line per failure and exits
// non-zero if any.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "field/field.hpp"
#include "tangent/classify.hpp"
#include "tangent/newton.hpp"
#include "tangent/tangent.hpp"

// A sampled field that owns its arrays.
struct Grid {
    std::vector<double> R, Z, P, BR, BZ, BPhi;
    quix::FieldGrid g() const {
        return {BR.data(), BZ.data(), BPhi.data(), R.data(), (int)R.size(),
                Z.data(),  (int)Z.size(), P.data(), (int)P.size()};
    }
};

// Axes R in [1, 1.5], Z in [-0.3, 0.3], phi over a full turn (slightly
// non-uniform); components from f(R, Z, phi, component).
template <class F>
static Grid make_grid(int nR, int nZ, int nPhi, F f) {
    Grid G;
    for (int i = 0; i < nR; ++i) G.R.push_back(1.0 + 0.5 * i / (nR - 1));
    for (int j = 0; j < nZ; ++j) G.Z.push_back(-0.3 + 0.6 * j / (nZ - 1));
    for (int k = 0; k < nPhi; ++k)
        G.P.push_back(nPhi == 1 ? 0.0
                                : 2 * quix::PI * k / (nPhi - 1) +
                                      0.05 * (k % 2) * (k < nPhi - 1));
    for (int i = 0; i < nR; ++i)
        for (int j = 0; j < nZ; ++j)
            for (int k = 0; k < nPhi; ++k) {
                G.BR.push_back(f(G.R[i], G.Z[j], G.P[k], 0));
                G.BZ.push_back(f(G.R[i], G.Z[j], G.P[k], 1));
                G.BPhi.push_back(f(G.R[i], G.Z[j], G.P[k], 2));
            }
    return G;
}

// tangent_rhs written out with one interp3d_grad call per component.
static bool ref_rhs(const quix::FieldGrid& g, double R, double Z, double phi,
                    quix::TangentSlope& s) {
    double br, brR, brZ, bp, bpR, bpZ, bz, bzR, bzZ;
    auto grad = [&](double& v, double& dR, double& dZ, const double* d) {
        return quix::interp3d_grad(v, dR, dZ, d, g.R_grid, g.nR, g.Z_grid, g.nZ,
                                   g.Phi_grid, g.nPhi, R, Z, phi);
    };
    if (!grad(br, brR, brZ, g.BR)) return false;
    if (!grad(bp, bpR, bpZ, g.BPhi)) return false;
    if (!grad(bz, bzR, bzZ, g.BZ)) return false;
    if (std::fabs(bp) <= 1e-12) {
        s = {0, 0, 0, 0, 0, 0};
        return true;
    }
    const double b = 1.0 / bp, b2 = b / bp;
    s.fR = br * R * b;
    s.fZ = bz * R * b;
    s.ARR = (brR * b - bpR * br * b2) * R + br * b;
    s.ARZ = (brZ * b - bpZ * br * b2) * R;
    s.AZR = (bzR * b - bpR * bz * b2) * R + bz * b;
    s.AZZ = (bzZ * b - bpZ * bz * b2) * R;
    return true;
}

// The coupled RK4 step written out literally on ref_rhs.
static bool ref_step(const quix::FieldGrid& g, double& R, double& Z, double* M,
                     double phi, double h) {
    auto AM = [](const quix::TangentSlope& s, const double* m, double* K) {
        K[0] = s.ARR * m[0] + s.ARZ * m[2];
        K[1] = s.ARR * m[1] + s.ARZ * m[3];
        K[2] = s.AZR * m[0] + s.AZZ * m[2];
        K[3] = s.AZR * m[1] + s.AZZ * m[3];
    };
    quix::TangentSlope k1, k2, k3, k4;
    double K1[4], K2[4], K3[4], K4[4], T[4];
    if (!ref_rhs(g, R, Z, phi, k1)) return false;
    AM(k1, M, K1);
    for (int i = 0; i < 4; ++i) T[i] = M[i] + h / 2 * K1[i];
    if (!ref_rhs(g, R + h / 2 * k1.fR, Z + h / 2 * k1.fZ, phi + h / 2, k2)) return false;
    AM(k2, T, K2);
    for (int i = 0; i < 4; ++i) T[i] = M[i] + h / 2 * K2[i];
    if (!ref_rhs(g, R + h / 2 * k2.fR, Z + h / 2 * k2.fZ, phi + h / 2, k3)) return false;
    AM(k3, T, K3);
    for (int i = 0; i < 4; ++i) T[i] = M[i] + h * K3[i];
    if (!ref_rhs(g, R + h * k3.fR, Z + h * k3.fZ, phi + h, k4)) return false;
    AM(k4, T, K4);
    R = R + (h / 6) * (k1.fR + 2 * k2.fR + 2 * k3.fR + k4.fR);
    Z = Z + (h / 6) * (k1.fZ + 2 * k2.fZ + 2 * k3.fZ + k4.fZ);
    for (int i = 0; i < 4; ++i) M[i] = M[i] + (h / 6) * (K1[i] + 2 * K2[i] + 2 * K3[i] + K4[i]);
    return true;
}

static double smooth(double R, double Z, double p, int c) {
    const double x = R - 1.25;
    if (c == 0) return -1.5 * Z + 0.3 * x * std::cos(p) + 0.2 * x * x;
    if (c == 1) return 1.5 * x + 0.4 * Z * std::sin(2 * p) - 0.3 * x * Z;
    return 1.0 + 0.2 * x - 0.1 * Z + 0.05 * std::cos(p);
}

// Random grids (some with non-finite samples and patches of tiny BPhi):
// fused slopes and steps equal the literal ones bit for bit, and a failed
// step leaves its inputs as they were.
static void check_against_literal(int nR, int nZ, int nPhi, double bad_share,
                                  unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Grid G = make_grid(nR, nZ, nPhi, [&](double R, double Z, double p, int c) -> double {
        const double r = u(rng);
        if (r < bad_share) return u(rng) < 0.5 ? NAN : INFINITY;
        if (c == 2 && r < 2 * bad_share) return 1e-13;  // vanishing BPhi
        return smooth(R, Z, p, c) + 0.05 * (2 * u(rng) - 1);
    });
    const quix::FieldGrid g = G.g();
    quix::FieldEval ev(g);
    int n_ok = 0, n_fail = 0;
    for (int s = 0; s < 3000; ++s) {
        const double R = 0.95 + 0.6 * u(rng), Z = -0.35 + 0.7 * u(rng);
        const double phi = -15 + 30 * u(rng);
        quix::TangentSlope a{1, 2, 3, 4, 5, 6}, b{1, 2, 3, 4, 5, 6};
        const bool oa = quix::tangent_rhs(ev, R, Z, phi, a);
        const bool ob = ref_rhs(g, R, Z, phi, b);
        CHECK(oa == ob, "rhs success R=%g Z=%g phi=%g", R, Z, phi);
        if (oa && ob) {
            CHECK(same_bits(a.fR, b.fR) && same_bits(a.fZ, b.fZ) && same_bits(a.ARR, b.ARR) &&
                      same_bits(a.ARZ, b.ARZ) && same_bits(a.AZR, b.AZR) &&
                      same_bits(a.AZZ, b.AZZ),
                  "rhs values R=%g Z=%g phi=%g", R, Z, phi);
        }
        const double h = (u(rng) < 0.5 ? -1 : 1) * 0.2 * u(rng);
        double Ra = R, Za = Z, Ma[4] = {1, 0.5, -0.25, 2};
        double Rb = R, Zb = Z, Mb[4] = {1, 0.5, -0.25, 2};
        const bool sa = quix::rk4_step_DX_pol(ev, Ra, Za, Ma, phi, h);
        const bool sb = ref_step(g, Rb, Zb, Mb, phi, h);
        CHECK(sa == sb, "step success R=%g Z=%g phi=%g h=%g", R, Z, phi, h);
        bool same = same_bits(Ra, Rb) && same_bits(Za, Zb);
        for (int i = 0; i < 4; ++i) same = same && same_bits(Ma[i], Mb[i]);
        CHECK(same, "step values R=%g Z=%g phi=%g h=%g", R, Z, phi, h);
        if (!sa) {
            CHECK(same_bits(Ra, R) && same_bits(Za, Z) && Ma[0] == 1 && Ma[1] == 0.5 &&
                      Ma[2] == -0.25 && Ma[3] == 2,
                  "failed step moved its inputs");
            ++n_fail;
        } else {
            ++n_ok;
        }
        // The Python-free signature gives the same step.
        double Rc = R, Zc = Z, m11 = 1, m12 = 0.5, m21 = -0.25, m22 = 2;
        const bool sc = quix::rk4_step_DX_pol(Rc, Zc, m11, m12, m21, m22, phi, h, g.BR, g.BZ,
                                              g.BPhi, g.R_grid, g.nR, g.Z_grid, g.nZ,
                                              g.Phi_grid, g.nPhi);
        CHECK(sc == sa && same_bits(Rc, Ra) && same_bits(m12, Ma[1]) && same_bits(m21, Ma[2]),
              "grid signature");
    }
    CHECK(n_ok > 300 && n_fail > 100, "both outcomes exercised: %d ok, %d failed", n_ok,
          n_fail);
}

// DX_pol_span over +-0.12 with DPhi = +-0.05 is exactly the composition of
// steps 0.05, 0.05 and the remaining 0.02 (signed like the span).
static void check_step_sequence() {
    Grid G = make_grid(17, 13, 9, smooth);
    const quix::FieldGrid g = G.g();
    for (double sign : {1.0, -1.0}) {
        for (double dphi : {0.05, -0.05}) {
            const double phi0 = 0.7, span = sign * 0.12;
            double R = 1.3, Z = 0.05, DX[4];
            quix::FieldEval ev(g);
            CHECK(quix::DX_pol_span(ev, R, Z, DX, phi0, span, dphi), "span integrates");
            // literal composition
            quix::FieldEval ev2(g);
            double Rr = 1.3, Zr = 0.05, M[4] = {1, 0, 0, 1}, phi = phi0;
            const double end = phi0 + span;
            const double steps[3] = {sign * 0.05, sign * 0.05, 0};
            for (int i = 0; i < 3; ++i) {
                const double h = i < 2 ? steps[i] : sign * std::fabs(end - phi);
                if (i == 2)
                    CHECK(std::fabs(std::fabs(h) - 0.02) < 1e-15, "last step %.17g", h);
                CHECK(quix::rk4_step_DX_pol(ev2, Rr, Zr, M, phi, h), "literal step");
                phi = phi + h;
            }
            bool same = same_bits(R, Rr) && same_bits(Z, Zr);
            for (int i = 0; i < 4; ++i) same = same && same_bits(DX[i], M[i]);
            CHECK(same, "sequence of span %g with DPhi %g", span, dphi);
            // three equal steps of 0.04 give another result
            quix::FieldEval ev3(g);
            double Re = 1.3, Ze = 0.05, Me[4] = {1, 0, 0, 1};
            for (int i = 0; i < 3; ++i)
                quix::rk4_step_DX_pol(ev3, Re, Ze, Me, phi0 + i * sign * 0.04, sign * 0.04);
            CHECK(!same_bits(Re, R) && !same_bits(Me[0], DX[0]), "equal steps differ");
        }
    }
    // m_turns = 1 is the span 2*pi, step for step.
    double Ra = 1.3, Za = 0.05, Rb = 1.3, Zb = 0.05, A[4], B[4];
    CHECK(quix::DX_pol_m_turns(Ra, Za, A, 0.4, 1, 0.05, g.BR, g.BZ, g.BPhi, g.R_grid, g.nR,
                               g.Z_grid, g.nZ, g.Phi_grid, g.nPhi),
          "one turn");
    CHECK(quix::DX_pol_span(Rb, Zb, B, 0.4, 2 * quix::PI, -0.05, g.BR, g.BZ, g.BPhi, g.R_grid,
                            g.nR, g.Z_grid, g.nZ, g.Phi_grid, g.nPhi),
          "span 2 pi");
    bool same = same_bits(Ra, Rb) && same_bits(Za, Zb);
    for (int i = 0; i < 4; ++i) same = same && same_bits(A[i], B[i]);
    CHECK(same, "m_turns = 1 equals span 2*pi");
}

static void check_intervals() {
    // Purely toroidal field: the identity, the point does not move.
    Grid T = make_grid(5, 4, 3, [](double, double, double p, int c) -> double {
        return c == 2 ? 2.0 + std::sin(p) : 0.0;
    });
    double R = 1.2, Z = 0.1, DX[4] = {9, 9, 9, 9};
    quix::FieldEval et(T.g());
    CHECK(quix::DX_pol_span(et, R, Z, DX, 0.0, 5.0, 0.07), "toroidal span");
    CHECK(R == 1.2 && Z == 0.1 && DX[0] == 1 && DX[1] == 0 && DX[2] == 0 && DX[3] == 1,
          "toroidal field gives the identity");
    CHECK(quix::DX_pol_m_turns(et, R, Z, DX, 1.0, 3, 0.1), "toroidal turns");
    CHECK(R == 1.2 && Z == 0.1 && DX[0] == 1 && DX[1] == 0 && DX[2] == 0 && DX[3] == 1,
          "toroidal field, m turns");

    // BPhi constant, BZ = 0, BR = BR(R): M12 = M21 = 0, M22 = 1, and M11 is the
    // derivative of the radial map (axisymmetric samples, so the Z derivatives
    // of the trilinear form vanish exactly).
    Grid L = make_grid(9, 5, 1, [](double R, double, double, int c) -> double {
        return c == 0 ? 0.1 * (R - 1.25) : (c == 1 ? 0.0 : 1.0);
    });
    quix::FieldEval el(L.g());
    R = 1.2;
    Z = 0.0;
    CHECK(quix::DX_pol_span(el, R, Z, DX, 0.3, 1.0, 0.05), "radial field");
    CHECK(DX[1] == 0 && DX[2] == 0 && DX[3] == 1 && DX[0] != 1, "radial field: %g %g %g %g",
          DX[0], DX[1], DX[2], DX[3]);

    // Span and step guards; a span above 1e-12 in magnitude is stepped.
    Grid G = make_grid(17, 13, 9, smooth);
    quix::FieldEval ev(G.g());
    const double bad[][2] = {{1e-14, 0.05}, {-1e-14, 0.05}, {0.0, 0.05}, {NAN, 0.05},
                             {INFINITY, 0.05}, {1.0, 1e-14}, {1.0, 0.0}, {1.0, NAN},
                             {1.0, -INFINITY}};
    for (const auto& b : bad) {
        R = 1.3;
        Z = 0.0;
        DX[0] = 7;
        CHECK(!quix::DX_pol_span(ev, R, Z, DX, 0.0, b[0], b[1]) && R == 1.3 && Z == 0 &&
                  DX[0] == 7,
              "span %g DPhi %g must fail untouched", b[0], b[1]);
    }
    for (double span : {2e-14, -1e-12}) {
        R = 1.3;
        Z = 0.0;
        CHECK(quix::DX_pol_span(ev, R, Z, DX, 0.0, span, 0.05) && R == 1.3 && Z == 0 &&
                  DX[0] == 1 && DX[1] == 0 && DX[2] == 0 && DX[3] == 1,
              "span %g: no step, identity", span);
    }
    // A non-finite start angle cannot pass the identity off as a map.
    R = 1.3;
    Z = 0.0;
    CHECK(!quix::DX_pol_span(ev, R, Z, DX, NAN, 1.0, 0.05), "NaN phi0, span");
    CHECK(!quix::DX_pol_m_turns(ev, R, Z, DX, INFINITY, 1, 0.05), "inf phi0, turns");
    CHECK(quix::DX_pol_m_turns(ev, R, Z, DX, NAN, 0, 0.05) && DX[0] == 1 && DX[3] == 1,
          "m_turns = 0 with NaN phi0 is still the identity");
    // m_turns <= 0: identity, nothing moves.
    for (int m : {0, -2}) {
        R = 1.3;
        Z = 0.0;
        DX[1] = 5;
        CHECK(quix::DX_pol_m_turns(ev, R, Z, DX, 0.2, m, 0.05) && R == 1.3 && Z == 0 &&
                  DX[0] == 1 && DX[1] == 0 && DX[2] == 0 && DX[3] == 1,
              "m_turns %d", m);
    }

    // Start on the last radial node: inside. A field that is zero up to
    // phi = 0.5 and rises after it keeps every stage of the step from 0.47
    // to 0.52 at the start point, while the end point lands beyond the grid:
    // the point test fails and R holds the outside value.
    Grid U;
    U.R = {1.0, 1.5};
    U.Z = {-0.3, 0.3};
    U.P = {0.0, 0.5, 2 * quix::PI};
    for (int i = 0; i < 4; ++i) {
        U.BR.insert(U.BR.end(), {0.0, 0.0, 100.0});
        U.BZ.insert(U.BZ.end(), {0.0, 0.0, 0.0});
        U.BPhi.insert(U.BPhi.end(), {1.0, 1.0, 1.0});
    }
    quix::FieldEval eu(U.g());
    R = 1.499;
    Z = 0.0;
    CHECK(!quix::DX_pol_span(eu, R, Z, DX, 0.47, 0.05, 0.05), "leaving the grid fails");
    CHECK(R > 1.5 && std::isfinite(R), "R holds the outside value %.17g", R);
    R = 1.5;
    CHECK(quix::DX_pol_span(eu, R, Z, DX, 0.47, -0.1, 0.05) && R == 1.5,
          "start on R_grid[nR-1] is inside");
}

static void check_eigen() {
    double a1, a2;
    quix::eig_abs_2x2(2, 0, 0, 0.5, a1, a2);
    CHECK(a1 == 2 && a2 == 0.5, "diag(2, 0.5): %g %g", a1, a2);
    quix::eig_abs_2x2(-2, 0, 0, -0.5, a1, a2);
    CHECK(a1 == 0.5 && a2 == 2, "diag(-2, -0.5): %g %g", a1, a2);
    quix::eig_abs_2x2(0, -1, 1, 0, a1, a2);
    CHECK(a1 == 1 && a2 == 1, "quarter turn: %g %g", a1, a2);
    quix::eig_abs_2x2(0, 1, -4, 0, a1, a2);
    CHECK(a1 == 2 && a2 == 2, "[[0, 1], [-4, 0]]: %g %g", a1, a2);
    quix::eig_abs_2x2(NAN, 0, 0, 1, a1, a2);
    CHECK(std::isnan(a1) && std::isnan(a2), "NaN input");
    // Near-parabolic: tr^2 - 4 det would cancel to about 2e-16 and split the
    // eigenvalues by 1.5e-8; (a - d)^2 + 4bc keeps them at a and d.
    const double a = 1.0000000000000009, d = 0.9999999999999998;
    const double tr = a + d, cancelled = tr * tr - 4 * (a * d);
    CHECK(std::sqrt(cancelled) > 1e-8, "the cancelling form splits: %g", std::sqrt(cancelled));
    quix::eig_abs_2x2(a, 0, 0, d, a1, a2);
    CHECK(std::fabs(a1 - a) < 1e-15 && std::fabs(a2 - d) < 1e-15, "parabolic: %.17g %.17g",
          a1, a2);
}

static void check_classification() {
    struct Case {
        double m[4];
        double er0, er1, ei0, ei1;
        int type;
    };
    const double c = std::cos(0.7), s = std::sin(0.7);
    const Case cases[] = {
        {{2, 0, 0, 0.5}, 2, 0.5, 0, 0, 1},
        {{-2, 0, 0, -0.5}, -0.5, -2, 0, 0, 1},
        {{0.5, 0, 0, 2}, 2, 0.5, 0, 0, 1},
        {{2, 0, 0, 0.55}, 2, 0.55, 0, 0, 0},  // det 1.1
        {{c, -s, s, c}, c, c, s, -s, 0},       // O point
        {{1, 0, 0, 1}, 1, 1, 0, 0, 0},
        {{1.00000002, 0, 0, 1 / 1.00000002}, 1.00000002, 1 / 1.00000002, 0, 0, 1},
        {{1.000000005, 0, 0, 1 / 1.000000005}, 1.000000005, 1 / 1.000000005, 0, 0, 0},
        {{1.0000000000000009, 0, 0, 0.9999999999999998}, 1.0000000000000009,
         0.9999999999999998, 0, 0, 0},
    };
    for (const Case& k : cases) {
        double er[2], ei[2];
        const int t = quix::classify_fixed_point(k.m, er, ei);
        CHECK(t == k.type && std::fabs(er[0] - k.er0) < 1e-14 &&
                  std::fabs(er[1] - k.er1) < 1e-14 && std::fabs(ei[0] - k.ei0) < 1e-14 &&
                  std::fabs(ei[1] - k.ei1) < 1e-14,
              "DPm (%g, %g, %g, %g): type %d, eig (%.17g, %.17g) + i(%.17g, %.17g)", k.m[0],
              k.m[1], k.m[2], k.m[3], t, er[0], er[1], ei[0], ei[1]);
    }
    double er[2], ei[2];
    const double inf_det[4] = {INFINITY, 0, 0, 0.5};
    CHECK(quix::classify_fixed_point(inf_det, er, ei) == 0, "non-finite det is not X");
}

int main() {
    check_against_literal(9, 7, 9, 0.0, 1);
    check_against_literal(9, 7, 9, 0.02, 2);
    check_against_literal(4, 3, 1, 0.03, 3);
    check_step_sequence();
    check_intervals();
    check_eigen();
    check_classification();
    return report();
}
