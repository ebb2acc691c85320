// Diagnostic entry points of the field core: point_in_wall, rk4_step_test,
// interp3d_test (positional arguments, no docstrings).
#include "field/field.hpp"
#include "field/wall.hpp"
#include "module/bindings.hpp"
#include "module/wrap_common.hpp"

namespace quix::wrap {

// The polygon arrives as two parallel vertex arrays, with vertex i at (wall_R[i], wall_Z[i]).
void register_point_in_wall(py::module_& m) {
    m.def("point_in_wall", [](double R, double Z, farray wall_R, farray wall_Z) {
        const int n = length32(wall_R, "wall_R");
        // The kernel receives a single count for both arrays, so a shorter wall_Z would be read
        // past its end.
        if (length32(wall_Z, "wall_Z") != n)
            fail("wall_R and wall_Z must have the same length");
        const double* wz = buf(wall_Z, "wall_Z");
        const double* wr = buf(wall_R, "wall_R");
        return quix::point_in_wall(R, Z, wr, wz, n);
    });
}

// R and Z are the lambda's own copies. rk4_step advances them in place by h, and the updated pair
// is returned, leaving the caller's Python numbers unchanged.
void register_rk4_step_test(py::module_& m) {
    m.def("rk4_step_test", [](double R, double Z, double phi, double h, farray BR,
                              farray BZ, farray BPhi, farray R_grid, farray Z_grid,
                              farray Phi_grid) {
        const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
        const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
        quix::rk4_step(R, Z, phi, h, f.BR, f.BZ, f.BPhi, f.R_grid, f.nR, f.Z_grid, f.nZ,
                       f.Phi_grid, f.nPhi);
        return py::make_tuple(R, Z);
    });
}

void register_interp3d_test(py::module_& m) {
    m.def("interp3d_test", [](double R, double Z, double phi, farray data,
                              farray R_grid, farray Z_grid, farray Phi_grid) {
        // Only one array is sampled here, so the check gets a one-element list and a message
        // naming data rather than field components.
        const GridDims g =
            check_grid(R_grid, Z_grid, Phi_grid, {&data}, "data must have size nR*nZ*nPhi");
        const double* pg = buf(Phi_grid, "Phi_grid");
        const double* zg = buf(Z_grid, "Z_grid");
        const double* rg = buf(R_grid, "R_grid");
        const double* d = buf(data, "data");
        // Each axis pointer is followed by its own length, and the query point comes last.
        return quix::interp3d(d, rg, g.nR, zg, g.nZ, pg, g.nPhi, R, Z, phi);
    });
}

}  // namespace quix::wrap
