// Wrapper of the beta-corrected Poincare sweep.
#include <limits>

#include "module/bindings.hpp"
#include "module/wrap_common.hpp"
#include "trace/beta.hpp"

namespace quix::wrap {

namespace {

// Validates the inputs, allocates pre-filled outputs and makes one kernel call. The first failing
// check decides the message, so the order of the checks is visible to Python.
py::tuple py_trace_poincare_beta_sweep(farray R_seeds, farray Z_seeds, farray phi_sections,
                                       int N_turns, double DPhi, farray BR, farray BZ,
                                       farray BPhi, farray R_grid, farray Z_grid,
                                       farray Phi_grid, farray wall_R, farray wall_Z,
                                       double beta, double R_ax, double Z_ax, double a_eff,
                                       double alpha_pressure, double B_ref, int n_threads) {
    n_threads = resolve_threads(n_threads);
    // length32 counts elements whatever the number of dimensions, so a (2, 3) seed array is taken
    // as 6 seeds.
    const int N = length32(R_seeds, "R_seeds");
    const int n_sec = length32(phi_sections, "phi_sections");
    const int n_wall = length32(wall_R, "wall_R");
    check_finite_positive(DPhi, "DPhi");
    check_non_negative(N_turns, "N_turns");
    if (length32(Z_seeds, "Z_seeds") != N) fail("R_seeds and Z_seeds must have the same length");
    if (length32(wall_Z, "wall_Z") != n_wall) fail("wall_R and wall_Z must have the same length");
    // An empty section list is refused, while zero seeds or zero turns pass and give outputs with
    // a zero-length axis.
    if (n_sec == 0) fail("phi_sections must not be empty");
    // These scalars need only be finite, so zero and negative values pass; a_eff must also be
    // above zero.
    check_finite(beta, "beta");
    check_finite(R_ax, "R_ax");
    check_finite(Z_ax, "Z_ax");
    check_finite_positive(a_eff, "a_eff");
    check_finite(alpha_pressure, "alpha_pressure");
    check_finite(B_ref, "B_ref");
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // Needed beside the next check: with N_turns = 0 the three-factor product returns 0 before it
    // looks at N*n_sec, which is still the size of counts.
    product32(N, n_sec, "N*n_sec");
    // The result is dropped; the call is made for its limit. 1000 seeds, 4 sections and 1000000
    // turns give 4e9 slots and are refused.
    product32(N, n_sec, N_turns, "N*n_sec*N_turns");
    // A positive step too small to advance (or to finish a turn in any run)
    // is refused as the other tracers refuse it; so is a line of more steps
    // than any run can take.
    check_finite_nonzero(DPhi, "DPhi");
    // With DPhi = 1e-13 the limit of 2^53 steps covers about 900.7 radians, so 143 turns (898.5)
    // pass and 144 turns (904.8) are refused.
    check_line_steps(turns_angle(N_turns), DPhi, "2*pi*N_turns / DPhi");

    iarray counts = new_i32({N, n_sec}, 0);
    // NaN marks slots without a crossing; a zero there could be taken for a coordinate.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    darray poi_R = new_f64({N, n_sec, N_turns}, nan);
    darray poi_Z = new_f64({N, n_sec, N_turns}, nan);
    // Pointers are taken from the last array parameter to the first, which settles the name
    // reported when several arrays are strided: with both wall_Z and R_seeds strided, the message
    // names wall_Z.
    const double* wz = buf(wall_Z, "wall_Z");
    const double* wr = buf(wall_R, "wall_R");
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    const double* ps = buf(phi_sections, "phi_sections");
    const double* zs = buf(Z_seeds, "Z_seeds");
    const double* rs = buf(R_seeds, "R_seeds");
    // The kernel gets bare pointers. The by-value array parameters and the local output arrays
    // keep that memory alive until it returns.
    quix::trace_poincare_beta_sweep(rs, zs, N, ps, n_sec, N_turns, DPhi, f.BR, f.BZ, f.BPhi,
                                    f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, wr, wz,
                                    n_wall, beta, R_ax, Z_ax,
                                    a_eff, alpha_pressure, B_ref, n_threads, ptr(counts),
                                    ptr(poi_R), ptr(poi_Z));
    // counts comes last here although it is allocated first; Python callers unpack by this order.
    return py::make_tuple(poi_R, poi_Z, counts);
}

}  // namespace

// The default n_threads of -1 resolves to the hardware concurrency.
void register_trace_poincare_beta_sweep(py::module_& m) {
    m.def("trace_poincare_beta_sweep", &py_trace_poincare_beta_sweep, py::arg("R_seeds"),
          py::arg("Z_seeds"), py::arg("phi_sections"), py::arg("N_turns"), py::arg("DPhi"),
          py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"), py::arg("wall_R"), py::arg("wall_Z"), py::arg("beta") = 0.0,
          py::arg("R_ax") = 0.0, py::arg("Z_ax") = 0.0, py::arg("a_eff") = 0.2,
          py::arg("alpha_pressure") = 2.0, py::arg("B_ref") = 1.0, py::arg("n_threads") = -1,
          "Trace Poincare sections for multiple seeds and multiple phi sections\n"
          "with on-the-fly beta field correction (diamagnetic + Pfirsch-Schluter).\n"
          "Returns (poi_R[N,n_sec,N_turns], poi_Z[N,n_sec,N_turns], poi_counts[N,n_sec]).\n"
          "NaN-padded where actual crossing count < N_turns.");
}

}  // namespace quix::wrap
