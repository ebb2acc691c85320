#include "tangent/newton.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/parallel.hpp"
#include "tangent/tangent.hpp"

namespace quix {

int32_t classify_fixed_point(const double* DPm, double* eig_r, double* eig_i) {
    const double a = DPm[0], b = DPm[1], c = DPm[2], d = DPm[3];
    const double tr = a + d;
    const double det = a * d - b * c;
    // (a - d)^2 + 4bc equals tr^2 - 4 det but does not cancel when the two
    // eigenvalues nearly coincide (a near-parabolic DPm).
    const double amd = a - d;
    const double disc = amd * amd + 4 * b * c;
    if (disc >= 0) {
        eig_r[0] = 0.5 * (tr + std::sqrt(disc));
        eig_r[1] = 0.5 * (tr - std::sqrt(disc));
        eig_i[0] = 0.0;
        eig_i[1] = 0.0;
    } else {
        eig_r[0] = 0.5 * tr;
        eig_r[1] = 0.5 * tr;
        eig_i[0] = 0.5 * std::sqrt(-disc);
        eig_i[1] = -0.5 * std::sqrt(-disc);
    }
    const double hi = 1.00000001, lo = 0.99999999;
    const double m0 = std::fabs(eig_r[0]), m1 = std::fabs(eig_r[1]);
    const bool saddle = (m0 > hi && m1 < lo) || (m1 > hi && m0 < lo);
    const bool x_point =
        disc >= 0 && std::isfinite(det) && std::fabs(det - 1) <= 0.05 && saddle;
    return x_point ? 1 : 0;
}

namespace {

// One Newton search; all state lives here, on the worker's stack.
class Search {
public:
    Search(const FieldGrid& g, double R0, double Z0, double phi_section,
           double map_span, double DPhi)
        : ev_(g), R0_(R0), Z0_(Z0), phi_s_(mod2pi(phi_section)), span_(map_span),
          DPhi_(DPhi) {
        const double dR = g.nR >= 2 ? std::fabs(g.R_grid[1] - g.R_grid[0]) : 1.0;
        const double dZ = g.nZ >= 2 ? std::fabs(g.Z_grid[1] - g.Z_grid[0]) : 1.0;
        h_min_ = std::min(dR, dZ);
        r_max_ = std::max(8 * h_min_, 5e-4);
        cap_ = r_max_;
    }

    FixedPointResult run(int max_iter, double tol) {
        FixedPointResult res;
        double R = R0_, Z = Z0_;
        bool converged = false;
        double DPm[4];
        for (int it = 0; it < max_iter; ++it) {
            double FR, FZ;
            if (!residual_at(R, Z, FR, FZ, DPm)) break;
            const double r = std::sqrt(FR * FR + FZ * FZ);
            res.residual = r;
            if (r < tol) {
                converged = true;
                std::copy(DPm, DPm + 4, res.DPm);
                break;
            }
            J11_ = DPm[0] - 1;
            J12_ = DPm[1];
            J21_ = DPm[2];
            J22_ = DPm[3] - 1;
            const double det = J22_ * J11_ - J12_ * J21_;
            R_ = R;
            Z_ = Z;
            best_ = r;
            bool accepted = false;
            if (std::fabs(det) >= 1e-20) {
                const double dR = -(J22_ * FR - J12_ * FZ) / det;
                const double dZ = -(J11_ * FZ - J21_ * FR) / det;
                accepted = try_step(dR, dZ);
            }
            if (!accepted) {
                const double s = std::max(
                    1.0, std::sqrt(J11_ * J11_ + J12_ * J12_ + J21_ * J21_ + J22_ * J22_));
                static const double lambdas[] = {1e-10, 1e-8, 1e-6, 1e-4, 0.01, 1, 100};
                for (double lambda : lambdas) {
                    double dR, dZ;
                    if (damped_step(lambda * s, FR, FZ, dR, dZ) && try_step(dR, dZ)) {
                        accepted = true;
                        break;
                    }
                }
            }
            if (!accepted) accepted = try_step(FR, FZ);
            if (!accepted) break;
            R = pend_R_;
            Z = pend_Z_;
            res.residual = best_;
            cap_ = std::min(r_max_, std::max(2 * accepted_len_, 2 * h_min_));
        }
        if (converged) {
            res.converged = 1;
            res.R = R;
            res.Z = Z;
            res.point_type = classify_fixed_point(res.DPm, res.eig_r, res.eig_i);
        }
        return res;
    }

private:
    // F = P(x) - x; DPm (when given) receives the DX_pol of the map.
    bool residual_at(double R, double Z, double& FR, double& FZ, double* DPm) {
        if (!ev_.inside_rz(R, Z)) return false;  // also rejects non-finite R, Z
        double Rp = R, Zp = Z;
        double M[4];
        if (!DX_pol_span(ev_, Rp, Zp, M, phi_s_, span_, DPhi_)) return false;
        FR = Rp - R;
        FZ = Zp - Z;
        if (!std::isfinite(FR) || !std::isfinite(FZ)) return false;
        if (DPm) std::copy(M, M + 4, DPm);
        return true;
    }

