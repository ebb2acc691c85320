// The Newton search of find_fixed_points_batch on any evaluator with
// FieldEval's interface, and the batch job.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "field/field.hpp"
#include "tangent/classify.hpp"
#include "tangent/newton.hpp"
#include "tangent/newton_search.hpp"
#include "tangent/tangent.hpp"

namespace quix {

// One Newton search on the evaluator ev (FieldEval, or one with the same
// results); its state lives here, on the worker's stack.
template <class Ev>
class Search {
public:
    Search(Ev& ev, const FieldGrid& g, double R0, double Z0, double phi_section,
           double map_span, double DPhi)
        : ev_(ev), R0_(R0), Z0_(Z0), phi_s_(mod2pi(phi_section)), span_(map_span),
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
        // the trial points of the line search need the map alone
        if (DPm ? !DX_pol_span(ev_, Rp, Zp, M, phi_s_, span_, DPhi_)
                : !map_span(ev_, Rp, Zp, phi_s_, span_, DPhi_))
            return false;
        FR = Rp - R;
        FZ = Zp - Z;
        if (!std::isfinite(FR) || !std::isfinite(FZ)) return false;
        if (DPm) std::copy(M, M + 4, DPm);
        return true;
    }

    Ev& ev_;
    double R0_, Z0_, phi_s_, span_, DPhi_;
    double h_min_;
};

// A batch of searches: seeds, options and outputs (see newton.hpp).
struct NewtonJob {
    const double* R_seeds;
    const double* Z_seeds;
    FieldGrid grid;
    const double* B4;  // interleaved copy of the field, or null
    double phi_section, map_span, DPhi;
    int max_iter;
    double tol;
    double* R_out;
    double* Z_out;
    double* residual;
    int32_t* converged;
    double* DPm;
    double* eig_r;
    double* eig_i;
    int32_t* point_type;
};

// Seeds [start, end) of the job on one evaluator.
template <class Ev>
void newton_block(Ev& ev, const NewtonJob& j, int start, int end) {
    for (int i = start; i < end; ++i) {
        const FixedPointResult r =
            Search<Ev>(ev, j.grid, j.R_seeds[i], j.Z_seeds[i], j.phi_section, j.map_span, j.DPhi)
                .run(j.max_iter, j.tol);
        const std::size_t k = static_cast<std::size_t>(i);
        j.R_out[k] = r.R;
        j.Z_out[k] = r.Z;
        j.residual[k] = r.residual;
        j.converged[k] = r.converged;
        for (int q = 0; q < 4; ++q) j.DPm[4 * k + q] = r.DPm[q];
        j.eig_r[2 * k] = r.eig_r[0];
        j.eig_r[2 * k + 1] = r.eig_r[1];
        j.eig_i[2 * k] = r.eig_i[0];
        j.eig_i[2 * k + 1] = r.eig_i[1];
        j.point_type[k] = r.point_type;
    }
}

}  // namespace quix
