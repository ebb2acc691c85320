// Entry points of the perturbation response: progress_delta_X_along_orbit,
// evolve_delta_X_cycle_along_cycle (also registered as
// evolve_delta_X_cycle_along_orbit) and compute_cycle_perturbation_shift.
#include "module/bindings.hpp"
#include "module/wrap_common.hpp"
#include "perturb/cycle_shift.hpp"
#include "perturb/perturb.hpp"

namespace quix::wrap {

namespace {

// --- displacement along a sampled orbit ----------------------------------------

// Shared body of the two displacement entry points; both name their initial
// displacement "delta_X0" in messages.
darray delta_X_call(const farray& R_traj, const farray& Z_traj, const farray& phi_traj,
                    const farray& delta_X0, const farray& BR, const farray& BZ,
                    const farray& BPhi, const farray& dBR, const farray& dBZ,
                    const farray& dBPhi, const farray& R_grid, const farray& Z_grid,
                    const farray& Phi_grid, double max_step, bool cycle) {
    // One count covers the three sample arrays and also the rows of the result, so output row i
    // belongs to orbit sample i.
    const int n = length32(R_traj, "R_traj");
    if (length32(Z_traj, "Z_traj") != n || length32(phi_traj, "phi_traj") != n)
        fail("R_traj, Z_traj and phi_traj must have the same length");
    // Counts elements rather than checking the shape, so arrays shaped (2,), (1, 2) and (2, 1) are
    // all accepted.
    if (delta_X0.size() != 2) fail("delta_X0 must have length 2");
    // A negative value is refused along with zero, so max_step carries no direction; the shift
    // entry point below, by contrast, only refuses a zero or non-finite DPhi.
    check_finite_positive(max_step, "max_step");
    // Fixes the grid sizes from the base field. The perturbation is then held to the same g,
    // because the kernel takes one set of axes for both fields.
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    check_components(g, {&dBR, &dBZ, &dBPhi},
                     "dBR, dBZ and dBPhi must each have size nR*nZ*nPhi");

    // The kernel sets every row (NaN until integrated).
    darray out = new_f64_nofill({n, 2});

    // Contiguity is tested from the last array parameter back to the first, after all size checks.
    // If both Phi_grid and R_traj are non-contiguous, Phi_grid is reported.
    const double* pg = buf(Phi_grid, "Phi_grid");
    const double* zg = buf(Z_grid, "Z_grid");
    const double* rg = buf(R_grid, "R_grid");
    const double* dbp = buf(dBPhi, "dBPhi");
    const double* dbz = buf(dBZ, "dBZ");
    const double* dbr = buf(dBR, "dBR");
    const double* bp = buf(BPhi, "BPhi");
    const double* bz = buf(BZ, "BZ");
    const double* br = buf(BR, "BR");
    double* o = ptr(out);  // fresh, hence contiguous
    const double* dx0 = buf(delta_X0, "delta_X0");
    const double* pt = buf(phi_traj, "phi_traj");
    const double* zt = buf(Z_traj, "Z_traj");
    const double* rt = buf(R_traj, "R_traj");

    // Both kernels take the same arguments in the same order, so the flag only selects which one
    // runs. An argument added to one branch has to be considered for the other.
    if (cycle)
        quix::evolve_delta_X_cycle_along_cycle(rt, zt, pt, n, dx0, o, br, bz, bp, dbr,
                                               dbz, dbp, rg, g.nR, zg, g.nZ, pg, g.nPhi,
                                               max_step);
    else
        quix::progress_delta_X_along_orbit(rt, zt, pt, n, dx0, o, br, bz, bp, dbr, dbz,
                                           dbp, rg, g.nR, zg, g.nZ, pg, g.nPhi,
                                           max_step);
    // The raw pointer o is no longer used here; the array object passes its storage on to Python.
    return out;
}

// The arrays are held by value here and lent to the shared body by reference, so they stay alive
// for the whole kernel call.
darray py_progress_delta_X_along_orbit(farray R_traj, farray Z_traj, farray phi_traj,
                                       farray delta_X0, farray BR, farray BZ,
                                       farray BPhi, farray dBR, farray dBZ,
                                       farray dBPhi, farray R_grid, farray Z_grid,
                                       farray Phi_grid, double max_step) {
    return delta_X_call(R_traj, Z_traj, phi_traj, delta_X0, BR, BZ, BPhi, dBR, dBZ,
                        dBPhi, R_grid, Z_grid, Phi_grid, max_step, false);
}

// Passes delta_X_cyc0 through as the initial displacement and selects the cycle kernel. The caller
// must bring a displacement that already closes on itself; the shared body tests only that it has
// two values.
darray py_evolve_delta_X_cycle_along_cycle(farray R_traj, farray Z_traj,
                                           farray phi_traj, farray delta_X_cyc0,
                                           farray BR, farray BZ, farray BPhi,
                                           farray dBR, farray dBZ, farray dBPhi,
                                           farray R_grid, farray Z_grid,
                                           farray Phi_grid, double max_step) {
    return delta_X_call(R_traj, Z_traj, phi_traj, delta_X_cyc0, BR, BZ, BPhi, dBR, dBZ,
                        dBPhi, R_grid, Z_grid, Phi_grid, max_step, true);
}

// Takes a base and a perturbing field on one grid and integrates along a single line, returning
// rows spaced by dphi_out and one closing displacement. Unlike delta_X_call, it needs no sampled
// orbit, only a start point and a span.
py::tuple py_compute_cycle_perturbation_shift(
    double R0, double Z0, double phi0, double phi_span, double dphi_out, double DPhi,
    double fd_eps, farray BR_base, farray BZ_base, farray BPhi_base, farray BR_pert,
    farray BZ_pert, farray BPhi_pert, farray R_grid, farray Z_grid, farray Phi_grid) {
    (void)fd_eps;
    // Contiguity first, from the first array parameter forward.
    const double* rg = buf(R_grid, "R_grid");
    // The pointers are only stored at this stage. The size checks further down run before the
    // kernel reads through them, and a contiguity error therefore comes ahead of any complaint
    // about scalars or sizes.
    const double* zg = buf(Z_grid, "Z_grid");
    const double* pg = buf(Phi_grid, "Phi_grid");
    const double* brb = buf(BR_base, "BR_base");
    const double* bzb = buf(BZ_base, "BZ_base");
    const double* bpb = buf(BPhi_base, "BPhi_base");
    const double* brp = buf(BR_pert, "BR_pert");
    const double* bzp = buf(BZ_pert, "BZ_pert");
    const double* bpp = buf(BPhi_pert, "BPhi_pert");
    // The row count needs a finite span and a finite, non-zero spacing, and a
    // zero step never advances.
    check_finite_nonzero(dphi_out, "dphi_out");
    // A zero span is let through, since only the spacing and the step need to be non-zero.
    check_finite(phi_span, "phi_span");
    check_finite_nonzero(DPhi, "DPhi");
    // Has to follow the checks on phi_span and dphi_out, which it takes as finite with a non-zero
    // spacing. Its result sizes every per-row array and is also passed to the kernel, so the two
    // cannot disagree.
    const int n_out = sample_rows(phi_span, dphi_out);
    check_finite(phi0, "phi0");
    // Custom messages are supplied because the parameters carry _base and _pert suffixes, and an
    // error should use the names the Python caller typed.
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR_base, &BZ_base, &BPhi_base},
                                  "BR_base, BZ_base and BPhi_base must each have size "
                                  "nR*nZ*nPhi");
    // Checked against the same g, as the kernel walks both fields with one set of dimensions.
    check_components(g, {&BR_pert, &BZ_pert, &BPhi_pert},
                     "BR_pert, BZ_pert and BPhi_pert must each have size nR*nZ*nPhi");
    // Limits the integration work, which depends on DPhi and not on the output spacing. One turn
    // of about 6.2832 at DPhi = 0.05 is about 126 steps, however many rows are recorded.
    check_line_steps(phi_span, DPhi, "|phi_span| / |DPhi|");

