// Wrappers of the tangent-map kernels: find_fixed_points_batch,
// find_fixed_points_batch_span and trace_orbit_along_phi.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "module/bindings.hpp"
#include "module/wrap_common.hpp"
#include "module/wrap_tangent.hpp"
#include "tangent/newton.hpp"
#include "tangent/orbit.hpp"

namespace quix::wrap {

namespace {

// Shared body of the Newton entry points; `period` is m_turns (int) or
// map_span (double) and selects the kernel.
template <class Period>
py::tuple fixed_points_call(const farray& R_seeds, const farray& Z_seeds,
                            double phi_section, Period period, double DPhi,
                            double fd_eps, int max_iter, double tol, const farray& BR,
                            const farray& BZ, const farray& BPhi, const farray& R_grid,
                            const farray& Z_grid, const farray& Phi_grid, int n_threads,
                            const GridNames& names, bool check_grid_sizes) {
    // The checks run in argument order before any output is allocated, so the first bad argument
    // decides which error the caller sees. Keep new checks above the allocations.
    n_threads = resolve_threads(n_threads);
    // N comes from R_seeds alone and sizes every output, so Z_seeds has to match it before the
    // kernel walks both arrays with one index range.
    const int N = length32(R_seeds, "R_seeds");
    if (length32(Z_seeds, "Z_seeds") != N)
        fail("R_seeds and Z_seeds must have the same length");
    // These lengths alone describe the grid when check_grid_sizes is false. Nothing here then
    // compares BR, BZ and BPhi with them, so that caller must already have matched the field
    // arrays to the grid.
    GridDims g{length32(R_grid, names.R), length32(Z_grid, names.Z),
               length32(Phi_grid, names.Phi)};
    if (check_grid_sizes) g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // Every residual traces one map period. A period or step the map refuses
    // (non-finite, or of magnitude <= 1e-14) is no error: the searches then
    // fail at once.
    const bool usable_step = std::isfinite(DPhi) && std::fabs(DPhi) > 1e-14;
    // An int period counts turns and must be converted to an angle first, while a double period
    // already is one. The label handed to the check names the argument the caller really passed.
    if constexpr (std::is_same_v<Period, int>) {
        // With m_turns = 3 and DPhi = 0.05 the line is 6*pi, about 18.85 radians, or roughly 377
        // steps. An unusable step skips the check, because dividing by it would turn a failed
        // search into an error.
        if (usable_step)
            check_line_steps(turns_angle(period), DPhi, "2*pi*|m_turns| / |DPhi|");
    } else {
        // A double period can itself be NaN, infinite or nearly zero, so it needs the tests an int
        // does not. A map_span of 2*pi/5 with DPhi = 0.05 passes them and gives about 25 steps.
        if (usable_step && std::isfinite(period) && std::fabs(period) > 1e-14)
            check_line_steps(period, DPhi, "|map_span| / |DPhi|");
    }

    // Every element is written by the kernel.
    darray R_out = new_f64_nofill({N});
    darray Z_out = new_f64_nofill({N});
    darray residual = new_f64_nofill({N});
    iarray converged = new_i32_nofill({N});
    // DPm holds four numbers per seed and each eigenvalue array two, so N = 3 gives 12 and 6
    // entries. These widths are part of the layout that Python callers index.
    darray DPm = new_f64_nofill({N, 4});
    darray eig_r = new_f64_nofill({N, 2});
    darray eig_i = new_f64_nofill({N, 2});
    iarray point_type = new_i32_nofill({N});

    // The FieldGrid only carries pointers and sizes. The arrays behind it belong to the caller and
    // must stay alive until the kernel returns.
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g, names);
    const double* zs = buf(Z_seeds, "Z_seeds");
    const double* rs = buf(R_seeds, "R_seeds");