    // Backtracking along (dR, dZ) from the current iterate, the step capped at
    // cap_ and every candidate kept within r_max_ of the seed. On acceptance
    // the candidate is pending and best_ is its residual.
    bool try_step(double dR, double dZ) {
        double n = std::sqrt(dR * dR + dZ * dZ);
        if (!std::isfinite(n) || n <= 0) return false;
        if (n > cap_) {
            const double f = cap_ / std::max(n, 1e-300);
            dR = dR * f;
            dZ = dZ * f;
            n = cap_;
        }
        double alpha = 1.0;
        for (int i = 0; i < 12; ++i, alpha *= 0.5) {
            const double cR = R_ + alpha * dR;
            const double cZ = Z_ + alpha * dZ;
            const double eR = cR - R0_, eZ = cZ - Z0_;
            if (std::sqrt(eR * eR + eZ * eZ) > r_max_) continue;
            double FR, FZ;
            if (!residual_at(cR, cZ, FR, FZ, nullptr)) continue;
            const double rn = std::sqrt(FR * FR + FZ * FZ);
            if (std::isfinite(rn) && rn < best_) {
                pend_R_ = cR;
                pend_Z_ = cZ;
                best_ = rn;
                accepted_len_ = n * alpha;
                return true;
            }
        }
        return false;
    }

    // Levenberg-Marquardt step: (J^T J + mu^2 I) d = -J^T F.
    bool damped_step(double mu, double FR, double FZ, double& dR, double& dZ) const {
        const double A11 = J11_ * J11_ + J21_ * J21_ + mu * mu;
        const double A22 = J12_ * J12_ + J22_ * J22_ + mu * mu;
        const double A12 = J11_ * J12_ + J21_ * J22_;
        const double g1 = J11_ * FR + J21_ * FZ;
        const double g2 = J12_ * FR + J22_ * FZ;
        const double D = A11 * A22 - A12 * A12;
        if (!std::isfinite(D) || std::fabs(D) < 1e-300) return false;
        dR = -(A22 * g1 - A12 * g2) / D;
        dZ = -(A11 * g2 - A12 * g1) / D;
        return std::isfinite(dR) && std::isfinite(dZ);
    }