    // The kernel fills every row (NaN, alive 0, until recorded) and dXcyc0.
    darray R = new_f64_nofill({n_out});
    darray Z = new_f64_nofill({n_out});
    darray phi = new_f64_nofill({n_out});
    // Each row stores a 2x2 matrix as four consecutive values, while the displacement arrays below
    // hold one R, Z pair per row.
    darray DP = new_f64_nofill({n_out, 4});
    darray dXpol = new_f64_nofill({n_out, 2});
    darray dXcyc = new_f64_nofill({n_out, 2});
    iarray alive = new_i32_nofill({n_out});
    // A single pair for the whole cycle rather than one per row: the start displacement that
    // solves the closure equation. Its size stays 2 whatever n_out is.
    darray dXcyc0 = new_f64_nofill({2});

    // The six field pointers go in as the base triple and then the perturbing triple. Swapping the
    // triples would compile and would linearise about the wrong field.
    quix::compute_cycle_perturbation_shift(
        R0, Z0, phi0, phi_span, dphi_out, DPhi, brb, bzb, bpb, brp, bzp, bpp, rg, g.nR,
        zg, g.nZ, pg, g.nPhi, n_out, ptr(R), ptr(Z), ptr(phi), ptr(DP), ptr(dXpol),
        ptr(dXcyc), ptr(dXcyc0), ptr(alive));
    // Follows the order of the kernel's outputs, with dXcyc0 between the row arrays and alive, so
    // callers that unpack by position depend on it.
    return py::make_tuple(R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive);
}

}  // namespace

