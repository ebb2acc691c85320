"""Fuzz tests of the Python layer and the file readers (hypothesis).

Every public function of the layer and the methods of Field, Wall,
Equilibrium and Coils get random but type-correct arguments (and some of
the wrong type): seeds of every shape and dtype, options that are NaN,
infinite, huge, tiny, negative or zero, fields on small random grids, and
walls that are empty or degenerate. The readers get truncated, corrupted,
empty and wrong-format files made from the package's own writers, and so
does the command line.

The contract: a call returns results shaped per seed, or raises ValueError
(TypeError for a wrong type) with a one-line message, and a reader's message
names the file (OSError for a missing one); the command line prints one line
and exits with status 2. Anything else fails: a crash, a hang, another
exception type, or a RuntimeError of the compiled kernels that the layer
should have caught by validating first.

Each target runs in a child Python (tests/fuzzing.py), with a time limit for
every example that works even while a kernel holds the GIL (faulthandler's
watchdog thread ends the child), and the child writes each example, as an
expression that makes it again, before running it, so that a crash or a hang
is reported with the example that caused it. Runs are deterministic; set
QUIX_FUZZ_EXAMPLES to the examples per target for a longer campaign, and
QUIX_FUZZ_SEED to draw other examples (QUIX_FUZZ_LOG: a file that gets every
example).
"""

from __future__ import annotations

import contextlib
import io
import math
import os
import pickle
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]

# Examples per target by default: the whole file takes well under 30 s on
# two cores. QUIX_FUZZ_EXAMPLES replaces every count.
EXAMPLES = {
    "field": 250, "wall": 300, "poincare": 150, "span_map": 100, "connection_length": 100,
    "fixed_points": 60, "iota_profile": 80, "tangent_growth": 80, "perturbation": 100,
    "coils": 200, "equilibrium": 60, "examples": 12, "plot": 20,
    "read_npz": 80, "read_geqdsk": 60, "read_mgrid": 120, "read_coils": 150, "cli": 30,
}
# Seconds one example may take in the child (it takes milliseconds), and the
# whole run of the default counts (longer campaigns get proportionally more).
EXAMPLE_SECONDS = 20.0
RUN_SECONDS = 1800.0
# Children run side by side.
PARALLEL = 2

# Values the layer accepts that make a run merely long (turn counts near 2^31
# ask for hours to days of tracing at the usual steps): left out of what the
# fuzz sends to the kernels. Everything else in SPECIAL_FLOATS and
# SPECIAL_INTS is sent; spans and steps that could never finish are refused.
LONG_RUNS = {
    "count": (2**31 - 1, 2**31 - 2),
}


SPECIAL_FLOATS = (math.nan, math.inf, -math.inf, 0.0, -0.0, 1e300, -1e300, 1e20, -1e20,
                  1e-300, -1e-300, 5e-324, 1e-14, -1.0)
SPECIAL_INTS = (-(2**63), -(2**31), -1, 0, 2**31 - 2, 2**31 - 1, 2**31, 2**63)
WRONG_TYPES = (None, "1.0", b"1", 1 + 1j, [1.0, 2.0], {"a": 1}, object())


# -- the parent: the targets in child processes ------------------------------------

def _examples(target: str) -> int:
    text = os.environ.get("QUIX_FUZZ_EXAMPLES")
    return int(text) if text else EXAMPLES[target]


@pytest.fixture(scope="module")
def results(request):
    """{target: CaseResult} of every selected target, run in children (two at a time)."""
    import fuzzing

    names = list(dict.fromkeys(
        item.callspec.params["target"] for item in request.session.items
        if getattr(item, "originalname", None) == "test_fuzz" and hasattr(item, "callspec")))
    scale = max([_examples(n) / EXAMPLES[n] for n in names], default=1.0)
    out = fuzzing.run_cases(__file__, "fuzz_case", names, call_timeout=EXAMPLE_SECONDS,
                            timeout=RUN_SECONDS * max(1.0, scale), workers=PARALLEL)
    return {r.case: r for r in out}


@pytest.mark.parametrize("target", list(EXAMPLES))
def test_fuzz(results, target):
    r = results[target]
    assert r.status == "passed", f"target {target}: {r.status}\n{r.detail}"


# -- faults the fuzz found, kept as regressions ---------------------------------------

def _field_of(Phi, R=(0.5, 1.0, 1.5), **kw):
    import quix

    shape = (len(R), 2, len(Phi))
    return quix.Field(R, [-0.5, 0.5], Phi, np.zeros(shape), np.zeros(shape), np.ones(shape),
                      **kw)


def _small():
    import quix
    from quix import fields

    g = fields.tokamak_grid(nR=9, nZ=9, nPhi=5)
    return quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)


def _ring():
    import quix

    t = np.linspace(0.0, 2 * math.pi, 9)
    pts = np.stack([np.cos(t), np.sin(t), 0 * t], axis=1)
    pts[-1] = pts[0]
    return quix.Coils([quix.Filament(pts, 1.0)])


def _plot_section(section):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import quix

    res = quix.poincare(_small(), [1.1], [0.0], turns=2, sections=[0.0, 1.0])
    try:
        res.plot(section=section)
    finally:
        plt.close("all")


def _pr(**kw):
    import quix

    f = _small()
    return quix.perturbation_response(f, 0.01 * f, [1.1], [0.0], **kw)


def _cs(**kw):
    import quix

    f = _small()
    return quix.cycle_shift(f, 0.01 * f, [1.1], [0.0], **kw)


def _poincare(**kw):
    import quix

    return quix.poincare(_small(), [1.1], [0.0], turns=1, **kw)


FOUND = [
    # a phi axis spanning less than the period of any nfp below 2^31: an
    # OverflowError, or a Field with nfp = 6e17 that no mgrid file could hold
    (lambda: _field_of([0.0, 5e-324]), ValueError, "Phi must span one field period"),
    (lambda: _field_of([0.0, 1e-17]), ValueError, "Phi must span one field period"),
    (lambda: _field_of([0.0, 1e-300], stellsym=True), ValueError,
     "stellsym: Phi must span half a field period"),
    # an axis spanning more than the largest double (the grid's own spacing overflows)
    (lambda: _field_of([0.0], R=[-1e308, 1e308]), ValueError,
     "R must span less than the largest double"),
    # thread counts beyond 32 bits: the binding's multi-line TypeError
    (lambda: _poincare(threads=2**31), ValueError, "threads must be at most 2147483647"),
    (lambda: _ring().B(np.zeros((1, 3)), threads=2**40), ValueError,
     "threads must be at most 2147483647"),
    (lambda: _ring().field([0.5, 1.0], [-0.1, 0.1], workers=2**31), ValueError,
     "workers must be at most 2147483647"),
    # recording intervals the kernels refuse (RuntimeError), or ones that ask
    # for a MemoryError's worth of rows
    (lambda: _pr(span=1.0, record_every=1e-300), ValueError, "record_every must be above 1e-14"),
    (lambda: _pr(span=0.0, record_every=1e-20), ValueError, "record_every must be above 1e-14"),
    (lambda: _cs(span=1e-20), ValueError, "span must be 0 or of magnitude above 1e-14"),
    (lambda: _pr(span=1.0, record_every=1e-9), ValueError, "more than 1e[+]09 rows"),
    (lambda: _cs(span=1e6, record_every=1e-3), ValueError, "more than 1e[+]09 rows"),
    # an empty coil set written as a file that its reader refuses
    (lambda: _ring().__class__().to_makegrid(os.devnull), ValueError,
     "holds at least one filament"),
    # a section index outside the sections traced: IndexError
    (lambda: _plot_section(2), ValueError, "section must be 0 to 1"),
    (lambda: _plot_section("total"), TypeError, "section must be an integer"),
]


