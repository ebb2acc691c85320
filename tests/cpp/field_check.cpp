// Checks of the C++ field core that have no Python entry point: the fused
// evaluator against the separate per-component interpolators (bit for bit),
// interp3d_grad on a linear field, the angle reductions and the nearest wall
// polygon. Prints one line per failure and exits non-zero if any.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "field/field.hpp"
#include "field/wall.hpp"

// Fills a grid with random values and compares the fused evaluator with the per-component
// interpolators at 4000 points. nan_share is the fraction of non-finite nodes and scale the
// largest magnitude of the others. nR and nZ must be at least 2, as the axes divide by nR - 1 and
// nZ - 1.
static void check_fused(int nR, int nZ, int nPhi, double nan_share, unsigned seed,
                        double scale = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> R(nR), Z(nZ), P(nPhi);
    for (int i = 0; i < nR; ++i) R[i] = 1.0 + 0.5 * i / (nR - 1);
    for (int j = 0; j < nZ; ++j) Z[j] = -0.3 + 0.6 * j / (nZ - 1);
    // Odd interior nodes move by 0.1 to make the spacing uneven, while the last factor keeps the
    // end node at 2 pi. For nPhi = 9, node 1 sits at 0.785 + 0.1 = 0.885. A single plane is
    // handled apart to avoid 0 / 0.
    for (int k = 0; k < nPhi; ++k) P[k] = nPhi == 1 ? 0.0 : 2.0 * quix::PI * k / (nPhi - 1) + 0.1 * (k % 2) * (k < nPhi - 1);
    const int n = nR * nZ * nPhi;
    std::vector<double> comp[3];
    for (auto& c : comp) {
        c.resize(n);
        for (auto& v : c)
            v = u(rng) < nan_share ? (u(rng) < 0.5 ? NAN : INFINITY) : scale * (2 * u(rng) - 1);
    }
    quix::FieldGrid g{comp[0].data(), comp[1].data(), comp[2].data(), R.data(), nR,
                      Z.data(), nZ, P.data(), nPhi};
    quix::FieldEval ev(g);
    for (int s = 0; s < 4000; ++s) {
        // The ranges overshoot the box R in [1, 1.5], Z in [-0.3, 0.3] on all sides, so points
        // outside are compared too; phi spans several turns of both signs.
        const double r = 0.9 + 0.7 * u(rng), z = -0.4 + 0.8 * u(rng);
        const double phi = -20 + 40 * u(rng);
        double v[3];
        ev.eval(r, z, phi, v[0], v[1], v[2]);
        quix::FieldGradSample gs;
        // Preset so that a value or slope left unwritten, yet flagged as good, fails the
        // comparison below.
        for (auto& x : {&gs.BR, &gs.dBR_dR, &gs.dBR_dZ, &gs.BZ, &gs.dBZ_dR, &gs.dBZ_dZ,
                        &gs.BPhi, &gs.dBPhi_dR, &gs.dBPhi_dZ})
            *x = 12345.0;
        const bool located = ev.eval_grad(r, z, phi, gs);
        const bool ok[3] = {gs.okR, gs.okZ, gs.okPhi};
        const double gv[3][3] = {{gs.BR, gs.dBR_dR, gs.dBR_dZ},
                                 {gs.BZ, gs.dBZ_dR, gs.dBZ_dZ},
                                 {gs.BPhi, gs.dBPhi_dR, gs.dBPhi_dZ}};
        for (int c = 0; c < 3; ++c) {
            const double ref = quix::interp3d(comp[c].data(), R.data(), nR, Z.data(), nZ,
                                              P.data(), nPhi, r, z, phi);
            // NaN results match whatever their payload; everything else must agree in each bit, so
            // 0.0 and -0.0 count as different.
            CHECK(same_bits(ref, v[c]) || (std::isnan(ref) && std::isnan(v[c])),
                  "value c=%d at (%g, %g, %g): %.17g vs %.17g", c, r, z, phi, v[c], ref);
            double val = 7.0, dR = 7.0, dZ = 7.0;
            const bool rok = quix::interp3d_grad(val, dR, dZ, comp[c].data(), R.data(), nR,
                                                 Z.data(), nZ, P.data(), nPhi, r, z, phi);
            // The fused call reports in two parts, the point's location and a flag per component.
            // Together they must equal the single result of interp3d_grad.
            CHECK(rok == (located && ok[c]), "grad flag c=%d", c);
            if (rok) {
                CHECK(same_bits(val, gv[c][0]) && same_bits(dR, gv[c][1]) &&
                          same_bits(dZ, gv[c][2]),
                      "grad c=%d at (%g, %g, %g)", c, r, z, phi);
                CHECK(same_bits(val, ref), "grad value vs interp3d c=%d", c);
            } else {
                CHECK(val == 7.0 && dR == 7.0 && dZ == 7.0, "outputs touched on failure");
            }
        }
    }
}