    // The choice is made at compile time, so each instantiation contains a single kernel call. The
    // two argument lists differ only in the type of period; a change to one has to be repeated in
    // the other.
    if constexpr (std::is_same_v<Period, int>) {
        quix::find_fixed_points_batch(rs, zs, N, phi_section, period, DPhi, fd_eps,
                                      max_iter, tol, f.BR, f.BZ, f.BPhi, f.R_grid, f.nR,
                                      f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, n_threads,
                                      ptr(R_out), ptr(Z_out),
                                      ptr(residual), ptr(converged), ptr(DPm),
                                      ptr(eig_r), ptr(eig_i), ptr(point_type));
    } else {
        quix::find_fixed_points_batch_span(
            rs, zs, N, phi_section, period, DPhi, fd_eps, max_iter, tol, f.BR, f.BZ, f.BPhi,
            f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, n_threads, ptr(R_out),
            ptr(Z_out),
            ptr(residual), ptr(converged), ptr(DPm), ptr(eig_r), ptr(eig_i),
            ptr(point_type));
    }
    return py::make_tuple(R_out, Z_out, residual, converged, DPm, eig_r, eig_i,
                          point_type);
}


// Instantiates the common body for whole turns. The grid comes straight from the Python caller,
// hence the free-function names and the request for the full size check.
py::tuple py_find_fixed_points_batch(farray R_seeds, farray Z_seeds,
                                     double phi_section, int m_turns, double DPhi,
                                     double fd_eps, int max_iter, double tol,
                                     farray BR, farray BZ, farray BPhi,
                                     farray R_grid, farray Z_grid, farray Phi_grid,
                                     int n_threads) {
    return fixed_points_call<int>(R_seeds, Z_seeds, phi_section, m_turns, DPhi, fd_eps,
                                  max_iter, tol, BR, BZ, BPhi, R_grid, Z_grid,
                                  Phi_grid, n_threads, FREE_GRID_NAMES, true);
}

// Goes through the exported runner instead of calling the template itself, so that the free
// function and the field handle method follow one path and differ only in names and grid check.
py::tuple py_find_fixed_points_batch_span(farray R_seeds, farray Z_seeds,
                                          double phi_section, double map_span,
                                          double DPhi, double fd_eps, int max_iter,
                                          double tol, farray BR, farray BZ,
                                          farray BPhi, farray R_grid, farray Z_grid,
                                          farray Phi_grid, int n_threads) {
    return run_find_fixed_points_batch_span(R_seeds, Z_seeds, phi_section, map_span,
                                            DPhi, fd_eps, max_iter, tol, BR, BZ, BPhi,
                                            R_grid, Z_grid, Phi_grid, n_threads,
                                            FREE_GRID_NAMES, true);
}

py::tuple py_trace_orbit_along_phi(double R0, double Z0, double phi0, double phi_span,
                                   double dphi_out, int m_turns_DPm, double DPhi,
                                   double fd_eps, farray BR, farray BZ, farray BPhi,
                                   farray R_grid, farray Z_grid, farray Phi_grid) {
    // The row count divides by dphi_out, so zero or a non-finite value has to be refused before
    // sample_rows uses it.
    check_finite_nonzero(dphi_out, "dphi_out");
    // Unlike in the Newton searches, a bad step is an error here: there is no per-seed result
    // through which a failed search could be reported.
    check_finite_nonzero(DPhi, "DPhi");
    // The row count is ceil(|phi_span| / |dphi_out|) + 1; it needs a finite
    // span and must fit in 32 bits.
    check_finite(phi_span, "phi_span");
    // A span of 6.28 with dphi_out = 0.1 gives ceil(62.8) + 1 = 64 rows; a span of 0 gives one
    // row, the start point. Only magnitudes count, so the sign can be settled afterwards.
    const int n = sample_rows(phi_span, dphi_out);
    // The sign of the caller's dphi_out is ignored and the span sets the direction: phi_span = -3
    // with dphi_out = 0.5 samples at -0.5. Without this, opposite signs would move the samples
    // away from the end of the span.
    dphi_out = phi_span < 0 ? -std::fabs(dphi_out) : std::fabs(dphi_out);
    check_finite(phi0, "phi0");
    const GridDims g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // The orbit is one line; so is each m-turn tangent map started on it
    // (m_turns_DPm <= 0 traces none).
    check_line_steps(phi_span, DPhi, "|phi_span| / |DPhi|");
    // Negative turn counts are clamped to 0, so they add no length to check. For m_turns_DPm = 2
    // and DPhi = 0.05 the tangent line takes about 251 steps, whatever the length of the orbit.
    check_line_steps(turns_angle(std::max(m_turns_DPm, 0)), DPhi,
                     "2*pi*m_turns_DPm / |DPhi|");

    darray R = new_f64_nofill({n});
    darray Z = new_f64_nofill({n});
    darray phi = new_f64_nofill({n});
    // Each of the n samples has its own four-number tangent map, so this table grows with the
    // output density as well as with the span.
    darray DPm = new_f64_nofill({n, 4});
    iarray alive = new_i32_nofill({n});

    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);

