// Wrappers of the surface-metrics tracer and the profile-objective
// reduction.
#include <algorithm>
#include <cmath>

#include "metrics/metrics.hpp"
#include "module/bindings.hpp"
#include "module/wrap_common.hpp"

namespace quix::wrap {

namespace {

// Handles a batch of seeds in one kernel call and returns one value per seed in each of eight
// arrays, in seed order. Geometry and step checks all finish before the outputs are allocated.
py::tuple py_trace_surface_metrics_batch_twall(
    farray R_seeds, farray Z_seeds, double R_axis, double Z_axis, double phi_start,
    int N_turns, double DPhi, farray BR, farray BZ, farray BPhi, farray R_grid,
    farray Z_grid, farray Phi_grid, farray wall_phi_centers, farray wall_R, farray wall_Z,
    double fd_eps_R, double fd_eps_Z, double fd_eps_phi, int n_threads) {
    // The requested count, -1 by default, is turned into the one handed to the kernel before any
    // array is looked at.
    n_threads = resolve_threads(n_threads);
    const WallDims w = check_toroidal_wall(wall_phi_centers, wall_R, wall_Z,
                                           "wall_R and wall_Z must be 2-D arrays "
                                           "[n_phi_wall, n_theta_wall]");
    // This count sizes every output and is the only length given to the kernel, which is why
    // Z_seeds has to match it below.
    const int n = length32(R_seeds, "R_seeds");
    // This stricter test also rules out negative steps, which the dpk tracers let through. It sits
    // between the two seed-length checks, so a bad DPhi is reported ahead of a length mismatch.
    check_finite_positive(DPhi, "DPhi");
    if (length32(Z_seeds, "Z_seeds") != n) fail("R_seeds and Z_seeds must have the same length");
    check_wall_has_polygon(w);
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // A positive step too small to advance (or to finish a turn in any run)
    // is refused as the other tracers refuse it; so is a line of more steps
    // than any run can take. N_turns <= 0 traces nothing.
    check_finite_nonzero(DPhi, "DPhi");
    // Clamping a negative N_turns to 0 gives the check a zero-length line instead of a negative
    // angle. For 100 turns at DPhi = 0.05 the ratio is about 12566 steps. The clamp serves only
    // this check; the kernel still receives N_turns as given.
    check_line_steps(turns_angle(std::max(N_turns, 0)), DPhi, "2*pi*N_turns / DPhi");

    // The kernel writes every slot of every output.
    darray iota = new_f64_nofill({n});
    darray B_mean = new_f64_nofill({n});
    darray B2_mean = new_f64_nofill({n});
    darray B_min = new_f64_nofill({n});
    darray B_max = new_f64_nofill({n});
    darray JxB_mean = new_f64_nofill({n});
    darray turns = new_f64_nofill({n});
    iarray alive = new_i32_nofill({n});
    // From here buf can still refuse a non-contiguous array. The outputs already exist by then,
    // but they are owned by local objects and are released when the exception leaves the function.
    const double* wz = buf(wall_Z, "wall_Z");
    const double* wr = buf(wall_R, "wall_R");
    const double* wc = buf(wall_phi_centers, "wall_phi_centers");
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    const double* zs = buf(Z_seeds, "Z_seeds");
    const double* rs = buf(R_seeds, "R_seeds");
    // Here n_phi_wall directly follows the centers and n_theta_wall follows the wall coordinates,
    // unlike the dpk wall kernel, which takes both sizes together. Do not copy the argument list
    // from one to the other.
    quix::trace_surface_metrics_batch_twall(
        rs, zs, n, R_axis, Z_axis, phi_start, N_turns, DPhi, f.BR, f.BZ, f.BPhi, f.R_grid,
        f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, wc, w.n_phi_wall, wr, wz, w.n_theta_wall,
        fd_eps_R, fd_eps_Z, fd_eps_phi,
        n_threads, ptr(iota), ptr(B_mean), ptr(B2_mean), ptr(B_min), ptr(B_max),
        ptr(JxB_mean), ptr(turns), ptr(alive));
    return py::make_tuple(iota, B_mean, B2_mean, B_min, B_max, JxB_mean, turns, alive);
}

// Reduces seven equally long profiles and a_eff to eight numbers and a count, returned as plain
// Python scalars rather than arrays.
py::tuple py_summarize_profile_objectives(farray r_eff, farray iota, farray B_mean,
                                          farray B2_mean, farray B_min, farray B_max,
                                          farray JxB_mean, double a_eff) {
    // r_eff sets the reference length, which must fit in 32 bits because the kernel takes n as an
    // int.
    const int n = length32(r_eff, "r_eff");
    // The other sizes are compared as 64-bit values, so a very long array cannot wrap around and
    // appear to match n. Empty profiles pass if all are empty.
    for (const farray* a : {&iota, &B_mean, &B2_mean, &B_min, &B_max, &JxB_mean})
        if (static_cast<int64_t>(a->size()) != n) fail("profile arrays must have identical length");
    // Presetting the outputs to NaN means that any value the kernel does not write reads as
    // undefined rather than as a plausible zero.
    const double nan = std::nan("");
    double shear_mean = nan, shear_abs_mean = nan, mirror = nan, B_avg = nan, ratio = nan,
           JxB_avg = nan, pressure = nan, penalty = nan;
    int n_valid = 0;
    const double* jm = buf(JxB_mean, "JxB_mean");
    const double* bx = buf(B_max, "B_max");
    const double* bn = buf(B_min, "B_min");
    const double* b2 = buf(B2_mean, "B2_mean");
    const double* bm = buf(B_mean, "B_mean");
    const double* io = buf(iota, "iota");
    const double* re = buf(r_eff, "r_eff");
    // The six profile pointers share a type and follow the wrapper's parameter order. n_valid
    // comes just before penalty, as it does in the returned tuple.
    quix::summarize_profile_objectives(re, io, bm, b2, bn, bx, jm, n, a_eff, &shear_mean,
                                       &shear_abs_mean, &mirror, &B_avg, &ratio, &JxB_avg,
                                       &pressure, &n_valid, &penalty);
    return py::make_tuple(shear_mean, shear_abs_mean, mirror, B_avg, ratio, JxB_avg, pressure,
                          n_valid, penalty);
}

}  // namespace

// The defaults cover only the trailing finite-difference steps and the thread count, so everything
// up to wall_Z can be passed by position. DPhi has no default here, unlike in the dpk tracers.
void register_trace_surface_metrics_batch_twall(py::module_& m) {
    m.def("trace_surface_metrics_batch_twall", &py_trace_surface_metrics_batch_twall,
          py::arg("R_seeds"), py::arg("Z_seeds"), py::arg("R_axis"), py::arg("Z_axis"),
          py::arg("phi_start"), py::arg("N_turns"), py::arg("DPhi"), py::arg("BR"),
          py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"), py::arg("wall_phi_centers"), py::arg("wall_R"),
          py::arg("wall_Z"), py::arg("fd_eps_R") = 1e-4, py::arg("fd_eps_Z") = 1e-4,
          py::arg("fd_eps_phi") = 1e-4, py::arg("n_threads") = -1,
          "Trace flux-surface seeds and return per-surface iota, B statistics and JxB "
          "metrics.");
}

// The order of the names must match the wrapper, since six of the profiles have the same type and
// swapped labels would go unnoticed.
void register_summarize_profile_objectives(py::module_& m) {
    m.def("summarize_profile_objectives", &py_summarize_profile_objectives, py::arg("r_eff"),
          py::arg("iota"), py::arg("B_mean"), py::arg("B2_mean"), py::arg("B_min"),
          py::arg("B_max"), py::arg("JxB_mean"), py::arg("a_eff"),
          "Reduce per-surface metrics to fast Optuna objectives.");
}

}  // namespace quix::wrap
