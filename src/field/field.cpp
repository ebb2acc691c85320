/*
 * Answers single-point queries with the header's inline helpers. A query finds the phi cell, then
 * the R and Z cells, then loads eight corners; a failure on the way ends it with NaN or false. No
 * state survives a call, so phi is looked up afresh.
 */
#include "field/field.hpp"

namespace quix {

bool locate_phi_cell(const double* Phi_grid, int nPhi, double& phi, int& k0,
                     int& k1, double& t) {
    int hint = -1;
    const detail::PhiCell c = detail::phi_cell(Phi_grid, nPhi, phi, hint);
    // phi_cell rejects before it reduces, so on failure phi, k0, k1 and t are unchanged.
    if (!c.ok) return false;
    k0 = c.k0;
    k1 = c.k1;
    t = c.t;
    return true;
}

namespace {

bool locate(const double* R_grid, int nR, const double* Z_grid, int nZ,
            const double* Phi_grid, int nPhi, double R, double Z, double phi,
            detail::Cell& c) {
    if (!std::isfinite(R) || !std::isfinite(Z) || !std::isfinite(phi)) return false;
    int hint = -1;
    double reduced = phi;
    const detail::PhiCell pc = detail::phi_cell(Phi_grid, nPhi, reduced, hint);
    if (!pc.ok) return false;
    return detail::rz_cell(R_grid, nR, Z_grid, nZ, nPhi, R, Z, pc, c);
}

}  // namespace

double interp3d(const double* data, const double* R_grid, int nR,
                const double* Z_grid, int nZ, const double* Phi_grid, int nPhi,
                double R, double Z, double phi) {
    detail::Cell c;
    detail::Corners k;
    // The order matters: c holds valid offsets only once locate has succeeded.
    if (!locate(R_grid, nR, Z_grid, nZ, Phi_grid, nPhi, R, Z, phi, c) ||
        !detail::load_corners(data, c, k))
        return std::nan("");
    return detail::trilinear(k, c);
}

bool interp3d_grad(double& value, double& dR, double& dZ, const double* data,
                   const double* R_grid, int nR, const double* Z_grid, int nZ,
                   const double* Phi_grid, int nPhi, double R, double Z,
                   double phi) {
    detail::Cell c;
    detail::Corners k;
    if (!locate(R_grid, nR, Z_grid, nZ, Phi_grid, nPhi, R, Z, phi, c) ||
        !detail::load_corners(data, c, k))
        return false;
    value = detail::trilinear(k, c);
    // The corner differences are per cell width; a spacing of 0.5 gives the factor 2.
    detail::trilinear_grad(k, c, detail::inv_spacing(R_grid, nR),
                           detail::inv_spacing(Z_grid, nZ), dR, dZ);
    return true;
}

void rk4_step(double& R, double& Z, double phi, double h, const double* BR,
              const double* BZ, const double* BPhi, const double* R_grid, int nR,
              const double* Z_grid, int nZ, const double* Phi_grid, int nPhi) {
    // The evaluator's phi cache lives for this step, where stages 2 and 3 share the cell at phi +
    // h/2. The caller advances phi itself.
    FieldEval ev(FieldGrid{BR, BZ, BPhi, R_grid, nR, Z_grid, nZ, Phi_grid, nPhi});
    ev.rk4_step(R, Z, phi, h);
}

}  // namespace quix
