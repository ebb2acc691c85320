// Shared body of the span Newton search, used by the free function
// find_fixed_points_batch_span and the field handle method of that name.
#pragma once

#include "module/wrap_common.hpp"

namespace quix::wrap {

// Checks, allocation, contiguity (grid arrays under the names in
// `grid_names`: "R_grid", "Z_grid", "Phi_grid" for the free function, "R",
// "Z", "Phi" for the handle), kernel. `check_grid_sizes` is set for the free
// function, whose grid is not validated elsewhere.
py::tuple run_find_fixed_points_batch_span(
    const farray& R_seeds, const farray& Z_seeds, double phi_section, double map_span,
    double DPhi, double fd_eps, int max_iter, double tol, const farray& BR,
    const farray& BZ, const farray& BPhi, const farray& R_grid, const farray& Z_grid,
    const farray& Phi_grid, int n_threads, const GridNames& grid_names,
    bool check_grid_sizes);

}  // namespace quix::wrap
