"""The batch kernels give the same bits for every lane count, instruction set
and thread count.

The reference is the single-line code (lanes = 1) on one thread. The field
drifts outwards, so lines leave the grid (or hit the wall) at many different
steps and the lane kernels refill lanes with lines out of phase with the rest;
a few nodes are NaN and a few seeds lie outside the grid or are not finite.
"""

import math

import numpy as np
import pytest

from quix import _core, _quix_ext as ext
from quix import fields

E = np.array([])
ISAS = ext._isa_levels()


@pytest.fixture(autouse=True)
def restore_variant():
    isa, lanes = ext._kernel_variant()
    core_isa, core_lanes = _core._kernel_variant()
    yield
    ext._set_kernel_variant(isa, lanes)
    _core._set_kernel_variant(core_isa, core_lanes)


def drifting(nR, nZ, nPhi, sign):
    g = fields.tokamak_grid(nR=nR, nZ=nZ, nPhi=nPhi, ripple=0.05, n_ripple=4)
    # a radial drift, outwards in the direction of travel (sign): lines
    # leave after one to many turns
    RR, ZZ, _ = np.meshgrid(g.R, g.Z, g.Phi, indexing="ij")
    BR = g.BR + sign * 0.05 * (RR - 1.0).ravel()
    BZ = g.BZ + sign * 0.05 * ZZ.ravel()
    BR[7 * nZ * nPhi + 3 * nPhi + 2] = np.nan  # non-finite corners near the grid edge
    BZ[(nR - 4) * nZ * nPhi + (nZ // 2) * nPhi + 5] = np.inf
    return (BR, BZ, g.BPhi, g.R, g.Z, g.Phi)


# a small grid (the lane kernels read an interleaved copy of it) and a larger
# one traced briefly (they read the three arrays)
SMALL = drifting(25, 25, 13, 1), drifting(25, 25, 13, -1)
LARGE = drifting(97, 97, 33, 1), drifting(97, 97, 33, -1)


def seeds(n=45):
    r = np.linspace(0.02, 0.46, n)
    th = np.linspace(0.0, 5.0, n)
    R, Z = 1.0 + r * np.cos(th), r * np.sin(th)
    R[5], Z[9] = 1.7, np.nan  # outside the grid, not finite
    R[11] = np.inf
    return R, Z


def circle(n=40, radius=0.44):
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    return 1.0 + radius * np.cos(t), radius * np.sin(t)


def toroidal_wall(n_phi=8):
    centers = np.linspace(0, 2 * np.pi, n_phi, endpoint=False)
    Rs, Zs = zip(*[circle(64, 0.42 + 0.02 * math.sin(2 * c)) for c in centers])
    return centers, np.array(Rs), np.array(Zs)


def calls(fields2, turns):
    field, backward = fields2
    R, Z = seeds()
    wR, wZ = circle()
    tw = toroidal_wall()
    handle = ext.VectorFieldCylind(backward[3], backward[4], backward[5], *backward[:3])
    return {
        "poincare": lambda t: ext.trace_poincare_batch(R, Z, 0.3, turns, 0.05, *field, E, E,
                                                       n_threads=t),
        "poincare-wall-backward": lambda t: ext.trace_poincare_batch(
            R, Z, 1.0, turns, -0.07, *backward, wR, wZ, n_threads=t, direction=-1),
        "multi": lambda t: ext.trace_poincare_multi(R, Z, np.array([0.0, 2.0, 4.5]), turns, 0.05,
                                                    *field, wR, wZ, n_threads=t),
        "twall": lambda t: ext.trace_poincare_batch_twall(R, Z, 0.2, turns, 0.05, *field, *tw,
                                                          n_threads=t),
        "span": lambda t: ext.trace_map_batch_span(R, Z, 0.1, 2 * np.pi / 3, 3 * turns, 0.06,
                                                   *field, wR, wZ, n_threads=t),
        "span-backward-handle": lambda t: handle.trace_map_batch_span(
            R, Z, 0.1, -2 * np.pi / 5, 5 * turns, 0.06, n_threads=t),
        "connection": lambda t: ext.trace_connection_length_twall(R, Z, 0.4, turns, 0.05, *field,
                                                                  *tw, n_threads=t),
        "wall-hits": lambda t: ext.trace_wall_hits_twall(R, Z, 0.4, turns, 0.05, *field, *tw,
                                                         n_threads=t),
        "beta": lambda t: ext.trace_poincare_beta_sweep(
            R, Z, np.array([0.2, 3.0]), turns, 0.05, *field, wR, wZ, beta=0.02, R_ax=1.0,
            Z_ax=0.0, a_eff=0.45, alpha_pressure=1.5, B_ref=1.0, n_threads=t),
        "metrics": lambda t: ext.trace_surface_metrics_batch_twall(
            R, Z, 1.0, 0.0, 0.3, turns, 0.05, *field, *tw, n_threads=t),
        "beta-zero": lambda t: ext.trace_poincare_beta_sweep(
            R, Z, np.array([1.0]), turns, 0.07, *field, E, E, beta=0.0, n_threads=t),
    }


CASES = [(name, "small") for name in calls(SMALL, 1)] + [("poincare", "large"),
                                                          ("connection", "large")]


def same(a, b):
    return all(x.dtype == y.dtype and np.array_equal(x, y, equal_nan=True)
               for x, y in zip(a, b))


@pytest.mark.parametrize("name,grid", CASES)
def test_bit_identical_across_variants(name, grid):
    field, turns = (SMALL, 12) if grid == "small" else (LARGE, 2)
    run = calls(field, turns)[name]
    ext._set_kernel_variant("baseline", 1)
    ref = run(1)
    # the reference really has lines ending at many different steps
    assert grid == "large" or len(np.unique(np.asarray(ref[0]).ravel())) > 5
    for isa in ISAS:
        ext._set_kernel_variant(isa, 0)
        for threads in (1, 2, 3):
            assert same(ref, run(threads)), (isa, threads)


def test_variant_switches():
    assert ISAS[0] == "baseline"
    assert ext._set_kernel_variant("baseline", 1) == ("baseline", 1)
    assert ext._set_kernel_variant(None, 0) == ("baseline", 16)
    with pytest.raises(ValueError, match="isa must be one of"):
        ext._set_kernel_variant("sse9")
    top = ISAS[-1]
    assert ext._set_kernel_variant(top)[0] == top


def cubic(sign):
    import quix

    BR, BZ, BPhi, Rg, Zg, Pg = drifting(25, 25, 13, sign)
    shape = (len(Rg), len(Zg), len(Pg))
    BR, BZ = BR.copy(), BZ.copy()
    BR[np.isnan(BR)] = 0.0  # the spline fit needs finite samples
    BZ[~np.isfinite(BZ)] = 0.0
    return quix.Field(Rg, Zg, Pg, BR.reshape(shape), BZ.reshape(shape), BPhi.reshape(shape),
                      interpolation="cubic")


def cubic_field(sign):
    return cubic(sign)._model_args()


@pytest.mark.parametrize("direction,sections,wall", [
    (1, [0.3], False), (1, [0.0, 2.0, 4.5], True), (-1, [1.0], True)])
def test_cubic_poincare_bit_identical_across_variants(direction, sections, wall):
    model = cubic_field(direction)
    R, Z = seeds()
    wR, wZ = circle() if wall else (E, E)

    def run(threads):
        return _core.trace_poincare(*model, R, Z, np.array(sections), 12, direction, "rk4", 0.05,
                                    0.0, np.pi / 8, wR, wZ, E, n_threads=threads)

    _core._set_kernel_variant("baseline", 1)
    ref = run(1)
    assert len(np.unique(ref[0])) > 5
    for isa in _core._isa_levels():
        _core._set_kernel_variant(isa, 0)
        for threads in (1, 2, 3):
            assert same(ref, run(threads)), (isa, threads)


@pytest.mark.parametrize("copy", ["none", "own", "pinned"])
def test_cubic_poincare_interleaved_coefficients(copy):
    # the lane kernel reads the coefficients from the three arrays on a short
    # run, from a copy of its own on a long one, or from a pinned copy; the
    # copy's phi slots wrap round the seam of the period (12 slots here)
    model = cubic_field(1)
    R, Z = seeds(30)
    turns = 1 if copy == "none" else 12
    steps = R.size * turns * np.ceil(2 * np.pi / 0.05)
    assert (steps >= 0.5 * model[1].size) == (copy != "none")
    pin = _core._pin_spline(*model[1:]) if copy == "pinned" else None

    def run():
        return _core.trace_poincare(*model, R, Z, np.array([0.3, 5.9]), turns, 1, "rk4", 0.05,
                                    0.0, np.pi / 8, E, E, E, n_threads=2)

    _core._set_kernel_variant("baseline", 1)
    ref = run()
    assert len(np.unique(ref[0])) > (1 if turns == 1 else 5)  # lines end at every stage
    for isa in _core._isa_levels():
        _core._set_kernel_variant(isa, 0)
        assert same(ref, run()), isa
    del pin


def test_cubic_field_keeps_one_interleaved_copy():
    import quix

    f = cubic(1)
    R, Z = seeds(30)
    quick = quix.poincare(f, R, Z, turns=1, step=0.05)
    assert f._pin is None  # a short run builds no copy to keep
    quix.span_map(f, R, Z, iterates=12, step=0.05)
    assert f._pin is None  # nor does a tracer that does not read one
    _core._set_kernel_variant("baseline", 1)
    ref = quix.poincare(f, R, Z, turns=12, step=0.05)
    _core._set_kernel_variant(ISAS[-1], 0)
    res = quix.poincare(f, R, Z, turns=12, step=0.05, threads=2)
    assert f._pin is not None  # a long one keeps it for the next calls
    for a, b in ((ref.R, res.R), (ref.Z, res.Z), (ref.counts, res.counts)):
        assert np.array_equal(a, b, equal_nan=True)
    assert quick.counts.max() <= 1
    with pytest.raises(ValueError):
        f._model_args()[1][0] = 1.0  # the pinned coefficients are read-only


@pytest.mark.parametrize("interpolation,keeps", [("linear", True), ("cubic", False)])
def test_stellarator_symmetric_field_copies(interpolation, keeps):
    # a trilinear field stored over half a period keeps the copy of its whole
    # period; the tracer of a symmetric tricubic field reads no copy
    import quix

    R, Z = np.linspace(0.6, 1.4, 9), np.linspace(-0.4, 0.4, 9)
    RR, ZZ, PP = np.meshgrid(R, Z, np.linspace(0, np.pi / 3, 13), indexing="ij")
    f = quix.Field(R, Z, PP[0, 0], 0.1 * np.sin(3 * PP) * RR + 0.1 * ZZ * np.cos(3 * PP),
                   0.1 * np.cos(3 * PP) + 0.1 * ZZ * np.sin(3 * PP), 1 + 0 * RR, stellsym=True,
                   interpolation=interpolation)
    quix.poincare(f, np.linspace(0.9, 1.1, 8), np.zeros(8), turns=50, step=0.05)
    assert (f._pin is not None) == keeps


@pytest.mark.parametrize("bad,match", [
    ("strided", "C-contiguous float64"), ("float32", "C-contiguous float64"),
    ("short", "C-contiguous float64"), ("one plane", "at least 2 nodes")])
def test_pin_spline_takes_only_the_exact_arrays(bad, match):
    model = list(cubic_field(1)[1:])
    if bad == "strided":
        model[1] = np.repeat(model[1], 2)[::2]
    elif bad == "float32":
        model[2] = model[2].astype(np.float32)
    elif bad == "short":
        model[0] = model[0][:-1]
    else:
        model[5] = model[5][:1]
    with pytest.raises(ValueError, match=match):
        _core._pin_spline(*model)


def newton_and_dpk_calls():
    g = fields.island_grid(nR=33, nZ=33, nPhi=17)
    field = g.field_args()
    handle = ext.VectorFieldCylind(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    rng = np.random.default_rng(3)
    r = 0.28 + rng.uniform(-0.03, 0.03, 23)
    th = rng.uniform(0, 2 * np.pi, 23)
    R, Z = 1.0 + r * np.cos(th), r * np.sin(th)
    R[4], Z[7] = 1.7, np.nan
    tw = toroidal_wall()
    return {
        "newton": lambda t: ext.find_fixed_points_batch(R, Z, 0.0, 3, 0.05, 1e-4, 30, 1e-9,
                                                        *field, n_threads=t),
        "newton-span-handle": lambda t: handle.find_fixed_points_batch_span(
            R, Z, 0.5, -6 * np.pi, 0.04, 1e-4, 30, 1e-9, n_threads=t),
        "dpk": lambda t: ext.trace_poincare_dpk_growth(1.27, 0.0, 0.0, 40, 2 * np.pi, 3, 0.05,
                                                       *field),
        "dpk-wall": lambda t: ext.trace_poincare_dpk_growth_twall(
            1.38, 0.0, 0.3, 40, 2 * np.pi, 1, 0.05, *field, *tw, stop_at_wall=False),
    }


@pytest.mark.parametrize("name", list(newton_and_dpk_calls()))
def test_tangent_kernels_bit_identical_across_variants(name):
    run = newton_and_dpk_calls()[name]
    ext._set_kernel_variant("baseline", 1)
    ref = run(1)
    for isa in ISAS:
        ext._set_kernel_variant(isa, 0)
        for threads in (1, 2):
            assert same(ref, run(threads)), (isa, threads)
    if name.startswith("newton"):
        assert 0 < ref[3].sum() < len(ref[3])  # some seeds converge, some do not


def island_with_block(components, value, block):
    """The island field with `value` written into the given components on a
    block of nodes that the traced line runs into."""
    g = fields.island_grid(nR=33, nZ=33, nPhi=17)
    B = [g.BR.copy(), g.BZ.copy(), g.BPhi.copy()]
    for c in components:
        B[c].reshape(33, 33, 17)[block] = value
    return (*B, g.R, g.Z, g.Phi)


def dpk_edge_calls():
    """DP^k traces that end or turn mid-return in every way the trace knows."""
    island = fields.island_grid(nR=33, nZ=33, nPhi=17).field_args()
    coarse = fields.island_grid(nR=9, nZ=9, nPhi=5).field_args()
    drift = SMALL[0]
    tw = toroidal_wall()

    def dpk(field, R0, returns, period, stride, dphi, phi0=0.0):
        return lambda: ext.trace_poincare_dpk_growth(R0, 0.0, phi0, returns, period, stride, dphi,
                                                     *field)

    def wall(field, R0, stop, returns=30):
        return lambda: ext.trace_poincare_dpk_growth_twall(R0, 0.0, 0.2, returns, 2 * np.pi, 2,
                                                           0.05, *field, *tw, stop_at_wall=stop)
    return {
        # name: (call, what the reference must show)
        "leaves-grid": (dpk(drift, 1.2, 40, 2 * np.pi, 1, 0.05), "stops"),
        "stride-odd-period": (dpk(island, 1.27, 60, 1.0, 4, 0.07, 0.4), "runs"),
        "negative-step": (dpk(island, 1.27, 20, 2 * np.pi, 2, -0.05), "runs"),
        "backwards": (dpk(island, 1.27, 20, -2 * np.pi, 1, 0.05, 1.0), "runs"),
        "nan-region": (dpk(island_with_block([0], np.nan, np.s_[23:26, 14:19, 5:8]), 1.27, 40,
                           2 * np.pi, 1, 0.05), "stops"),
        # no field at all on three planes: BPhi vanishes there (zero slopes and
        # Jacobian) while the slopes next to them stay bounded
        "zero-field": (dpk(island_with_block([0, 1, 2], 0.0, np.s_[:, :, 5:8]), 1.27, 10,
                           2 * np.pi, 1, 0.05), "runs"),
        # a coarse grid (9 x 9 x 5) with long steps, from a node (1.25, 0):
        # the cell of each evaluation guessed from the one before
        "coarse-cells": (dpk(coarse, 1.25, 20, 2 * np.pi, 1, 0.3), "runs"),
        # from the top edge of R (the last cell, t = 1) until the line leaves
        "top-edge": (dpk(coarse, 1.5, 20, 2 * np.pi, 1, 0.3), "stops"),
        "wall-stop": (wall(drift, 1.2, True), "wall"),
        "wall-go-on": (wall(drift, 1.2, False), "wall"),
        "wall-outside": (wall(drift, 1.45, False, 5), "wall"),
    }


@pytest.mark.parametrize("field", ["nan-region", "zero-field"])
def test_newton_lanes_where_the_field_fails_or_vanishes(field):
    # searches whose maps run into samples that are not finite (the stage
    # fails, the lane stops) or into planes without field (|BPhi| <= 1e-12:
    # zero slopes and Jacobian, the lane goes on)
    if field == "nan-region":
        f = island_with_block([0], np.nan, np.s_[23:26, 10:23, 5:8])
    else:
        f = island_with_block([0, 1, 2], 0.0, np.s_[:, :, 5:8])
    rng = np.random.default_rng(5)
    r = 0.28 + rng.uniform(-0.04, 0.04, 37)
    th = rng.uniform(0, 2 * np.pi, 37)
    R, Z = 1.0 + r * np.cos(th), r * np.sin(th)

    def run():
        return ext.find_fixed_points_batch(R, Z, 0.0, 3, 0.05, 1e-4, 30, 1e-9, *f, n_threads=1)

    ext._set_kernel_variant("baseline", 1)
    ref = run()
    assert np.isfinite(ref[2]).any()
    for isa in ISAS:
        for lanes in (0, 4):
            ext._set_kernel_variant(isa, lanes)
            assert all(np.array_equal(a, b) for a, b in zip(bits(ref), bits(run()))), (isa, lanes)


def bits(out):
    return [np.asarray(x).view(np.uint64) if np.asarray(x).dtype == np.float64 else np.asarray(x)
            for x in out]


@pytest.mark.parametrize("name", list(dpk_edge_calls()))
def test_dpk_edges_bit_identical_across_variants(name):
    run, shows = dpk_edge_calls()[name]
    ext._set_kernel_variant("baseline", 1)
    ref = run()
    alive = ref[6]
    if shows == "stops":
        assert 0 < alive.sum() < len(alive)
    elif shows == "runs":
        assert alive.all() and len(alive) > 3
    elif shows == "wall":
        # the crossing is found (a later stop may turn term into 2)
        assert ref[8][0] in (1, 2) and np.isfinite(ref[7]).all()
    for isa in ISAS:
        for lanes in (0, 4):
            ext._set_kernel_variant(isa, lanes)
            out = run()
            assert all(np.array_equal(a, b) for a, b in zip(bits(ref), bits(out))), (isa, lanes)


def test_variant_objects_share_no_code():
    """Each instruction-set variant is compiled from the same headers with its
    own flags. Every helper must be inlined into the variant's entry points:
    an out-of-line (weak) copy of a helper built for AVX2 or AVX-512 could be
    picked by the linker for every caller and crash a CPU without it."""
    import shutil
    import subprocess
    from pathlib import Path

    build = Path(__file__).resolve().parents[1] / "build"
    objects = sorted(o for kind in ("lanes", "lines") for isa in ("baseline", "avx2", "avx512")
                     for o in build.glob(f"*/CMakeFiles/*/src/trace/{kind}_{isa}.cpp.o"))
    if not objects or shutil.which("nm") is None:
        pytest.skip("needs the build tree's object files and nm")
    for obj in objects:
        out = subprocess.run(["nm", "--defined-only", "-C", str(obj)], capture_output=True,
                             text=True, check=True).stdout
        shared = []
        for line in out.splitlines():
            parts = line.split(maxsplit=2)
            if len(parts) < 3:
                continue
            kind, name = parts[1], parts[2]
            if kind == "T" and not any(f"::{ns}::" in name for ns in ("baseline", "avx2", "avx512")):
                shared.append(name)
            # weak code or data with vague linkage ("u": a unique static, harmless)
            elif kind in ("W", "V") and "DW.ref" not in name:
                shared.append(name)
        assert not shared, f"{obj.name} defines shared symbols: {shared[:5]}"


@pytest.mark.parametrize("env,expected", [
    ({"QUIX_ISA": "baseline", "QUIX_LANES": "1"}, ("baseline", 1)),
    ({"QUIX_ISA": "avx9000"}, None),  # unknown names leave the default
])
def test_environment_selects_the_variant(env, expected):
    import os
    import subprocess
    import sys

    code = ("from quix import _quix_ext, _core; "
            "print(_quix_ext._kernel_variant(), _core._kernel_variant())")
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, **env},
                         capture_output=True, text=True, check=True).stdout.strip()
    default = (ISAS[-1], 16)
    want = expected or default
    assert out == f"{want} {want}"


def test_field_keeps_one_interleaved_copy():
    import quix

    BR, BZ, BPhi, Rg, Zg, Pg = SMALL[0]
    shape = (len(Rg), len(Zg), len(Pg))
    f = quix.Field(Rg, Zg, Pg, *(np.nan_to_num(c, nan=0.0, posinf=0.0).reshape(shape)
                                 for c in (BR, BZ, BPhi)))
    R, Z = seeds()
    ext._set_kernel_variant("baseline", 1)
    ref = ext.trace_poincare_batch(R, Z, 0.3, 12, 0.05, *f.kernel_args(), E, E, n_threads=1)
    ext._set_kernel_variant(ISAS[-1], 0)
    quick = quix.poincare(f, R, Z, turns=1, phi=0.3, step=0.05)
    assert f._pin is None  # a short run builds no copy to keep
    res = quix.poincare(f, R, Z, turns=12, phi=0.3, step=0.05, threads=2)
    assert f._pin is not None  # a long one keeps it for the next calls
    again = quix.poincare(f, R, Z, turns=12, phi=0.3, step=0.05, threads=1)
    for r in (res, again):
        assert np.array_equal(r.counts, ref[0])
        assert np.array_equal(r.R, np.where(np.arange(12) < ref[0][:, None],
                                             ref[1].reshape(-1, 12), np.nan), equal_nan=True)
    assert quick.counts.max() <= 1


@pytest.mark.parametrize("bad", ["strided", "float32", "short"])
def test_pin_field_takes_only_the_exact_arrays(bad):
    BR, BZ, BPhi, Rg, Zg, Pg = SMALL[0]
    arrays = [BR, BZ, BPhi]
    if bad == "strided":
        arrays[1] = np.repeat(BZ, 2)[::2]
    elif bad == "float32":
        arrays[2] = BPhi.astype(np.float32)
    else:
        arrays[0] = BR[:-1]
    with pytest.raises(ValueError, match="C-contiguous float64"):
        ext._pin_field(Rg, Zg, Pg, *arrays)