    // The kernel sets every row (NaN, alive 0) before sampling.
    quix::trace_orbit_along_phi(R0, Z0, phi0, phi_span, dphi_out, m_turns_DPm, DPhi,
                                fd_eps, f.BR, f.BZ, f.BPhi, f.R_grid, f.nR, f.Z_grid, f.nZ,
                                f.Phi_grid, f.nPhi, n,
                                ptr(R), ptr(Z), ptr(phi), ptr(DPm), ptr(alive));
    return py::make_tuple(R, Z, phi, DPm, alive);
}

}  // namespace

// Lies outside the unnamed namespace because the header declares it for use by other source files.
// Fixing Period to double here keeps the template private to this one.
py::tuple run_find_fixed_points_batch_span(
    const farray& R_seeds, const farray& Z_seeds, double phi_section, double map_span,
    double DPhi, double fd_eps, int max_iter, double tol, const farray& BR,
    const farray& BZ, const farray& BPhi, const farray& R_grid, const farray& Z_grid,
    const farray& Phi_grid, int n_threads, const GridNames& grid_names,
    bool check_grid_sizes) {
    return fixed_points_call<double>(R_seeds, Z_seeds, phi_section, map_span, DPhi,
                                     fd_eps, max_iter, tol, BR, BZ, BPhi, R_grid,
                                     Z_grid, Phi_grid, n_threads, grid_names,
                                     check_grid_sizes);
}

void register_find_fixed_points_batch(py::module_& m) {
    // pybind11 pairs these names with the C++ parameters by position, and swapping two array names
    // would still compile. BR follows arguments that have defaults, so a caller who leaves out
    // DPhi, fd_eps, max_iter or tol must pass the field and grid arrays by keyword.
    m.def("find_fixed_points_batch", &py_find_fixed_points_batch, py::arg("R_seeds"),
          py::arg("Z_seeds"), py::arg("phi_section"), py::arg("m_turns"),
          py::arg("DPhi") = 0.05, py::arg("fd_eps") = 1e-4, py::arg("max_iter") = 40,
          py::arg("tol") = 1e-9, py::arg("BR"), py::arg("BZ"), py::arg("BPhi"),
          py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("n_threads") = -1,
          "Parallel Newton search for P^n fixed points (X/O points).\n"
          "Each seed is refined independently in its own thread.\n"
          "Returns (R_out, Z_out, residual, converged, DPm[N,4],\n"
          "         eig_r[N,2], eig_i[N,2], point_type[N]).\n"
          "point_type: 1=real stable/unstable X-point, 0=not X, -1=not converged.");
}

void register_find_fixed_points_batch_span(py::module_& m) {
    m.def("find_fixed_points_batch_span", &py_find_fixed_points_batch_span,
          py::arg("R_seeds"), py::arg("Z_seeds"), py::arg("phi_section"),
          py::arg("map_span"), py::arg("DPhi") = 0.05, py::arg("fd_eps") = 1e-4,
          py::arg("max_iter") = 40, py::arg("tol") = 1e-9, py::arg("BR"),
          py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"), py::arg("Z_grid"),
          py::arg("Phi_grid"), py::arg("n_threads") = -1,
          "Parallel Newton search for fixed points of an arbitrary toroidal-span map.\n"
          "Use map_span=m*2*pi/Nfp for stellarator field-period island chains.\n"
          "Returns the same tuple layout as find_fixed_points_batch.");
}

void register_trace_orbit_along_phi(py::module_& m) {
    // No n_threads is offered, since a call traces a single orbit. The fields come after two
    // defaulted arguments, so leaving out DPhi or fd_eps again means passing them by keyword.
    m.def("trace_orbit_along_phi", &py_trace_orbit_along_phi, py::arg("R0"),
          py::arg("Z0"), py::arg("phi0"), py::arg("phi_span"), py::arg("dphi_out"),
          py::arg("m_turns_DPm"), py::arg("DPhi") = 0.05, py::arg("fd_eps") = 1e-4,
          py::arg("BR"), py::arg("BZ"), py::arg("BPhi"), py::arg("R_grid"),
          py::arg("Z_grid"), py::arg("Phi_grid"),
          "Integrate field line from (R0,Z0,phi0) for phi_span radians, outputting\n"
          "(R,Z,phi,DPm[n,4],alive[n]) at evenly-spaced phi_out intervals.\n"
          "DPm(φ)=DX_pol(φ,φ+2π·m_turns_DPm) via analytic DX_pol evolution — used "
          "for cycle visualisation.");
}

}  // namespace quix::wrap
