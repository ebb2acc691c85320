// Registration entry points of the second compiled module, quix._core
// (kernels added beside the frozen set of quix._quix_ext).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace quix::core {

namespace py = pybind11;

// Input arrays: converted to C-contiguous, aligned arrays of the element type
// (copied only where they are not already).
constexpr int INPUT = py::array::c_style | py::array::forcecast |
                      py::detail::npy_api::NPY_ARRAY_ALIGNED_;

// wrap_coils64.cpp
void register_biot_savart_f64(py::module_& m);

// wrap_lines.cpp
void register_lines(py::module_& m);

// wrap_pins.cpp
void register_spline_pins(py::module_& m);

}  // namespace quix::core
