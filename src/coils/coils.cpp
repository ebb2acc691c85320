#include "coils/coils.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quix {

namespace {

constexpr float HALF_PI_F = 1.5707964f;
constexpr float PI_F = 3.1415927f;
constexpr float AXIS_RHO = 1e-9f;      // closer to the axis: on-axis formula
constexpr float M_MAX = 0.9999999f;    // largest elliptic parameter used
constexpr float T_MIN = 1e-20f;        // smallest (a - rho)^2 + z^2
constexpr float M_STABLE = 0.9f;       // below: cancellation-free loop formulas
constexpr float SEG_EXCLUDE = 5e-4f;   // endpoint exclusion radius (m)
constexpr float SEG_DEN_MIN = 1e-30f;

// nu(m) = sum_{n>=1} 2^(n-1) (c_n/m)^2 over the AGM of (1, sqrt(1-m)), where
// c_n = (a_{n-1} - g_{n-1})/2. The ratios c_n/m are carried without that
// subtraction: c_1/m = 1/(2 (1 + g_0)) and c_{n+1} = c_n^2/(4 a_{n+1}).
// With B and D the integrals of cos^2 and sin^2 over sqrt(1 - m sin^2) on
// [0, pi/2] (K = B + D, E = B + (1-m) D), the AGM gives K - E = m D =
// K (m/2 + m^2 nu), so D = K (1/2 + m nu) and B = K (1/2 - m nu) without
// any cancellation for small m.
float agm_nu(float m) {
    float a = 1.0f;
    float g = std::sqrt(1.0f - m);
    float e = 1.0f / (2.0f * (1.0f + g));  // c_1/m
    float nu = e * e;
    float p = 2.0f;
    for (int n = 1; n < 10; ++n) {
        const float an = 0.5f * (a + g);
        g = std::sqrt(a * g);
        a = an;
        const float an1 = 0.5f * (a + g);  // a_{n+1}
        e = m * e * e / (4.0f * an1);      // c_{n+1}/m
        nu = nu + p * e * e;
        p = 2.0f * p;
    }
    return nu;
}

// Cylindrical components about the global z axis of a Cartesian field at
// the point (x, y).
inline void to_cylindrical(float x, float y, float Bx, float By, float Bz, float& BR,
                           float& BZ, float& BPhi) {
    const float p = std::atan2(y, x);
    const float sp = std::sin(p);
    const float cp = std::cos(p);
    BR = By * sp + Bx * cp;
    BPhi = By * cp - Bx * sp;
    BZ = Bz;
}

}  // namespace

float ellipk_f(float m) {
    float a = 1.0f;
    float g = std::sqrt(std::max(1.0f - m, 0.0f));
    for (int n = 0; n < 8; ++n) {
        const float an = 0.5f * (a + g);
        g = std::sqrt(a * g);
        a = an;
    }
    return HALF_PI_F / a;
}

float ellipe_f(float m) {
    float a = 1.0f;
    float g = std::sqrt(std::max(1.0f - m, 0.0f));
    float s = 0.5f * m;
    float p = 1.0f;
    for (int n = 0; n < 10; ++n) {
        const float c = 0.5f * (a - g);
        const float an = 0.5f * (a + g);
        g = std::sqrt(a * g);
        a = an;
        s = s + p * c * c;
        p = 2.0f * p;
    }
    return (1.0f - s) * (HALF_PI_F / a);
}

