// Checks of the DP^k and orbit-propagation kernels called directly (without
// the argument checks of their entry points): the kernels' own guards, the
// row capacity n_out, and the propagators' fallbacks. Prints one line per
// failure and exits non-zero if any.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "check.hpp"
#include "tangent/dpk.hpp"
#include "tangent/propagate.hpp"

// BR = 0.01, BZ = 0, BPhi = 1 on R in [0.5, 1.5], Z in [-0.5, 0.5], a full turn.
struct Drift {
    // Three nodes per axis are enough because the field is constant. Its lines follow dR/dphi = R
    // BR / BPhi = 0.01 R at fixed Z, so R(phi) = R0 exp(0.01 phi) gives the checks an exact
    // reference.
    std::vector<double> R{0.5, 1.0, 1.5}, Z{-0.5, 0.0, 0.5}, P{0.0, 3.141592653589793,
                                                               6.283185307179586};
    // 27 = 3 x 3 x 3 nodes, so these sizes must change together with the axes above.
    std::vector<double> BR = std::vector<double>(27, 0.01), BZ = std::vector<double>(27, 0.0),
                        BPhi = std::vector<double>(27, 1.0);
};

// Outputs of one DP^k call with room for `cap` rows plus one guard row,
// pre-filled with values no kernel writes.
struct Rows {
    int cap;
    std::vector<int32_t> k, alive;
    std::vector<double> R, Z, phi, DPk, eig;
    double hit[4] = {7, 7, 7, 7};
    int32_t term = 7;
    // Each array gets cap + 1 rows, with four numbers a row in DPk and two in eig. The extra row
    // exists even for cap = 0, so a write one row too far lands in owned memory and shows as a
    // changed 7.
    explicit Rows(int cap_)
        : cap(cap_), k(cap_ + 1, 7), alive(cap_ + 1, 7), R(cap_ + 1, 7), Z(cap_ + 1, 7),
          phi(cap_ + 1, 7), DPk(4 * (cap_ + 1), 7), eig(2 * (cap_ + 1), 7) {}

    // The kernel has to fill unused rows itself: NaN in the floating-point columns, 0 in k and
    // alive. A row it skipped would still hold 7 and fail here.
    bool row_unrecorded(int j) const {
        bool nan = std::isnan(R[j]) && std::isnan(Z[j]) && std::isnan(phi[j]);
        for (int i = 0; i < 4; ++i) nan = nan && std::isnan(DPk[4 * j + i]);
        for (int i = 0; i < 2; ++i) nan = nan && std::isnan(eig[2 * j + i]);
        return nan && k[j] == 0 && alive[j] == 0;
    }
    // Looks at the row with index cap, the first one past the capacity given to the kernel. Exact
    // comparison works because 7 has an exact int32_t and double form.
    bool guard_untouched() const {
        const int j = cap;
        bool same = k[j] == 7 && alive[j] == 7 && R[j] == 7 && Z[j] == 7 && phi[j] == 7;
        for (int i = 0; i < 4; ++i) same = same && DPk[4 * j + i] == 7;
        for (int i = 0; i < 2; ++i) same = same && eig[2 * j + i] == 7;
        return same;
    }
};

// Starts one line at (R0, 0) and passes o.cap as n_out. Only the wall variant receives hit and
// term.
static void run(const Drift& f, Rows& o, double R0, double phi0, int max_returns,
                double period, int stride, double DPhi, bool wall) {
    // A rectangle R in [0.6, 1.33], |Z| <= 0.4.
    static const double wc[1] = {0.0};
    static const double wR[4] = {0.6, 1.33, 1.33, 0.6};
    static const double wZ[4] = {-0.4, -0.4, 0.4, 0.4};
    if (wall) {
        quix::trace_poincare_dpk_growth_twall(
            R0, 0.0, phi0, max_returns, period, stride, DPhi, f.BR.data(), f.BZ.data(),
            f.BPhi.data(), f.R.data(), 3, f.Z.data(), 3, f.P.data(), 3, wc, wR, wZ, 1, 4,
            true, o.cap, o.k.data(), o.R.data(), o.Z.data(), o.phi.data(), o.DPk.data(),
            o.eig.data(), o.alive.data(), o.hit, &o.term);
    } else {
        quix::trace_poincare_dpk_growth(
            R0, 0.0, phi0, max_returns, period, stride, DPhi, f.BR.data(), f.BZ.data(),
            f.BPhi.data(), f.R.data(), 3, f.Z.data(), 3, f.P.data(), 3, o.cap, o.k.data(),
            o.R.data(), o.Z.data(), o.phi.data(), o.DPk.data(), o.eig.data(),
            o.alive.data());
    }
}

