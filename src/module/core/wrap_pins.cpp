// A kept interleaved copy of spline coefficients that do not change (the
// Python Field's), shared by the tracers' calls on those coefficients.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "field/spline.hpp"
#include "field/spline_rows.hpp"
#include "module/core/core_bindings.hpp"
#include "module/pin_support.hpp"

namespace py = pybind11;

namespace quix::core {

namespace {

// pybind11 ties a C++ type to one Python class, so this empty subclass gives spline pins a class
// of their own, apart from other holders built on PinnedCopy.
struct PinnedSpline : wrap::PinnedCopy {};

}  // namespace

void register_spline_pins(py::module_& m) {
    // No constructor is bound, so Python code can obtain an instance only from _pin_spline.
    py::class_<PinnedSpline>(m, "_PinnedSpline");
    m.def("_pin_spline", [](const py::array& c0, const py::array& c1, const py::array& c2,
                            const py::array& R, const py::array& Z, const py::array& Phi,
                            int n_threads) {
        const std::size_t nR = R.size(), nZ = Z.size(), nPhi = Phi.size();
        // The upper bounds must hold before the casts to int below, which could otherwise change
        // the counts.
        if (nR < 2 || nZ < 2 || nPhi < 2 || nR >= (std::size_t(1) << 31) ||
            nZ >= (std::size_t(1) << 31) || nPhi >= (std::size_t(1) << 31))
            throw py::value_error("R, Z and Phi must have at least 2 nodes each");
        const std::size_t n = spline_coef_size(static_cast<int>(nR), static_cast<int>(nZ),
                                               static_cast<int>(nPhi));
        const char* what = "(nR+2)*(nZ+2)*(nPhi-1)";
        // Only the node counts of R, Z and Phi are used, hence the null node pointers. By the
        // formula in the message, 4, 4 and 3 nodes need 6*6*2 = 72 values in each coefficient
        // array.
        const SplineGrid g{wrap::exact_buffer(c0, n, "c0", what),
                           wrap::exact_buffer(c1, n, "c1", what),
                           wrap::exact_buffer(c2, n, "c2", what),
                           nullptr, static_cast<int>(nR), nullptr, static_cast<int>(nZ),
                           nullptr, static_cast<int>(nPhi)};
        PinnedSpline p;
        p.copy = pin_spline(g, n_threads);
        // Holding references keeps the coefficient memory from being freed and reused while the
        // copy is registered for it.
        p.arrays = py::make_tuple(c0, c1, c2);
        return p;
    }, py::arg("c0"), py::arg("c1"), py::arg("c2"), py::arg("R"), py::arg("Z"),
       py::arg("Phi"), py::arg("n_threads") = -1,
       "Builds the interleaved copy of tricubic coefficients that will not change and "
       "registers it for the tracers' calls on those coefficients while the returned "
       "object lives.");
}

}  // namespace quix::core
