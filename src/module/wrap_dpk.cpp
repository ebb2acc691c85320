// Entry points of the cumulative tangent-map tracers:
// trace_poincare_dpk_growth and trace_poincare_dpk_growth_twall.
#include <cstdint>
#include <limits>

#include "module/bindings.hpp"
#include "module/wrap_common.hpp"
#include "tangent/dpk.hpp"

namespace quix::wrap {

namespace {

// Message handed to check_toroidal_wall by the wall-aware entry point; it spells out the axis
// order the kernel relies on, toroidal position first.
constexpr const char* WALL_NOT_2D =
    "wall_R and wall_Z must be 2-D arrays [n_phi_wall, n_theta_wall]";

// Scalar checks shared by both entry points, in their fixed order.
void check_dpk_scalars(int max_returns, int record_stride, double return_period,
                       double DPhi) {
    // max_returns may be 0 and still give a valid call with zero rows, but record_stride may not,
    // because it becomes the divisor of the row count. Running this helper first is what lets
    // check_dpk_rows_and_grid divide without a test of its own.
    check_non_negative(max_returns, "max_returns");
    check_positive(record_stride, "record_stride");
    // Zero is refused here, while a negative period or step is left alone, in keeping with the
    // absolute values named in the step-count message below.
    check_finite_nonzero(return_period, "return_period");
    check_finite_nonzero(DPhi, "DPhi");
}

// Checks that follow the fixed ones: a finite start angle, a row count
// formed without 32-bit overflow, and the grid sizes. Returns the row count
// ceil(max_returns / record_stride).
int check_dpk_rows_and_grid(double phi0, int max_returns, int record_stride,
                            const farray& BR, const farray& BZ, const farray& BPhi,
                            const farray& R_grid, const farray& Z_grid,
                            const farray& Phi_grid, GridDims& g) {
    // A non-finite phi0 gives targets that are never traced towards; every
    // return would be recorded as reached at the start point.
    check_finite(phi0, "phi0");
    // Widening one operand before the addition makes the whole sum 64-bit. For max_returns =
    // 2147483647 and record_stride = 1 it gives 2147483648, which the next test refuses; in 32
    // bits it would overflow.
    const int64_t sum = static_cast<int64_t>(max_returns) + record_stride;
    if (sum > std::numeric_limits<int32_t>::max())
        fail("max_returns + record_stride must be below 2^31");
    // Fills the caller's g, which field_buffers and the kernel call need later, so this helper has
    // to run before either of them.
    g = check_grid(R_grid, Z_grid, Phi_grid, {&BR, &BZ, &BPhi});
    // Integer ceiling: 10 returns with stride 3 give (13 - 1) / 3 = 4 rows, 9 returns give 11 / 3
    // = 3, and 0 returns give 2 / 3 = 0. The sum is at least 1 after the scalar checks, so the
    // numerator is not negative, and the limit above makes the narrowing cast exact.
    return static_cast<int>((sum - 1) / record_stride);
}

// The one line of a trace runs over max_returns return periods.
void check_dpk_line(int max_returns, double return_period, double DPhi) {
    // With the default period of about 6.2832, 500 returns span about 3141.6, or roughly 62832
    // steps at DPhi = 0.05. The product is formed in double, so a large max_returns cannot
    // overflow it.
    check_line_steps(static_cast<double>(max_returns) * return_period, DPhi,
                     "max_returns*|return_period| / |DPhi|");
}

// Holds the seven per-row results that both entry points return, so the two tuples start with the
// same layout. Row i of every array belongs to the same record, with four values in DPk and two in
// eig_abs.
struct DpkOutputs {
    iarray k;
    darray R, Z, phi, DPk, eig_abs;
    iarray alive;

