// A kept interleaved copy of a field whose arrays do not change (the
// Python Field's), shared by the kernels' calls on those arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "field/interleaved.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

namespace quix::wrap {

namespace {

// A pinned interleaved copy and the arrays it was made from (kept alive, so
// their memory cannot be reused while the copy is registered).
struct PinnedField {
    std::shared_ptr<const InterleavedField> copy;
    py::object arrays;
};

const double* exact_buffer(const py::array& a, std::size_t size, const char* name) {
    const int needed = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if (!py::isinstance<py::array_t<double>>(a) || (a.flags() & needed) != needed ||
        static_cast<std::size_t>(a.size()) != size)
        throw py::value_error(std::string(name) +
                              " must be an aligned C-contiguous float64 array of nR*nZ*nPhi values");
    return static_cast<const double*>(a.data());
}

}  // namespace

void register_field_pins(py::module_& m) {
    py::class_<PinnedField>(m, "_PinnedField");
    m.def("_pin_field", [](const py::array& R, const py::array& Z, const py::array& Phi,
                           const py::array& BR, const py::array& BZ, const py::array& BPhi,
                           int n_threads) {
        const std::size_t nR = R.size(), nZ = Z.size(), nPhi = Phi.size();
        const std::size_t n = nR * nZ * nPhi;
        FieldGrid g{exact_buffer(BR, n, "BR"), exact_buffer(BZ, n, "BZ"),
                    exact_buffer(BPhi, n, "BPhi"), nullptr, static_cast<int>(nR), nullptr,
                    static_cast<int>(nZ), nullptr, static_cast<int>(nPhi)};
        if (n == 0 || n >= (std::size_t(1) << 31)) throw py::value_error("bad grid size");
        PinnedField p;
        p.copy = pin(g, n_threads);
        p.arrays = py::make_tuple(BR, BZ, BPhi);
        return p;
    }, py::arg("R"), py::arg("Z"), py::arg("Phi"), py::arg("BR"), py::arg("BZ"),
       py::arg("BPhi"), py::arg("n_threads") = -1,
       "Builds the interleaved copy of a field whose arrays will not change and "
       "registers it for the kernels' calls on those arrays while the returned object lives.");
}

}  // namespace quix::wrap
