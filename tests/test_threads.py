"""Every threaded kernel gives the same bits on 2 to 8 threads as on one.

Beyond the result, these calls are what the thread-checking build runs: each
kernel's worker pool with several workers taking blocks of seeds, the Python
layer's chunked calls (chunks in interleaved order, each on the pool), and
the tricubic tracers of the second module.
"""

import dataclasses
import math

import numpy as np
import pytest

import quix
from quix import examples

from test_variants import SMALL, calls, newton_and_dpk_calls, same

THREADS = (2, 3, 5, 8)


def results_equal(a, b):
    if dataclasses.is_dataclass(a):
        return all(results_equal(getattr(a, f.name), getattr(b, f.name))
                   for f in dataclasses.fields(a))
    if isinstance(a, tuple):
        return all(results_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    return True  # walls, fields and other inputs carried along


MODULE_CALLS = {**calls(SMALL, 6),
                **{k: v for k, v in newton_and_dpk_calls().items() if k.startswith("newton")}}


@pytest.mark.parametrize("name", list(MODULE_CALLS))
def test_module_batch_kernels(name):
    run = MODULE_CALLS[name]
    ref = run(1)
    for threads in THREADS:
        assert same(ref, run(threads)), threads


@pytest.fixture(scope="module")
def tokamak():
    return examples.tokamak_island(nR=49, nZ=49, nphi=17)


@pytest.fixture(scope="module", params=["linear", "cubic"])
def field(request, tokamak):
    return tokamak.field.with_interpolation(request.param)


def layer_calls(ex, field):
    r = np.linspace(0.05, 0.46, 37)
    th = np.linspace(0.0, 6.0, 37)
    R, Z = 1.0 + r * np.cos(th), r * np.sin(th)
    return {
        "poincare": lambda t: quix.poincare(field, R, Z, turns=4, phi=0.1, step=0.05,
                                            wall=ex.wall, threads=t),
        "poincare-tol": lambda t: quix.poincare(field, R[:12], Z[:12], turns=2, tol=1e-6,
                                                threads=t),
        "span_map": lambda t: quix.span_map(field, R, Z, iterates=5, span=-2.0, step=0.05,
                                            threads=t),
        "connection_length": lambda t: quix.connection_length(
            field, R, Z, wall=ex.wall, max_turns=4, step=0.05, threads=t),
        "fixed_points": lambda t: quix.fixed_points(
            field, ex.island.R_guess, ex.island.Z_guess, span=ex.island.span, step=0.05,
            threads=t),
        "iota_profile": lambda t: quix.iota_profile(field, R[:16], Z[:16], turns=4, step=0.05,
                                                    axis=ex.axis, threads=t),
        "tangent_growth": lambda t: quix.tangent_growth(field, R[:9], Z[:9], returns=3,
                                                        step=0.05, threads=t),
        "perturbation_response": lambda t: quix.perturbation_response(
            field, field * 1e-3, R[:9], Z[:9], span=2 * math.pi, step=0.05, threads=t),
    }


@pytest.mark.parametrize("name", list(layer_calls(None, None)))
def test_layer_chunked_calls(name, tokamak, field):
    run = layer_calls(tokamak, field)[name]
    ref = run(1)
    for threads in THREADS:
        assert results_equal(ref, run(threads)), threads


def test_coil_sums():
    coils = examples.rmp_coils()
    rng = np.random.default_rng(5)
    xyz = rng.uniform(-1.5, 1.5, (301, 3))
    ref = coils.B(xyz, threads=1)
    for threads in THREADS:
        assert np.array_equal(coils.B(xyz, threads=threads), ref)