    // The arrays start with indeterminate contents, so an instance may be returned to Python only
    // after a kernel has written all n rows. The same n must go to that kernel, or it would
    // disagree with the allocated size.
    explicit DpkOutputs(int n)
        : k(new_i32_nofill({n})),
          R(new_f64_nofill({n})),
          Z(new_f64_nofill({n})),
          phi(new_f64_nofill({n})),
          DPk(new_f64_nofill({n, 4})),
          eig_abs(new_f64_nofill({n, 2})),
          alive(new_i32_nofill({n})) {}
};

// Validates everything before allocating, then runs the kernel once on raw pointers. The array
// parameters are held by value until the return, so they outlive the pointers taken from them.
py::tuple py_trace_poincare_dpk_growth(double R0, double Z0, double phi0,
                                       int max_returns, double return_period,
                                       int record_stride, double DPhi, farray BR,
                                       farray BZ, farray BPhi, farray R_grid,
                                       farray Z_grid, farray Phi_grid) {
    check_dpk_scalars(max_returns, record_stride, return_period, DPhi);
    GridDims g;
    const int n = check_dpk_rows_and_grid(phi0, max_returns, record_stride, BR, BZ, BPhi,
                                          R_grid, Z_grid, Phi_grid, g);
    check_dpk_line(max_returns, return_period, DPhi);
    // The kernel fills every row before tracing.
    DpkOutputs o(n);
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    quix::trace_poincare_dpk_growth(R0, Z0, phi0, max_returns, return_period,
                                    record_stride, DPhi, f.BR, f.BZ, f.BPhi, f.R_grid,
                                    f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, n,
                                    ptr(o.k), ptr(o.R), ptr(o.Z), ptr(o.phi),
                                    ptr(o.DPk), ptr(o.eig_abs), ptr(o.alive));
    return py::make_tuple(o.k, o.R, o.Z, o.phi, o.DPk, o.eig_abs, o.alive);
}

// Follows the same path as the plain tracer, with wall checks interleaved and two more results,
// hit and term, appended after the shared seven.
py::tuple py_trace_poincare_dpk_growth_twall(
    double R0, double Z0, double phi0, int max_returns, double return_period,
    int record_stride, double DPhi, farray BR, farray BZ, farray BPhi, farray R_grid,
    farray Z_grid, farray Phi_grid, farray wall_phi_centers, farray wall_R,
    farray wall_Z, bool stop_at_wall) {
    check_dpk_scalars(max_returns, record_stride, return_period, DPhi);
    // The wall shape is tested before the row count and the grid, so a call with several bad
    // inputs reports the wall first. Changing this order changes which error Python sees.
    const WallDims w = check_toroidal_wall(wall_phi_centers, wall_R, wall_Z, WALL_NOT_2D);
    GridDims g;
    const int n = check_dpk_rows_and_grid(phi0, max_returns, record_stride, BR, BZ, BPhi,
                                          R_grid, Z_grid, Phi_grid, g);
    // The wall test reads polygon 0 whatever the angle.
    check_wall_has_polygon(w);
    check_dpk_line(max_returns, return_period, DPhi);

    DpkOutputs o(n);
    // hit and term have fixed sizes that do not depend on n, so they are present even when
    // max_returns is 0 and the row arrays are empty.
    darray hit = new_f64_nofill({4});
    iarray term = new_i32_nofill({1});
    // Contiguity is tested from wall_Z back to wall_phi_centers, so wall_Z is the one reported if
    // more than one of them fails.
    const double* wz = buf(wall_Z, "wall_Z");
    const double* wr = buf(wall_R, "wall_R");
    const double* wc = buf(wall_phi_centers, "wall_phi_centers");
    const quix::FieldGrid f = field_buffers(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid, g);
    // The wall pointers go in as centers, R, Z, followed by both wall sizes. They share one
    // pointer type, so a swapped pair would still compile.
    quix::trace_poincare_dpk_growth_twall(
        R0, Z0, phi0, max_returns, return_period, record_stride, DPhi, f.BR, f.BZ,
        f.BPhi, f.R_grid, f.nR, f.Z_grid, f.nZ, f.Phi_grid, f.nPhi, wc, wr, wz,
        w.n_phi_wall, w.n_theta_wall, stop_at_wall, n, ptr(o.k), ptr(o.R), ptr(o.Z),
        ptr(o.phi), ptr(o.DPk), ptr(o.eig_abs), ptr(o.alive), ptr(hit), ptr(term));
    return py::make_tuple(o.k, o.R, o.Z, o.phi, o.DPk, o.eig_abs, o.alive, hit, term);
}

}  // namespace

// The names bind by position to the wrapper's parameters and must keep its order. Because
// return_period, record_stride and DPhi have defaults but come before the required field arrays, a
// caller who omits them has to pass those arrays by keyword.
void register_trace_poincare_dpk_growth(py::module_& m) {
    m.def("trace_poincare_dpk_growth", &py_trace_poincare_dpk_growth, py::arg("R0"),
          py::arg("Z0"), py::arg("phi0"), py::arg("max_returns"),
          py::arg("return_period") = 6.283185307179586, py::arg("record_stride") = 1,
          py::arg("DPhi") = 0.05, py::arg("BR"), py::arg("BZ"), py::arg("BPhi"),
          py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          "Trace one seed and record cumulative DP^k at Poincare returns.\n"
          "Returns (k, R, Z, phi, DPk[n,4], eig_abs[n,2], alive[n]).\n"
          "This integrates the orbit and variational equation once, so k=1..500\n"
          "is O(k) rather than repeated Python-level DP^m tracing.");
}

// Keeps the keywords and defaults of the plain tracer and adds the wall arrays and stop_at_wall at
// the end, so a call to one can be extended into a call to the other.
void register_trace_poincare_dpk_growth_twall(py::module_& m) {
    m.def("trace_poincare_dpk_growth_twall", &py_trace_poincare_dpk_growth_twall,
          py::arg("R0"), py::arg("Z0"), py::arg("phi0"), py::arg("max_returns"),
          py::arg("return_period") = 6.283185307179586, py::arg("record_stride") = 1,
          py::arg("DPhi") = 0.05, py::arg("BR"), py::arg("BZ"), py::arg("BPhi"),
          py::arg("R_grid"), py::arg("Z_grid"), py::arg("Phi_grid"),
          py::arg("wall_phi_centers"), py::arg("wall_R"), py::arg("wall_Z"),
          py::arg("stop_at_wall") = true,
          "Wall-aware cumulative DP^k tracing.\n"
          "Returns (k, R, Z, phi, DPk[n,4], eig_abs[n,2], alive[n], hit[4], term[1]).\n"
          "hit=[R,Z,phi,k_float] records first wall crossing. term: 0=none, 1=wall, "
          "2=grid/nonfinite.\n"
          "With stop_at_wall=False, tracing continues after the first wall hit.");
}

}  // namespace quix::wrap