@pytest.mark.parametrize("call, exc, match", FOUND)
def test_found_faults_raise_clear_errors(call, exc, match):
    with pytest.raises(exc, match=match) as e:
        call()
    assert type(e.value) is exc and "\n" not in str(e.value)


@pytest.mark.parametrize("nfp, planes", [(1, 2), (3, 2), (3, 3)])
def test_stellsym_half_period_of_one_interval_evaluates_cubic(nfp, planes):
    """A stellarator-symmetric field given on 2 half-period planes raised
    IndexError in its cubic model; it equals the cubic model of the whole
    period made from its mirror image."""
    import quix

    R, Z, Ph = np.linspace(0.5, 1.5, 6), np.linspace(-0.5, 0.5, 5), np.linspace(0, math.pi / nfp,
                                                                                 planes)
    RR, ZZ, PP = np.meshgrid(R, Z, Ph, indexing="ij")
    comps = (0.1 * ZZ * np.cos(nfp * PP) + 0.05 * np.sin(nfp * PP),
             0.1 * (RR - 1) + 0.02 * ZZ * np.sin(nfp * PP) ** 2,
             1 / RR + 0.1 * np.cos(nfp * PP) * ZZ ** 2)
    sym = quix.Field(R, Z, Ph, *comps, stellsym=True, interpolation="cubic")
    full = quix.Field(R, Z, sym.Phi, sym.BR, sym.BZ, sym.BPhi, interpolation="cubic")
    rng = np.random.default_rng(1)
    pts = rng.uniform(0.5, 1.5, 40), rng.uniform(-0.5, 0.5, 40), rng.uniform(-7, 7, 40)
    assert np.allclose(sym(*pts), full(*pts), rtol=0, atol=1e-14)


SUBNORMAL_WALL = """
import numpy as np
from quix import _quix_ext as ext, fields
g = fields.tokamak_grid(nR=9, nZ=9, nPhi=5)
# one polygon 1e-310 m high, a line starting inside its Z extent
ext.trace_poincare_batch(np.array([1.0]), np.array([5e-311]), 0.0, 1, 0.1, *g.field_args(),
                         np.array([0.5, 1.5, 1.5, 0.5]), np.array([0.0, 0.0, 1e-310, 1e-310]),
                         n_threads=1)
"""


def test_kernel_wall_of_subnormal_height():
    import subprocess

    run = subprocess.run([sys.executable, "-c", SUBNORMAL_WALL], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]


def fuzz_case(target: str, guard) -> None:
    """Child side (tests/fuzzing.py): the hypothesis run of one target, every
    example through the guard (its repr written first, then run under the
    per-example time limit)."""
    from hypothesis import HealthCheck, Phase, given, settings

    np.set_printoptions(precision=17, floatmode="unique", threshold=sys.maxsize,
                        linewidth=200)
    warnings.simplefilter("ignore")
    os.environ.setdefault("MPLBACKEND", "Agg")
    strategy, check = _targets()[target]
    # QUIX_FUZZ_LOG: a file that gets every example (to replay a sequence)
    log = open(os.environ["QUIX_FUZZ_LOG"], "a") if os.environ.get("QUIX_FUZZ_LOG") else None

    seed = os.environ.get("QUIX_FUZZ_SEED")

    @settings(max_examples=_examples(target), derandomize=seed is None, database=None,
              deadline=None, suppress_health_check=list(HealthCheck), print_blob=False,
              phases=(Phase.explicit, Phase.generate, Phase.shrink))
    @given(strategy())
    def run(case):
        text = repr(case)
        if log is not None:
            log.write(text + "\n")
            log.flush()
        guard(text, check, case)

    if seed is not None:
        from hypothesis import seed as with_seed

        run = with_seed(int(seed))(run)
    run()


# -- the contract --------------------------------------------------------------------

class Bad(AssertionError):
    """A call broke the layer's contract."""


def clean(call, *args, names_file=None, **kwargs):
    """call(*args, **kwargs), or None when it raised a clean ValueError or
    TypeError (one line; naming names_file when given)."""
    try:
        return call(*args, **kwargs)
    except (ValueError, TypeError) as e:
        if type(e) not in (ValueError, TypeError) and not type(e).__module__.startswith("quix"):
            raise Bad(f"{type(e).__name__} is not a plain ValueError/TypeError: {e}") from e
        msg = str(e)
        if not msg or "\n" in msg:
            raise Bad(f"unclear {type(e).__name__} message: {msg!r}") from e
        if names_file is not None and str(names_file) not in msg:
            raise Bad(f"{type(e).__name__} does not name the file {names_file}: {msg!r}") from e
        return None
    except Bad:
        raise
    except Exception as e:
        raise Bad(f"{type(e).__name__} leaked: {e}") from e


def seeds_shape(R0, Z0) -> tuple:
    return np.broadcast_shapes(np.shape(R0), np.shape(Z0))


def has_shapes(res, shape, **tails):
    for name, tail in tails.items():
        got = np.shape(getattr(res, name))
        if got != tuple(shape) + tuple(tail):
            raise Bad(f"{name} has shape {got}, expected {tuple(shape) + tuple(tail)}")


# -- strategies ----------------------------------------------------------------------

def _st():
    from hypothesis import strategies as st

    return st


def special_float(kind: str | None = None):
    """A special float, without the long runs of `kind`."""
    skip = LONG_RUNS.get(kind, ())
    return _st().sampled_from([x for x in SPECIAL_FLOATS if x not in skip])


def special_int(kind: str | None = "count"):
    skip = LONG_RUNS.get(kind, ())
    return _st().sampled_from([x for x in SPECIAL_INTS if x not in skip])


def wrong_type():
    return _st().sampled_from(WRONG_TYPES)


class Opt:
    """The strategies of an option's valid values and of its bad ones (special
    values that the layer must refuse or handle, and wrong types)."""

    def __init__(self, valid, bad):
        self.valid, self.bad = valid, bad

    @property
    def any(self):
        return _st().one_of(self.valid, self.valid, self.valid, self.bad)


def number(valid, kind=None, integer=False):
    """An option with special values or values of a wrong type as its bad ones."""
    st = _st()
    bad = st.one_of(special_int(kind) if integer else special_float(kind), wrong_type(),
                    (st.sampled_from([1.5, float("nan"), True, np.float64(2.0)]) if integer
                     else st.sampled_from([True, np.int64(1), np.float32(0.5), 2j])))
    return Opt(valid, bad)


def size(valid):
    """A node or point count: bad ones are negative, zero, or of a wrong type (a
    count of 2^31 nodes asks for terabytes, which is no fault to look for)."""
    st = _st()
    return Opt(valid, st.one_of(st.sampled_from([-(2**31), -1, 0, 1, 2.0, True]),
                                wrong_type()))


def option(valid, bad=None):
    return valid if isinstance(valid, Opt) else Opt(valid, wrong_type() if bad is None else bad)


def array_like(values, shape):
    """values reshaped to `shape` in one of many containers and dtypes."""
    st = _st()

    @st.composite
    def build(draw):
        a = np.asarray(values, dtype=np.float64).reshape(shape)
        form = draw(st.sampled_from(["array", "list", "float32", "int", "strided", "fortran",
                                     "scalar", "0d", "readonly"]))
        if form == "list":
            return a.tolist()
        if form == "float32":
            return a.astype(np.float32)
        if form == "int":
            with np.errstate(invalid="ignore"):
                return np.where(np.isfinite(a), a, 0).astype(np.int64)
        if form == "strided":
            big = np.empty(a.shape + (2,))
            big[..., 0] = a
            return big[..., 0]
        if form == "fortran":
            return np.asfortranarray(a)
        if form == "scalar" and a.size == 1:
            return float(a.reshape(-1)[0])
        if form == "0d" and a.size == 1:
            return np.array(a.reshape(-1)[0])
        if form == "readonly":
            a = a.copy()
            a.flags.writeable = False
        return a
    return build()


