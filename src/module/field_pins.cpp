// A kept interleaved copy of a field whose arrays do not change (the
// Python Field's), shared by the kernels' calls on those arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "field/interleaved.hpp"
#include "module/bindings.hpp"
#include "module/pin_support.hpp"

namespace py = pybind11;

namespace quix::wrap {

// The component arrays are taken as plain py::array, so pybind11 makes no converting copy and the
// pointers read here belong to the caller's own arrays. A list or a float32 array is refused
// instead of being converted.
void register_field_pins(py::module_& m) {
    py::class_<PinnedCopy>(m, "_PinnedField");
    m.def("_pin_field", [](const py::array& R, const py::array& Z, const py::array& Phi,
                           const py::array& BR, const py::array& BZ, const py::array& BPhi,
                           int n_threads) {
        // R, Z and Phi contribute nothing but their lengths; the axis pointers in the FieldGrid
        // stay null.
        const std::size_t nR = R.size(), nZ = Z.size(), nPhi = Phi.size();
        const std::size_t n = nR * nZ * nPhi;
        FieldGrid g{exact_buffer(BR, n, "BR", "nR*nZ*nPhi"), exact_buffer(BZ, n, "BZ", "nR*nZ*nPhi"),
                    exact_buffer(BPhi, n, "BPhi", "nR*nZ*nPhi"), nullptr, static_cast<int>(nR), nullptr,
                    static_cast<int>(nZ), nullptr, static_cast<int>(nPhi)};
        // Runs before pin(), which therefore sees between 1 and 2^31 - 1 values. Component sizes
        // have been compared by then, so a mismatch is reported under the array's name.
        if (n == 0 || n >= (std::size_t(1) << 31)) throw py::value_error("bad grid size");
        PinnedCopy p;
        p.copy = pin(g, n_threads);
        // Adds references to the three component arrays; the axis arrays were not read and are not
        // held.
        p.arrays = py::make_tuple(BR, BZ, BPhi);
        return p;
    }, py::arg("R"), py::arg("Z"), py::arg("Phi"), py::arg("BR"), py::arg("BZ"),
       py::arg("BPhi"), py::arg("n_threads") = -1,
       "Builds the interleaved copy of a field whose arrays will not change and "
       "registers it for the kernels' calls on those arrays while the returned object lives.");
}

}  // namespace quix::wrap
