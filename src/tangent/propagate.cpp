#include "tangent/propagate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "field/field.hpp"
#include "tangent/tangent.hpp"

namespace quix {

namespace {

constexpr double INT32_LIMIT = static_cast<double>(std::numeric_limits<int32_t>::max());

// Number of equal sub-steps ceil(span / max_step), at least 1; false when
// span is not finite or the count does not fit in 32 bits.
bool sub_step_count(double span, double max_step, int& n_sub) {
    if (!std::isfinite(span)) return false;
    const double q = std::ceil(span / max_step);
    if (!(q <= INT32_LIMIT)) return false;
    n_sub = q < 1 ? 1 : static_cast<int>(q);
    return true;
}

bool all_finite4(const double* M) {
    return std::isfinite(M[0]) && std::isfinite(M[1]) && std::isfinite(M[2]) &&
           std::isfinite(M[3]);
}

// Jacobian A of the field-line slopes at (R, Z, phi); zero where
// |BPhi| <= 1e-12. Fails when the field cannot be interpolated with
// derivatives or an element of A is not finite.
bool jacobian(FieldEval& ev, double R, double Z, double phi, TangentSlope& s) {
    if (tangent_rhs_status(ev, R, Z, ev.phi_cell(phi), s) == SlopeStatus::failed)
        return false;
    return std::isfinite(s.ARR) && std::isfinite(s.ARZ) && std::isfinite(s.AZR) &&
           std::isfinite(s.AZZ);
}

// Straight path between samples a and b: (R, Z) at angle p.
struct Segment {
    double Ra, Za, pa, Rb, Zb, pb;

