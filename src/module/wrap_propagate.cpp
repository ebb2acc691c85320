// Entry points of the orbit-sampled tangent propagators:
// compute_A_matrix_batch, progress_DX_pol_along_orbit and
// evolve_DPm_along_cycle.
#include "module/bindings.hpp"
#include "module/wrap_common.hpp"
#include "tangent/propagate.hpp"

namespace quix::wrap {

namespace {

// The three sample arrays must hold the same number of values; returns it.
int sample_count(const farray& R, const farray& Z, const farray& phi,
                 const char* R_name, const char* Z_name, const char* phi_name,
                 const char* msg) {
    // R sets the reference count. If Z differs, the test stops there and phi is not examined;
    // either mismatch gives the caller's own msg, so each entry point can name its own parameters.
    const int N = length32(R, R_name);
    if (length32(Z, Z_name) != N || length32(phi, phi_name) != N) fail(msg);
    return N;
}

// Shared by the two entry points that take an orbit; compute_A_matrix_batch passes its own text
// because its parameters are called R_arr, Z_arr and phi_arr.
constexpr const char* TRAJ_LENGTHS = "R_traj, Z_traj and phi_traj must have the same length";

py::array py_compute_A_matrix_batch(farray R_arr, farray Z_arr, farray phi_arr,
                                    farray BR, farray BZ, farray BPhi, farray R_grid,
                                    farray Z_grid, farray Phi_grid, double eps) {
    // This entry point checks contiguity first-to-last and before allocating.
    const double* br = buf(BR, "BR");
    const double* bp = buf(BPhi, "BPhi");
    const double* bz = buf(BZ, "BZ");
    const double* rg = buf(R_grid, "R_grid");
    const double* zg = buf(Z_grid, "Z_grid");
    const double* pg = buf(Phi_grid, "Phi_grid");
    // The points are read as N values each, N being the count of R_arr.
    const int N = sample_count(R_arr, Z_arr, phi_arr, "R_arr", "Z_arr", "phi_arr",
                               "R_arr, Z_arr and phi_arr must have the same length");
    // Supplies the axis lengths that go with the pointers taken above. Nothing is read through
    // those pointers until the kernel call, by which time the sizes have been tested.
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // The point arrays are tested for contiguity only after the counts and the grid, so a
    // non-contiguous R_arr is reported later than a wrong grid size.
    const double* ra = buf(R_arr, "R_arr");
    const double* za = buf(Z_arr, "Z_arr");
    const double* pa = buf(phi_arr, "phi_arr");

    // Every entry is written by the kernel.
    darray A = new_f64_nofill({N, 2, 2});
    // The kernel takes A as a flat pointer, with four doubles for each point: N = 3 gives 12
    // values. The output comes last here, whereas the two orbit propagators take it before the
    // field.
    quix::compute_A_matrix_batch(ra, za, pa, N, eps, br, bz, bp, rg, g.nR, zg, g.nZ, pg,
                                 g.nPhi, ptr(A));
    return A;
}

// Carries a 2x2 matrix along the given samples, starting from the identity, and returns one matrix
// per sample. The path is taken as supplied, so the samples must be in the order in which they are
// to be followed.
py::array py_progress_DX_pol_along_orbit(farray R_traj, farray Z_traj, farray phi_traj,
                                         farray BR, farray BZ, farray BPhi,
                                         farray R_grid, farray Z_grid, farray Phi_grid,
                                         double max_step) {
    const int N = sample_count(R_traj, Z_traj, phi_traj, "R_traj", "Z_traj", "phi_traj",
                               TRAJ_LENGTHS);
    check_finite_positive(max_step, "max_step");
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});

    // The kernel fills every row (NaN) before propagating.
    darray out = new_f64_nofill({N, 2, 2});
    // Builds the field view from the g that check_grid has just filled, so its pointers and
    // lengths belong together. It comes before the trajectory pointers, so a non-contiguous field
    // array is reported first.
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    const double* pt = buf(phi_traj, "phi_traj");
    const double* zt = buf(Z_traj, "Z_traj");
    const double* rt = buf(R_traj, "R_traj");
    // The orbit pointers, N and the output lead the list, followed by the field and its grid, with
    // max_step at the end.
    quix::progress_DX_pol_along_orbit(rt, zt, pt, N, ptr(out), f.BR, f.BZ, f.BPhi, f.R_grid,
                                      f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, max_step);
    return out;
}

