"""quix: magnetic field-line analysis for tokamaks and stellarators.

    import quix
    field = quix.Field.load("field.npz")          # or quix.examples.stellarator().field
    res = quix.poincare(field, R0, Z0, turns=500)  # R, Z of shape (n_seeds, turns)
    res.plot()

Fields (`Field`) and walls (`Wall`), equilibria (`Equilibrium`) and coil
sets (`Coils`), the analyses (`poincare`, `span_map`,
`connection_length`, `fixed_points`, `iota_profile`, `magnetic_axis`,
`tangent_growth`, `perturbation_response`, `cycle_shift`), their
result types and codes (`Stop`, `PointKind`), `map_fields` (one analysis
over many fields, on a Dask cluster with `client=`, as the batch analyses
take it too), built-in examples
(`quix.examples`), figures (`quix.plot`, needs matplotlib) and the command
line (`quix.cli`, the `quix` command). The compiled kernels are in
`quix.kernels`.
"""

from . import _quix_ext
from ._analysis import (
    ConnectionLengthResult,
    FixedPointsResult,
    IotaProfileResult,
    PoincareResult,
    PerturbationResult,
    PointKind,
    SpanMapResult,
    Stop,
    TangentGrowthResult,
    connection_length,
    cycle_shift,
    fixed_points,
    iota_profile,
    magnetic_axis,
    perturbation_response,
    poincare,
    span_map,
    tangent_growth,
)
from ._cluster import map_fields
from ._coils import Coils, Filament, Loop
from ._equilibrium import Equilibrium
from ._field import Field, Wall
from ._quix_ext import __version__

__all__ = [
    "Field", "Wall", "Equilibrium", "Coils", "Filament", "Loop", "poincare", "span_map", "connection_length", "fixed_points",
    "iota_profile", "magnetic_axis", "tangent_growth", "perturbation_response",
    "cycle_shift", "map_fields", "Stop", "PointKind", "PoincareResult",
    "SpanMapResult", "ConnectionLengthResult", "FixedPointsResult", "IotaProfileResult",
    "TangentGrowthResult", "PerturbationResult",
    "examples", "plot", "kernels", "__version__",
]


def __getattr__(name):
    # submodules loaded on first use (plot needs matplotlib)
    if name in ("examples", "plot", "kernels", "cli"):
        import importlib

        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module 'quix' has no attribute {name!r}")