def seeds(box=(0.55, 1.45, -0.45, 0.45), broken=None):
    """(R0, Z0): scalars, lists, 0-d to 3-d arrays, empty, strided, int and
    float32, values inside, outside, non-finite; broadcast together unless
    broken (then of shapes that may not broadcast, or of a wrong type)."""
    st = _st()

    @st.composite
    def build(draw):
        r0, r1, z0, z1 = box
        bad = draw(st.booleans()) if broken is None else broken
        shapes = st.sampled_from([(), (1,), (3,), (0,), (2, 3), (3, 1), (1, 2, 2), (2, 0)])
        sR = draw(shapes)
        sZ = draw(shapes if bad else st.sampled_from([sR, sR, (), sR[-1:]]))
        n = max(int(np.prod(sR)), int(np.prod(sZ)), 1)
        pool = st.one_of(st.floats(r0, r1), st.floats(r0, r1), st.floats(r0, r1),
                         special_float(), st.floats(-3.0, 3.0))
        R = draw(st.lists(pool, min_size=n, max_size=n))
        Z = draw(st.lists(st.one_of(st.floats(z0, z1), st.floats(z0, z1), special_float()),
                          min_size=n, max_size=n))
        R0 = draw(array_like(R[:int(np.prod(sR))], sR))
        Z0 = draw(array_like(Z[:int(np.prod(sZ))], sZ))
        if bad and draw(st.integers(0, 3)) == 0:
            R0 = draw(wrong_type())
        return R0, Z0
    return build()


class Made:
    """A value with the expression that makes it as its repr, so that a
    reported example can be run again (with numpy's array, nan and inf, and
    quix, in scope)."""

    def __init__(self, text: str, value):
        self.text, self.value = text, value

    def __repr__(self):
        return self.text


def made(call: str, *args, **kwargs) -> Made:
    """Made of quix.<call>(*args, **kwargs)."""
    import quix

    obj = quix
    for part in call.split("."):
        obj = getattr(obj, part)
    text = ", ".join([repr(a) for a in args] + [f"{k}={v!r}" for k, v in kwargs.items()])
    return Made(f"quix.{call}({text})", obj(*args, **kwargs))


def value(x):
    return x.value if isinstance(x, Made) else x


def walls(box=(0.55, 1.45, -0.45, 0.45)):
    """None, boxes, degenerate polygons (collinear, repeated vertices, zero
    area), huge ones, and toroidal walls."""
    st = _st()

    r0, r1, z0, z1 = box

    @st.composite
    def build(draw):
        kind = draw(st.sampled_from(["none", "box", "degenerate", "point", "huge", "random",
                                     "toroidal", "toroidal1"]))
        if kind == "none":
            return None
        if kind == "box":
            return made("Wall.box", r0 + 0.1, r1 - 0.1, z0 + 0.1, z1 - 0.1)
        if kind == "degenerate":
            return made("Wall", [1.0, 1.1, 1.2], [0.0, 0.0, 0.0])
        if kind == "point":
            return made("Wall", [1.0, 1.0, 1.0, 1.0], [0.0, 0.0, 0.0, 0.0])
        if kind == "huge":
            return made("Wall", [-1e300, 1e300, 1e300, -1e300], [-1e300, -1e300, 1e300, 1e300])
        if kind == "random":
            n = draw(st.integers(3, 7))
            R = draw(st.lists(st.floats(r0 - 0.2, r1 + 0.2), min_size=n, max_size=n))
            Z = draw(st.lists(st.floats(z0 - 0.2, z1 + 0.2), min_size=n, max_size=n))
            return made("Wall", R, Z)
        k = 1 if kind == "toroidal1" else draw(st.integers(2, 4))
        th = np.linspace(0.0, 2 * math.pi, 6, endpoint=False)
        rad = np.array(draw(st.lists(st.floats(0.0, 0.6), min_size=k, max_size=k)))
        centers = np.sort(np.array(draw(st.lists(st.floats(-7.0, 7.0), min_size=k,
                                                 max_size=k, unique=True))))
        return made("Wall.toroidal", centers, 1.0 + rad[:, None] * np.cos(th),
                    rad[:, None] * np.sin(th))
    return build()


# -- fields --------------------------------------------------------------------------

_FIELDS = None


def fixed_fields() -> dict:
    """Small fields of every kind, made once per child."""
    global _FIELDS
    if _FIELDS is None:
        import quix
        from quix import fields

        g = fields.tokamak_grid(nR=9, nZ=9, nPhi=5, ripple=0.05, n_ripple=4)
        tok = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
        axi = quix.Field(g.R, g.Z, [0.0], *(c.reshape(9, 9, 5)[:, :, :1] for c in
                                             (g.BR, g.BZ, g.BPhi)))
        nan = g.BPhi.copy()
        nan[::7] = np.nan
        holes = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, nan)
        zero = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, 0.0 * g.BPhi)
        # a stellarator-symmetric field over half of 1 of 3 periods
        Ph = np.linspace(0.0, math.pi / 3, 4)
        RR, ZZ, PP = np.meshgrid(g.R, g.Z, Ph, indexing="ij")
        sym = quix.Field(g.R, g.Z, Ph, 0.1 * ZZ * np.cos(3 * PP), 0.1 * (RR - 1.0) + 0.0 * PP,
                         1.0 / RR + 0.0 * PP, stellsym=True)
        rng = np.random.default_rng(5)
        noise = quix.Field(g.R, g.Z, g.Phi, *(rng.normal(size=(9, 9, 5)) for _ in range(3)))
        _FIELDS = {"tok": tok, "tok-cubic": tok.with_interpolation("cubic"), "axi": axi,
                   "axi-cubic": axi.with_interpolation("cubic"), "holes": holes,
                   "holes-cubic": holes.with_interpolation("cubic"), "zero": zero,
                   "sym-cubic": sym, "sym": sym.with_interpolation("linear"), "noise": noise}
    return _FIELDS


def fixed_field():
    return _st().sampled_from(sorted(fixed_fields())).map(
        lambda k: Made(f"fixed_fields()[{k!r}]", fixed_fields()[k]))


def analysis_fields():
    """One of the fixed fields, or a valid field on a small random grid."""
    return _st().one_of(fixed_field(), random_fields())


def random_fields():
    st = _st()

    @st.composite
    def build(draw):
        nR, nZ = draw(st.integers(2, 5)), draw(st.integers(2, 5))
        nP = draw(st.sampled_from([1, 2, 3, 5]))
        nfp = draw(st.integers(1, 5))
        r0 = draw(st.floats(0.2, 1.0))
        Phi = np.zeros(1) if nP == 1 else np.linspace(0.0, 2 * math.pi / nfp, nP)
        shape = (nR, nZ, nP)
        vals = st.one_of(st.floats(-2.0, 2.0), st.sampled_from([0.0, math.nan, 1.0, 1e-300]))
        comps = [np.array(draw(st.lists(vals, min_size=nR * nZ * nP, max_size=nR * nZ * nP)))
                 .reshape(shape) for _ in range(3)]
        interp = draw(st.sampled_from(["linear", "cubic"]))
        return made("Field", np.linspace(r0, r0 + 0.9, nR), np.linspace(-0.45, 0.45, nZ), Phi,
                    *comps, interpolation=interp)
    return build()


# -- target: Field -------------------------------------------------------------------