// Transports a starting matrix along the orbit by the commutator equation, returning it as four
// values per sample instead of a 2x2 block. It has no max_step parameter, so unlike the DX_pol
// propagator it offers the caller no separate limit on the step.
py::array py_evolve_DPm_along_cycle(farray R_traj, farray Z_traj, farray phi_traj,
                                    farray DPm_init, farray BR, farray BZ, farray BPhi,
                                    farray R_grid, farray Z_grid, farray Phi_grid) {
    const int N = sample_count(R_traj, Z_traj, phi_traj, "R_traj", "Z_traj", "phi_traj",
                               TRAJ_LENGTHS);
    // The kernel reads four values of DPm_init.
    if (DPm_init.size() < 4) fail("DPm_init must have length 4");
    // The sample count and the initial matrix have been checked by now, so a grid error appears
    // only once those are in order.
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});

    // The kernel writes every row.
    darray out = new_f64_nofill({N, 4});
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    const double* dpm = buf(DPm_init, "DPm_init");
    const double* pt = buf(phi_traj, "phi_traj");
    const double* zt = buf(Z_traj, "Z_traj");
    const double* rt = buf(R_traj, "R_traj");
    // dpm is input and the pointer after it is output; they are separate arrays, so the caller's
    // initial matrix is not the storage being filled.
    quix::evolve_DPm_along_cycle(rt, zt, pt, N, dpm, ptr(out), f.BR, f.BZ, f.BPhi, f.R_grid,
                                 f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi);
    return out;
}

}  // namespace

// The point arrays use the keywords R_arr, Z_arr and phi_arr, not the _traj names of the other two
// functions, because each point is evaluated by itself and need not lie on an orbit.
void register_compute_A_matrix_batch(py::module_& m) {
    m.def("compute_A_matrix_batch", &py_compute_A_matrix_batch, py::arg("R_arr"),
          py::arg("Z_arr"), py::arg("phi_arr"), py::arg("BR"), py::arg("BZ"),
          py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("eps") = 1e-4,
          "Compute the 2x2 A-matrix at N orbit points using C++ trilinear "
          "interpolation.\n"
          "Returns ndarray of shape (N, 2, 2).\n"
          "A[k] = [[dg0/dR, dg0/dZ], [dg1/dR, dg1/dZ]] where g=[R*BR/BPhi, R*BZ/BPhi].");
}

// Keyword names and order must follow the wrapper's parameters. max_step comes last, so its
// default can be used in a fully positional call.
void register_progress_DX_pol_along_orbit(py::module_& m) {
    m.def("progress_DX_pol_along_orbit", &py_progress_DX_pol_along_orbit,
          py::arg("R_traj"), py::arg("Z_traj"), py::arg("phi_traj"), py::arg("BR"),
          py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"), py::arg("max_step") = 0.005,
          "Progress DX_pol(phi_e, phi_s) along an already sampled orbit.\n"
          "Returns ndarray of shape (N, 2, 2), with DX_pol[0] = identity.\n"
          "The orbit samples are used as the path; this does not retrace field lines.");
}

// No argument has a default, so all ten must be supplied. The docstring contains non-ASCII
// characters, and the source must stay in UTF-8 for Python to decode it.
void register_evolve_DPm_along_cycle(py::module_& m) {
    m.def("evolve_DPm_along_cycle", &py_evolve_DPm_along_cycle, py::arg("R_traj"),
          py::arg("Z_traj"), py::arg("phi_traj"), py::arg("DPm_init"), py::arg("BR"),
          py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"),
          "Integrate DPm along a known cycle orbit using the commutator ODE\n"
          "d(DPm)/dφ = J·DPm - DPm·J.  Requires only the orbit (R,Z,φ) and\n"
          "initial DPm from Newton at φ=0 — no additional field-line tracing.");
}

}  // namespace quix::wrap