void circular_coil_BrhoBz_f(float a, float rho, float z, float I, float& Brho, float& Bz) {
    const float G = 2e-7f * I;  // mu0*I/(2*pi)
    if (rho < AXIS_RHO) {
        const float s = a * a + z * z;
        Brho = 0.0f;
        Bz = PI_F * G * a * a / (s * std::sqrt(s));
        return;
    }
    const float S = z * z + (a + rho) * (a + rho);
    float m = 4.0f * a * rho / S;
    if (m >= 1.0f) m = M_MAX;
    if (m <= 0.0f) {
        Brho = 0.0f;
        Bz = 0.0f;
        return;
    }
    float T = z * z + (a - rho) * (a - rho);
    if (T < T_MIN) T = T_MIN;
    const float sqS = std::sqrt(S);

    if (m < M_STABLE) {
        // Near the axis and far from the loop the brackets of the direct
        // formulas below cancel almost completely (Brho is O(m^2) there).
        // Rewritten with B and D (see agm_nu), the same field reads
        //   Brho = G z/sqrt(S) * 2a/S * 4a rho/T * K (1/2 - (2 - m) nu)
        //   Bz   = G/sqrt(S) * 2a K/S * (a (z^2 + a^2 - rho^2)
        //                                + 2 m nu rho (z^2 + rho^2 - a^2))/T
        // with only benign differences left.
        const float K = ellipk_f(m);
        const float nu = agm_nu(m);
        Brho = (G * z / sqS) * (2.0f * a / S) * (4.0f * a * rho / T) * K *
               (0.5f - (2.0f - m) * nu);
        const float num = a * ((z * z + a * a) - rho * rho) +
                          2.0f * m * nu * rho * ((z * z + rho * rho) - a * a);
        Bz = (G / sqS) * (2.0f * a * K / S) * (num / T);
        return;
    }

    const float K = ellipk_f(m);
    const float E = ellipe_f(m);
    Brho = ((z * z + (a * a + rho * rho)) * E / T - K) * (G * z / (rho * sqS));
    Bz = ((a * a - rho * rho - z * z) * E / T + K) * (G / sqS);
}

void circular_coil_field_cpu(float cx, float cy, float cz, float nx, float ny, float nz,
                             float radius, float current, const float* xyz, int N,
                             float* BR, float* BZ, float* BPhi) {
    for (int i = 0; i < N; ++i) {
        const std::size_t k = 3 * static_cast<std::size_t>(i);
        const float x = xyz[k], y = xyz[k + 1], zp = xyz[k + 2];
        const float dx = x - cx, dy = y - cy, dz = zp - cz;
        const float zl = nz * dz + (nx * dx + ny * dy);
        const float qx = dx - zl * nx, qy = dy - zl * ny, qz = dz - zl * nz;
        const float rho = std::sqrt(qx * qx + qy * qy + qz * qz);
        float Brho = 0.0f, Bzl = 0.0f;
        circular_coil_BrhoBz_f(radius, rho, zl, current, Brho, Bzl);
        float Bx = Bzl * nx, By = Bzl * ny, Bz = Bzl * nz;
        if (rho > AXIS_RHO) {
            const float inv = 1.0f / rho;
            Bx = Bx + Brho * qx * inv;
            By = By + Brho * qy * inv;
            Bz = Bz + Brho * qz * inv;
        }
        to_cylindrical(x, y, Bx, By, Bz, BR[i], BZ[i], BPhi[i]);
    }
}

void biot_savart_field_cpu(const float* seg_starts, const float* seg_ends, int N_seg,
                           float current, const float* xyz, int N, float* BR, float* BZ,
                           float* BPhi) {
    const float scale = current * 1e-7f;  // mu0*I/(4*pi)
    for (int i = 0; i < N; ++i) {
        const std::size_t k = 3 * static_cast<std::size_t>(i);
        const float x = xyz[k], y = xyz[k + 1], z = xyz[k + 2];
        float Bx = 0.0f, By = 0.0f, Bz = 0.0f;
        for (int j = 0; j < N_seg; ++j) {
            const std::size_t s = 3 * static_cast<std::size_t>(j);
            const float ax = seg_starts[s], ay = seg_starts[s + 1], az = seg_starts[s + 2];
            const float ex = seg_ends[s], ey = seg_ends[s + 1], ez = seg_ends[s + 2];
            const float r1x = x - ax, r1y = y - ay, r1z = z - az;
            const float r2x = x - ex, r2y = y - ey, r2z = z - ez;
            const float L1 = std::sqrt(r1x * r1x + r1y * r1y + r1z * r1z);
            const float L2 = std::sqrt(r2x * r2x + r2y * r2y + r2z * r2z);
            if (L1 < SEG_EXCLUDE || L2 < SEG_EXCLUDE) continue;
            const float dot = r1z * r2z + (r1x * r2x + r1y * r2y);
            const float den = L1 * L2 * (L1 * L2 + dot);
            if (std::fabs(den) < SEG_DEN_MIN) continue;
            const float f = (L1 + L2) * scale / den;
            const float dlx = ex - ax, dly = ey - ay, dlz = ez - az;
            Bx += (dly * r1z - dlz * r1y) * f;
            By += (dlz * r1x - dlx * r1z) * f;
            Bz += (dlx * r1y - dly * r1x) * f;
        }
        to_cylindrical(x, y, Bx, By, Bz, BR[i], BZ[i], BPhi[i]);
    }
}

}  // namespace quix