def _axis_strategy(name, broken):
    st = _st()

    @st.composite
    def build(draw):
        kind = draw(st.sampled_from(["repeated", "decreasing", "nan", "huge", "tiny", "short",
                                     "2d", "wrong", "int", "float32", "strided", "uneven"]
                                    if broken else ["uniform"]))
        n = draw(st.integers(2, 5))
        lo = {"R": 0.5, "Z": -0.5}[name]
        a = np.linspace(lo, lo + 1.0, n)
        if kind == "repeated":
            a[draw(st.integers(1, n - 1))] = a[0]
        elif kind == "decreasing":
            a = a[::-1].copy()
        elif kind == "nan":
            a[draw(st.integers(0, n - 1))] = draw(st.sampled_from([math.nan, math.inf]))
        elif kind == "huge":
            a = np.linspace(draw(st.sampled_from([-1e308, 1e300, 1e307])), 1.7e308, n)
        elif kind == "tiny":
            a = np.arange(n) * draw(st.sampled_from([5e-324, 1e-300, 1e-20]))
        elif kind == "short":
            a = a[:draw(st.integers(0, 1))]
        elif kind == "2d":
            return np.stack([a, a])
        elif kind == "wrong":
            return draw(wrong_type())
        elif kind == "int":
            return np.arange(n) + 1
        elif kind == "float32":
            return a.astype(np.float32)
        elif kind == "strided":
            return np.repeat(a, 2)[::2]
        elif kind == "uneven":
            a[-1] += 0.3
        return a
    return build()


def _phi_strategy(broken=True):
    st = _st()

    @st.composite
    def build(draw):
        kind = draw(st.sampled_from(["open", "span", "half", "tiny", "huge", "wrong", "nan"]
                                    if broken else ["period", "one", "shifted"]))
        n = draw(st.integers(2, 5))
        nfp = draw(st.sampled_from([1, 2, 3, 7, 1000]))
        if kind == "period":
            return np.linspace(0.0, 2 * math.pi / nfp, n)
        if kind == "one":
            return [draw(st.sampled_from([0.0, 1.0, 1e300, -5.0]))]
        if kind == "open":
            return np.linspace(0.0, 2 * math.pi / nfp, n + 1)[:-1]
        if kind == "span":
            return np.linspace(0.0, draw(st.floats(0.01, 10.0)), n)
        if kind == "half":
            return np.linspace(0.0, math.pi / nfp, n)
        if kind == "tiny":
            return np.arange(n) * draw(st.sampled_from([5e-324, 1e-300, 1e-17]))
        if kind == "huge":
            return np.linspace(0.0, 2 * math.pi / nfp, n) + draw(st.sampled_from([1e15, 1e300]))
        if kind == "shifted":
            return np.linspace(0.0, 2 * math.pi / nfp, n) + draw(st.floats(-10.0, 10.0))
        if kind == "nan":
            return [0.0, math.nan]
        return draw(wrong_type())
    return build()


def _component(shape, draw, broken):
    st = _st()
    kind = draw(st.sampled_from(["T", "wrong_shape", "complex", "scalar", "wrong"] if broken
                                else ["c", "flat", "float32", "int", "nan", "list"]))
    n = int(np.prod(shape))
    vals = np.array(draw(st.lists(st.one_of(st.floats(-2, 2), special_float()), min_size=n,
                                  max_size=n)), dtype=float).reshape(shape)
    if kind == "flat":
        return vals.ravel()
    if kind == "T":
        return np.ascontiguousarray(vals.transpose(2, 1, 0))
    if kind == "wrong_shape":
        return np.ones((shape[0] + 1,) + shape[1:])
    if kind == "float32":
        return vals.astype(np.float32)
    if kind == "int":
        return np.ones(shape, dtype=np.int32)
    if kind == "complex":
        return vals + 1j
    if kind == "nan":
        return np.full(shape, np.nan)
    if kind == "scalar":
        return 1.0
    if kind == "list":
        return vals.tolist()
    if kind == "wrong":
        return draw(wrong_type())
    return vals


def field_cases():
    st = _st()

    @st.composite
    def build(draw):
        # mostly one part broken (or none), sometimes several
        broken = draw(st.one_of(st.integers(0, 7).map(lambda k: {k}),
                                st.sets(st.integers(0, 5), max_size=6)))
        R, Z = draw(_axis_strategy("R", 0 in broken)), draw(_axis_strategy("Z", 1 in broken))
        Phi = draw(_phi_strategy(2 in broken))
        stellsym = draw(st.sampled_from([False, False, True]))
        if stellsym and 2 not in broken:
            Phi = np.linspace(0.0, math.pi / draw(st.integers(1, 4)), draw(st.integers(2, 4)))
            R = np.linspace(0.5, 1.5, len(R)) if 0 not in broken else R
            Z = np.linspace(-0.5, 0.5, len(Z)) if 1 not in broken else Z
        shape = tuple(len(a) if isinstance(a, (list, np.ndarray)) else 1 for a in (R, Z, Phi))
        comps = [_component(shape, draw, k in broken) for k in (3, 4, 5)]
        options = dict(interpolation=draw(st.sampled_from(["Cubic", None, "spline"] if 6 in broken
                                                          else ["linear", "cubic"])),
                       stellsym=stellsym)
        pR, pZ = draw(seeds())
        phi = draw(st.one_of(st.floats(-10, 10), special_float()))
        factor = draw(st.one_of(st.floats(-3, 3), special_float(), wrong_type()))
        return dict(R=R, Z=Z, Phi=Phi, B=comps, options=options, points=(pR, pZ, phi),
                    factor=factor)
    return build()


def check_field(case):
    import quix

    f = clean(quix.Field, case["R"], case["Z"], case["Phi"], *case["B"], **case["options"])
    if f is None:
        return
    nR, nZ, nP = f.shape
    for name in ("BR", "BZ", "BPhi"):
        if getattr(f, name).shape != (nR, nZ, nP):
            raise Bad(f"{name} has shape {getattr(f, name).shape}")
    repr(f)
    pR, pZ, phi = case["points"]
    out = clean(f, pR, pZ, phi)
    if out is not None:
        want = np.broadcast_shapes(np.shape(pR), np.shape(pZ), np.shape(phi)) + (3,)
        if out.shape != want:
            raise Bad(f"f(R, Z, phi) has shape {out.shape}, expected {want}")
    inside = clean(f.contains, pR, pZ)
    if inside is not None and inside.shape != seeds_shape(pR, pZ):
        raise Bad(f"contains has shape {inside.shape}")
    g = clean(lambda: case["factor"] * f)
    for h in (f.with_interpolation("cubic"), f.with_interpolation("linear"), -f):
        clean(lambda: f + h)
        clean(lambda: f - h)
    if g is not None:
        clean(lambda: g + f)
    clean(f.with_interpolation, case["options"]["interpolation"])
    back = pickle.loads(pickle.dumps(f))
    if back.shape != f.shape:
        raise Bad("pickle changed the shape")
    with tempfile.TemporaryDirectory() as tmp:
        p = Path(tmp) / "f.npz"
        f.save(p)
        h = quix.Field.load(p)
        if not all(np.array_equal(getattr(h, k), getattr(f, k), equal_nan=True)
                   for k in ("R", "Z", "Phi", "BR", "BZ", "BPhi")):
            raise Bad("save/load changed the field")
        if nP >= 2:
            clean(f.to_mgrid, Path(tmp) / "f.nc")
    clean(quix.Field.from_function, lambda R, Z, P: (0 * R, Z, 1.0 + 0 * P), case["R"],
          case["Z"], case["Phi"])
    f.kernel_args()
    f._model_args()


# -- target: Wall --------------------------------------------------------------------

def wall_cases():
    st = _st()

    @st.composite
    def build(draw):
        n = draw(st.integers(0, 6))
        k = draw(st.integers(0, 3))
        vals = st.one_of(st.floats(0.0, 2.0), special_float())
        pts = draw(st.lists(st.tuples(vals, vals), min_size=n, max_size=n))
        R = [p[0] for p in pts]
        Z = [p[1] for p in pts]
        centers = draw(st.lists(st.one_of(st.floats(-10, 10), special_float()), min_size=k,
                                max_size=k))
        kind = draw(st.sampled_from(["plain", "toroidal", "box", "wrong"]))
        pR, pZ = draw(seeds())
        phi = draw(st.one_of(st.floats(-100, 100), special_float(),
                             st.lists(st.floats(-10, 10), min_size=1, max_size=3)))
        box = draw(st.lists(st.one_of(st.floats(-2, 2), special_float()), min_size=4,
                            max_size=4))
        return dict(kind=kind, R=R, Z=Z, centers=centers, box=box, points=(pR, pZ),
                    phi=phi, wrong=draw(wrong_type()))
    return build()