// Each case spoils one argument of an otherwise valid call (max_returns 3, period 6.28, stride 1,
// DPhi 0.05, phi0 0). Both variants must then return with all three rows unrecorded.
static void check_dpk_guards() {
    const Drift f;
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        int max_returns;
        double period;
        int stride;
        double DPhi, phi0;
    } cases[] = {{0, 6.28, 1, 0.05, 0.0},  {-3, 6.28, 1, 0.05, 0.0},   {3, 6.28, 0, 0.05, 0.0},
                 {3, 6.28, -1, 0.05, 0.0}, {3, nan, 1, 0.05, 0.0},     {3, 1e-14, 1, 0.05, 0.0},
                 {3, -inf, 1, 0.05, 0.0},  {3, 6.28, 1, 1e-14, 0.0},   {3, 6.28, 1, nan, 0.0},
                 {3, 6.28, 1, 0.05, nan},  {3, 6.28, 1, 0.05, -inf}};
    for (const Case& c : cases)
        for (int wall = 0; wall < 2; ++wall) {
            // The start point R0 = 1.4 lies outside the wall: no wall test is made.
            Rows o(3);
            // R0 = 1.4 lies between the wall's edge at 1.33 and the grid's at 1.5, so a wall test
            // on the start point would find it outside.
            run(f, o, 1.4, c.phi0, c.max_returns, c.period, c.stride, c.DPhi, wall);
            for (int j = 0; j < 3; ++j)
                CHECK(o.row_unrecorded(j), "guard case max_returns=%d row %d", c.max_returns, j);
            CHECK(o.guard_untouched(), "guard case max_returns=%d", c.max_returns);
            // The wall variant must still set its extra outputs on an early return: NaN in hit and
            // 0 in term, both different from the 7 they start with.
            if (wall) {
                CHECK(std::isnan(o.hit[0]) && std::isnan(o.hit[3]) && o.term == 0,
                      "guard case max_returns=%d: term %d", c.max_returns, o.term);
            } else {
                CHECK(o.hit[0] == 7 && o.term == 7, "plain variant touched hit or term");
            }
        }
}

static void check_row_capacity() {
    const Drift f;
    for (int wall = 0; wall < 2; ++wall) {
        // Five returns recorded into room for two: the first two are kept.
        Rows o(2);
        // Over five turns R grows from 0.8 to 0.8 exp(0.1 pi), about 1.095. That stays inside the
        // wall and the grid, so only the capacity limits the rows.
        run(f, o, 0.8, 0.0, 5, 6.283185307179586, 1, 0.05, wall);
        CHECK(o.k[0] == 1 && o.k[1] == 2 && o.alive[0] == 1 && o.alive[1] == 1,
              "rows %d %d", o.k[0], o.k[1]);
        // Two turns advance phi by 4 pi, and 0.01 * 4 pi = 0.02 * 2 pi, so R is about 0.907.
        CHECK(std::fabs(o.R[1] - 0.8 * std::exp(0.02 * 6.283185307179586)) < 1e-12,
              "R after two returns %.17g", o.R[1]);
        CHECK(o.guard_untouched(), "a row beyond n_out was written");
        if (wall) CHECK(o.term == 0, "term %d", o.term);
        // n_out = 0: nothing is written at all.
        Rows none(0);
        // With cap = 0 the guard is row 0, so recording even the first return would change it.
        run(f, none, 0.8, 0.0, 5, 6.283185307179586, 1, 0.05, wall);
        CHECK(none.guard_untouched(), "n_out = 0 wrote a row");
    }
}

// The three orbit points need not lie on one field line: the slope is linear in R, so the exact
// DX_pol depends on the angles alone.
static void check_propagators() {
    const Drift f;
    const double Rt[3] = {1.0, 1.05, 1.1}, Zt[3] = {0.0, 0.1, 0.0}, Pt[3] = {0.0, 0.3, 0.7};
    auto progress = [&](int N, double max_step, double* out) {
        quix::progress_DX_pol_along_orbit(Rt, Zt, Pt, N, out, f.BR.data(), f.BZ.data(),
                                          f.BPhi.data(), f.R.data(), 3, f.Z.data(), 3,
                                          f.P.data(), 3, max_step);
    };
    // One 2 x 2 matrix for each of the three points; entries 8 to 11 belong to the last one, at
    // phi = 0.7, hence the exponent 0.01 * 0.7 = 0.007.
    double ref[12];
    progress(3, 0.005, ref);
    // dR/dphi = 0.01 R: DX_pol = diag(exp(0.01 dphi), 1)
    CHECK(std::fabs(ref[8] - std::exp(0.007)) < 1e-13 && std::fabs(ref[11] - 1) < 1e-13,
          "DX_pol %.17g %.17g", ref[8], ref[11]);
    // An unusable max_step must give the same numbers as 0.005 exactly, since the fallback repeats
    // the same arithmetic. No tolerance is needed.
    for (double bad : {0.0, -1.0, std::nan(""), static_cast<double>(INFINITY)}) {
        double out[12];
        progress(3, bad, out);
        bool same = true;
        for (int i = 0; i < 12; ++i) same = same && out[i] == ref[i];
        CHECK(same, "max_step %g does not fall back to 0.005", bad);
    }
    // One buffer serves all three kernels in turn, so a write by any of them at N = 0 would still
    // show in the check after the last call.
    double untouched[4] = {7, 7, 7, 7};
    progress(0, 0.005, untouched);
    const double D0[4] = {1, 2, 3, 4};
    quix::evolve_DPm_along_cycle(Rt, Zt, Pt, 0, D0, untouched, f.BR.data(), f.BZ.data(),
                                 f.BPhi.data(), f.R.data(), 3, f.Z.data(), 3, f.P.data(), 3);
    quix::compute_A_matrix_batch(Rt, Zt, Pt, 0, 1e-4, f.BR.data(), f.BZ.data(),
                                 f.BPhi.data(), f.R.data(), 3, f.Z.data(), 3, f.P.data(), 3,
                                 untouched);
    CHECK(untouched[0] == 7 && untouched[3] == 7, "N = 0 wrote output");
}

// A failed CHECK only counts and prints, so the later checks still run and report turns the total
// into the exit status.
int main() {
    check_dpk_guards();
    check_row_capacity();
    check_propagators();
    return report();
}
