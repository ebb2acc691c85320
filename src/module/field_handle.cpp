/*
 * Binds a cylindrical vector field to Python as an object that checks its grid once and then
 * serves many tracing calls. The constructor takes over the six arrays and records the grid
 * dimensions, and both tracing methods hand those arrays to shared run functions with the grid
 * check switched off. The map tracer itself is defined here: it validates seeds, spans and walls,
 * allocates the outputs, resolves raw pointers and runs the kernel. Skipping the grid check is
 * sound only because construction fails when the arrays do not agree.
 */
#include "module/field_handle.hpp"

#include "module/bindings.hpp"
#include "module/wrap_tangent.hpp"
#include "trace/poincare.hpp"

namespace quix::wrap {

VectorFieldCylindHandle::VectorFieldCylindHandle(farray R_, farray Z_, farray Phi_,
                                                 farray BR_, farray BZ_, farray BPhi_)
    : R(std::move(R_)), Z(std::move(Z_)), Phi(std::move(Phi_)), BR(std::move(BR_)),
      BZ(std::move(BZ_)), BPhi(std::move(BPhi_)) {
    // The parameters have been moved from, so the checks read the members. The returned pointers
    // are dropped; each later call fetches its own.
    buf(R, "R");
    buf(Z, "Z");
    buf(Phi, "Phi");
    buf(BR, "BR");
    buf(BZ, "BZ");
    buf(BPhi, "BPhi");
    // The tracing methods rely on this check having passed, since they tell the run functions not
    // to repeat it.
    const GridDims g = check_grid(R, Z, Phi, {&BR, &BZ, &BPhi});
    nR = g.nR;
    nZ = g.nZ;
    nPhi = g.nPhi;
}

// Shared by callers with loose arrays and by the handle. The flag check_grid_sizes decides both
// whether the grid is checked here and which set of array names the buffer errors use.
py::tuple run_trace_map_batch_span(const farray& R_seeds, const farray& Z_seeds,
                                   double phi_section, double map_span, int N_steps,
                                   double DPhi, const farray& BR, const farray& BZ,
                                   const farray& BPhi, const farray& R_grid,
                                   const farray& Z_grid, const farray& Phi_grid,
                                   const farray& wall_R, const farray& wall_Z,
                                   int n_threads, bool check_grid_sizes) {
    n_threads = resolve_threads(n_threads);
    // Negative spans are accepted, since only the magnitude is compared. A NaN would slip past
    // that comparison, so finiteness is tested first.
    if (!std::isfinite(map_span) || std::fabs(map_span) <= 1e-14)
        fail("map_span must be finite and non-zero");
    check_positive(N_steps, "N_steps");
    const int N = length32(R_seeds, "R_seeds");
    const int n_wall = length32(wall_R, "wall_R");
    // The kernel receives one count per pair of arrays, so a shorter partner would be read past
    // its end.
    if (length32(Z_seeds, "Z_seeds") != N) fail("R_seeds and Z_seeds must have the same length");
    if (length32(wall_Z, "wall_Z") != n_wall) fail("wall_R and wall_Z must have the same length");
    // A non-finite seed angle has no span to trace; every iterate would be
    // the unmoved seed.
    check_finite(phi_section, "phi_section");
    // With checking off, these plain lengths are what the kernel indexes by, so the caller must
    // already have matched the field arrays to them.
    GridDims g{length32(R_grid, "R_grid"), length32(Z_grid, "Z_grid"),
               length32(Phi_grid, "Phi_grid")};
    if (check_grid_sizes) g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // Each map holds one slot per seed and step: 3 seeds with 100 steps give 300 entries, while
    // counts has 3.
    const int total = product32(N, N_steps, "N*N_steps");
    // An unusable DPhi is no error here: the kernel then traces nothing.
    if (std::isfinite(DPhi) && std::fabs(DPhi) > 1e-14)
        check_line_steps(static_cast<double>(N_steps) * map_span, DPhi,
                         "N_steps*|map_span| / |DPhi|");

    // Zero filling gives slots the kernel leaves unwritten a defined value.
    iarray counts = new_i32({N}, 0);
    darray map_R = new_f64({total}, 0.0);
    darray map_Z = new_f64({total}, 0.0);
    const double* wz = buf(wall_Z, "wall_Z");
    const double* wr = buf(wall_R, "wall_R");
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g,
                                            check_grid_sizes ? FREE_GRID_NAMES
                                                             : HANDLE_GRID_NAMES);
    const double* zs = buf(Z_seeds, "Z_seeds");
    const double* rs = buf(R_seeds, "R_seeds");
    quix::trace_map_batch_span(rs, zs, N, phi_section, map_span, N_steps, DPhi, f.BR, f.BZ,
                               f.BPhi, f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, wr,
                               wz, n_wall, n_threads,
                               ptr(counts), ptr(map_R), ptr(map_Z));
    return py::make_tuple(counts, map_R, map_Z);
}