def check_wall(case):
    import quix

    R, Z = case["R"], case["Z"]
    k = len(case["centers"])
    if case["kind"] == "plain":
        w = clean(quix.Wall, R, Z)
    elif case["kind"] == "toroidal":
        w = clean(quix.Wall.toroidal, case["centers"], np.tile(R, (k, 1)) if k else R,
                  np.tile(Z, (k, 1)) if k else Z)
    elif case["kind"] == "box":
        w = clean(quix.Wall.box, *case["box"])
    else:
        w = clean(quix.Wall, case["wrong"], Z)
    if w is None:
        return
    repr(w)
    pR, pZ = case["points"]
    inside = clean(w.contains, pR, pZ, case["phi"])
    if inside is not None:
        want = np.broadcast_shapes(np.shape(pR), np.shape(pZ), np.shape(case["phi"]))
        if inside.shape != want or inside.dtype != bool:
            raise Bad(f"contains gave {inside.dtype} of shape {inside.shape}, expected {want}")
    poly = clean(w.polygon, case["phi"])
    if poly is not None and poly[0].shape != w.R.shape[1:]:
        raise Bad("polygon has the wrong shape")
    if pickle.loads(pickle.dumps(w)) != w:
        raise Bad("pickle changed the wall")


# -- targets: the analyses -------------------------------------------------------------

def threads():
    st = _st()
    return number(st.sampled_from([None, 1, 2, -1, 64, 2**31 - 1]), integer=True)


def clients():
    """No Dask client (the fuzz runs no cluster), or something that is not one."""
    st = _st()
    return Opt(st.none(), st.sampled_from(["tcp://127.0.0.1:1", 8786, object()]))


def steps():
    st = _st()
    return number(st.sampled_from([0.05, 0.1, 0.3, 1.0, 7.0]), kind="step")


def spans(allow_none=False):
    st = _st()
    valid = st.one_of(st.floats(-13.0, 13.0), st.sampled_from([2 * math.pi, -math.pi]))
    if allow_none:
        valid = st.one_of(valid, st.none())
    return number(valid, kind="span")


def angles():
    st = _st()
    return number(st.one_of(st.floats(-20.0, 20.0), st.sampled_from([1e10, -1e15])),
                  kind="phi")


def tols():
    st = _st()
    return number(st.sampled_from([None, None, 1e-6, 1e-3, 1e-12, 1e-13]), kind="tol")


def counts(hi):
    st = _st()
    return number(st.integers(0, hi), kind="count", integer=True)


def analysis_case(**options):
    """A case of a field, seeds and keyword options (`Opt`s or strategies; a
    drawn `OMIT` leaves the option out). Mostly every argument is valid, or
    one is bad; sometimes several are."""
    st = _st()
    names = ["seeds", *options]

    @st.composite
    def build(draw):
        broken = draw(st.one_of(st.just(set()), st.sampled_from(names).map(lambda n: {n}),
                                st.sets(st.sampled_from(names))))
        kw = {}
        for name, opt in options.items():
            opt = option(opt)
            value = draw(opt.bad if name in broken else opt.valid)
            if value is not OMIT:
                kw[name] = value
        return dict(field=draw(analysis_fields()), seeds=draw(seeds(broken="seeds" in broken)),
                    kw=kw)
    return build()


class _Omit:
    def __repr__(self):
        return "OMIT"


OMIT = _Omit()


def maybe(opt):
    """The option left out, or given."""
    st = _st()
    opt = option(opt)
    return Opt(st.one_of(st.just(OMIT), opt.valid), opt.bad)


def _call(fn, case, *extra):
    R0, Z0 = case["seeds"]
    kw = {k: value(v) for k, v in case["kw"].items()}
    return clean(fn, value(case["field"]), *map(value, extra), R0, Z0, **kw)


def check_poincare(case):
    import quix

    res = _call(quix.poincare, case)
    if res is None:
        return
    shape = seeds_shape(*case["seeds"])
    turns = case["kw"]["turns"]
    secs = case["kw"].get("sections")
    tail = (turns,) if secs is None else (np.size(secs), turns)
    has_shapes(res, shape, R=tail, Z=tail, counts=tail[:-1], R0=(), Z0=())
    if (res.counts < 0).any() or (res.counts > turns).any():
        raise Bad(f"counts out of range: {res.counts}")
    # the same through map_fields, over the field twice
    kw = {k: value(v) for k, v in case["kw"].items()}
    both = clean(quix.map_fields, quix.poincare, [value(case["field"])] * 2, *case["seeds"], **kw)
    if both is None or len(both) != 2 or not np.array_equal(both[1].R, res.R, equal_nan=True):
        raise Bad("map_fields gave other results")


def check_span_map(case):
    import quix

    res = _call(quix.span_map, case)
    if res is not None:
        n = case["kw"]["iterates"]
        has_shapes(res, seeds_shape(*case["seeds"]), R=(n,), Z=(n,), counts=())


def check_connection_length(case):
    import quix

    res = _call(quix.connection_length, case)
    if res is not None:
        has_shapes(res, seeds_shape(*case["seeds"]), L_fwd=(), L_bwd=(), L=(), R_fwd=(),
                   phi_bwd=(), stop_fwd=(), stop_bwd=())
        for s in (res.stop_fwd, res.stop_bwd):
            if not np.isin(s, [0, 1, 2, 3]).all():
                raise Bad(f"stop codes out of range: {s}")


def check_fixed_points(case):
    import quix

    res = _call(quix.fixed_points, case)
    if res is not None:
        has_shapes(res, seeds_shape(*case["seeds"]), R=(), Z=(), kind=(), residual=(),
                   DPm=(2, 2), eigenvalues=(2,), residue=())
        res.distinct()
    R0, Z0 = case["seeds"]
    kw = {k: v for k, v in case["kw"].items() if k in ("phi", "step", "tol", "residual_tol")}
    axis = clean(quix.magnetic_axis, value(case["field"]), (R0, Z0), **kw)
    if axis is not None and not (isinstance(axis, tuple) and len(axis) == 2):
        raise Bad(f"magnetic_axis returned {axis!r}")


def check_iota_profile(case):
    import quix

    res = _call(quix.iota_profile, case)
    if res is not None:
        has_shapes(res, seeds_shape(*case["seeds"]), iota=(), q=(), B_mean=(), B_min=(),
                   JxB_mean=(), turns_traced=(), complete=(), r=())


