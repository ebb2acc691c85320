// Magnetic fields of coils at Cartesian points, in single precision:
// a circular current loop (complete elliptic integrals) and a filamentary
// coil made of straight segments (closed-form Biot-Savart per segment).
// Results are cylindrical components about the global z axis:
// BR = Bx*cos(p) + By*sin(p), BPhi = By*cos(p) - Bx*sin(p), BZ = Bz with
// p = atan2(y, x) of the field point. Units: metres, amperes, tesla.
#pragma once

namespace quix {

// Complete elliptic integrals K(m) and E(m) of the parameter m = k^2, by the
// arithmetic-geometric mean (8 iterations for K, 10 for E).
float ellipk_f(float m);
float ellipe_f(float m);

// Field of a loop of radius a centred at the origin with axis z, carrying
// current I, at distance rho from the axis and height z.
void circular_coil_BrhoBz_f(float a, float rho, float z, float I, float& Brho, float& Bz);

// Field of one loop (centre c, unit axis n, radius, current) at the N points
// xyz (N x 3, row-major). Fills BR, BZ, BPhi (N each).
void circular_coil_field_cpu(float cx, float cy, float cz, float nx, float ny, float nz,
                             float radius, float current, const float* xyz, int N,
                             float* BR, float* BZ, float* BPhi);

// Field of N_seg straight segments (seg_starts -> seg_ends, N_seg x 3 each)
// carrying `current`, at the N points xyz. Fills BR, BZ, BPhi (N each).
void biot_savart_field_cpu(const float* seg_starts, const float* seg_ends, int N_seg,
                           float current, const float* xyz, int N, float* BR, float* BZ,
                           float* BPhi);

}  // namespace quix
