/*
 * Implements the checks, pointer access and output allocation that the Python wrappers share.
 * Sizes are worked out in 64 bits and narrowed to int once they are known to fit, because the
 * kernels index with 32-bit ints. A failed check throws through fail(), so a wrapper that
 * validates before it allocates leaves nothing to undo. The functions keep no state: a wrapper
 * passes the dimensions returned by check_grid on to field_buffers, whose pointers are borrowed
 * from the arrays.
 */
#include "module/wrap_common.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parallel.hpp"

namespace quix::wrap {

namespace {
// Held as int64_t so that the comparisons and divisions below are done in 64 bits.
constexpr int64_t INT32_LIMIT = std::numeric_limits<int32_t>::max();
}

int resolve_threads(int n_threads) { return effective_threads(n_threads); }

const double* buf(const farray& a, const char* name) {
    // A slice such as x[::2] reaches this point still strided, because farray does not force
    // contiguity; it is refused here, not copied.
    if (a.size() != 0 && !(a.flags() & py::array::c_style))
        fail(std::string(name) + " must be C-contiguous");
    return a.data();
}

int length32(const py::array& a, const char* name) {
    const int64_t n = static_cast<int64_t>(a.size());
    if (n > INT32_LIMIT) fail(std::string(name) + " must have fewer than 2^31 elements");
    return static_cast<int>(n);
}

int product32(int64_t a, int64_t b, const char* what) {
    if (a < 0 || b < 0) fail(std::string(what) + " must be non-negative");
    // Dividing the limit avoids forming a product that could overflow, and the zero test guards
    // the division. For a = 65536 the quotient is 32767, so b = 32767 passes and b = 32768 (2^31)
    // is refused.
    if (a != 0 && b > INT32_LIMIT / a) fail(std::string(what) + " must be below 2^31");
    return static_cast<int>(a * b);
}

int product32(int64_t a, int64_t b, int64_t c, const char* what) {
    if (a < 0 || b < 0 || c < 0) fail(std::string(what) + " must be non-negative");
    // A zero factor returns before the divisions below; the other two factors are then not checked
    // against the limit.
    if (a == 0 || b == 0 || c == 0) return 0;
    // The first test bounds a*b, so the second can form it without overflow. For a = b = 1000 the
    // quotient is 2147, so c = 2147 passes and c = 2148 is refused.
    if (b > INT32_LIMIT / a || c > INT32_LIMIT / (a * b))
        fail(std::string(what) + " must be below 2^31");
    return static_cast<int>(a * b * c);
}

void check_finite_nonzero(double x, const char* name) {
    // isfinite is needed for NaN, which would slip through the magnitude comparison.
    if (!std::isfinite(x) || std::fabs(x) <= 1e-14)
        fail(std::string(name) + " must be finite and non-zero");
}

void check_finite_positive(double x, const char* name) {
    // Written as !(x > 0) so that NaN fails as well; isfinite then stops infinity.
    if (!(x > 0) || !std::isfinite(x)) fail(std::string(name) + " must be finite and positive");
}

void check_finite(double x, const char* name) {
    if (!std::isfinite(x)) fail(std::string(name) + " must be finite");
}

void check_positive(int x, const char* name) {
    if (x <= 0) fail(std::string(name) + " must be positive");
}

void check_non_negative(int x, const char* name) {
    if (x < 0) fail(std::string(name) + " must be non-negative");
}

int sample_rows(double phi_span, double dphi_out) {
    // A span of 1.0 with a step of 0.3 gives ceil(3.33) = 4, hence 5 rows: the last interval may
    // be shorter than the step.
    const double quotient = std::ceil(std::fabs(phi_span) / std::fabs(dphi_out));
    // The negated comparison also refuses NaN, and the strict bound leaves room for the + 1 below.
    if (!(quotient < static_cast<double>(INT32_LIMIT)))
        fail("the number of output rows (|phi_span| / |dphi_out| + 1) must be below 2^31");
    return static_cast<int>(quotient) + 1;
}

GridDims check_grid(const py::array& R_grid, const py::array& Z_grid,
                    const py::array& Phi_grid,
                    std::initializer_list<const py::array*> components,
                    const char* size_msg) {
    const int nR = length32(R_grid, "R_grid");
    const int nZ = length32(Z_grid, "Z_grid");
    const int nPhi = length32(Phi_grid, "Phi_grid");
    // R and Z need at least two nodes, while a single Phi plane is accepted.
    if (nR <= 1 || nZ <= 1 || nPhi <= 0)
        fail("R_grid, Z_grid and Phi_grid have invalid lengths");
    const int64_t n = static_cast<int64_t>(nR) * nZ * nPhi;
    // Compares total sizes, not shapes, so the axis order of a component is left to the caller. A
    // size mismatch is reported ahead of the 2^31 limit.
    for (const py::array* c : components)
        if (static_cast<int64_t>(c->size()) != n)
            fail(size_msg);
    if (n > INT32_LIMIT) fail("nR*nZ*nPhi must be below 2^31");
    return {nR, nZ, nPhi};
}

// Has no limit check of its own: dims must come from check_grid, which has already bounded the
// product.
void check_components(const GridDims& dims,
                      std::initializer_list<const py::array*> components,
                      const char* size_msg) {
    const int64_t n = static_cast<int64_t>(dims.nR) * dims.nZ * dims.nPhi;
    for (const py::array* c : components)
        if (static_cast<int64_t>(c->size()) != n) fail(size_msg);
}

quix::FieldGrid field_buffers(const farray& BR, const farray& BZ, const farray& BPhi,
                              const farray& R_grid, const farray& Z_grid,
                              const farray& Phi_grid, const GridDims& dims,
                              const GridNames& names) {
    quix::FieldGrid g{};
    // The order of these assignments decides which strided array is reported first.
    g.Phi_grid = buf(Phi_grid, names.Phi);
    g.Z_grid = buf(Z_grid, names.Z);
    g.R_grid = buf(R_grid, names.R);
    g.BPhi = buf(BPhi, names.BPhi);
    g.BZ = buf(BZ, names.BZ);
    g.BR = buf(BR, names.BR);
    g.nR = dims.nR;
    g.nZ = dims.nZ;
    g.nPhi = dims.nPhi;
    return g;
}

WallDims check_toroidal_wall(const py::array& wall_phi_centers,
                             const py::array& wall_R, const py::array& wall_Z,
                             const char* not_2d_msg) {
    // Must come before the shape(1) calls, which throw their own error on a one-dimensional array.
    if (wall_R.ndim() != 2 || wall_Z.ndim() != 2) fail(not_2d_msg);
    if (wall_R.shape(0) != wall_Z.shape(0) || wall_R.shape(1) != wall_Z.shape(1))
        fail("wall_R and wall_Z shapes must match");
    const int n_phi_wall = static_cast<int>(wall_R.shape(0));
    // One centre angle per wall row. Shape (0, k) with no centres passes here;
    // check_wall_has_polygon refuses it.
    if (static_cast<int>(wall_phi_centers.size()) != n_phi_wall)
        fail("wall_phi_centers length must equal wall_R.shape[0]");
    return {n_phi_wall, static_cast<int>(wall_R.shape(1))};
}

void check_wall_has_polygon(const WallDims& w) {
    if (w.n_phi_wall < 1) fail("wall_R and wall_Z must hold at least one polygon");
}

darray new_f64(std::vector<py::ssize_t> shape, double fill) {
    darray a(shape);
    std::fill(a.mutable_data(), a.mutable_data() + a.size(), fill);
    return a;
}

iarray new_i32(std::vector<py::ssize_t> shape, int32_t fill) {
    iarray a(shape);
    std::fill(a.mutable_data(), a.mutable_data() + a.size(), fill);
    return a;
}

// The values are undefined until written, so these suit a caller that fills the whole array.
darray new_f64_nofill(std::vector<py::ssize_t> shape) { return darray(shape); }
iarray new_i32_nofill(std::vector<py::ssize_t> shape) { return iarray(shape); }

}  // namespace quix::wrap
