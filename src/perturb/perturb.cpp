#include "perturb/perturb.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quix {

namespace {

// Right-hand side of the displacement equation. `base` evaluates the base
// field with derivatives, `pert` the perturbation increments (same axes, so
// both share the toroidal cell).
class DisplacementRhs {
public:
    struct Coeffs {
        double A[4];
        double b0, b1;
    };

    DisplacementRhs(const FieldGrid& base, const FieldGrid& pert)
        : base_(base), pert_(pert) {}

    // Coefficients of (dx, dy) = b + A (x, y) at (R, Z, phi); false when the
    // point cannot be evaluated (outside the grid, a non-finite sample,
    // |BPhi| <= 1e-12) or a coefficient is not finite.
    bool coefficients(double R, double Z, double phi, Coeffs& c) {
        const detail::PhiCell pc = base_.phi_cell(phi);
        FieldGradSample g;
        if (!base_.eval_grad(R, Z, pc, g) || !g.okR || !g.okPhi || !g.okZ) return false;
        if (std::fabs(g.BPhi) <= 1e-12) return false;
        direction_jacobian(g, R, c.A);
        double pR, pZ, pPhi;
        pert_.eval(R, Z, pc, pR, pZ, pPhi);
        if (!std::isfinite(pR) || !std::isfinite(pZ) || !std::isfinite(pPhi)) return false;
        const double w = (1.0 / g.BPhi) / g.BPhi;
        c.b0 = (g.BPhi * pR - g.BR * pPhi) * R * w;
        c.b1 = (g.BPhi * pZ - g.BZ * pPhi) * R * w;
        return std::isfinite(c.A[0]) && std::isfinite(c.A[1]) && std::isfinite(c.A[2]) &&
               std::isfinite(c.A[3]) && std::isfinite(c.b0) && std::isfinite(c.b1);
    }

    // (dx, dy) = b + A (x, y); false when not finite.
    static bool apply(const Coeffs& c, double x, double y, double& dx, double& dy) {
        dx = c.b0 + (c.A[0] * x + c.A[1] * y);
        dy = c.b1 + (c.A[2] * x + c.A[3] * y);
        return std::isfinite(dx) && std::isfinite(dy);
    }

private:
    FieldEval base_;
    FieldEval pert_;
};

// Straight path between two samples, as a function of phi.
struct Segment {
    double R0, Z0, phi0, dR, dZ, dphi;

    void at(double phi, double& R, double& Z) const {
        const double t = std::fabs(dphi) > 1e-30 ? (phi - phi0) / dphi : 0.0;
        R = R0 + t * dR;
        Z = Z0 + t * dZ;
    }
};

// Largest sub-step count that still converts to a 32-bit int.
constexpr double MAX_SUBSTEPS = std::numeric_limits<int>::max();

}  // namespace

void progress_delta_X_along_orbit(const double* R_traj, const double* Z_traj,
                                  const double* phi_traj, int n,
                                  const double* delta_X0, double* out,
                                  const double* BR, const double* BZ,
                                  const double* BPhi, const double* dBR,
                                  const double* dBZ, const double* dBPhi,
                                  const double* R_grid, int nR, const double* Z_grid,
                                  int nZ, const double* Phi_grid, int nPhi,
                                  double max_step) {
    if (n < 1) return;
    std::fill(out, out + 2 * static_cast<std::size_t>(n), std::nan(""));
    if (!(max_step > 0) || !std::isfinite(max_step)) max_step = 0.005;

    double x = delta_X0 ? delta_X0[0] : 0.0;
    double y = delta_X0 ? delta_X0[1] : 0.0;
    out[0] = x;
    out[1] = y;

    DisplacementRhs f(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi},
                      FieldGrid{dBR, dBZ, dBPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});

    for (int i = 1; i < n; ++i) {
        const double Ra = R_traj[i - 1], Za = Z_traj[i - 1], pa = phi_traj[i - 1];
        const double Rb = R_traj[i], Zb = Z_traj[i], pb = phi_traj[i];
        if (!std::isfinite(Ra) || !std::isfinite(Za) || !std::isfinite(pa) ||
            !std::isfinite(Rb) || !std::isfinite(Zb) || !std::isfinite(pb))
            return;
        const double dphi = pb - pa;
        double* row = out + 2 * static_cast<std::size_t>(i);
        if (std::fabs(dphi) <= 1e-30) {
            row[0] = x;
            row[1] = y;
            continue;
        }
        // A count beyond 32 bits (a huge or overflowing angle difference)
        // cannot be stepped: the propagation ends here.
        const double count = std::ceil(std::fabs(dphi) / max_step);
        if (!(count <= MAX_SUBSTEPS)) return;
        const int nsub = std::max(1, static_cast<int>(count));
        const double h = dphi / nsub;
        const Segment seg{Ra, Za, pa, Rb - Ra, Zb - Za, dphi};
        double phi_c = pa;
        for (int s = 0; s < nsub; ++s) {
            const double pm = phi_c + 0.5 * h;
            const double pe = phi_c + h;
            double R0, Z0, R1, Z1, R2, Z2;
            seg.at(phi_c, R0, Z0);
            seg.at(pm, R1, Z1);
            seg.at(pe, R2, Z2);
            // The two middle stages share their point: its coefficients
            // are evaluated once.
            DisplacementRhs::Coeffs c;
            double k1x, k1y, k2x, k2y, k3x, k3y, k4x, k4y;
            if (!f.coefficients(R0, Z0, phi_c, c) || !f.apply(c, x, y, k1x, k1y)) return;
            if (!f.coefficients(R1, Z1, pm, c) ||
                !f.apply(c, x + 0.5 * h * k1x, y + 0.5 * h * k1y, k2x, k2y))
                return;
            if (!f.apply(c, x + 0.5 * h * k2x, y + 0.5 * h * k2y, k3x, k3y)) return;
            if (!f.coefficients(R2, Z2, pe, c) ||
                !f.apply(c, x + h * k3x, y + h * k3y, k4x, k4y))
                return;
            x = x + (k4x + (2 * k2x + k1x + 2 * k3x)) * (h / 6);
            y = y + (k4y + (2 * k2y + k1y + 2 * k3y)) * (h / 6);
            if (!std::isfinite(x) || !std::isfinite(y)) return;
            phi_c = phi_c + h;
        }
        row[0] = x;
        row[1] = y;
    }
}

void evolve_delta_X_cycle_along_cycle(const double* R_traj, const double* Z_traj,
                                      const double* phi_traj, int n,
                                      const double* delta_X0, double* out,
                                      const double* BR, const double* BZ,
                                      const double* BPhi, const double* dBR,
                                      const double* dBZ, const double* dBPhi,
                                      const double* R_grid, int nR,
                                      const double* Z_grid, int nZ,
                                      const double* Phi_grid, int nPhi,
                                      double max_step) {
    progress_delta_X_along_orbit(R_traj, Z_traj, phi_traj, n, delta_X0, out, BR, BZ,
                                 BPhi, dBR, dBZ, dBPhi, R_grid, nR, Z_grid, nZ,
                                 Phi_grid, nPhi, max_step);
}

}  // namespace quix
