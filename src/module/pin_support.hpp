// A kept copy of a field's arrays (see field/interleaved.hpp) held by a
// Python object together with the arrays it was made from.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>

#include "field/interleaved.hpp"

namespace quix::wrap {

// A registered copy and the arrays it was made from (kept alive, so their
// memory cannot be reused while the copy is registered).
struct PinnedCopy {
    std::shared_ptr<const InterleavedField> copy;
    pybind11::object arrays;
};

// The data of a, which must be an aligned C-contiguous float64 array of
// `size` values (`what` describes that size in the message).
inline const double* exact_buffer(const pybind11::array& a, std::size_t size, const char* name,
                                  const char* what) {
    namespace py = pybind11;
    const int needed = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if (!py::isinstance<py::array_t<double>>(a) || (a.flags() & needed) != needed ||
        static_cast<std::size_t>(a.size()) != size)
        throw py::value_error(std::string(name) + " must be an aligned C-contiguous float64 array of " +
                              what + " values");
    return static_cast<const double*>(a.data());
}

}  // namespace quix::wrap