def check_tangent_growth(case):
    import quix

    res = _call(quix.tangent_growth, case)
    if res is not None:
        kw = case["kw"]
        rows = -(-kw["returns"] // kw.get("stride", 1))
        has_shapes(res, seeds_shape(*case["seeds"]), k=(rows,), R=(rows,), DPk=(rows, 2, 2),
                   eig_abs=(rows, 2), alive=(rows,), hit=(4,), stop=(), growth_rate=(rows,))


def check_perturbation(case):
    import quix

    kw = dict(case["kw"])
    fn = quix.cycle_shift if kw.pop("cycle") else quix.perturbation_response
    res = _call(fn, {**case, "kw": kw}, case["dB"])
    if res is not None:
        rows = len(res.phi)
        has_shapes(res, seeds_shape(*case["seeds"]), R=(rows,), DP=(rows, 2, 2),
                   dX=(rows, 2), alive=(rows,))


def perturbation_cases():
    st = _st()
    base = analysis_case(span=maybe(spans()), turns=maybe(counts(2)),
                         record_every=maybe(number(st.sampled_from([None, 0.1, 0.5, 3.0]),
                                                   kind="record_every")),
                         dX0=maybe(Opt(st.sampled_from([(0.0, 0.0), (1e-3, -2e-3), 0.5,
                                                        [[1.0, 2.0]], np.zeros((1, 1, 2))]),
                                       st.one_of(st.sampled_from([(1.0, 2.0, 3.0),
                                                                  (math.nan, 0.0), ()]),
                                                 wrong_type()))),
                         phi=maybe(angles()), step=maybe(steps()), tol=maybe(tols()),
                         threads=maybe(threads()), cycle=st.booleans())

    @st.composite
    def build(draw):
        case = draw(base)
        if case["kw"]["cycle"]:
            case["kw"].pop("dX0", None)
        else:
            case["kw"].pop("turns", None)
            case["kw"].setdefault("span", 1.0)
        f = case["field"]
        kind = draw(st.sampled_from(["scaled", "axisymmetric", "other", "wrong"]))
        if kind == "scaled":
            case["dB"] = Made(f"0.01 * {f!r}", 0.01 * f.value)
        elif kind == "axisymmetric":
            v = f.value
            case["dB"] = made("Field", v.R, v.Z, np.zeros(1),
                              *(0.01 * c[:, :, :1] for c in (v.BR, v.BZ, v.BPhi)))
        elif kind == "other":
            case["dB"] = draw(fixed_field())
        else:
            case["dB"] = draw(wrong_type())
        return case
    return build()


# -- target: coils -------------------------------------------------------------------

def coil_cases():
    st = _st()
    coord = st.one_of(st.floats(-2, 2), st.floats(-2, 2), special_float())

    @st.composite
    def build(draw):
        n_fil = draw(st.integers(0, 3))
        fil = []
        for _ in range(n_fil):
            n = draw(st.integers(0, 5))
            pts = draw(st.lists(st.tuples(coord, coord, coord), min_size=n, max_size=n))
            fil.append((pts, draw(st.one_of(st.floats(-1e4, 1e4), special_float())),
                        draw(st.one_of(st.integers(-3, 3), wrong_type())),
                        draw(st.sampled_from(["", "a b", "", "ring", "two  spaces", "x\ny",
                                              3]))))
        loops = []
        for _ in range(draw(st.integers(0, 2))):
            loops.append((draw(st.tuples(coord, coord, coord)),
                          draw(st.tuples(coord, coord, coord)),
                          draw(st.one_of(st.floats(0.01, 2), special_float())),
                          draw(st.one_of(st.floats(-1e4, 1e4), special_float())),
                          draw(st.integers(1, 3))))
        xyz_shape = draw(st.sampled_from([(3,), (0, 3), (4, 3), (2, 2, 3), (3, 2), ()]))
        xyz = np.array(draw(st.lists(coord, min_size=int(np.prod(xyz_shape)),
                                     max_size=int(np.prod(xyz_shape))))).reshape(xyz_shape)
        nR, nZ = draw(st.sampled_from([2, 3, 3, 0])), draw(st.sampled_from([2, 3, 3, 1]))
        grid = dict(R=np.linspace(0.5, 1.5, nR), Z=np.linspace(-0.5, 0.5, nZ),
                    Phi=draw(st.one_of(st.none(), st.none(), _phi_strategy(False),
                                       _phi_strategy(True))),
                    nfp=draw(st.one_of(st.none(), number(st.integers(1, 4), integer=True).any)),
                    precision=draw(st.sampled_from(["double", "single", "double", "half"])),
                    workers=draw(st.sampled_from([None, 1, 2, None, 0, 2**31])))
        return dict(filaments=fil, loops=loops, nfp=draw(number(st.integers(1, 3),
                                                                integer=True).any),
                    xyz=xyz, threads=draw(st.sampled_from([None, 1, 0, 2**31, 2**40])),
                    currents=draw(st.one_of(st.dictionaries(st.integers(-1, 4),
                                                            st.one_of(st.floats(-10, 10),
                                                                      special_float()),
                                                            max_size=3),
                                            st.lists(st.floats(-10, 10), max_size=3),
                                            wrong_type())),
                    grid=grid, loop_segments=draw(st.sampled_from([None, 3, 8, 3, 0, -1, 2.5])))
    return build()


def check_coils(case):
    import quix

    fil = [clean(quix.Filament, pts, cur, group, name)
           for pts, cur, group, name in case["filaments"]]
    loops = [clean(quix.Loop, *args) for args in case["loops"]]
    coils = clean(quix.Coils, [f for f in fil if f is not None],
                  [lp for lp in loops if lp is not None], case["nfp"])
    if coils is None:
        return
    repr(coils)
    for lp in coils.loops:
        clean(lp.polygon, case["loop_segments"])
    xyz = case["xyz"]
    for precision in ("double", "single"):
        B = clean(coils.B, xyz, precision=precision, threads=case["threads"])
        if B is not None and B.shape != xyz.shape:
            raise Bad(f"B has shape {B.shape}, expected {xyz.shape}")
    scaled = clean(coils.with_currents, case["currents"])
    if scaled is not None and scaled.groups != coils.groups:
        raise Bad("with_currents changed the groups")
    g = case["grid"]
    f = clean(coils.field, g["R"], g["Z"], g["Phi"], nfp=g["nfp"], precision=g["precision"],
              workers=g["workers"])
    if f is not None and f.shape[:2] != (len(g["R"]), len(g["Z"])):
        raise Bad(f"field has shape {f.shape}")
    with tempfile.TemporaryDirectory() as tmp:
        p = Path(tmp) / "c.coils"
        if clean(coils.to_makegrid, p, loop_segments=case["loop_segments"]) is None and \
                p.exists():
            back = clean(quix.Coils.from_makegrid, p, names_file=p)
            if coils.filaments and back is not None and len(back) != len(coils.filaments) + \
                    len(coils.loops):
                raise Bad("to_makegrid / from_makegrid lost coils")
    clean(coils.is_stellsym, g["nfp"])


# -- target: Equilibrium methods -----------------------------------------------------

_EQ = None


def equilibrium():
    global _EQ
    if _EQ is None:
        from quix.examples import diverted_tokamak

        _EQ = diverted_tokamak(nR=33, nZ=41)
    return _EQ


def equilibrium_cases():
    st = _st()
    pn = st.one_of(st.floats(-0.5, 1.5), special_float())

    @st.composite
    def build(draw):
        shape = draw(st.sampled_from([(), (0,), (3,), (2, 2)]))
        n = int(np.prod(shape))
        vals = np.array(draw(st.lists(pn, min_size=n, max_size=n))).reshape(shape)
        R0, Z0 = draw(seeds(box=(1.0, 2.4, -1.2, 1.0)))
        return dict(psi_n=vals, theta=draw(st.one_of(st.floats(-7, 7), special_float())),
                    points=(R0, Z0), n_points=draw(size(st.integers(1, 50)).any),
                    grid=dict(nR=draw(st.one_of(st.none(), size(st.integers(2, 9)).any)),
                              nZ=draw(st.one_of(st.none(), st.integers(0, 9))),
                              nphi=draw(size(st.integers(1, 3)).any)),
                    cocos=draw(number(st.sampled_from([1, 2, 11, 18, 9, 10, 0]), integer=True).any))
    return build()


def check_equilibrium(case):
    eq = equilibrium()
    R0, Z0 = case["points"]
    shape = seeds_shape(R0, Z0) if clean(seeds_shape, R0, Z0) is not None else None
    for name in ("psi_n", "psi_at", "inside"):
        out = clean(getattr(eq, name), R0, Z0)
        if out is not None and np.shape(out) != shape:
            raise Bad(f"{name} has shape {np.shape(out)}, expected {shape}")
    B = clean(eq.B, R0, Z0)
    if B is not None and B.shape != shape + (3,):
        raise Bad(f"B has shape {B.shape}")
    for name in ("q", "F", "pressure"):
        clean(getattr(eq, name), case["psi_n"])
    clean(eq.seeds, case["psi_n"], case["theta"])
    if np.ndim(case["psi_n"]) == 0:
        clean(eq.surface, case["psi_n"], case["n_points"])
    clean(eq.field, **case["grid"])
    with tempfile.TemporaryDirectory() as tmp:
        p = Path(tmp) / "g"
        if clean(eq.to_geqdsk, p, cocos=case["cocos"]) is None and p.exists():
            clean(type(eq).from_geqdsk, p, names_file=p)


# -- target: examples and plots ------------------------------------------------------

def example_cases():
    st = _st()
    return st.tuples(st.sampled_from(["tokamak_island", "stellarator", "diverted_tokamak",
                                      "rmp_coils", "by_name"]),
                     st.lists(st.one_of(st.integers(-1, 9), special_int(), wrong_type()),
                              max_size=2))


def check_examples(case):
    from quix import examples

    name, args = case
    if name == "by_name":
        clean(examples.by_name, *(args[:1] or ["nothing"]))
        return
    if name == "rmp_coils":
        args = args[:1]
    elif name == "stellarator":
        # its default grid takes seconds: the sizes given, and a small one for the rest
        args = (args + [5, 5, 5])[:3]
    # (a grid of 2^31 nodes asks for memory, not for a fault)
    args = [9 if isinstance(a, int) and a > 64 else a for a in args]
    clean(getattr(examples, name), *args)


def plot_cases():
    st = _st()
    return st.tuples(analysis_case(), st.sampled_from(["poincare", "sections", "span_map",
                                                      "connection_length", "fixed_points",
                                                      "iota_profile", "tangent_growth"]),
                     st.sampled_from(["total", "fwd", "bwd", "other", "r", "R0", 0, 1, 5, -1]))


def check_plot(case):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import quix
    from quix import plot

    base, kind, option = case
    f = value(base["field"])
    R0, Z0 = base["seeds"]
    try:
        np.broadcast_shapes(np.shape(R0), np.shape(Z0))
        R0, Z0 = np.asarray(R0, float), np.asarray(Z0, float)
    except (ValueError, TypeError):
        return
    run = {
        "poincare": lambda: quix.poincare(f, R0, Z0, turns=2, wall=quix.Wall.box(0.6, 1.4, -.4, .4)),
        "sections": lambda: quix.poincare(f, R0, Z0, turns=2, sections=[0.0, 1.0]),
        "span_map": lambda: quix.span_map(f, R0, Z0, iterates=2),
        "connection_length": lambda: quix.connection_length(f, R0, Z0, wall=None, max_turns=1),
        "fixed_points": lambda: quix.fixed_points(f, R0, Z0, turns=1),
        "iota_profile": lambda: quix.iota_profile(f, R0, Z0, turns=1, axis=(1.0, 0.0)),
        "tangent_growth": lambda: quix.tangent_growth(f, R0, Z0, returns=2),
    }[kind]
    res = clean(run)
    if res is None:
        return
    try:
        if kind == "connection_length":
            clean(plot.connection_length, res, which=option)
        elif kind == "iota_profile":
            clean(plot.iota_profile, res, x=option)
        elif kind == "sections":
            clean(plot.poincare, res, section=option)
        else:
            clean(res.plot)
    finally:
        plt.close("all")


# -- targets: the readers ------------------------------------------------------------

_FILES = None


def sample_files(tmp: Path) -> dict[str, bytes]:
    """The bytes of valid files of each kind, written by the package's own writers
    (and the sample in tests/data)."""
    global _FILES
    if _FILES is None:
        import quix
        from quix import fields

        g = fields.tokamak_grid(nR=5, nZ=4, nPhi=3)
        f = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
        f.save(tmp / "f.npz")
        f.to_mgrid(tmp / "f.nc")
        equilibrium().to_geqdsk(tmp / "g", cocos=3)
        t = np.linspace(0.0, 2 * math.pi, 5)
        ring = np.stack([np.cos(t), np.sin(t), 0 * t], axis=1)
        ring[-1] = ring[0]
        quix.Coils([quix.Filament(ring, 1e3, 1, "ring"), quix.Filament(ring[:3] + 0.5, -2.0, 2)],
                   [quix.Loop((0, 0, 1), (0, 0, 1), 0.5, 10.0, 3)],
                   nfp=2).to_makegrid(tmp / "c.coils", loop_segments=4)
        _FILES = {"npz": (tmp / "f.npz").read_bytes(), "mgrid": (tmp / "f.nc").read_bytes(),
                  "geqdsk": (tmp / "g").read_bytes(), "coils": (tmp / "c.coils").read_bytes(),
                  "sample": (ROOT / "tests" / "data" / "poincare_inside_ref.npz").read_bytes()}
    return _FILES


def damages():
    """A list of edits of a file's bytes (see `damage`)."""
    st = _st()
    edit = st.one_of(
        st.tuples(st.just("truncate"), st.floats(0.0, 1.0)),
        st.tuples(st.just("flip"), st.floats(0.0, 1.0), st.integers(1, 255)),
        st.tuples(st.just("number"), st.integers(0, 10**6),
                  st.sampled_from(["NaN", "nan", "inf", "-inf", "1e999", "x", "", "1.5", "-0",
                                   "0", "-1", "-3", "99999999999", "1e308", "2", "3.0D+00",
                                   "1 2", "0.0000000E+00", "1.0e-320"])),
        st.tuples(st.just("count"), st.integers(0, 10**6), st.integers(-3, 3)),
        st.tuples(st.just("drop_line"), st.integers(0, 10**6)),
        st.tuples(st.just("dup_line"), st.integers(0, 10**6)),
        st.tuples(st.just("empty"),),
        st.tuples(st.just("noise"), st.integers(0, 2000)),
    )
    return st.lists(edit, min_size=0, max_size=3)


def damage(data: bytes, edits) -> bytes:
    import re

    for e in edits:
        op = e[0]
        if op == "truncate":
            data = data[:int(len(data) * e[1])]
        elif op == "flip" and data:
            k = min(int(len(data) * e[1]), len(data) - 1)
            data = data[:k] + bytes([data[k] ^ e[2]]) + data[k + 1:]
        elif op in ("number", "count"):
            pattern = (rb"[+-]?\d+\.?\d*(?:[eEdD][+-]?\d+)?" if op == "number"
                       else rb"(?<![\w.+-])\d+(?![\w.])")
            found = list(re.finditer(pattern, data))
            if found:
                m = found[e[1] % len(found)]
                new = (e[2].encode() if op == "number"
                       else str(int(m.group()) + e[2]).encode())
                data = data[:m.start()] + new + data[m.end():]
        elif op in ("drop_line", "dup_line"):
            lines = data.split(b"\n")
            k = e[1] % len(lines)
            lines[k:k + 1] = [] if op == "drop_line" else [lines[k], lines[k]]
            data = b"\n".join(lines)
        elif op == "empty":
            data = b""
        elif op == "noise":
            data = np.random.default_rng(e[1]).integers(0, 256, e[1], dtype=np.uint8).tobytes()
    return data


def reader_cases(kinds):
    st = _st()
    return st.tuples(st.sampled_from(kinds), damages(), st.sampled_from(["f.npz", "g", "x.nc",
                                                                         "c.coils", "missing"]))


def _readers():
    import quix

    return {
        "npz": lambda p: quix.Field.load(p),
        "npz-cubic": lambda p: quix.Field.load(p, interpolation="cubic"),
        "geqdsk": lambda p: quix.Equilibrium.from_geqdsk(p),
        "geqdsk-field": lambda p: quix.Field.from_geqdsk(p, nphi=2),
        "mgrid": lambda p: quix.Field.from_mgrid(p),
        "mgrid-currents": lambda p: quix.Field.from_mgrid(p, currents={0: 2.0}),
        "coils": lambda p: quix.Coils.from_makegrid(p),
        "coils-field": lambda p: quix.Field.from_coils(p, R=[0.5, 1.0], Z=[-0.1, 0.1]),
    }


def damaged_file(tmp: Path, kind: str, edits, name: str) -> Path:
    """The sample file of `kind` with `edits` applied, written as tmp/name
    (not written when name is "missing")."""
    data = damage(sample_files(tmp)[kind], edits)
    path = tmp / name
    if name != "missing":
        path.write_bytes(data)
    return path


def check_reader(reader_names):
    def check(case):
        kind, edits, name = case
        with tempfile.TemporaryDirectory() as tmp:
            path = damaged_file(Path(tmp), kind, edits, name)
            for reader in reader_names:
                try:
                    out = _readers()[reader](path)
                except FileNotFoundError:
                    if name != "missing":
                        raise Bad(f"{reader}: FileNotFoundError for an existing file")
                    continue
                except (ValueError, TypeError) as e:
                    if type(e) is not ValueError and not type(e).__module__.startswith("quix"):
                        raise Bad(f"{reader}: {type(e).__name__}: {e}") from e
                    if name == "missing" or str(path) not in str(e) or "\n" in str(e):
                        raise Bad(f"{reader}: unclear error: {e!r}") from e
                    continue
                except Exception as e:
                    raise Bad(f"{reader}: {type(e).__name__} leaked: {e}") from e
                if name == "missing":
                    raise Bad(f"{reader} read a missing file")
                _use(out)
    return check


def _use(obj):
    """What a caller does next with what a reader returned: no exception but a
    clean one may come out of it."""
    import quix

    if isinstance(obj, quix.Equilibrium):
        clean(obj.field)
        clean(obj.psi_n, obj.axis[0], obj.axis[1])
    elif isinstance(obj, quix.Field):
        clean(obj, float(obj.R[0]), float(obj.Z[0]), 0.0)
        clean(quix.poincare, obj, float(np.mean(obj.R)), float(np.mean(obj.Z)), turns=1)
    elif isinstance(obj, quix.Coils):
        clean(obj.B, np.zeros((2, 3)))


def cli_cases():
    st = _st()
    return st.tuples(st.sampled_from(["npz", "mgrid", "geqdsk", "coils", "sample"]), damages(),
                     st.sampled_from(["f.npz", "g", "x.nc", "c.coils", "w.txt", "missing"]),
                     st.sampled_from([["info"], ["info", "--grid", "0.5:1.5:3,-0.5:0.5:3,3"],
                                      ["info", "--wall", "{path}", "--example",
                                       "tokamak-island"],
                                      ["poincare", "--turns", "1", "--seeds", "{path}"],
                                      ["iota", "--turns", "1"],
                                      ["connection-length", "--max-turns", "1"],
                                      ["fixed-points", "--turns", "1"]]))


def check_cli(case):
    from quix import cli

    kind, edits, name, command = case
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        path = damaged_file(tmp, kind, edits, name)
        args = [a.format(path=path) for a in command]
        if "--example" not in args:
            args += ["--field", str(path)]
        if args[0] != "info":
            args += ["--no-progress", "--out", str(tmp / "out"), "--threads", "1"]
        err, out = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stderr(err), contextlib.redirect_stdout(out):
                status = cli.main(args)
        except BaseException as e:
            raise Bad(f"quix {' '.join(args)}: {type(e).__name__} escaped: {e}") from e
        lines = err.getvalue().splitlines()
        if status == 0:
            return
        if status != 2 or len(lines) != 1 or not lines[0].startswith("quix: error: "):
            raise Bad(f"quix {' '.join(args)}: status {status}, stderr {err.getvalue()!r}")


# -- the table of targets ------------------------------------------------------------

def _targets():
    st = _st()
    turns_or_span = dict(turns=maybe(counts(2)), span=maybe(spans()))
    return {
        "field": (field_cases, check_field),
        "wall": (wall_cases, check_wall),
        "poincare": (lambda: analysis_case(
            turns=counts(4), phi=maybe(Opt(st.one_of(st.none(), angles().valid), angles().bad)),
            sections=maybe(Opt(st.one_of(st.none(), st.lists(st.floats(-7, 7), min_size=1,
                                                             max_size=3),
                                         st.just([[0.0, 1.0]]), st.just(np.float32(1.0))),
                               st.one_of(st.just([]), st.just([math.nan]), st.just([1e300]),
                                         wrong_type()))),
            step=maybe(steps()), tol=maybe(tols()), wall=maybe(walls()),
            direction=maybe(number(st.sampled_from([1, -1]), integer=True)),
            threads=maybe(threads()), client=maybe(clients())), check_poincare),
        "span_map": (lambda: analysis_case(
            iterates=counts(4), span=maybe(spans(allow_none=True)), phi=maybe(angles()),
            step=maybe(steps()), tol=maybe(tols()), wall=maybe(walls()),
            threads=maybe(threads()), client=maybe(clients())), check_span_map),
        "connection_length": (lambda: analysis_case(
            wall=option(walls()), max_turns=counts(2), phi=maybe(angles()), step=maybe(steps()),
            tol=maybe(tols()), threads=maybe(threads()), client=maybe(clients())),
            check_connection_length),
        "fixed_points": (lambda: analysis_case(
            **turns_or_span, phi=maybe(angles()), step=maybe(steps()), tol=maybe(tols()),
            max_iter=maybe(counts(5)),
            residual_tol=maybe(number(st.sampled_from([1e-9, 1e-3, 1.0, 1e-300]))),
            threads=maybe(threads()), client=maybe(clients())), check_fixed_points),
        "iota_profile": (lambda: analysis_case(
            turns=maybe(counts(2)),
            axis=maybe(Opt(st.one_of(st.none(), st.tuples(st.floats(0.4, 1.6),
                                                          st.floats(-.5, .5))),
                           st.one_of(st.tuples(special_float(), special_float()),
                                     st.tuples(st.floats(-3, 3), st.floats(-3, 3)),
                                     st.just((1.0, 0.0, 0.0)), wrong_type()))),
            phi=maybe(angles()), step=maybe(steps()), tol=maybe(tols()), wall=maybe(walls()),
            threads=maybe(threads()), client=maybe(clients())), check_iota_profile),
        "tangent_growth": (lambda: analysis_case(
            returns=counts(4), span=maybe(spans()), stride=maybe(number(st.integers(1, 3),
                                                                        kind="count",
                                                                        integer=True)),
            phi=maybe(angles()), step=maybe(steps()), tol=maybe(tols()), wall=maybe(walls()),
            stop_at_wall=maybe(Opt(st.one_of(st.booleans(), st.just(np.True_)), wrong_type())),
            threads=maybe(threads())), check_tangent_growth),
        "perturbation": (perturbation_cases, check_perturbation),
        "coils": (coil_cases, check_coils),
        "equilibrium": (equilibrium_cases, check_equilibrium),
        "examples": (example_cases, check_examples),
        "plot": (plot_cases, check_plot),
        "read_npz": (lambda: reader_cases(["npz", "npz", "sample", "geqdsk", "mgrid"]),
                     check_reader(["npz", "npz-cubic"])),
        "read_geqdsk": (lambda: reader_cases(["geqdsk", "geqdsk", "geqdsk", "npz", "coils"]),
                        check_reader(["geqdsk", "geqdsk-field"])),
        "read_mgrid": (lambda: reader_cases(["mgrid", "mgrid", "mgrid", "geqdsk", "npz"]),
                       check_reader(["mgrid", "mgrid-currents"])),
        "read_coils": (lambda: reader_cases(["coils", "coils", "coils", "geqdsk", "mgrid"]),
                       check_reader(["coils", "coils-field"])),
        "cli": (cli_cases, check_cli),
    }


