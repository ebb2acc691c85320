#include "coils/biot_savart64.hpp"

#include <algorithm>
#include <cmath>

#include "common/constants.hpp"
#include "common/interrupt.hpp"
#include "common/parallel.hpp"

namespace quix {

namespace {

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
        // U segments per pass over the points (fewer loads and stores of
        // the per-point state); the sums take the segments in order
        constexpr int U = 4;
        long k = v0 + 1;
        for (; k + U - 1 < v1; k += U) {
            const double* w = vertices + 3 * k;
            for (int i = 0; i < n; ++i) {
                const double px = x[i], py = y[i], pz = z[i];
                double rx[U + 1], ry[U + 1], rz[U + 1], L[U + 1];
                rx[0] = ax[i];
                ry[0] = ay[i];
                rz[0] = az[i];
                L[0] = aL[i];
                for (int u = 1; u <= U; ++u) {
                    rx[u] = px - w[3 * u - 3];
                    ry[u] = py - w[3 * u - 2];
                    rz[u] = pz - w[3 * u - 1];
                    L[u] = std::sqrt(rx[u] * rx[u] + ry[u] * ry[u] + rz[u] * rz[u]);
                }
                double tx = sx[i], ty = sy[i], tz = sz[i];
                for (int u = 0; u < U; ++u) {
                    const double g = segment_factor(rx[u], ry[u], rz[u], L[u], rx[u + 1],
                                                    ry[u + 1], rz[u + 1], L[u + 1]);
                    tx += (ry[u] * rz[u + 1] - rz[u] * ry[u + 1]) * g;
                    ty += (rz[u] * rx[u + 1] - rx[u] * rz[u + 1]) * g;
                    tz += (rx[u] * ry[u + 1] - ry[u] * rx[u + 1]) * g;
                }
                sx[i] = tx;
                sy[i] = ty;
                sz[i] = tz;
                ax[i] = rx[U];
                ay[i] = ry[U];
                az[i] = rz[U];
                aL[i] = L[U];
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
