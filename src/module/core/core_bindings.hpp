// Registration entry points of the second compiled module, quix._core
// (kernels added beside the frozen set of quix._quix_ext).
#pragma once

#include <pybind11/pybind11.h>

namespace quix::core {

namespace py = pybind11;

// wrap_coils64.cpp
void register_biot_savart_f64(py::module_& m);

// wrap_lines.cpp
void register_lines(py::module_& m);

}  // namespace quix::core
