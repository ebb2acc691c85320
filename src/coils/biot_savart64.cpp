#include "coils/biot_savart64.hpp"

#include <algorithm>
#include <cmath>

#include "common/interrupt.hpp"
#include "common/parallel.hpp"

namespace quix {

namespace {

constexpr double MU0_OVER_4PI = 1e-7;
// Points are taken in blocks whose per-point state stays in the first-level
// cache while every segment passes over them.
constexpr int BLOCK = 128;

// (L_a + L_b) / (L_a L_b (L_a L_b + r_a . r_b)), the factor of r_a x r_b in
// the field of the segment seen as r_a, r_b from the point. The denominator
// is > 0 except on the segment itself (and at its ends), where the segment
// adds nothing: the quotient is formed for every lane and dropped there.
inline double segment_factor(double ax, double ay, double az, double aL, double bx,
                             double by, double bz, double bL) {
    const double LL = aL * bL;
    const double den = LL * (LL + (ax * bx + ay * by + az * bz));
    const double q = (aL + bL) / den;
    return den > 0.0 ? q : 0.0;
}

// The contribution of all filaments to the n <= BLOCK points (x, y, z),
// added to (bx, by, bz). The inner loops run over the points and carry no
// dependence between them, so the compiler turns them into vector code;
// every lane computes exactly what the scalar loop would.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void block_sum(const double* vertices, const long* offsets, const double* currents,
               int n_fil, int n, const double* x, const double* y, const double* z,
               double* bx, double* by, double* bz) {
    double ax[BLOCK], ay[BLOCK], az[BLOCK], aL[BLOCK];
    double sx[BLOCK], sy[BLOCK], sz[BLOCK];
    for (int f = 0; f < n_fil; ++f) {
        const long v0 = offsets[f], v1 = offsets[f + 1];
        if (v1 - v0 < 2) continue;
        const double* v = vertices + 3 * v0;
        for (int i = 0; i < n; ++i) {
            ax[i] = x[i] - v[0];
            ay[i] = y[i] - v[1];
            az[i] = z[i] - v[2];
            aL[i] = std::sqrt(ax[i] * ax[i] + ay[i] * ay[i] + az[i] * az[i]);
            sx[i] = 0.0;
            sy[i] = 0.0;
            sz[i] = 0.0;
        }
        // two segments per pass over the points (fewer loads and stores of
        // the per-point state); the sums take the segments in order
        long k = v0 + 1;
        for (; k + 1 < v1; k += 2) {
            const double* w = vertices + 3 * k;
            const double w1x = w[0], w1y = w[1], w1z = w[2];
            const double w2x = w[3], w2y = w[4], w2z = w[5];
            for (int i = 0; i < n; ++i) {
                const double px = x[i], py = y[i], pz = z[i];
                const double r0x = ax[i], r0y = ay[i], r0z = az[i], L0 = aL[i];
                const double r1x = px - w1x, r1y = py - w1y, r1z = pz - w1z;
                const double L1 = std::sqrt(r1x * r1x + r1y * r1y + r1z * r1z);
                const double r2x = px - w2x, r2y = py - w2y, r2z = pz - w2z;
                const double L2 = std::sqrt(r2x * r2x + r2y * r2y + r2z * r2z);
                const double g1 = segment_factor(r0x, r0y, r0z, L0, r1x, r1y, r1z, L1);
                const double g2 = segment_factor(r1x, r1y, r1z, L1, r2x, r2y, r2z, L2);
                double tx = sx[i], ty = sy[i], tz = sz[i];
                tx += (r0y * r1z - r0z * r1y) * g1;
                ty += (r0z * r1x - r0x * r1z) * g1;
                tz += (r0x * r1y - r0y * r1x) * g1;
                tx += (r1y * r2z - r1z * r2y) * g2;
                ty += (r1z * r2x - r1x * r2z) * g2;
                tz += (r1x * r2y - r1y * r2x) * g2;
                sx[i] = tx;
                sy[i] = ty;
                sz[i] = tz;
                ax[i] = r2x;
                ay[i] = r2y;
                az[i] = r2z;
                aL[i] = L2;
            }
        }
        for (; k < v1; ++k) {
            const double* w = vertices + 3 * k;
            const double wx = w[0], wy = w[1], wz = w[2];
            for (int i = 0; i < n; ++i) {
                const double rx = x[i] - wx, ry = y[i] - wy, rz = z[i] - wz;
                const double L = std::sqrt(rx * rx + ry * ry + rz * rz);
                const double g = segment_factor(ax[i], ay[i], az[i], aL[i], rx, ry, rz, L);
                sx[i] += (ay[i] * rz - az[i] * ry) * g;
                sy[i] += (az[i] * rx - ax[i] * rz) * g;
                sz[i] += (ax[i] * ry - ay[i] * rx) * g;
                ax[i] = rx;
                ay[i] = ry;
                az[i] = rz;
                aL[i] = L;
            }
        }
        const double c = MU0_OVER_4PI * currents[f];
        for (int i = 0; i < n; ++i) {
            bx[i] += c * sx[i];
            by[i] += c * sy[i];
            bz[i] += c * sz[i];
        }
    }
}

}  // namespace

void biot_savart_f64(const double* vertices, const long* offsets, const double* currents,
                     int n_fil, const double* xyz, long N, double* B, int n_threads) {
    const long n_blocks = (N + BLOCK - 1) / BLOCK;
    if (n_blocks == 0) return;
    const int tasks = static_cast<int>(std::min<long>(n_blocks, 1L << 30));
    parallel_blocks(tasks, n_threads, [&](int start, int end) {
        double x[BLOCK], y[BLOCK], z[BLOCK], bx[BLOCK], by[BLOCK], bz[BLOCK];
        for (long b = start; b < end; ++b) {
            if (interrupt::requested()) return;
            const long p0 = b * BLOCK;
            const int n = static_cast<int>(std::min<long>(BLOCK, N - p0));
            for (int i = 0; i < n; ++i) {
                x[i] = xyz[3 * (p0 + i)];
                y[i] = xyz[3 * (p0 + i) + 1];
                z[i] = xyz[3 * (p0 + i) + 2];
                bx[i] = by[i] = bz[i] = 0.0;
            }
            block_sum(vertices, offsets, currents, n_fil, n, x, y, z, bx, by, bz);
            for (int i = 0; i < n; ++i) {
                B[3 * (p0 + i)] = bx[i];
                B[3 * (p0 + i) + 1] = by[i];
                B[3 * (p0 + i) + 2] = bz[i];
            }
        }
    });
}

}  // namespace quix
