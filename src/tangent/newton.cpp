#include "tangent/newton.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/parallel.hpp"
#include "tangent/classify.hpp"
#include "tangent/newton_search.hpp"
#include "tangent/tangent.hpp"

namespace quix {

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
    }

    FixedPointResult run(int max_iter, double tol) {
        FixedPointResult res;
        NewtonSearch search(R0_, Z0_, h_min_);
        double R, Z;
        const bool converged = search.run(
            [this](double r, double z, double& FR, double& FZ, double* DPm) {
                return residual_at(r, z, FR, FZ, DPm);
            },
            max_iter, tol, R, Z, res.residual, res.DPm);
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

    FieldEval ev_;
    double R0_, Z0_, phi_s_, span_, DPhi_;
    double h_min_;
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
