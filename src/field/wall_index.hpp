// Wall polygons indexed for fast point tests.
//
// point_in_wall visits every edge. The index sorts the edges into bands of
// Z: an edge is listed in every band its Z range [min, max] touches, so the
// band of a point holds every edge the ray from the point can cross
// ((Z_i > Z) != (Z_j > Z) implies min <= Z < max). The test then visits
// only that band, with the same crossing condition and the same expression
// for the crossing's R as point_in_wall, edge (i, j = i - 1) by edge: the
// parity, and so the answer, is exactly point_in_wall's for every point
// (non-finite ones included). Edges with Z_i == Z_j never cross and are
// left out. An index is built once per call; tests allocate nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "field/field.hpp"
#include "field/wall.hpp"

namespace quix {

class PolygonIndex {
public:
    PolygonIndex() = default;

    PolygonIndex(const double* R, const double* Z, int n) : R_(R), Z_(Z), n_(n) {
        if (n <= 0) return;
        z0_ = z1_ = Z[0];
        for (int i = 1; i < n; ++i) {
            z0_ = std::min(z0_, Z[i]);
            z1_ = std::max(z1_, Z[i]);
        }
        // a non-finite vertex: fall back to visiting every edge
        if (!std::isfinite(z0_) || !std::isfinite(z1_)) {
            plain_ = true;
            return;
        }
        bands_ = std::max(1, n / 2);
        const double span = z1_ - z0_;
        inv_ = span > 0 ? bands_ / span : 0.0;
        std::vector<int> count(bands_ + 1, 0);
        auto each_edge = [&](auto&& use) {
            for (int i = 0, j = n - 1; i < n; j = i++) {
                if (Z[i] == Z[j]) continue;
                const int b0 = band(std::min(Z[i], Z[j]));
                const int b1 = band(std::max(Z[i], Z[j]));
                for (int b = b0; b <= b1; ++b) use(b, i);
            }
        };
        each_edge([&](int b, int) { ++count[b + 1]; });
        for (int b = 0; b < bands_; ++b) count[b + 1] += count[b];
        start_ = count;
        edges_.resize(static_cast<size_t>(count[bands_]));
        each_edge([&](int b, int i) { edges_[count[b]++] = i; });
    }

    bool contains(double R, double Z) const {
        if (plain_) return point_in_wall(R, Z, R_, Z_, n_);
        if (n_ <= 0 || !(Z >= z0_ && Z < z1_)) return false;
        const int b = band(Z);
        bool inside = false;
        for (int e = start_[b]; e < start_[b + 1]; ++e) {
            const int i = edges_[e];
            const int j = i == 0 ? n_ - 1 : i - 1;
            if ((Z_[i] > Z) != (Z_[j] > Z)) {
                const double x = R_[i] + (Z - Z_[i]) * (R_[j] - R_[i]) / (Z_[j] - Z_[i]);
                if (x > R) inside = !inside;
            }
        }
        return inside;
    }

    // The polygon indexed (vertex count and coordinates).
    int size() const { return n_; }
    const double* R() const { return R_; }
    const double* Z() const { return Z_; }

private:
    // Non-decreasing in z; clamped before the conversion, as f is infinite
    // for every z above z0 when the Z extent is subnormal (inv_ = inf).
    int band(double z) const {
        const double f = (z - z0_) * inv_;
        if (!(f > 0)) return 0;
        return f < bands_ ? static_cast<int>(f) : bands_ - 1;
    }

    const double* R_ = nullptr;
    const double* Z_ = nullptr;
    int n_ = 0;
    bool plain_ = false;
    double z0_ = 0, z1_ = 0, inv_ = 0;
    int bands_ = 1;
    std::vector<int> start_;
    std::vector<int> edges_;
};

// A toroidally varying wall (n_phi polygons of n vertices, row-major) with
// each polygon indexed; the polygon of the nearest centre angle applies, as
// in point_in_toroidal_wall.
class ToroidalWallIndex {
public:
    ToroidalWallIndex(const double* centers, const double* R, const double* Z, int n_phi, int n)
        : centers_(centers), n_phi_(n_phi) {
        for (int k = 0; k < std::max(n_phi, 1); ++k) {
            const long off = static_cast<long>(k) * n;
            polys_.emplace_back(R + off, Z + off, n);
        }
        // nearest_phi_idx's period, and whether the centres are evenly
        // spaced (to 1 % of their spacing), which lets the nearest one be
        // found among the three around the rounded position
        if (n_phi < 2) return;
        c0_ = centers[0];
        const double span = centers[n_phi - 1] - c0_;
        step_ = span / (n_phi - 1);
        const double candidate = span + step_;
        if (std::isfinite(candidate) && candidate > 0 && candidate <= 6.283185370011439)
            P_ = candidate;
        even_ = std::isfinite(step_) && step_ > 0;
        for (int k = 0; k < n_phi && even_; ++k)
            even_ = std::fabs(centers[k] - (c0_ + k * step_)) <= 0.01 * step_;
    }

    bool contains(double R, double Z, double phi) const {
        return polys_[nearest(phi)].contains(R, Z);
    }

    bool inside(double R, double Z, double phi) const { return contains(R, Z, phi); }

    // The indexed polygon k (k = nearest(phi) for the angle phi).
    const PolygonIndex& polygon(int k) const { return polys_[k]; }

    // nearest_phi_idx(phi, centers, n_phi), the same index for every phi:
    // the first centre (in index order) at the least periodic distance.
    int nearest(double phi) const {
        if (!even_) return nearest_phi_idx(phi, centers_, n_phi_);
        const double phi_w = mod_period(phi - c0_, P_) + c0_;
        const double f = std::floor((phi_w - c0_) / step_ + 0.5);
        if (!std::isfinite(f)) return nearest_phi_idx(phi, centers_, n_phi_);
        const int k = static_cast<int>(std::min(std::max(f, 0.0), double(n_phi_ - 1)));
        // in index order (0 <= k - 1 < k < k + 1 <= n - 1 where they exist;
        // a repeated index cannot change the strict minimum)
        const int cand[5] = {0, k - 1, k, k + 1, n_phi_ - 1};
        double best = 1e300;
        int result = 0;
        for (int c : cand) {
            if (c < 0 || c >= n_phi_) continue;
            double d = std::fabs(centers_[c] - phi_w);
            d = std::min(d, P_ - d);
            if (d < best) {
                best = d;
                result = c;
            }
        }
        return result;
    }

private:
    const double* centers_;
    int n_phi_;
    std::vector<PolygonIndex> polys_;
    bool even_ = false;
    double c0_ = 0, step_ = 0, P_ = 6.283185307179586;
};

// Where the straight chord from a = (R, Z, phi), inside, to b, outside,
// leaves: `halvings` times the midpoint replaces the end on its side of
// inside(R, Z, phi); out receives the midpoint of the final bracket.
template <class Inside>
void chord_crossing(double a[3], double b[3], int halvings, Inside&& inside, double out[3]) {
    for (int k = 0; k < halvings; ++k) {
        const double m[3] = {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
        double* end = inside(m[0], m[1], m[2]) ? a : b;
        end[0] = m[0];
        end[1] = m[1];
        end[2] = m[2];
    }
    for (int c = 0; c < 3; ++c) out[c] = (a[c] + b[c]) * 0.5;
}

}  // namespace quix
