// The indexed wall test gives exactly point_in_wall's answers: random and
// star-shaped, self-intersecting and degenerate polygons (horizontal edges,
// repeated vertices, a non-finite vertex), points on vertex heights, on
// edges, outside the Z range, and non-finite; and the toroidal variant
// against point_in_toroidal_wall.
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "field/wall.hpp"
#include "field/wall_index.hpp"

namespace {

// One fixed-seed generator feeds the polygons and the query points, so a run repeats with the same
// library. Adding or removing a draw shifts every later case.
std::mt19937_64 rng(7);

double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }

// Returns how many query points the index and the direct test answer differently. No expected
// answer is stored: on an edge or vertex either result passes as long as both agree. With n = 0
// the guards on n below keep k % n from dividing by zero.
int compare(const std::vector<double>& R, const std::vector<double>& Z, int points) {
    const int n = static_cast<int>(R.size());
    const quix::PolygonIndex index(R.data(), Z.data(), n);
    int wrong = 0;
    const double inf = std::numeric_limits<double>::infinity();
    for (int k = 0; k < points; ++k) {
        double r = uniform(-1.5, 1.5), z = uniform(-1.5, 1.5);
        // Kinds 0, 6 and 7 match no branch below and stay plain random points. The square reaches
        // 1.5 while the generated vertices stay within about 1, so some points fall outside the Z
        // range.
        const int kind = k % 8;
        if (kind == 1 && n) z = Z[k % n];                       // a vertex height
        if (kind == 2 && n) {                                   // on an edge
            // The wrap makes the closing edge from vertex n - 1 to 0 count too. With n = 1 both
            // ends are the same vertex.
            const int i = k % n, j = (i + 1) % n;
            const double t = uniform(0, 1);
            r = R[i] + t * (R[j] - R[i]);
            z = Z[i] + t * (Z[j] - Z[i]);
        }
        if (kind == 3 && n) r = R[k % n];
        // Since 8 and 3 share no factor, all three values come up: k = 4 gives inf, 12 gives NaN,
        // 20 gives -inf.
        if (kind == 4) z = (k % 3 == 0) ? std::nan("") : (k % 3 == 1 ? inf : -inf);
        if (kind == 5) r = (k % 2) ? std::nan("") : inf;
        if (index.contains(r, z) != quix::point_in_wall(r, z, R.data(), Z.data(), n)) ++wrong;
    }
    return wrong;
}

}  // namespace

int main() {
    int cases = 0;
    for (int n : {0, 1, 2, 3, 4, 7, 16, 128, 1000}) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<double> R(n), Z(n);
            for (int i = 0; i < n; ++i) {
                const double t = 2 * M_PI * i / std::max(n, 1);
                const double rad = shape == 1 ? (i % 2 ? 0.4 : 1.0) : 1.0;   // a star
                R[i] = rad * std::cos(t);
                Z[i] = rad * std::sin(t);
                if (shape == 2) {                                   // random, self-crossing
                    R[i] = uniform(-1, 1);
                    Z[i] = uniform(-1, 1);
                }
                // Rounding to quarters puts neighbours at one height: for n = 128, vertices 0 and
                // 1 have Z of 0 and about 0.049, and both become 0.
                if (shape == 3) Z[i] = std::round(Z[i] * 4) / 4;   // horizontal edges
                // Vertex 0 is skipped because it has no predecessor to copy. Vertex 3 takes the
                // place of vertex 2, leaving an edge of zero length.
                if (shape == 4 && i % 3 == 0 && i) {                // repeated vertices
                    R[i] = R[i - 1];
                    Z[i] = Z[i - 1];
                }
            }
            const int wrong = compare(R, Z, 20000);
            CHECK(wrong == 0, "n = %d, shape %d: %d points answered differently", n, shape, wrong);
            ++cases;
        }
    }
    // a non-finite vertex
    std::vector<double> R{0, 1, 1, std::nan(""), 0}, Z{0, 0, 1, 1, 1};
    CHECK(compare(R, Z, 5000) == 0, "polygon with a NaN vertex");
    // toroidal: 5 polygons of 64 vertices, random radii
    const int np = 5, nt = 64;
    std::vector<double> centers(np), TR(np * nt), TZ(np * nt);
    for (int k = 0; k < np; ++k) {
        centers[k] = 2 * M_PI * k / np;
        for (int i = 0; i < nt; ++i) {
            const double t = 2 * M_PI * i / nt, rad = uniform(0.5, 1.0);
            // The polygons lie one after another in a flat array, so vertex i of polygon k is at k
            // * nt + i.
            TR[k * nt + i] = rad * std::cos(t);
            TZ[k * nt + i] = rad * std::sin(t);
        }
    }
    const quix::ToroidalWallIndex tw(centers.data(), TR.data(), TZ.data(), np, nt);
    int wrong = 0;
    for (int k = 0; k < 50000; ++k) {
        // An angle of up to 20 is just over three turns either way, so wrapping is tested as well.
        const double r = uniform(-1.2, 1.2), z = uniform(-1.2, 1.2), p = uniform(-20, 20);
        if (tw.contains(r, z, p) !=
            quix::point_in_toroidal_wall(r, z, p, centers.data(), TR.data(), TZ.data(), np, nt))
            ++wrong;
    }
    CHECK(wrong == 0, "toroidal wall: %d points answered differently", wrong);
    // the nearest centre: even spacings (full turn, part of a turn), exact
    // ties half-way, uneven spacings, one centre
    for (int n : {1, 2, 3, 16, 17}) {
        for (double frac : {1.0, 0.5, 0.3}) {
            for (int uneven = 0; uneven < 2; ++uneven) {
                std::vector<double> c(n);
                // The 0.05 shift of odd centres is below the smallest spacing, about 0.11 at n =
                // 17 and frac 0.3, so the centres stay ascending.
                for (int k = 0; k < n; ++k)
                    c[k] = 0.3 + frac * 2 * M_PI * k / n + (uneven && k % 2 ? 0.05 : 0.0);
                // Filler triangles: the reference search takes only the centres.
                std::vector<double> dummy(static_cast<size_t>(n) * 3, 0.0);
                const quix::ToroidalWallIndex ti(c.data(), dummy.data(), dummy.data(), n, 3);
                int bad = 0;
                for (int k = 0; k < 20000; ++k) {
                    double p = uniform(-30, 30);
                    // Half a spacing past a centre, moved by -3 to 3 whole turns. With even
                    // spacing this is a tie up to rounding, and both searches must settle it on
                    // the same index.
                    if (k % 4 == 0) p = c[k % n] + 0.5 * (frac * 2 * M_PI / n) + 2 * M_PI * (k % 7 - 3);
                    if (k % 4 == 1) p = c[k % n] + 2 * M_PI * (k % 5 - 2);
                    if (ti.nearest(p) != quix::nearest_phi_idx(p, c.data(), n)) ++bad;
                }
                CHECK(bad == 0, "nearest centre, n = %d, frac %g, uneven %d: %d differ", n, frac,
                      uneven, bad);
            }
        }
    }
    std::printf("%d polygons checked\n", cases);
    return report();
}
