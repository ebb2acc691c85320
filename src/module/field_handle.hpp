// VectorFieldCylind: a validated field grid kept for repeated batch calls.
#pragma once

#include "module/wrap_common.hpp"

namespace quix::wrap {

class VectorFieldCylindHandle {
public:
    VectorFieldCylindHandle(farray R, farray Z, farray Phi, farray BR, farray BZ,
                            farray BPhi);

    py::tuple trace_map_batch_span(farray R_seeds, farray Z_seeds, double phi_section,
                                   double map_span, int N_steps, double DPhi,
                                   farray wall_R, farray wall_Z, int n_threads) const;

    py::tuple find_fixed_points_batch_span(farray R_seeds, farray Z_seeds,
                                           double phi_section, double map_span,
                                           double DPhi, double fd_eps, int max_iter,
                                           double tol, int n_threads) const;

    // Members in declaration order; the arrays are counted references (no
    // copy), released in reverse order.
    farray R, Z, Phi, BR, BZ, BPhi;
    int nR = 0, nZ = 0, nPhi = 0;
};

// Shared body of the free function and the handle method of
// trace_map_batch_span: checks, allocation, contiguity, kernel.
// `check_grid_sizes` is set for the free function, whose grid is not
// validated elsewhere.
py::tuple run_trace_map_batch_span(const farray& R_seeds, const farray& Z_seeds,
                                   double phi_section, double map_span, int N_steps,
                                   double DPhi, const farray& BR, const farray& BZ,
                                   const farray& BPhi, const farray& R_grid,
                                   const farray& Z_grid, const farray& Phi_grid,
                                   const farray& wall_R, const farray& wall_Z,
                                   int n_threads, bool check_grid_sizes);

}  // namespace quix::wrap
