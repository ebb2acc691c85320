/*
 * Turns per-surface metrics into disc averages. Usable surfaces are copied, sorted by radius and
 * given weights that sum to one, from the ring each of them stands for; the shear comes from
 * differences of iota between neighbours. Every output but the count is then a weighted sum or
 * derived from one. Sorting has to come first, since both the rings and the differences read the
 * entries next door.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "metrics/metrics.hpp"

namespace quix {

namespace {

// The metrics of one surface.
struct Entry {
    double r_eff, iota, B_mean, B2_mean, B_min, B_max, JxB_mean;
};

}  // namespace

void summarize_profile_objectives(const double* r_eff, const double* iota,
                                  const double* B_mean, const double* B2_mean,
                                  const double* B_min, const double* B_max,
                                  const double* JxB_mean, int n, double a_eff,
                                  double* out_iota_shear_mean,
                                  double* out_iota_shear_abs_mean,
                                  double* out_mirror_term_mean, double* out_B_mean_avg,
                                  double* out_JxB_ratio, double* out_JxB_avg,
                                  double* out_magnetic_pressure, int* out_n_valid,
                                  double* out_shear_penalty) {
    std::vector<Entry> e;
    e.reserve(n > 0 ? n : 0);
    for (int k = 0; k < n; ++k) {
        const Entry x{r_eff[k], iota[k],  B_mean[k],  B2_mean[k],
                      B_min[k], B_max[k], JxB_mean[k]};
        if (std::isfinite(x.r_eff) && std::isfinite(x.iota) && std::isfinite(x.B_mean) &&
            std::isfinite(x.B2_mean) && std::isfinite(x.B_min) && std::isfinite(x.B_max) &&
            std::isfinite(x.JxB_mean) && x.r_eff > 0)
            e.push_back(x);
    }
    std::sort(e.begin(), e.end(),
              [](const Entry& a, const Entry& b) { return a.r_eff < b.r_eff; });
    const int m = static_cast<int>(e.size());
    *out_n_valid = m;
    // The negated test also catches a NaN a_eff; n_valid still reports the surfaces kept.
    if (m == 0 || !(a_eff > 0)) {
        const double nan = std::nan("");
        *out_iota_shear_mean = *out_iota_shear_abs_mean = *out_mirror_term_mean = nan;
        *out_B_mean_avg = *out_JxB_ratio = *out_JxB_avg = *out_magnetic_pressure = nan;
        if (out_shear_penalty) *out_shear_penalty = nan;
        return;
    }

    // Annulus weights: each surface owns the ring between the midpoints to
    // its neighbours, the innermost from 0 and the outermost to a_eff.
    std::vector<double> w(m), q(m);
    double W = 0;
    for (int i = 0; i < m; ++i) {
        // Radii 0.2, 0.4, 0.6 with a_eff = 0.7 meet at 0.3 and 0.5, giving w = 0.09, 0.16, 0.24
        // and W = 0.49.
        double lo = i > 0 ? 0.5 * (e[i - 1].r_eff + e[i].r_eff) : 0.0;
        double hi = i < m - 1 ? 0.5 * (e[i].r_eff + e[i + 1].r_eff) : a_eff;
        // A surface whose inner midpoint lies beyond a_eff gets an empty ring and weight 0, yet
        // still serves its neighbour's shear.
        lo = std::max(0.0, std::min(lo, a_eff));
        hi = std::max(lo, std::min(hi, a_eff));
        w[i] = std::max(0.0, hi * hi - lo * lo);
        W += w[i];
    }
    // The rings join from 0 to a_eff, so W is a_eff^2 up to rounding; equal weights serve only
    // when the squares underflow to zero.
    for (int i = 0; i < m; ++i) w[i] = W > 0 ? w[i] / W : 1.0 / std::max(1, m);

    // Shear d(iota)/d(r_eff), one-sided at the ends.
    if (m < 2) {
        q[0] = 0.0;
    } else {
        for (int i = 0; i < m; ++i) {
            const int a = i == 0 ? 0 : (i == m - 1 ? m - 2 : i - 1);
            const int b = i == 0 ? 1 : (i == m - 1 ? m - 1 : i + 1);
            // The floor keeps two surfaces of equal radius from dividing by zero.
            q[i] = (e[b].iota - e[a].iota) / std::max(e[b].r_eff - e[a].r_eff, 1e-12);
        }
    }

    double s_q = 0, s_abs_q = 0, s_mirror = 0, s_B = 0, s_B2 = 0, s_JxB = 0;
    for (int i = 0; i < m; ++i) {
        // Floored at 0 because pow of a negative base to 1.5 is NaN; B_max = 3 and B_min = 1 give
        // 0.5.
        const double mr = std::max(
            0.0, (e[i].B_max - e[i].B_min) / std::max(e[i].B_max + e[i].B_min, 1e-30));
        s_q += w[i] * q[i];
        s_abs_q += w[i] * std::fabs(q[i]);
        s_mirror += w[i] * 0.64 * std::pow(mr, 1.5);
        s_B += w[i] * e[i].B_mean;
        s_B2 += w[i] * e[i].B2_mean;
        s_JxB += w[i] * e[i].JxB_mean;
    }
    *out_iota_shear_mean = s_q;
    *out_iota_shear_abs_mean = s_abs_q;
    *out_mirror_term_mean = s_mirror;
    *out_B_mean_avg = s_B;
    *out_JxB_avg = s_JxB;
    *out_magnetic_pressure = 0.5 * s_B2 / MU0;
    if (s_B2 > 0) {
        double ratio = 2.5132741228718346e-06 * a_eff * s_JxB / s_B2;
        if (ratio < 0) ratio = 0;
        *out_JxB_ratio = ratio;
    } else {
        *out_JxB_ratio = std::nan("");
    }
    if (out_shear_penalty) {
        double pen = 0;
        for (int i = 0; i < m; ++i) {
            const double ai = std::fabs(e[i].iota);
            // An iota near zero counts as s = 0, which adds -0.25*w instead of dividing; the
            // penalty can therefore be negative.
            const double s = ai > 1e-12 ? e[i].r_eff * q[i] / ai : 0.0;
            pen += w[i] * (s * s - 0.25);
        }
        *out_shear_penalty = pen;
    }
}

}  // namespace quix
