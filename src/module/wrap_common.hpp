// Rules shared by every Python wrapper: argument kinds, n_threads
// resolution, scalar and length checks with their fixed wordings, the
// contiguity check `buf`, 32-bit size rules and output allocation.
//
// Wrapper order: resolve n_threads; scalar and size checks (first failure
// throws std::runtime_error, which reaches Python as RuntimeError); allocate
// and pre-fill outputs; take contiguous pointers with `buf` from the last
// array parameter back to the first; run one kernel; return a tuple.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "field/field.hpp"

namespace quix::wrap {

namespace py = pybind11;

// Input arrays: any array-like converted to float64 (used in place when it
// already is an aligned float64 array, whatever its strides). A misaligned
// array, as a buffer received from another process can be, is copied to
// aligned memory first: the kernels load whole doubles.
constexpr int ALIGNED = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using farray = py::array_t<double, py::array::forcecast | ALIGNED>;
using f32array = py::array_t<float, py::array::forcecast | ALIGNED>;
using iarray = py::array_t<int32_t>;
using darray = py::array_t<double>;

[[noreturn]] inline void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Effective thread count: n_threads when >= 1, else the hardware concurrency
// (1 when that is reported as 0).
int resolve_threads(int n_threads);

// Pointer to the data of a C-contiguous float64 array; "<name> must be
// C-contiguous" otherwise. An empty array counts as contiguous.
const double* buf(const farray& a, const char* name);

// Element count as a 32-bit int; counts of 2^31 or more are rejected.
int length32(const py::array& a, const char* name);

// a*b (or a*b*c) as a 32-bit int; "<what> must be below 2^31" otherwise.
int product32(int64_t a, int64_t b, const char* what);
int product32(int64_t a, int64_t b, int64_t c, const char* what);

// Scalar checks with the fixed wordings.
void check_finite_nonzero(double x, const char* name);   // not finite or |x| <= 1e-14
void check_finite_positive(double x, const char* name);  // x <= 0 or not finite
void check_finite(double x, const char* name);
void check_positive(int x, const char* name);            // x <= 0
void check_non_negative(int x, const char* name);        // x < 0

// Longest line a tracer accepts: 2^53 steps. No run reaches it (years at
// the fastest step rates of the kernels), and past it a line cannot even be
// traced: a step no longer changes an angle accumulated from about 2^53
// steps of its size. A line is the path one trace follows from one seed:
// all its turns, all iterates of a span map, all returns of a tangent-map
// trace, or one map of a Newton search.
inline constexpr double MAX_LINE_STEPS = 9007199254740992.0;  // 2^53

// Whether a line over `length` radians of toroidal angle in steps of
// magnitude |step| stays within MAX_LINE_STEPS steps (length finite, step
// non-zero; a quotient that overflows to infinity does not).
inline bool line_steps_ok(double length, double step) {
    return std::fabs(length) / std::fabs(step) <= MAX_LINE_STEPS;
}

// 2*pi*turns, the toroidal angle of `turns` full turns, formed in floating
// point (so that no turn count overflows, -2^31 included).
inline double turns_angle(int turns) { return 6.283185307179586 * static_cast<double>(turns); }

// Refuses a line longer than MAX_LINE_STEPS steps with "the number of steps
// per line (<steps>) must be at most 2^53", <steps> naming the caller's
// parameters (for example "2*pi*N_turns / |DPhi|"). Error is the exception
// type of the calling module.
template <class Error = std::runtime_error>
inline void check_line_steps(double length, double step, const std::string& steps) {
    if (!line_steps_ok(length, step))
        throw Error("the number of steps per line (" + steps + ") must be at most 2^53");
}

// Row count ceil(|phi_span| / |dphi_out|) + 1 of an evenly sampled span, for
// a finite phi_span and a finite, non-zero dphi_out; "the number of output
// rows (|phi_span| / |dphi_out| + 1) must be below 2^31" when it does not
// fit in 32 bits.
int sample_rows(double phi_span, double dphi_out);

// Grid dimensions after validation.
struct GridDims {
    int nR, nZ, nPhi;
};

// Grid helper: nR > 1, nZ > 1, nPhi > 0 ("R_grid, Z_grid and Phi_grid have
// invalid lengths"); each component holds nR*nZ*nPhi values (`size_msg`
// otherwise, naming the caller's component parameters); the flat index
// stays in 32 bits.
inline constexpr const char* FIELD_SIZE_MSG = "BR, BZ and BPhi must each have size nR*nZ*nPhi";
GridDims check_grid(const py::array& R_grid, const py::array& Z_grid,
                    const py::array& Phi_grid,
                    std::initializer_list<const py::array*> components,
                    const char* size_msg = FIELD_SIZE_MSG);

// Further components on a checked grid: each holds nR*nZ*nPhi values,
// `size_msg` otherwise.
void check_components(const GridDims& dims,
                      std::initializer_list<const py::array*> components,
                      const char* size_msg);

// Parameter names under which the six field arrays are reported. All six are
// given together, so a partial list cannot silently keep some defaults.
struct GridNames {
    constexpr GridNames() = default;
    constexpr GridNames(const char* br, const char* bz, const char* bphi, const char* r,
                        const char* z, const char* phi)
        : BR(br), BZ(bz), BPhi(bphi), R(r), Z(z), Phi(phi) {}
    const char* BR = "BR";
    const char* BZ = "BZ";
    const char* BPhi = "BPhi";
    const char* R = "R_grid";
    const char* Z = "Z_grid";
    const char* Phi = "Phi_grid";
};
// Free entry points name the axes R_grid, Z_grid, Phi_grid; the field handle
// reports its stored arrays as R, Z, Phi.
inline constexpr GridNames FREE_GRID_NAMES{};
inline constexpr GridNames HANDLE_GRID_NAMES{"BR", "BZ", "BPhi", "R", "Z", "Phi"};

// Contiguous pointers of the six field arrays as a FieldGrid, checked in the
// wrappers' order: Phi_grid, Z_grid, R_grid, BPhi, BZ, BR.
quix::FieldGrid field_buffers(const farray& BR, const farray& BZ, const farray& BPhi,
                              const farray& R_grid, const farray& Z_grid,
                              const farray& Phi_grid, const GridDims& dims,
                              const GridNames& names = GridNames{});

// ToroidalWall shape checks in their fixed order; `not_2d_msg` differs
// between entry points. Returns (n_phi_wall, n_theta_wall).
struct WallDims {
    int n_phi_wall, n_theta_wall;
};
WallDims check_toroidal_wall(const py::array& wall_phi_centers,
                             const py::array& wall_R, const py::array& wall_Z,
                             const char* not_2d_msg);
// Rejects a ToroidalWall without any polygon (shape (0, k)).
void check_wall_has_polygon(const WallDims& w);

// Fresh C-contiguous outputs, pre-filled.
darray new_f64(std::vector<py::ssize_t> shape, double fill);
iarray new_i32(std::vector<py::ssize_t> shape, int32_t fill);
darray new_f64_nofill(std::vector<py::ssize_t> shape);
iarray new_i32_nofill(std::vector<py::ssize_t> shape);

inline double* ptr(darray& a) { return a.mutable_data(); }
inline int32_t* ptr(iarray& a) { return a.mutable_data(); }

}  // namespace quix::wrap