    FieldEval ev_;
    double R0_, Z0_, phi_s_, span_, DPhi_;
    double h_min_, r_max_, cap_;
    double R_ = 0, Z_ = 0;                    // current iterate
    double J11_ = 0, J12_ = 0, J21_ = 0, J22_ = 0;
    double best_ = 0;                         // best residual of this iteration
    double pend_R_ = 0, pend_Z_ = 0, accepted_len_ = 0;
};

template <class Solve>
void run_batch(const double* R_seeds, const double* Z_seeds, int N, int n_threads,
               double* R_out, double* Z_out, double* residual, int32_t* converged,
               double* DPm, double* eig_r, double* eig_i, int32_t* point_type,
               const Solve& solve) {
    parallel_blocks(N, effective_threads(n_threads), [&](int start, int end) {
        for (int i = start; i < end; ++i) {
            const FixedPointResult r = solve(R_seeds[i], Z_seeds[i]);
            const std::size_t k = static_cast<std::size_t>(i);
            R_out[k] = r.R;
            Z_out[k] = r.Z;
            residual[k] = r.residual;
            converged[k] = r.converged;
            for (int j = 0; j < 4; ++j) DPm[4 * k + j] = r.DPm[j];
            eig_r[2 * k] = r.eig_r[0];
            eig_r[2 * k + 1] = r.eig_r[1];
            eig_i[2 * k] = r.eig_i[0];
            eig_i[2 * k + 1] = r.eig_i[1];
            point_type[k] = r.point_type;
        }
    });
}

}  // namespace

FixedPointResult newton_fixed_point_span(double R0, double Z0, double phi_section,
                                         double map_span, double DPhi,
                                         double fd_eps, int max_iter, double tol,
                                         const double* BR, const double* BZ,
                                         const double* BPhi, const double* R_grid,
                                         int nR, const double* Z_grid, int nZ,
                                         const double* Phi_grid, int nPhi) {
    (void)fd_eps;  // the Jacobian comes from the tangent map
    Search s(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi}, R0, Z0,
             phi_section, map_span, DPhi);
    return s.run(max_iter, tol);
}

FixedPointResult newton_fixed_point(double R0, double Z0, double phi_section,
                                    int m_turns, double DPhi, double fd_eps,
                                    int max_iter, double tol, const double* BR,
                                    const double* BZ, const double* BPhi,
                                    const double* R_grid, int nR,
                                    const double* Z_grid, int nZ,
                                    const double* Phi_grid, int nPhi) {
    return newton_fixed_point_span(R0, Z0, phi_section, TWO_PI * m_turns, DPhi, fd_eps,
                                   max_iter, tol, BR, BZ, BPhi, R_grid, nR, Z_grid,
                                   nZ, Phi_grid, nPhi);
}

void find_fixed_points_batch(const double* R_seeds, const double* Z_seeds, int N,
                             double phi_section, int m_turns, double DPhi,
                             double fd_eps, int max_iter, double tol,
                             const double* BR, const double* BZ, const double* BPhi,
                             const double* R_grid, int nR, const double* Z_grid,
                             int nZ, const double* Phi_grid, int nPhi, int n_threads,
                             double* R_out, double* Z_out, double* residual,
                             int32_t* converged, double* DPm, double* eig_r,
                             double* eig_i, int32_t* point_type) {
    run_batch(R_seeds, Z_seeds, N, n_threads, R_out, Z_out, residual, converged, DPm,
              eig_r, eig_i, point_type, [&](double R0, double Z0) {
                  return newton_fixed_point(R0, Z0, phi_section, m_turns, DPhi, fd_eps,
                                            max_iter, tol, BR, BZ, BPhi, R_grid, nR,
                                            Z_grid, nZ, Phi_grid, nPhi);
              });
}

void find_fixed_points_batch_span(const double* R_seeds, const double* Z_seeds,
                                  int N, double phi_section, double map_span,
                                  double DPhi, double fd_eps, int max_iter,
                                  double tol, const double* BR, const double* BZ,
                                  const double* BPhi, const double* R_grid, int nR,
                                  const double* Z_grid, int nZ,
                                  const double* Phi_grid, int nPhi, int n_threads,
                                  double* R_out, double* Z_out, double* residual,
                                  int32_t* converged, double* DPm, double* eig_r,
                                  double* eig_i, int32_t* point_type) {
    run_batch(R_seeds, Z_seeds, N, n_threads, R_out, Z_out, residual, converged, DPm,
              eig_r, eig_i, point_type, [&](double R0, double Z0) {
                  return newton_fixed_point_span(R0, Z0, phi_section, map_span, DPhi,
                                                 fd_eps, max_iter, tol, BR, BZ, BPhi,
                                                 R_grid, nR, Z_grid, nZ, Phi_grid,
                                                 nPhi);
              });
}

}  // namespace quix