    void at(double p, double& R, double& Z) const {
        const double d = pb - pa;
        const double t = std::fabs(d) <= 1e-30 ? 0.0 : (p - pa) / d;
        R = Ra + t * (Rb - Ra);
        Z = Za + t * (Zb - Za);
    }
};

// Jacobian at the segment's point at angle p.
bool jacobian_at(FieldEval& ev, const Segment& seg, double p, TangentSlope& s) {
    double R, Z;
    seg.at(p, R, Z);
    return jacobian(ev, R, Z, p, s);
}

// One stage: K = A * Mt; fails on a non-finite K.
bool stage(const TangentSlope& A, const double* Mt, double* K) {
    mat_slope(A, Mt, K);
    return all_finite4(K);
}

// One RK4 step of dM/dphi = A M from p with step h along the segment. The two
// middle stages share their point, so A is evaluated there once.
bool rk4_step_M(FieldEval& ev, const Segment& seg, double* M, double p, double h) {
    const double hh = h / 2;
    double K1[4], K2[4], K3[4], K4[4], Mt[4];
    TangentSlope A;
    if (!jacobian_at(ev, seg, p, A) || !stage(A, M, K1)) return false;
    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + hh * K1[i];
    if (!jacobian_at(ev, seg, p + hh, A) || !stage(A, Mt, K2)) return false;
    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + hh * K2[i];
    if (!stage(A, Mt, K3)) return false;
    for (int i = 0; i < 4; ++i) Mt[i] = M[i] + h * K3[i];
    if (!jacobian_at(ev, seg, p + h, A) || !stage(A, Mt, K4)) return false;
    const double h6 = h / 6;
    for (int i = 0; i < 4; ++i)
        M[i] = M[i] + h6 * (((K1[i] + 2 * K2[i]) + 2 * K3[i]) + K4[i]);
    return all_finite4(M);
}

// Q(X) = J X - X J for row-major X.
inline void commutator(const TangentSlope& J, const double* X, double* Q) {
    Q[0] = J.ARZ * X[2] - X[1] * J.AZR;
    Q[1] = J.ARR * X[1] + J.ARZ * X[3] - X[0] * J.ARZ - X[1] * J.AZZ;
    Q[2] = J.AZR * X[0] + J.AZZ * X[2] - X[2] * J.ARR - X[3] * J.AZR;
    Q[3] = J.AZR * X[1] - X[2] * J.ARZ;
}

// One RK4 step of the commutator equation with J frozen at (R, Z, p).
void commutator_step(FieldEval& ev, double R, double Z, double p, double h, double* D) {
    TangentSlope J;
    if (tangent_rhs_status(ev, R, Z, ev.phi_cell(p), J) != SlopeStatus::ok) return;
    const double hh = h / 2;
    double K1[4], K2[4], K3[4], K4[4], Dt[4];
    commutator(J, D, K1);
    for (int i = 0; i < 4; ++i) Dt[i] = D[i] + hh * K1[i];
    commutator(J, Dt, K2);
    for (int i = 0; i < 4; ++i) Dt[i] = D[i] + hh * K2[i];
    commutator(J, Dt, K3);
    for (int i = 0; i < 4; ++i) Dt[i] = D[i] + h * K3[i];
    commutator(J, Dt, K4);
    const double h6 = h / 6;
    for (int i = 0; i < 4; ++i)
        D[i] = D[i] + h6 * (((K1[i] + 2 * K2[i]) + 2 * K3[i]) + K4[i]);
}

}  // namespace

void compute_A_matrix_batch(const double* R_arr, const double* Z_arr,
                            const double* phi_arr, int N, double eps,
                            const double* BR, const double* BZ, const double* BPhi,
                            const double* R_grid, int nR, const double* Z_grid,
                            int nZ, const double* Phi_grid, int nPhi, double* out) {
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    const double nan = std::nan("");
    // g = (R*BR/BPhi, R*BZ/BPhi) at (R, Z, phi).
    auto g = [&](double R, double Z, double phi, double& g0, double& g1) {
        double bR, bZ, b;
        ev.eval(R, Z, phi, bR, bZ, b);
        if (!std::isfinite(b) || std::fabs(b) < 1e-30) {
            g0 = g1 = nan;
            return;
        }
        g0 = R * bR / b;
        g1 = R * bZ / b;
    };
    const double c = 1.0 / (2 * eps);
    for (int k = 0; k < N; ++k) {
        const double R = R_arr[k], Z = Z_arr[k], phi = phi_arr[k];
        double gRp0, gRp1, gRm0, gRm1, gZp0, gZp1, gZm0, gZm1;
        g(R + eps, Z, phi, gRp0, gRp1);
        g(R - eps, Z, phi, gRm0, gRm1);
        g(R, Z + eps, phi, gZp0, gZp1);
        g(R, Z - eps, phi, gZm0, gZm1);
        double* A = out + 4 * static_cast<std::size_t>(k);
        A[0] = (gRp0 - gRm0) * c;
        A[1] = (gZp0 - gZm0) * c;
        A[2] = (gRp1 - gRm1) * c;
        A[3] = (gZp1 - gZm1) * c;
    }
}

void progress_DX_pol_along_orbit(const double* R_traj, const double* Z_traj,
                                 const double* phi_traj, int N, double* out,
                                 const double* BR, const double* BZ,
                                 const double* BPhi, const double* R_grid, int nR,
                                 const double* Z_grid, int nZ,
                                 const double* Phi_grid, int nPhi, double max_step) {
    if (N < 1) return;
    std::fill(out, out + 4 * static_cast<std::size_t>(N), std::nan(""));
    if (!(max_step > 0) || !std::isfinite(max_step)) max_step = 0.005;
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    double M[4] = {1.0, 0.0, 0.0, 1.0};
    std::copy(M, M + 4, out);
    for (int k = 1; k < N; ++k) {
        const Segment seg{R_traj[k - 1], Z_traj[k - 1], phi_traj[k - 1],
                          R_traj[k],     Z_traj[k],     phi_traj[k]};
        if (!std::isfinite(seg.Ra) || !std::isfinite(seg.Za) || !std::isfinite(seg.pa) ||
            !std::isfinite(seg.Rb) || !std::isfinite(seg.Zb) || !std::isfinite(seg.pb))
            return;
        const double dphi = seg.pb - seg.pa;
        if (std::fabs(dphi) > 1e-30) {
            // Two finite angles can still differ by more than the largest double.
            int n_sub;
            if (!sub_step_count(std::fabs(dphi), max_step, n_sub)) return;
            const double h = dphi / n_sub;
            double p = seg.pa;
            for (int s = 0; s < n_sub; ++s) {
                if (!rk4_step_M(ev, seg, M, p, h)) return;
                p = p + h;
            }
        }
        std::copy(M, M + 4, out + 4 * static_cast<std::size_t>(k));
    }
}

void evolve_DPm_along_cycle(const double* R_traj, const double* Z_traj,
                            const double* phi_traj, int N, const double* DPm_init,
                            double* out, const double* BR, const double* BZ,
                            const double* BPhi, const double* R_grid, int nR,
                            const double* Z_grid, int nZ, const double* Phi_grid,
                            int nPhi) {
    if (N < 1) return;
    std::fill(out, out + 4 * static_cast<std::size_t>(N), std::nan(""));
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    double D[4] = {DPm_init[0], DPm_init[1], DPm_init[2], DPm_init[3]};
    std::copy(D, D + 4, out);
    for (int k = 1; k < N; ++k) {
        const double dphi = phi_traj[k] - phi_traj[k - 1];
        if (!std::isfinite(dphi)) return;
        if (dphi > 0) {
            int n_sub;
            if (!sub_step_count(dphi, 0.005, n_sub)) return;
            const double h = dphi / n_sub;
            double p = phi_traj[k - 1];
            for (int s = 0; s < n_sub; ++s) {
                commutator_step(ev, R_traj[k - 1], Z_traj[k - 1], p, h, D);
                p = p + h;
            }
        }
        std::copy(D, D + 4, out + 4 * static_cast<std::size_t>(k));
    }
}

}  // namespace quix