// Linear interpolation reproduces a linear function up to rounding, so the value and the slopes -2
// and 0.75 are known at any point of the box.
static void check_linear_slopes() {
    const int nR = 6, nZ = 5, nPhi = 4;
    double R[nR], Z[nZ], P[nPhi];
    for (int i = 0; i < nR; ++i) R[i] = 1.0 + 0.25 * i;
    for (int j = 0; j < nZ; ++j) Z[j] = -1.0 + 0.5 * j;
    for (int k = 0; k < nPhi; ++k) P[k] = 2.0 * quix::PI * k / (nPhi - 1);
    std::vector<double> d(nR * nZ * nPhi);
    // Phi varies fastest, then Z, then R; the data has no phi dependence.
    for (int i = 0; i < nR; ++i)
        for (int j = 0; j < nZ; ++j)
            for (int k = 0; k < nPhi; ++k) d[(i * nZ + j) * nPhi + k] = 3.0 - 2.0 * R[i] + 0.75 * Z[j];
    // The second and third points are the upper and lower corners of the box, which must count as
    // inside. Angles -3 and 100 need wrapping.
    const double pts[][3] = {{1.1, 0.3, 0.2}, {2.25, 1.0, 6.0}, {1.0, -1.0, -3.0}, {1.9, -0.2, 100.0}};
    for (auto& p : pts) {
        double v, dR, dZ;
        CHECK(quix::interp3d_grad(v, dR, dZ, d.data(), R, nR, Z, nZ, P, nPhi, p[0], p[1], p[2]),
              "inside");
        CHECK(std::fabs(v - (3.0 - 2.0 * p[0] + 0.75 * p[1])) < 1e-13, "value %g", v);
        CHECK(std::fabs(dR + 2.0) < 1e-12 && std::fabs(dZ - 0.75) < 1e-12, "slopes %g %g", dR, dZ);
    }
}

static void check_angles() {
    CHECK(std::fabs(quix::mod2pi(-0.5) - (2 * quix::PI - 0.5)) < 1e-15, "mod2pi(-0.5)");
    CHECK(quix::mod2pi(quix::TWO_PI) == 0.0, "mod2pi(2pi)");
    CHECK(std::fabs(quix::mod_period(-0.2, 0.5) - 0.3) < 1e-15, "mod_period(-0.2, 0.5)");
    double grid[5] = {0.0, 1.0, 2.0, 3.0, 4.0};
    double phi = 2.0;
    int k0 = -1, k1 = -1;
    double t = -1;
    // phi is passed by reference and comes back reduced to the grid's period, here 4, so it is set
    // again before each call.
    CHECK(quix::locate_phi_cell(grid, 5, phi, k0, k1, t) && k0 == 2 && k1 == 3 && t == 0.0,
          "interior node lands in its own cell: %d %d %g", k0, k1, t);
    // -1.5 + 4 = 2.5, which lies in the cell from node 2 to node 3.
    phi = -1.5;
    CHECK(quix::locate_phi_cell(grid, 5, phi, k0, k1, t) && phi == 2.5 && k0 == 2,
          "negative angle wraps: %g", phi);
    phi = NAN;
    CHECK(!quix::locate_phi_cell(grid, 5, phi, k0, k1, t), "NaN angle");
    double flat[3] = {1.0, 1.0, 1.0};
    phi = 1.0;
    CHECK(!quix::locate_phi_cell(flat, 3, phi, k0, k1, t), "zero period");
}

static void check_nearest_polygon() {
    const double q[4] = {0, quix::PI / 2, quix::PI, 3 * quix::PI / 2};
    // 6.2 is 0.083 from 2 pi but about 1.49 from 3 pi / 2, so the wrapped distance must win.
    CHECK(quix::nearest_phi_idx(6.2, q, 4) == 0, "across the seam");
    CHECK(quix::nearest_phi_idx(quix::PI / 4, q, 4) == 0, "tie goes to the lower index");
    CHECK(quix::nearest_phi_idx(3.0, q, 4) == 2, "interior");
    const double c3[3] = {0.0, 0.1, 0.2};
    // The spacing 0.1 added to the span 0.2 gives the period 0.3, so 0.29 is 0.01 from the first
    // centre and 0.09 from the last.
    CHECK(quix::nearest_phi_idx(0.29, c3, 3) == 0, "inferred period 0.3");
    CHECK(quix::nearest_phi_idx(0.16, c3, 3) == 2, "nearest 0.2");
    const double one[1] = {1.0};
    CHECK(quix::nearest_phi_idx(4.0, one, 1) == 0, "single polygon");
    CHECK(quix::nearest_phi_idx(NAN, q, 4) == 0, "NaN angle");
    const double far[2] = {0.0, 4.0};  // candidate period 8 > 2*pi: falls back to 2*pi
    // With period 2 pi, 6.0 is 0.283 from centre 0 across the seam and 2 from centre 4.
    CHECK(quix::nearest_phi_idx(6.0, far, 2) == 0, "fallback period");
    // Two polygons (unit squares at R in [1, 2] and [3, 4]) at phi = 0 and pi.
    const double wr[8] = {1, 2, 2, 1, 3, 4, 4, 3}, wz[8] = {-1, -1, 1, 1, -1, -1, 1, 1};
    const double c2[2] = {0.0, quix::PI};
    CHECK(quix::point_in_toroidal_wall(1.5, 0, 0.3, c2, wr, wz, 2, 4), "polygon 0");
    // 3.0 is nearer to pi than to 0, so the square at R in [3, 4] applies.
    CHECK(!quix::point_in_toroidal_wall(1.5, 0, 3.0, c2, wr, wz, 2, 4), "polygon 1 excludes");
    // -3.0 wraps to 3.283, which is 0.14 from pi.
    CHECK(quix::point_in_toroidal_wall(3.5, 0, -3.0, c2, wr, wz, 2, 4), "polygon 1 via wrap");
}

int main() {
    check_fused(9, 7, 9, 0.0, 1);
    check_fused(9, 7, 9, 0.03, 2);
    check_fused(4, 3, 1, 0.05, 3);
    // The smallest grid with a cell in each direction: its nodes are all boundary nodes.
    check_fused(2, 2, 2, 0.0, 4);
    // samples near the largest double: sums that overflow to infinity
    check_fused(5, 4, 5, 0.02, 5, 1.7e308);
    check_linear_slopes();
    check_angles();
    check_nearest_polygon();
    return report();
}
