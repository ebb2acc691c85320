// biot_savart_f64: the double-precision field of a set of filaments.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "coils/biot_savart64.hpp"
#include "module/core/core_bindings.hpp"

namespace quix::core {

namespace {

using f64array = py::array_t<double, INPUT>;
using i64array = py::array_t<std::int64_t, INPUT>;

// pybind11 turns std::invalid_argument into a Python ValueError.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

const char* const DOC =
    "biot_savart_f64(vertices, offsets, currents, xyz, n_threads=0)\n\n"
    "Field (Bx, By, Bz) in tesla, shape (N, 3), of filamentary coils at the\n"
    "Cartesian points xyz (N, 3), in double precision. Filament f has the\n"
    "vertices vertices[offsets[f]:offsets[f+1]] (rows x y z, metres) and the\n"
    "current currents[f] (A) from its first vertex to its last. n_threads <= 0\n"
    "uses every core; the result does not depend on it.";

// The kernel is told the number of filaments and points but not of vertices, so the offsets are
// checked here to keep each slice within the array. The arrays are held by value, which keeps
// converted copies alive during the call.
py::array_t<double> biot_savart(f64array vertices, i64array offsets, f64array currents,
                                f64array xyz, int n_threads) {
    if (vertices.ndim() != 2 || vertices.shape(1) != 3)
        bad("vertices must have shape (n_vertices, 3)");
    if (xyz.ndim() != 2 || xyz.shape(1) != 3) bad("xyz must have shape (N, 3)");
    // A single offset of 0 with no vertices is allowed and means no filaments.
    if (offsets.ndim() != 1 || offsets.shape(0) < 1)
        bad("offsets must be 1-D with n_filaments + 1 entries");
    if (currents.ndim() != 1 || currents.shape(0) != offsets.shape(0) - 1)
        bad("currents must have one entry per filament (len(offsets) - 1)");
    // n_fil is an int, so the count is bounded before the cast.
    if (offsets.shape(0) - 1 > INT32_MAX) bad("too many filaments");
    const int n_fil = static_cast<int>(offsets.shape(0) - 1);
    const std::int64_t* off = offsets.data();
    const long n_vert = static_cast<long>(vertices.shape(0));
    // With the order test below, this confines each filament: offsets 0, 4, 9 over 9 vertices give
    // slices of 4 and 5. Reading off[n_fil] relies on the shape tests above.
    if (off[0] != 0 || off[n_fil] != n_vert)
        bad("offsets must start at 0 and end at the number of vertices");
    for (int f = 0; f < n_fil; ++f)
        if (off[f + 1] < off[f]) bad("offsets must not decrease");
    const double* v = vertices.data();
    for (long k = 0; k < 3 * n_vert; ++k)
        if (!std::isfinite(v[k])) bad("vertices must be finite");
    const double* cur = currents.data();
    for (int f = 0; f < n_fil; ++f)
        if (!std::isfinite(cur[f])) bad("currents must be finite");
    const long N = static_cast<long>(xyz.shape(0));
    py::array_t<double> B({static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(3)});
    // The cast on the next line reads int64 offsets as long, so a platform with a 32-bit long must
    // fail to build.
    static_assert(sizeof(long) == sizeof(std::int64_t), "64-bit long expected");
    biot_savart_f64(v, reinterpret_cast<const long*>(off), cur, n_fil, xyz.data(), N,
                    B.mutable_data(), n_threads);
    return B;
}

}  // namespace

void register_biot_savart_f64(py::module_& m) {
    m.def("biot_savart_f64", &biot_savart, DOC, py::arg("vertices"), py::arg("offsets"),
          py::arg("currents"), py::arg("xyz"), py::arg("n_threads") = 0);
}

}  // namespace quix::core