// Only max_step has a default, and it comes last, so all arrays can be given by position.
void register_progress_delta_X_along_orbit(py::module_& m) {
    m.def("progress_delta_X_along_orbit", &py_progress_delta_X_along_orbit,
          py::arg("R_traj"), py::arg("Z_traj"), py::arg("phi_traj"), py::arg("delta_X0"),
          py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("dBR"), py::arg("dBZ"),
          py::arg("dBPhi"), py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("max_step") = 0.005,
          "Progress delta_X along an already sampled orbit using\n"
          "d(delta_X)/dphi = d(RBpol/Bphi)/d(R,Z) delta_X + delta(RBpol/Bphi).\n"
          "dBR, dBZ and dBPhi are first-order delta-B component arrays.");
}

namespace {

// Binds one C++ function under the name it is given. Both public names go through this helper, so
// their keywords and the max_step default stay identical when either changes.
void def_evolve_delta_X_cycle(py::module_& m, const char* name, const char* doc) {
    m.def(name, &py_evolve_delta_X_cycle_along_cycle, py::arg("R_traj"),
          py::arg("Z_traj"), py::arg("phi_traj"), py::arg("delta_X_cyc0"), py::arg("BR"),
          py::arg("BZ"), py::arg("BPhi"), py::arg("dBR"), py::arg("dBZ"), py::arg("dBPhi"),
          py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("max_step") = 0.005, doc);
}

}  // namespace

// This name carries the full description; the alias below differs from it only in name and
// docstring.
void register_evolve_delta_X_cycle_along_cycle(py::module_& m) {
    def_evolve_delta_X_cycle(
        m, "evolve_delta_X_cycle_along_cycle",
        "Evolve an already closed periodic cycle displacement delta_X_cyc(phi).\n"
        "This intentionally uses the same inhomogeneous ODE as\n"
        "progress_delta_X_along_orbit; the difference is semantic: delta_X_cyc0\n"
        "is the periodic initial displacement from the cycle closure solve.");
}

// Calls to this name run the same wrapper as the main one, so results and error messages are
// identical.
void register_evolve_delta_X_cycle_along_orbit(py::module_& m) {
    def_evolve_delta_X_cycle(m, "evolve_delta_X_cycle_along_orbit",
                             "Compatibility alias for evolve_delta_X_cycle_along_cycle.");
}

// DPhi and fd_eps have defaults but precede the required field arrays, so a call that leaves them
// out must name those arrays by keyword.
void register_compute_cycle_perturbation_shift(py::module_& m) {
    m.def("compute_cycle_perturbation_shift", &py_compute_cycle_perturbation_shift,
          py::arg("R0"), py::arg("Z0"), py::arg("phi0"), py::arg("phi_span"),
          py::arg("dphi_out"), py::arg("DPhi") = 0.05, py::arg("fd_eps") = 1e-4,
          py::arg("BR_base"), py::arg("BZ_base"), py::arg("BPhi_base"),
          py::arg("BR_pert"), py::arg("BZ_pert"), py::arg("BPhi_pert"),
          py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          "Integrate the first-order field-line response along one cycle.\n"
          "Returns (R, Z, phi, DP[n,4], dXpol[n,2], dXcyc[n,2], dXcyc0[2], alive[n]).\n"
          "dXpol is the zero-initial particular solution; dXcyc is the periodic\n"
          "cycle displacement satisfying (I-DP) dXcyc0 = dXpol(end).");
}

}  // namespace quix::wrap
