// Module entry point of quix._core.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"
#include "module/core/core_bindings.hpp"

// Python runs this once on import; _core has to match the library's file name, or the import finds
// no init function.
PYBIND11_MODULE(_core, m) {
    m.doc() = "quix compiled kernels beyond the original extension module";
    quix::wrap::install_interrupt_support();
    quix::wrap::register_kernel_variants(m);
    quix::core::register_biot_savart_f64(m);
    quix::core::register_lines(m);
    quix::core::register_spline_pins(m);
}
