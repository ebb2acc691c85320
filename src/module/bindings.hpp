// Registration entry points of the wrapper files. flt_bindings.cpp calls
// them in the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace quix::wrap {

namespace py = pybind11;

// interrupt_support.cpp: Ctrl-C stops a running batch call (registers no name)
void install_interrupt_support();
// variants.cpp: hidden switches of the instruction set and lane count
void register_kernel_variants(py::module_& m);
// field_pins.cpp: kept interleaved copies of fields whose arrays do not change
void register_field_pins(py::module_& m);

// field_handle.cpp
void register_field_handle(py::module_& m);

// wrap_field.cpp
void register_point_in_wall(py::module_& m);
void register_rk4_step_test(py::module_& m);
void register_interp3d_test(py::module_& m);

// wrap_trace.cpp
void register_trace_poincare_batch(py::module_& m);
void register_trace_map_batch_span(py::module_& m);
void register_trace_poincare_batch_twall(py::module_& m);
void register_trace_poincare_multi(py::module_& m);
// wrap_coils.cpp
void register_coil_circular_field(py::module_& m);
void register_coil_biot_savart(py::module_& m);
void register_cuda_backend_available(py::module_& m);
// wrap_trace_connection.cpp
void register_trace_connection_length_twall(py::module_& m);
void register_trace_wall_hits_twall(py::module_& m);

// wrap_tangent.cpp
void register_find_fixed_points_batch(py::module_& m);
void register_find_fixed_points_batch_span(py::module_& m);
void register_trace_orbit_along_phi(py::module_& m);

// wrap_metrics.cpp
void register_trace_surface_metrics_batch_twall(py::module_& m);
void register_summarize_profile_objectives(py::module_& m);

// wrap_beta.cpp
void register_trace_poincare_beta_sweep(py::module_& m);
// wrap_propagate.cpp
void register_compute_A_matrix_batch(py::module_& m);
void register_progress_DX_pol_along_orbit(py::module_& m);
void register_evolve_DPm_along_cycle(py::module_& m);

// wrap_dpk.cpp
void register_trace_poincare_dpk_growth(py::module_& m);
void register_trace_poincare_dpk_growth_twall(py::module_& m);
// wrap_perturb.cpp
void register_progress_delta_X_along_orbit(py::module_& m);
void register_evolve_delta_X_cycle_along_cycle(py::module_& m);
void register_evolve_delta_X_cycle_along_orbit(py::module_& m);
void register_compute_cycle_perturbation_shift(py::module_& m);

}  // namespace quix::wrap
