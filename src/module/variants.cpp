// Hidden switches of the kernel variants (instruction set, lane count), for
// tests and benchmarks that compare the variants in one process.
#include <pybind11/pybind11.h>

#include <string>

#include "common/isa.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

namespace quix::wrap {

namespace {

// Tries the levels in order and compares the full, case-sensitive name. The loop relies on the
// levels being consecutive integers from BASELINE to AVX512. An unknown name ends as a ValueError
// in Python.
int level_of(const std::string& name) {
    for (int l = isa::BASELINE; l <= isa::AVX512; ++l)
        if (name == isa::name(l)) return l;
    throw py::value_error("isa must be one of 'baseline', 'avx2', 'avx512'");
}

}  // namespace

void register_kernel_variants(py::module_& m) {
    m.def("_isa_levels", [] {
        py::list out;
        // The bound is the CPU's own limit, not AVX512, so tests can loop over the list and select
        // each entry.
        for (int l = isa::BASELINE; l <= isa::supported(); ++l) out.append(isa::name(l));
        return out;
    }, "Instruction-set variants this CPU runs, lowest first.");
    m.def("_kernel_variant", [] { return py::make_tuple(isa::name(isa::level()), isa::lanes()); },
          "(instruction set, lanes) of the batch kernels.");
    m.def("_set_kernel_variant", [](py::object isa_name, py::object lanes) {
        // None leaves a setting as it is, so a call without arguments just reports the variant in
        // use.
        if (!isa_name.is_none()) {
            const int want = level_of(isa_name.cast<std::string>());
            // Tested before set_level, so a refused level leaves the current one in place.
            if (want > isa::supported())
                throw py::value_error(std::string("this CPU does not run the ") +
                                      isa::name(want) + " variant");
            isa::set_level(want);
        }
        if (!lanes.is_none()) isa::set_lanes(lanes.cast<int>());
        // Read back from isa, not echoed from the arguments.
        return py::make_tuple(isa::name(isa::level()), isa::lanes());
    }, py::arg("isa") = py::none(), py::arg("lanes") = py::none(),
       "Selects the instruction set and the lane count (1: one line at a time, "
       "0: the default); returns the variant now in use.");
}

}  // namespace quix::wrap
