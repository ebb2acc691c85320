// Module entry point and registration table of _quix_ext.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"

namespace py = pybind11;
using namespace quix::wrap;

// Runs when Python imports the module. The name given to the macro forms the init symbol, so it
// has to match the file name of the built extension. An exception thrown in this body makes the
// import fail.
PYBIND11_MODULE(_quix_ext, m) {
    m.attr("__version__") = "0.2.0";
    m.attr("available") = true;
    // Sets the interrupt check and the exception translator before the import finishes, so Python
    // cannot start a batch call without them.
    install_interrupt_support();
    register_kernel_variants(m);
    // Adds the _PinnedField type with the function that returns it; pybind11 can convert that
    // return value because the type is registered.
    register_field_pins(m);

    register_field_handle(m);
    register_point_in_wall(m);
    register_rk4_step_test(m);
    register_interp3d_test(m);
    register_trace_poincare_batch(m);
    register_trace_map_batch_span(m);
    register_trace_poincare_batch_twall(m);
    register_trace_poincare_multi(m);
    register_trace_connection_length_twall(m);
    register_trace_wall_hits_twall(m);
    register_find_fixed_points_batch(m);
    register_find_fixed_points_batch_span(m);
    register_compute_A_matrix_batch(m);
    register_progress_DX_pol_along_orbit(m);
    register_progress_delta_X_along_orbit(m);
    register_evolve_delta_X_cycle_along_cycle(m);
    register_evolve_delta_X_cycle_along_orbit(m);
    register_trace_surface_metrics_batch_twall(m);
    register_summarize_profile_objectives(m);
    register_trace_poincare_beta_sweep(m);
    register_trace_orbit_along_phi(m);
    register_trace_poincare_dpk_growth(m);
    register_trace_poincare_dpk_growth_twall(m);
    register_compute_cycle_perturbation_shift(m);
    register_evolve_DPm_along_cycle(m);
    register_coil_circular_field(m);
    register_coil_biot_savart(m);
    register_cuda_backend_available(m);
}
