// Double-precision Biot-Savart sum of filamentary coils (polylines of
// straight segments) at many points, threaded over the points.
//
// Segment from vertex a to vertex b with current I, at the point p, with
// r_a = p - a, r_b = p - b, L_a = |r_a|, L_b = |r_b|:
//   B = mu0 I / (4 pi) (r_a x r_b) (L_a + L_b) / (L_a L_b (L_a L_b + r_a . r_b)).
// Consecutive segments of a filament share a vertex, so each vertex costs
// one square root per point. A point on a segment (or at a vertex) gets no
// contribution from that segment.
//
// The sum for one point runs over the filaments in order and over each
// filament's segments in order, so its value does not depend on how the
// points are split between threads.
#pragma once

namespace quix {

// Field (Bx, By, Bz) in tesla of n_fil filaments at the N points xyz
// (N x 3, Cartesian, metres). Filament f has the vertices
// vertices[offsets[f] .. offsets[f+1]) (rows x y z) and the current
// currents[f] (A) flowing from its first vertex towards its last. B is
// N x 3 and is overwritten.
void biot_savart_f64(const double* vertices, const long* offsets, const double* currents,
                     int n_fil, const double* xyz, long N, double* B, int n_threads);

}  // namespace quix