py::tuple VectorFieldCylindHandle::trace_map_batch_span(
    farray R_seeds, farray Z_seeds, double phi_section, double map_span, int N_steps,
    double DPhi, farray wall_R, farray wall_Z, int n_threads) const {
    // Field arrays go before grid arrays here, the reverse of the constructor's order. All share
    // one type, so a swapped pair would still compile.
    return run_trace_map_batch_span(R_seeds, Z_seeds, phi_section, map_span, N_steps, DPhi,
                                    BR, BZ, BPhi, R, Z, Phi, wall_R, wall_Z, n_threads, false);
}

py::tuple VectorFieldCylindHandle::find_fixed_points_batch_span(
    farray R_seeds, farray Z_seeds, double phi_section, double map_span, double DPhi,
    double fd_eps, int max_iter, double tol, int n_threads) const {
    // This function takes the array names and the check flag separately, so the two have to be
    // kept consistent by hand.
    return run_find_fixed_points_batch_span(R_seeds, Z_seeds, phi_section, map_span,
                                            DPhi, fd_eps, max_iter, tol, BR, BZ, BPhi,
                                            R, Z, Phi, n_threads, HANDLE_GRID_NAMES,
                                            false);
}

void register_field_handle(py::module_& m) {
    // The empty wall defaults give a wall count of zero, which passes the equal-length test.
    // pybind11 creates default values once at registration, so all calls that omit the walls share
    // the same arrays.
    py::class_<VectorFieldCylindHandle>(m, "VectorFieldCylind")
        .def(py::init<farray, farray, farray, farray, farray, farray>(), py::arg("R"),
             py::arg("Z"), py::arg("Phi"), py::arg("BR"), py::arg("BZ"), py::arg("BPhi"),
             "C-contiguous VectorFieldCylind handle for quix tracing kernels.")
        .def_property_readonly("nR", [](const VectorFieldCylindHandle& h) { return h.nR; })
        .def_property_readonly("nZ", [](const VectorFieldCylindHandle& h) { return h.nZ; })
        .def_property_readonly("nPhi", [](const VectorFieldCylindHandle& h) { return h.nPhi; })
        .def("trace_map_batch_span", &VectorFieldCylindHandle::trace_map_batch_span,
             py::arg("R_seeds"), py::arg("Z_seeds"), py::arg("phi_section"),
             py::arg("map_span"), py::arg("N_steps"), py::arg("DPhi"),
             py::arg("wall_R") = darray(0), py::arg("wall_Z") = darray(0),
             py::arg("n_threads") = -1,
             "Trace arbitrary toroidal-span map iterates using this field handle.")
        .def("find_fixed_points_batch_span",
             &VectorFieldCylindHandle::find_fixed_points_batch_span, py::arg("R_seeds"),
             py::arg("Z_seeds"), py::arg("phi_section"), py::arg("map_span"),
             py::arg("DPhi") = 0.05, py::arg("fd_eps") = 1e-4, py::arg("max_iter") = 40,
             py::arg("tol") = 1e-9, py::arg("n_threads") = -1,
             "Parallel arbitrary-span fixed-point Newton using this field handle.");
}

}  // namespace quix::wrap
