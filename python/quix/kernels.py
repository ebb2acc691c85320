"""The compiled kernels, for scripts that call them directly.

Each name is the function of the compiled module with the same parameters,
positional order and defaults; `inspect.signature` shows them. Arrays are
float64 (other numeric dtypes are converted), argument errors raise
RuntimeError, and results are the kernels' own flat tuples. The Python layer
(`quix.poincare`, `quix.Field`, ...) is built on these.
"""

from __future__ import annotations

import functools
import inspect

import numpy as np

from . import _quix_ext as _ext
from ._signatures import parse_signature

NAMES = (
    "point_in_wall", "rk4_step_test", "interp3d_test", "trace_poincare_batch",
    "trace_map_batch_span", "trace_poincare_batch_twall", "trace_poincare_multi",
    "trace_connection_length_twall", "trace_wall_hits_twall", "find_fixed_points_batch",
    "find_fixed_points_batch_span", "compute_A_matrix_batch", "progress_DX_pol_along_orbit",
    "progress_delta_X_along_orbit", "evolve_delta_X_cycle_along_cycle",
    "evolve_delta_X_cycle_along_orbit", "trace_surface_metrics_batch_twall",
    "summarize_profile_objectives", "trace_poincare_beta_sweep", "trace_orbit_along_phi",
    "trace_poincare_dpk_growth", "trace_poincare_dpk_growth_twall",
    "compute_cycle_perturbation_shift", "evolve_DPm_along_cycle", "coil_circular_field",
    "coil_biot_savart", "cuda_backend_available",
)

VectorFieldCylind = _ext.VectorFieldCylind
__version__ = _ext.__version__


def _export(name):
    compiled = getattr(_ext, name)

    @functools.wraps(compiled)
    def kernel(*args, **kwargs):
        return compiled(*args, **kwargs)

    kernel.__signature__ = parse_signature(compiled.__doc__, name)
    kernel.__module__ = __name__
    kernel.__qualname__ = name
    return kernel


globals().update({name: _export(name) for name in NAMES})
__all__ = ["VectorFieldCylind", *NAMES]
