"""Fuzz of every compiled entry point: each function of quix._quix_ext and
quix._core (hidden helpers included) and the field handle's constructor and
methods, called with random but type-correct arguments.

Arguments come from the signatures the binding layer writes into the
docstrings: one strategy per parameter kind (float64, float32 or int64
array, float, int, bool, str, object), and for the parameters the kernels
share (field grids and components, seeds, walls, section angles, turn
counts, steps, thread counts...) targeted strategies that draw one coherent
setting per call (a field on a small grid, seeds inside it, walls around
it) so that many calls get past validation and run the kernels. Edge
values replace parameters: NaN, inf, 1e300, 5e-324, negative, ints near
+-2^31, arrays of length 0, other dtypes, views with a step, 0-d and 3-d
shapes, poisoned elements; grids with repeated or decreasing nodes, walls
with 0, 1 or 2 vertices or all vertices equal. Each entry point first gets
a deterministic sweep (every parameter at every edge value of its kind,
the others valid), then a hypothesis loop mixing edge values, settings and
kernel variants (instruction set, lanes, a pinned field copy). Input arrays
are mostly copied against an unreadable page, so reading past their ends
faults. A new function is fuzzed with no new code.

Each call must return outputs of the documented kinds and shapes or raise
the documented error: RuntimeError for arguments the wrappers of
quix._quix_ext refuse, ValueError for those of quix._core and of the hidden
helpers, TypeError (the binding layer's) only for an argument of the wrong
type, MemoryError only when a count asks for huge outputs. A refusal that
names a parameter must name one of the call. Nothing may crash or hang: the
loops run in a child process (tests/fuzzing.py), each call under a watchdog.

Also here: repeated identical calls (valid, refused, of the wrong type) must
not make the resident memory or the live NumPy data grow, and calls whose
outputs cannot be allocated must raise MemoryError.

QUIX_FUZZ_EXAMPLES sets the hypothesis examples per entry point (default
below); QUIX_FUZZ_SEED=<int> or QUIX_FUZZ_SEED=random runs another campaign
than the fixed default one; QUIX_FUZZ_CALL_TIMEOUT the seconds one call may
take. KNOWN_FAULTS below lists the faults the fuzz steers clear of for now.
"""

from __future__ import annotations

import itertools
import math
import os
import re
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np
from hypothesis import HealthCheck, assume, given, seed, settings
from hypothesis import strategies as st

import fuzzing
from quix import _core
from quix import _quix_ext as ext
from quix._signatures import signature_parts

TWO_PI = 2 * math.pi
I32_MAX = 2**31 - 1
I32_MIN = -(2**31)
EXAMPLES = int(os.environ.get("QUIX_FUZZ_EXAMPLES", "100"))
CALL_TIMEOUT = float(os.environ.get("QUIX_FUZZ_CALL_TIMEOUT", "10"))


# --------------------------------------------------------------------------- known faults
# Faults with a fix under way elsewhere. Each entry keeps the fuzz away from
# exactly the values that trigger it (or, for wrong parameter names in
# messages, from checking those messages); delete an entry when its fix lands.


@dataclass(frozen=True)
class KnownFault:
    """functions given values of params for which hits() holds misbehave; or,
    with names, their error messages name those instead of a parameter."""

    what: str
    functions: tuple[str, ...]
    params: tuple[str, ...] = ()
    hits: Callable[[object], bool] | None = None
    names: tuple[str, ...] = ()


def _floats(v) -> np.ndarray:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.asarray(v, dtype=float)
    except (TypeError, ValueError, OverflowError):
        return np.empty(0)


def _huge(v) -> bool:
    a = _floats(v)
    return bool(np.any(np.isfinite(a) & (np.abs(a) >= 1e300)))


def _tiny_positive(v) -> bool:
    a = _floats(v)
    return bool(np.any((a > 0) & (a <= 1e-15)))


def _subnormal(v) -> bool:
    a = _floats(v)
    return bool(np.any((a > 0) & (a < 2.2250738585072014e-308)))


def _near_i32_limit(v) -> bool:
    return isinstance(v, int) and abs(v) >= I32_MAX - 1


def _near_i32_max(v) -> bool:
    return isinstance(v, int) and v >= I32_MAX - 1


_SPAN_MAPS = ("ext.trace_map_batch_span", "ext.find_fixed_points_batch_span",
              "ext.VectorFieldCylind.trace_map_batch_span",
              "ext.VectorFieldCylind.find_fixed_points_batch_span")
_DPK = ("ext.trace_poincare_dpk_growth", "ext.trace_poincare_dpk_growth_twall")
_CORE_TRACERS = ("core.trace_poincare", "core.trace_span_map", "core.trace_connection",
                 "core.find_fixed_points", "core.trace_surface_metrics",
                 "core.trace_tangent_growth", "core.trace_perturbation_response")

KNOWN_FAULTS = (
    # accepted and merely long: turn counts near 2^31 ask for hours to days of
    # tracing at the usual steps (shorter steps past 2^53 steps are refused)
    KnownFault("m_turns near +-2^31 runs for hours", ("ext.find_fixed_points_batch",),
               ("m_turns",), _near_i32_limit),
    KnownFault("m_turns_DPm near 2^31 runs for hours", ("ext.trace_orbit_along_phi",),
               ("m_turns_DPm",), _near_i32_max),
    KnownFault("turn counts near 2^31 run for hours",
               ("ext.trace_connection_length_twall", "ext.trace_wall_hits_twall"),
               ("max_turns",), _near_i32_max),
    KnownFault("turn counts near 2^31 run for hours", ("ext.trace_surface_metrics_batch_twall",),
               ("N_turns",), _near_i32_max),
    KnownFault("turn counts near 2^31 run for hours", ("core.trace_connection",),
               ("max_turns",), _near_i32_max),
    KnownFault("turn counts near 2^31 run for hours", ("core.trace_surface_metrics",),
               ("turns",), _near_i32_max),
    KnownFault("return counts near 2^31 run for hours", ("core.trace_tangent_growth",),
               ("max_returns",), _near_i32_max),
    KnownFault("with dopri5, a subnormal tol on a field of 1e300 crawls in tiny steps",
               _CORE_TRACERS, ("tol",), _subnormal),
)


_FAULT_HITS: dict[tuple[str, str], list] = {}
for _f in KNOWN_FAULTS:
    for _entry in _f.functions:
        for _param in _f.params:
            _FAULT_HITS.setdefault((_entry, _param), []).append(_f.hits)


def known_fault(entry: str, param: str, value) -> bool:
    return any(hits(value) for hits in _FAULT_HITS.get((entry, param), ()))


def hits_known_fault(call) -> bool:
    values = dict(call.ctor.values if call.ctor else {}) | call.args.values
    return any(known_fault(call.entry.name, k, v) for k, v in values.items())


def known_misnamed(entry: str) -> set[str]:
    """Names the messages of entry may use in place of a parameter's."""
    return {n for f in KNOWN_FAULTS if entry in f.functions for n in f.names}


# --------------------------------------------------------------------------- entry points

MODULES = {"ext": ext, "core": _core}

# Names for the parameters of the functions registered without names.
POSITIONAL_NAMES = {
    "point_in_wall": ("R", "Z", "wall_R", "wall_Z"),
    "rk4_step_test": ("R", "Z", "phi", "h", "BR", "BZ", "BPhi", "R_grid", "Z_grid", "Phi_grid"),
    "interp3d_test": ("R", "Z", "phi", "data", "R_grid", "Z_grid", "Phi_grid"),
}


@dataclass(frozen=True)
class Param:
    name: str
    kind: str  # farray, f32array, i64array, ndarray, float, int, bool, str, object
    has_default: bool


@dataclass(frozen=True)
class EntryPoint:
    name: str  # "ext.f", "core.f", "ext.Class" (constructor), "ext.Class.method"
    module: str
    attr: str
    cls: str | None
    params: tuple[Param, ...]
    positional: bool

    def target(self):
        mod = MODULES[self.module]
        if self.cls is None:
            return getattr(mod, self.attr)
        return getattr(mod, self.cls)


def _kind(annotation: str) -> str:
    if "ArrayLike" in annotation:
        for dt, kind in (("float32", "f32array"), ("int64", "i64array")):
            if dt in annotation:
                return kind
        return "farray"
    for key, kind in (("numpy.ndarray", "ndarray"), ("SupportsFloat", "float"),
                      ("SupportsInt", "int"), ("bool", "bool"), ("str", "str")):
        if key in annotation:
            return kind
    return "object"


def _params(doc: str, name: str) -> tuple[tuple[Param, ...], bool]:
    parts, _ = signature_parts(doc, name)
    parts = [p for p in parts if p[0] != "self"]
    positional = name in POSITIONAL_NAMES
    names = POSITIONAL_NAMES.get(name, [p[0] for p in parts])
    return tuple(Param(n, _kind(ann), default is not None)
                 for n, (_, ann, default) in zip(names, parts)), positional


def entry_points() -> dict[str, EntryPoint]:
    """Every callable of both compiled modules, the classes' constructors and methods."""
    found = {}
    for mod_name, mod in MODULES.items():
        for attr in dir(mod):
            if attr.startswith("__"):
                continue
            obj = getattr(mod, attr)
            if isinstance(obj, type):
                members = [("__init__", None)] + [
                    (m, m) for m, v in vars(obj).items()
                    if not m.startswith("_") and callable(v)]
                for member, method in members:
                    doc = getattr(obj, member).__doc__ or ""
                    try:
                        params, positional = _params(doc, member)
                    except ValueError:
                        continue  # no constructor
                    name = f"{mod_name}.{attr}" + (f".{method}" if method else "")
                    found[name] = EntryPoint(name, mod_name, method or "__init__", attr, params,
                                             positional)
            elif callable(obj):
                params, positional = _params(obj.__doc__ or f"{attr}()", attr)
                name = f"{mod_name}.{attr}"
                found[name] = EntryPoint(name, mod_name, attr, None, params, positional)
    return found


ENTRY_POINTS = entry_points()


# --------------------------------------------------------------------------- drawing


class Draw:
    """The choices of one example, drawn through hypothesis (shrinking towards
    the first option, the low end and False)."""

    def __init__(self, data):
        self.data = data

    def int(self, lo: int, hi: int) -> int:
        return self.data.draw(st.integers(lo, hi))

    def pick(self, options):
        return options[self.int(0, len(options) - 1)]

    def coin(self, p: float) -> bool:
        return p > 0 and self.int(0, 999) >= 1000 - round(1000 * p)

    def real(self, lo: float, hi: float) -> float:
        return lo + (hi - lo) * self.int(0, 1000) / 1000


class RandomDraw(Draw):
    """The same choices from a seeded generator (no hypothesis)."""

    def __init__(self, rng):
        self.rng = rng

    def int(self, lo, hi):
        return self.rng.randint(lo, hi)


# --------------------------------------------------------------------------- edge values

FLOAT_EDGES = (math.nan, math.inf, -math.inf, 1e300, -1e300, 5e-324, -5e-324, 1e-300,
               1e-15, 0.0, -0.0, -1.0)
INT_EDGES = (0, -1, 1, I32_MAX, I32_MAX - 1, I32_MIN, I32_MIN + 1)
# Values the binding layer refuses with TypeError.
WRONG_FLOATS = ("1.5", None, [1.0, 2.0], 1j, 10**400)
WRONG_INTS = (2**31, -(2**31) - 1, 1.5, None, "3", np.float64(2.0))
STR_EDGES = ("", "bogus", "LINEAR", "rk4 ", "x" * 200)
BOOL_EDGES = (0, 1, 2, None, np.True_, -1.0)
POISON = (math.nan, math.inf, -math.inf, 1e300, -1e300, 5e-324, 0.0)


class Args:
    """The arguments of one call as they are drawn, with what they allow."""

    def __init__(self):
        self.values: dict[str, object] = {}
        self.type_error_ok = False  # an argument of the wrong type
        self.memory_error_ok = False  # a count that asks for huge outputs


# --------------------------------------------------------------------------- coherent settings


class World:
    """One coherent setting per call, drawn lazily: a field on a small grid,
    seeds in and around it, walls, sections. Degenerate now and then."""

    def __init__(self, draw: Draw, entry: EntryPoint, edge_rate: float, friendly=False):
        self.d = draw
        self.entry = entry
        self.edge_rate = edge_rate
        # friendly: seeds well inside walls that enclose them, so lines keep going
        self.friendly = friendly
        self._cache = {}

    def once(self, key, make):
        if key not in self._cache:
            self._cache[key] = make()
        return self._cache[key]

    def rare(self, scale=1.0) -> bool:
        return self.d.coin(self.edge_rate * scale)

    # ---- field model of quix._core
    def core_model(self) -> str:
        def make():
            if self.entry.attr == "spline_eval":
                return self.d.pick(["cubic", "cubic-sym"])
            if self.entry.attr == "_pin_spline":
                return "cubic"
            if self.entry.module == "core":
                return self.d.pick(["linear", "cubic", "cubic-sym"])
            return "linear"
        return self.once("model", make)

    # ---- grid axes
    def axes(self):
        def make():
            d = self.d
            nR, nZ = d.int(2, 4), d.int(2, 4)
            sym = self.core_model() == "cubic-sym"
            nPhi = d.pick([2, 3, 5]) if sym else d.pick([1, 2, 3, 5])
            period = d.pick([TWO_PI, TWO_PI / 5])
            R = np.linspace(1.0, 2.0, nR)
            Z = np.linspace(-0.5, 0.5, nZ)
            top = period / 2 if sym else period
            Phi = np.linspace(0.0, top, nPhi) if nPhi > 1 else np.zeros(1)
            if self.rare(3):
                R, Z, Phi = self.degenerate_axes(R, Z, Phi)
            return R, Z, Phi
        return self.once("axes", make)

    def degenerate_axes(self, R, Z, Phi):
        d = self.d
        which = d.int(0, 2)
        axis = [R, Z, Phi][which].copy()
        how = d.pick(["repeated", "decreasing", "nan", "huge", "tiny", "one repeated"])
        if how == "repeated":
            axis[:] = axis[0]
        elif how == "decreasing":
            axis = axis[::-1].copy()
        elif how == "nan":
            axis[d.int(0, len(axis) - 1)] = math.nan
        elif how == "huge":
            axis[-1] = 1e300
        elif how == "tiny":
            axis = axis[0] + np.arange(len(axis)) * 5e-324
        elif len(axis) > 1:
            axis[1] = axis[0]
        out = [R, Z, Phi]
        out[which] = axis
        return tuple(out)

    def dims(self):
        R, Z, Phi = self.axes()
        return len(R), len(Z), len(Phi)

    # ---- field samples on the grid, flat [nR][nZ][nPhi]
    def samples(self, which: str, scale: float = 1.0):
        def make():
            d = self.d
            R, Z, Phi = (np.nan_to_num(a, nan=1.0, posinf=1.0) for a in self.axes())
            RR, ZZ, PP = np.meshgrid(R, Z, Phi, indexing="ij")
            k, B0, eps = self.field_params()
            if which == "BPhi":
                v = B0 * 1.5 / np.where(RR == 0, 1.0, RR)
            elif which == "BR":
                v = -k * ZZ + eps * np.sin(3 * PP)
            else:
                v = k * (RR - 1.5) + eps * np.cos(3 * PP)
            v = np.ascontiguousarray(v, dtype=float).ravel() * scale
            if self.rare(2):
                v[d.int(0, v.size - 1)] = d.pick(POISON)
            return v
        return self.once(("samples", which, scale), make)

    def field_params(self):
        def make():
            d = self.d
            k = d.pick([0.3, 0.0, 1.0])
            B0 = d.pick([1.0, -2.0])
            eps = d.pick([0.0, 0.01])
            if self.rare(2):
                B0 = d.pick([0.0, 1e-13, 1e300, math.nan, -1e-300])
            return k, B0, eps
        return self.once("field", make)

    def component(self, which: str, scale: float = 1.0):
        """One component as the kernels take it (flat or shaped (nR, nZ, nPhi))."""
        def make():
            v = self.samples(which, scale)
            if self.d.coin(0.1):
                v = v.reshape(self.dims())
            return v
        return self.once(("component", which, scale), make)

    def core_component(self, which: str, scale: float = 1.0):
        """A component of the core modules' field: samples or spline coefficients."""
        def make():
            model = self.core_model()
            nR, nZ, nPhi = self.dims()
            if model == "linear":
                return self.samples(which, scale)
            if model == "cubic":
                v = self.samples(which, scale)
                return np.asarray(self.guard(
                    f"core.spline_coefficients({_src_array(v)}, {nR}, {nZ}, {nPhi})",
                    _core.spline_coefficients, v, nR, nZ, nPhi))
            # half-period coefficients: a smooth field plus small noise
            base = {"BPhi": 1.0, "BR": 0.0, "BZ": 0.0}[which] * scale
            n = (nR + 2) * (nZ + 2) * (nPhi + 2)
            return base + 0.01 * scale * np.sin(np.arange(n) * 0.7 + len(which))
        return self.once(("core", which, scale), make)

    guard: Callable = None  # set by the caller: compiled calls while drawing

    # ---- seeds
    def n_seeds(self) -> int:
        return self.once("N", lambda: self.d.int(0, 3))

    def seeds(self):
        def make():
            d = self.d
            N = self.n_seeds()
            r = np.array([d.real(*((0.05, 0.3) if self.friendly else (0.0, 0.6)))
                          for _ in range(N)])
            t = np.array([d.real(0.0, TWO_PI) for _ in range(N)])
            R, Z = 1.5 + r * np.cos(t), r * np.sin(t)
            if N and self.rare(2):
                (R if d.coin(0.5) else Z)[d.int(0, N - 1)] = d.pick(FLOAT_EDGES)
            return R, Z
        return self.once("seeds", make)

    def trajectory(self):
        """A sampled orbit: seeds along a short arc of a circle."""
        def make():
            d = self.d
            n = d.int(0, 5)
            r = d.real(0.05, 0.45)
            phi = np.linspace(0.0, d.real(0.0, 2.0), n)
            R, Z = 1.5 + r * np.cos(phi), r * np.sin(phi)
            if n and self.rare(2):
                [R, Z, phi][d.int(0, 2)][d.int(0, n - 1)] = d.pick(FLOAT_EDGES)
            return R, Z, phi
        return self.once("traj", make)

    # ---- walls
    def polygon(self, key="poly"):
        def make():
            d = self.d
            kind = "ngon" if self.friendly else d.pick(["box", "ngon", "none"])
            if self.rare(3):
                kind = d.pick(["one", "two", "equal", "bowtie", "nan", "huge"])
            if kind == "none":
                return np.empty(0), np.empty(0)
            if kind == "box":
                a = d.real(0.2, 0.6)
                return 1.5 + a * np.array([-1.0, 1, 1, -1]), a * np.array([-1.0, -1, 1, 1])
            if kind == "ngon":
                n, a = d.int(3, 8), d.real(0.2, 0.6)
                if self.friendly:
                    n, a = 8, 0.48
                t = np.linspace(0, TWO_PI, n, endpoint=False)
                return 1.5 + a * np.cos(t), a * np.sin(t)
            if kind == "one":
                return np.array([1.5]), np.array([0.0])
            if kind == "two":
                return np.array([1.2, 1.8]), np.array([0.0, 0.1])
            if kind == "equal":
                return np.full(4, 1.5), np.full(4, 0.1)
            if kind == "bowtie":
                return np.array([1.2, 1.8, 1.2, 1.8]), np.array([-0.3, 0.3, 0.3, -0.3])
            if kind == "nan":
                return np.array([1.2, math.nan, 1.8, 1.2]), np.array([-0.3, 0.0, 0.3, 0.3])
            return (np.array([-1e300, 1e300, 1e300, -1e300]),
                    np.array([-1e300, -1e300, 1e300, 1e300]))
        return self.once(key, make)

    def toroidal_wall(self):
        def make():
            d = self.d
            n_phi = d.int(1, 3)
            if self.rare(2):
                n_phi = 0
            polys = [self.polygon(("tw", k)) for k in range(max(n_phi, 1))]
            n_theta = min(len(p[0]) for p in polys)
            if self.rare(2):
                n_theta = d.int(0, 2)
            wR = np.array([np.resize(p[0], n_theta) for p in polys])[:n_phi].reshape(n_phi, n_theta)
            wZ = np.array([np.resize(p[1], n_theta) for p in polys])[:n_phi].reshape(n_phi, n_theta)
            centers = np.sort(np.array([d.real(0.0, TWO_PI) for _ in range(n_phi)]))
            if n_phi and self.rare(2):
                centers[d.int(0, n_phi - 1)] = d.pick(FLOAT_EDGES)
            return centers, wR, wZ
        return self.once("twall", make)

    def sections(self):
        def make():
            d = self.d
            n = d.int(1, 3)
            if self.rare():
                n = 0
            s = np.array([d.real(0.0, TWO_PI) for _ in range(n)])
            if n and self.rare():
                s[d.int(0, n - 1)] = d.pick(FLOAT_EDGES)
            return s
        return self.once("sections", make)

    def threads(self) -> int:
        return self.once("threads", lambda: self.d.pick([1, 2, 3, -1, 0]))


# --------------------------------------------------------------------------- roles
# A role gives the value of a parameter from the world; the parameters not
# named here get the generic value of their kind.


def _axis_role(i):
    def role(w, p):
        return w.axes()[i]
    return role


def _comp_role(which, scale=1.0):
    def role(w, p):
        if w.entry.module == "core":
            return w.core_component(which, scale)
        return w.component(which, scale)
    return role


def _seed_role(i):
    def role(w, p):
        if p.kind == "float":  # a single start point
            return float(w.seeds()[i][0]) if w.n_seeds() else [1.6, 0.0][i]
        return w.seeds()[i]
    return role


def _traj_role(i):
    return lambda w, p: w.trajectory()[i]


def _xyz(w, p):
    d = w.d
    n = w.n_seeds()
    pts = np.array([[d.real(-2, 2), d.real(-2, 2), d.real(-1, 1)] for _ in range(n)])
    pts = pts.reshape(n, 3)
    return pts.astype(np.float32) if p.kind == "f32array" else pts


def _points(w, p):
    R, Z = w.seeds()
    phi = np.array([w.d.real(-1.0, 7.0) for _ in range(len(R))])
    return np.stack([R, Z, phi], axis=1).reshape(len(R), 3)


def _segments(w, end):
    def make():
        d = w.d
        n = d.int(0, 5)
        t = np.linspace(0, TWO_PI, n + 1)
        a = d.real(0.3, 1.5)
        pts = np.stack([a * np.cos(t), a * np.sin(t), np.zeros(n + 1)], axis=1)
        return pts[:-1].astype(np.float32), pts[1:].astype(np.float32)
    return w.once("segments", make)[end]


def _vertices(w):
    def make():
        d = w.d
        n_fil = d.int(0, 2)
        counts = [d.int(0, 4) for _ in range(n_fil)]
        offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        n = int(offsets[-1])
        t = np.linspace(0, 5, n)
        verts = np.stack([np.cos(t), np.sin(t), 0.1 * t], axis=1).reshape(n, 3)
        currents = np.array([d.real(-1e6, 1e6) for _ in range(n_fil)])
        return verts, offsets, currents
    return w.once("filaments", make)


def _turns(lo, hi):
    return lambda w, p: w.d.int(lo, hi)


def _pick(*options):
    return lambda w, p: w.d.pick(list(options))


def _real(lo, hi):
    return lambda w, p: w.d.real(lo, hi)


def _profile(i):
    def role(w, p):
        def make():
            d = w.d
            n = d.int(0, 5)
            r = np.sort(np.array([d.real(0.0, 0.6) for _ in range(n)]))
            cols = [r, 0.3 + r, 1 + 0.1 * r, 1 + 0.2 * r, 0.9 + 0 * r, 1.1 + 0 * r, 1e3 * r]
            if n and w.rare(2):
                cols[d.int(0, 6)][d.int(0, n - 1)] = d.pick(FLOAT_EDGES)
            return cols
        return w.once("profile", make)[i]
    return role


ROLES: dict[str, Callable] = {
    # grids and fields
    "R_grid": _axis_role(0), "Z_grid": _axis_role(1), "Phi_grid": _axis_role(2),
    "BR": _comp_role("BR"), "BZ": _comp_role("BZ"), "BPhi": _comp_role("BPhi"),
    "BR_base": _comp_role("BR"), "BZ_base": _comp_role("BZ"), "BPhi_base": _comp_role("BPhi"),
    "dBR": _comp_role("BR", 0.01), "dBZ": _comp_role("BZ", 0.01),
    "dBPhi": _comp_role("BPhi", 0.01), "BR_pert": _comp_role("BR", 0.01),
    "BZ_pert": _comp_role("BZ", 0.01), "BPhi_pert": _comp_role("BPhi", 0.01),
    "data": _comp_role("BPhi"),
    "c0": _comp_role("BR"), "c1": _comp_role("BZ"), "c2": _comp_role("BPhi"),
    "p0": _comp_role("BR", 0.01), "p1": _comp_role("BZ", 0.01), "p2": _comp_role("BPhi", 0.01),
    "cBR": _comp_role("BR"), "cBZ": _comp_role("BZ"), "cBPhi": _comp_role("BPhi"),
    "values": lambda w, p: w.samples("BPhi"),
    "nR": lambda w, p: w.dims()[0], "nZ": lambda w, p: w.dims()[1],
    "nPhi": lambda w, p: w.dims()[2],
    "model": lambda w, p: w.core_model(),
    "stellsym": lambda w, p: w.core_model() == "cubic-sym",
    "method": _pick("rk4", "dopri5"),
    # seeds and sampled orbits
    "R_seeds": _seed_role(0), "Z_seeds": _seed_role(1), "R0": _seed_role(0), "Z0": _seed_role(1),
    "R_arr": _traj_role(0), "Z_arr": _traj_role(1), "phi_arr": _traj_role(2),
    "R_traj": _traj_role(0), "Z_traj": _traj_role(1), "phi_traj": _traj_role(2),
    "delta_X0": lambda w, p: np.array([1e-3, -2e-3]),
    "delta_X_cyc0": lambda w, p: np.array([1e-3, -2e-3]),
    "DPm_init": lambda w, p: np.array([1.1, 0.2, -0.3, 0.95]),
    "dX0": lambda w, p: np.full((w.n_seeds(), 2), 1e-3),
    "points": _points, "xyz": _xyz,
    # walls and sections
    "wall_R": lambda w, p: w.toroidal_wall()[1] if _toroidal(w) else w.polygon()[0],
    "wall_Z": lambda w, p: w.toroidal_wall()[2] if _toroidal(w) else w.polygon()[1],
    "wall_phi_centers": lambda w, p: w.toroidal_wall()[0],
    "wall_centers": lambda w, p: w.toroidal_wall()[0] if _toroidal(w) else np.empty(0),
    "phi_sections": lambda w, p: w.sections(), "sections": lambda w, p: w.sections(),
    # angles, spans, steps
    "phi_section": _real(-7.0, 7.0), "phi_start": _real(-7.0, 7.0), "phi0": _real(-7.0, 7.0),
    "phi": _real(-7.0, 7.0),
    "map_span": _pick(TWO_PI, TWO_PI / 5, -TWO_PI, 0.5), "span": _pick(TWO_PI, TWO_PI / 5, -1.0),
    "return_period": _pick(TWO_PI, TWO_PI / 5, -TWO_PI), "period": _pick(TWO_PI, -TWO_PI / 5),
    "phi_span": _pick(TWO_PI, 1.0, -2.0, 0.0), "dphi_out": _pick(0.5, 0.25, -1.0),
    "DPhi": _pick(0.1, 0.25, 0.05, -0.2), "h": _pick(0.1, -0.3, 0.0), "step": _pick(0.1, 0.3),
    "h_max": _pick(0.5, 0.2), "tol": _pick(1e-6, 1e-3), "newton_tol": _pick(1e-9, 1e-6),
    "max_step": _pick(0.05, 0.2), "eps": _pick(1e-4, 1e-6), "fd_eps": _pick(1e-4, 1.0),
    "fd_eps_R": _pick(1e-4), "fd_eps_Z": _pick(1e-4), "fd_eps_phi": _pick(1e-4, 1e-2),
    # counts
    "N_turns": _turns(0, 3), "max_turns": _turns(0, 2), "m_turns": _turns(0, 2),
    "N_steps": _turns(1, 3), "turns": _turns(1, 3), "iterates": _turns(0, 3),
    "max_returns": _turns(0, 4), "record_stride": _turns(1, 3), "stride": _turns(1, 3),
    "m_turns_DPm": _turns(0, 1), "max_iter": _turns(0, 5),
    "n_threads": lambda w, p: w.threads(), "direction": _pick(1, -1),
    "stop_at_wall": _pick(True, False), "grad": _pick(False, True),
    # profile objectives
    "r_eff": _profile(0), "iota": _profile(1), "B_mean": _profile(2), "B2_mean": _profile(3),
    "B_min": _profile(4), "B_max": _profile(5), "JxB_mean": _profile(6),
    "a_eff": _pick(0.5, 0.2),
    # beta correction and axes
    "beta": _pick(0.0, 0.02), "R_ax": _pick(1.5), "Z_ax": _pick(0.0),
    "alpha_pressure": _pick(2.0, 1.0), "B_ref": _pick(1.0),
    "R_axis": _pick(1.5), "Z_axis": _pick(0.0),
    # coils
    "cx": _real(-0.5, 0.5), "cy": _real(-0.5, 0.5), "cz": _real(-0.5, 0.5),
    "nx": _pick(0.0, 0.6), "ny": _pick(0.0), "nz": _pick(1.0, 0.8), "radius": _real(0.3, 2.0),
    "current": _real(-1e6, 1e6),
    "seg_starts": lambda w, p: _segments(w, 0), "seg_ends": lambda w, p: _segments(w, 1),
    "vertices": lambda w, p: _vertices(w)[0], "offsets": lambda w, p: _vertices(w)[1],
    "currents": lambda w, p: _vertices(w)[2],
    # kernel variants
    "isa": lambda w, p: w.d.pick([None, *ext._isa_levels()]), "lanes": _pick(None, 0, 1),
}

# The handle's axes are named like the core module's.
HANDLE_ROLES = {"R": _axis_role(0), "Z": _axis_role(1), "Phi": _axis_role(2)}
SCALAR_COORDS = {"R": _real(0.9, 2.1), "Z": _real(-0.6, 0.6)}


def _toroidal(w: World) -> bool:
    """Whether this entry point takes a toroidal (2-D) wall."""
    names = {p.name for p in w.entry.params}
    if w.entry.module == "core":
        return w.once("core_wall_2d", lambda: w.d.coin(0.5))
    return "wall_phi_centers" in names


def role_value(w: World, p: Param):
    if p.name in HANDLE_ROLES and p.kind != "float" and (w.entry.cls or w.entry.module == "core"
                                                        or w.entry.attr == "_pin_field"):
        return HANDLE_ROLES[p.name](w, p)
    if p.name in SCALAR_COORDS and p.kind == "float":
        return SCALAR_COORDS[p.name](w, p)
    role = ROLES.get(p.name)
    if role is not None:
        return role(w, p)
    return generic_value(w, p)


def generic_value(w: World, p: Param):
    d = w.d
    if p.kind in ("farray", "ndarray"):
        return np.array([d.real(-2.0, 2.0) for _ in range(d.int(0, 4))])
    if p.kind == "f32array":
        return np.array([d.real(-2.0, 2.0) for _ in range(d.int(0, 4))], dtype=np.float32)
    if p.kind == "i64array":
        return np.arange(d.int(0, 4), dtype=np.int64)
    if p.kind == "float":
        return d.real(-2.0, 2.0)
    if p.kind == "int":
        return d.int(-1, 4)
    if p.kind == "bool":
        return d.coin(0.5)
    if p.kind == "str":
        return d.pick(["", "a", "linear", "rk4"])
    return d.pick([None, 0, 1, "baseline", 1.5])


# --------------------------------------------------------------------------- edge values


def edge_candidates(entry: str, p: Param, value) -> list[tuple[object, bool]]:
    """Edge values of the parameter's kind in place of value, each with
    whether the binding layer may refuse it with TypeError."""
    if p.kind == "float":
        ok = [v for v in FLOAT_EDGES if not known_fault(entry, p.name, v)]
        return [(v, False) for v in ok] + [(v, True) for v in WRONG_FLOATS]
    if p.kind == "int":
        ok = [v for v in INT_EDGES if not known_fault(entry, p.name, v)]
        return [(v, False) for v in ok] + [(v, True) for v in WRONG_INTS]
    if p.kind == "bool":
        return [(v, False) for v in BOOL_EDGES] + [("yes", True)]
    if p.kind == "str":
        return [(v, False) for v in STR_EDGES] + [(v, True) for v in (1, None, b"rk4")]
    if p.kind == "object":
        return [(v, False) for v in ("avx2", "bogus", -1, 2, 3.5, "", None)]
    return array_candidates(p, np.asarray(value))


def array_candidates(p: Param, a: np.ndarray) -> list[tuple[object, bool]]:
    out = [(np.empty((0,) + a.shape[1:], dtype=a.dtype), False)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for dt in (np.float32, np.int64, np.int32, np.float16, np.bool_, np.uint8, np.float64):
            out.append((a.astype(dt), False))
        for dt in (np.complex128, object):
            out.append((a.astype(dt), True))
    b = a.reshape(1) if a.ndim == 0 else a
    out.append((np.repeat(b, 2, axis=-1)[..., ::2], False))  # a view with a step
    out.append((a[::-1] if a.ndim else a, False))
    out.append((np.asarray(a.ravel()[0] if a.size else 0.0, dtype=a.dtype), False))  # 0-d
    out.append((a.reshape(1, -1, 1), False))  # 3-d
    out.append((np.asfortranarray(a.reshape(-1, 1) if a.ndim < 2 else a), False))
    if a.size and a.dtype.kind == "f":
        for v in POISON:
            c = a.copy()
            c.flat[a.size // 2] = v
            out.append((c, False))
    if a.size:
        out.append((a.ravel()[:-1].copy(), False))
    out.append((np.append(a.ravel(), a.ravel()[:1] if a.size else [1.0]).astype(a.dtype), False))
    out.append((a.tolist(), p.kind == "ndarray"))
    out += [("abc", True), ([["x"]], True), ({1: 2}, True)]
    return out


# --------------------------------------------------------------------------- building a call


@dataclass
class Call:
    entry: EntryPoint
    args: Args
    variant: tuple | None
    pin: bool
    ctor: Args | None = None  # handle methods: the constructor's arguments
    # "end" or "start": each contiguous input array ends (starts) at an
    # unreadable page, so that reading past it faults
    guard_pages: str | None = None


def _draw_args(w: World, params, focus: int = -1, focus_draw: Draw | None = None,
               random_edges: bool = False) -> Args:
    """Values of params from the world; the one at index focus (its edge value
    chosen by focus_draw) and, with random_edges, any one now and then at an
    edge value; with random_edges some parameters with defaults are left out."""
    args = Args()
    for i, p in enumerate(params):
        if random_edges and p.has_default and w.d.coin(0.2):
            continue  # left at its default
        v = role_value(w, p)
        if i == focus or (random_edges and w.rare()):
            draw = focus_draw if i == focus else w.d
            v, bad = draw.pick(edge_candidates(w.entry.name, p, v))
            args.type_error_ok |= bad
        args.values[p.name] = v
    return args


def _ctor_params(entry) -> tuple:
    """The parameters of the class's constructor for a method, else none."""
    if entry.cls and entry.attr != "__init__":
        return ENTRY_POINTS[f"{entry.module}.{entry.cls}"].params
    return ()


def _ctor_and_args(w, entry):
    """The drawn arguments of the entry point and, for a method, of its
    class's constructor (None for a function)."""
    ctor_params = _ctor_params(entry)
    return (_draw_args(w, ctor_params) if ctor_params else None), _draw_args(w, entry.params)


def _big(args: Args) -> None:
    for v in args.values.values():
        if isinstance(v, bool):
            continue
        if (isinstance(v, int) and abs(v) >= 10**6) or (
                isinstance(v, float) and math.isfinite(v) and abs(v) >= 1e6):
            args.memory_error_ok = True


def _world(entry: EntryPoint, draw: Draw, guard, edge_rate: float, friendly=False) -> World:
    w = World(draw, entry, edge_rate, friendly)
    w.guard = guard
    return w


def build_call(entry: EntryPoint, draw: Draw, guard, edge_rate=0.03) -> Call:
    """A random call: half of them with one parameter (of the method or of the
    handle it runs on) at an edge value, any parameter at one now and then.
    draw (hypothesis) makes the few choices that matter for shrinking; the
    setting comes from a generator seeded by it."""
    import random

    world_draw = RandomDraw(random.Random(draw.int(0, 2**32 - 1)))
    w = _world(entry, world_draw, guard, edge_rate, friendly=draw.coin(0.5))
    variant = None
    if not entry.attr.startswith("_"):
        variant = (draw.pick(ext._isa_levels()), draw.pick([0, 1]))
    ctor_params = _ctor_params(entry)
    n = len(ctor_params) + len(entry.params)
    focus = draw.int(0, n - 1) if n and draw.coin(0.5) else -1
    ctor = _draw_args(w, ctor_params, focus, draw, True) if ctor_params else None
    args = _draw_args(w, entry.params, focus - len(ctor_params), draw, True)
    if ctor is not None:
        args.type_error_ok |= ctor.type_error_ok
    _big(args)
    pin = (entry.module == "ext" and not entry.attr.startswith("_") and draw.coin(0.1)
           and {"BR", "BZ", "BPhi", "R_grid", "Z_grid", "Phi_grid"} <= set(args.values))
    guard_pages = draw.pick([None, "end", "start"])
    return Call(entry, args, variant, bool(pin), ctor, guard_pages)


def sweep_calls(entry: EntryPoint, guard, friendly: bool):
    """Deterministic calls: one valid setting, then each parameter in turn at
    each of its edge values with the others left valid."""
    import random

    w = _world(entry, RandomDraw(random.Random(f"{entry.name} {friendly}")), guard, 0.0,
               friendly)
    w._cache["N"] = 2 if friendly else 1
    variant = None if entry.attr.startswith("_") else (ext._isa_levels()[-1], 0)
    ctor, base = _ctor_and_args(w, entry)

    ends = itertools.cycle(["end", "start"])

    def call(values, ctor_values, bad, guard_pages=True):
        args = Args()
        args.values = values
        args.type_error_ok = bad
        _big(args)
        c = None
        if ctor is not None:
            c = Args()
            c.values = ctor_values
        return Call(entry, args, variant, False, c, next(ends) if guard_pages else None)

    yield call(dict(base.values), ctor and dict(ctor.values), False)
    for owner, params in (("ctor", _ctor_params(entry)), ("args", entry.params)):
        for p in params:
            source = ctor if owner == "ctor" else base
            for v, bad in edge_candidates(entry.name, p, source.values[p.name]):
                values = dict(base.values)
                ctor_values = ctor and dict(ctor.values)
                (ctor_values if owner == "ctor" else values)[p.name] = v
                # sizes come from arrays and ints: those calls read against guard pages
                yield call(values, ctor_values, bad, friendly and p.kind != "float")


# --------------------------------------------------------------------------- source of a call


_SRC_CACHE: dict[int, tuple[np.ndarray, str]] = {}  # id -> (array kept alive, source)


def _src_array(a: np.ndarray) -> str:
    hit = _SRC_CACHE.get(id(a))
    if hit is not None and hit[0] is a:
        return hit[1]
    text = _src_array_text(a)
    if len(_SRC_CACHE) < 10000:
        _SRC_CACHE[id(a)] = (a, text)
    return text


def _src_array_text(a: np.ndarray) -> str:
    values = a.tolist()
    base = f"np.array({values!r}, dtype={a.dtype.str!r}).reshape({a.shape!r})"
    if a.ndim >= 2 and a.flags.f_contiguous and not a.flags.c_contiguous:
        return f"np.asfortranarray({base})"
    if not a.flags.c_contiguous:
        return f"np.repeat({base}, 2, axis=-1)[..., ::2]"
    return base


class Source:
    """Python source that repeats a call: arrays first, by name."""

    def __init__(self):
        self.lines = ["import numpy as np", "from numpy import nan, inf",
                      "from quix import _quix_ext as ext, _core as core"]
        self.names = {}

    def value(self, v) -> str:
        if isinstance(v, np.ndarray):
            if id(v) not in self.names:
                name = f"a{len(self.names)}"
                self.names[id(v)] = name
                self.lines.append(f"{name} = {_src_array(v)}")
            return self.names[id(v)]
        return repr(v)

    def call(self, target: str, entry: EntryPoint, values: dict) -> str:
        if entry.positional:
            inner = ", ".join(self.value(values[p.name]) for p in entry.params)
        else:
            inner = ", ".join(f"{k}={self.value(v)}" for k, v in values.items())
        return f"{target}({inner})"


def call_source(call: Call) -> str:
    s = Source()
    e = call.entry
    mod = e.module
    if call.guard_pages:
        s.lines.append(f"# (each contiguous array was copied to {call.guard_pages} at an "
                       "unreadable page: fuzzing.against_guard_page)")
    if call.variant:
        s.lines.append(f"{mod}._set_kernel_variant({call.variant[0]!r}, {call.variant[1]!r})")
    if call.pin:
        v = call.args.values
        s.lines.append("pin = ext._pin_field(" + ", ".join(
            s.value(v[k]) for k in ("R_grid", "Z_grid", "Phi_grid", "BR", "BZ", "BPhi")) + ")")
    if e.cls is None:
        text = s.call(f"{mod}.{e.attr}", e, call.args.values)
    elif e.attr == "__init__":
        text = s.call(f"{mod}.{e.cls}", e, call.args.values)
    else:
        handle = s.call(f"{mod}.{e.cls}", ENTRY_POINTS[f"{mod}.{e.cls}"], call.ctor.values)
        text = s.call(f"{handle}.{e.attr}", e, call.args.values)
    return "\n".join(s.lines + [f"out = {text}"]) + "\n"


def perform(call: Call):
    """Runs the call; returns its result or the exception it raised."""
    e = call.entry
    values = call.args.values
    ctor_values = call.ctor.values if call.ctor else {}
    if call.guard_pages:
        values, ctor_values = (_against_guard_pages(v, call.guard_pages)
                               for v in (values, ctor_values))
    target = e.target()
    if call.variant:
        MODULES[e.module]._set_kernel_variant(*call.variant)
    keep = None
    if call.pin:
        v = [values[k] for k in ("R_grid", "Z_grid", "Phi_grid", "BR", "BZ", "BPhi")]
        try:
            keep = ext._pin_field(*v)
        except (ValueError, TypeError):
            keep = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            if e.cls is None or e.attr == "__init__":
                if e.positional:
                    return target(*[values[p.name] for p in e.params])
                return target(**values)
            handle = target(**ctor_values)
            return getattr(handle, e.attr)(**values)
        except Exception as exc:  # noqa: BLE001 - judged by the caller
            return exc
        finally:
            del keep


def _against_guard_pages(values: dict, at: str) -> dict:
    """values with each C-contiguous array copied against a guard page (arrays
    shared between arguments stay shared)."""
    copies = {}
    out = {}
    for k, v in values.items():
        if isinstance(v, np.ndarray) and v.flags.c_contiguous and v.dtype.kind in "fiub":
            if id(v) not in copies:
                copies[id(v)] = fuzzing.against_guard_page(v, at)
            v = copies[id(v)]
        out[k] = v
    return out


# --------------------------------------------------------------------------- contracts


def _n(v) -> int:
    return int(np.asarray(v).size)


def _i(v) -> int:
    return int(v)


def _rows(span, step) -> int:
    return int(math.ceil(abs(span) / abs(step))) + 1


def _shapes(result, *layout):
    """result is a tuple of arrays of the given (dtype, shape) pairs."""
    assert isinstance(result, tuple), f"expected a tuple, got {type(result).__name__}"
    assert len(result) == len(layout), f"expected {len(layout)} outputs, got {len(result)}"
    for k, (out, (dtype, shape)) in enumerate(zip(result, layout)):
        _array(out, dtype, shape, k)


def _array(out, dtype, shape, k=0):
    assert isinstance(out, np.ndarray), f"output {k}: {type(out).__name__}, not an array"
    assert out.dtype == np.dtype(dtype), f"output {k}: dtype {out.dtype}, expected {dtype}"
    assert out.shape == tuple(shape), f"output {k}: shape {out.shape}, expected {tuple(shape)}"
    assert out.flags.c_contiguous, f"output {k} is not C-contiguous"


def _within(a, lo, hi, what):
    a = np.asarray(a)
    assert ((a >= lo) & (a <= hi)).all(), f"{what} outside [{lo}, {hi}]: {a}"


def _in(a, allowed, what):
    assert np.isin(np.asarray(a), list(allowed)).all(), f"{what} not in {allowed}: {a}"


F, I = "float64", "int32"


def _poincare(r, a, turns_name="N_turns"):
    N, T = _n(a["R_seeds"]), _i(a[turns_name])
    _shapes(r, (I, (N,)), (F, (N * T,)), (F, (N * T,)))
    _within(r[0], 0, T, "counts")


def _multi(r, a):
    N, S, T = _n(a["R_seeds"]), _n(a["phi_sections"]), _i(a["N_turns"])
    _shapes(r, (I, (N, S)), (F, (N * S * T,)), (F, (N * S * T,)))
    _within(r[0], 0, T, "counts")


def _newton(r, a, dpm_shape=(4,)):
    N = _n(a["R_seeds"] if "R_seeds" in a else a["R0"])
    _shapes(r, (F, (N,)), (F, (N,)), (F, (N,)), (I, (N,)), (F, (N, *dpm_shape)), (F, (N, 2)),
            (F, (N, 2)), (I, (N,)))
    _in(r[3], (0, 1), "converged")
    _in(r[7], (-1, 0, 1), "point_type")
    assert ((r[3] == 1) == (r[7] != -1)).all(), "point_type -1 exactly for the unconverged"


def _dpk(r, a, wall):
    stride = _i(a.get("record_stride", 1))
    n = (_i(a["max_returns"]) + stride - 1) // stride
    layout = [(I, (n,)), (F, (n,)), (F, (n,)), (F, (n,)), (F, (n, 4)), (F, (n, 2)), (I, (n,))]
    if wall:
        layout += [(F, (4,)), (I, (1,))]
    _shapes(r, *layout)
    _in(r[6], (0, 1), "alive")
    if wall:
        _in(r[8], (0, 1, 2), "term")


def _core_rows(a):
    return _n(a["R0"])


CONTRACTS: dict[str, Callable] = {
    "ext.point_in_wall": lambda r, a: _is(r, bool),
    "ext.rk4_step_test": lambda r, a: (_is(r, tuple), len(r) == 2 or _fail("2 floats"),
                                       [_is(x, float) for x in r]),
    "ext.interp3d_test": lambda r, a: _is(r, float),
    "ext.trace_poincare_batch": _poincare,
    "ext.trace_poincare_batch_twall": _poincare,
    "ext.trace_map_batch_span": lambda r, a: _poincare(r, a, "N_steps"),
    "ext.VectorFieldCylind.trace_map_batch_span": lambda r, a: _poincare(r, a, "N_steps"),
    "ext.trace_poincare_multi": _multi,
    "ext.trace_connection_length_twall": lambda r, a: _shapes(r, *[(F, (_n(a["R_seeds"]),))] * 2),
    "ext.trace_wall_hits_twall": lambda r, a: (
        _shapes(r, *[(F, (_n(a["R_seeds"]),))] * 8, *[(I, (_n(a["R_seeds"]),))] * 2),
        _in(r[8], (0, 1, 2, 3), "term_type_fwd"), _in(r[9], (0, 1, 2, 3), "term_type_bwd")),
    "ext.find_fixed_points_batch": _newton,
    "ext.find_fixed_points_batch_span": _newton,
    "ext.VectorFieldCylind.find_fixed_points_batch_span": _newton,
    "ext.compute_A_matrix_batch": lambda r, a: _array(r, F, (_n(a["R_arr"]), 2, 2)),
    "ext.progress_DX_pol_along_orbit": lambda r, a: _array(r, F, (_n(a["R_traj"]), 2, 2)),
    "ext.progress_delta_X_along_orbit": lambda r, a: _array(r, F, (_n(a["R_traj"]), 2)),
    "ext.evolve_delta_X_cycle_along_cycle": lambda r, a: _array(r, F, (_n(a["R_traj"]), 2)),
    "ext.evolve_delta_X_cycle_along_orbit": lambda r, a: _array(r, F, (_n(a["R_traj"]), 2)),
    "ext.evolve_DPm_along_cycle": lambda r, a: _array(r, F, (_n(a["R_traj"]), 4)),
    "ext.trace_surface_metrics_batch_twall": lambda r, a: (
        _shapes(r, *[(F, (_n(a["R_seeds"]),))] * 7, (I, (_n(a["R_seeds"]),))),
        _in(r[7], (0, 1), "alive")),
    "ext.summarize_profile_objectives": lambda r, a: (
        _is(r, tuple), len(r) == 9 or _fail("9 results"), [_is(x, float) for x in r[:7]],
        _is(r[7], int), _is(r[8], float), _within(r[7], 0, _n(a["r_eff"]), "n_valid")),
    "ext.trace_poincare_beta_sweep": lambda r, a: (
        _shapes(r, (F, (_n(a["R_seeds"]), _n(a["phi_sections"]), _i(a["N_turns"]))),
                (F, (_n(a["R_seeds"]), _n(a["phi_sections"]), _i(a["N_turns"]))),
                (I, (_n(a["R_seeds"]), _n(a["phi_sections"])))),
        _within(r[2], 0, _i(a["N_turns"]), "counts")),
    "ext.trace_orbit_along_phi": lambda r, a: (
        _shapes(r, *[(F, (_rows(a["phi_span"], a["dphi_out"]),))] * 3,
                (F, (_rows(a["phi_span"], a["dphi_out"]), 4)),
                (I, (_rows(a["phi_span"], a["dphi_out"]),))),
        _in(r[4], (0, 1), "alive")),
    "ext.trace_poincare_dpk_growth": lambda r, a: _dpk(r, a, False),
    "ext.trace_poincare_dpk_growth_twall": lambda r, a: _dpk(r, a, True),
    "ext.compute_cycle_perturbation_shift": lambda r, a: (
        _shapes(r, *[(F, (_rows(a["phi_span"], a["dphi_out"]),))] * 3,
                (F, (_rows(a["phi_span"], a["dphi_out"]), 4)),
                (F, (_rows(a["phi_span"], a["dphi_out"]), 2)),
                (F, (_rows(a["phi_span"], a["dphi_out"]), 2)), (F, (2,)),
                (I, (_rows(a["phi_span"], a["dphi_out"]),))),
        _in(r[7], (0, 1), "alive")),
    "ext.coil_circular_field": lambda r, a: _shapes(
        r, *[("float32", (np.asarray(a["xyz"]).shape[0],))] * 3),
    "ext.coil_biot_savart": lambda r, a: _shapes(
        r, *[("float32", (np.asarray(a["xyz"]).shape[0],))] * 3),
    "ext.cuda_backend_available": lambda r, a: _is(r, bool),
    "ext.VectorFieldCylind": lambda r, a: (
        (r.nR, r.nZ, r.nPhi) == (_n(a["R"]), _n(a["Z"]), _n(a["Phi"]))
        or _fail(f"counts {(r.nR, r.nZ, r.nPhi)}")),
    "ext._isa_levels": lambda r, a: (_is(r, list), [_is(x, str) for x in r]),
    "ext._kernel_variant": lambda r, a: (_is(r[0], str), _is(r[1], int)),
    "ext._set_kernel_variant": lambda r, a: (_is(r[0], str), _is(r[1], int)),
    "ext._pin_field": lambda r, a: _is(r, ext._PinnedField),
    "core._pin_spline": lambda r, a: _is(r, _core._PinnedSpline),
    "core._isa_levels": lambda r, a: (_is(r, list), [_is(x, str) for x in r]),
    "core._kernel_variant": lambda r, a: (_is(r[0], str), _is(r[1], int)),
    "core._set_kernel_variant": lambda r, a: (_is(r[0], str), _is(r[1], int)),
    "core.biot_savart_f64": lambda r, a: _array(r, F, (np.asarray(a["xyz"]).shape[0], 3)),
    "core.find_fixed_points": lambda r, a: _newton(r, a, (2, 2)),
    "core.spline_coefficients": lambda r, a: _array(
        r, F, ((_i(a["nR"]) + 2) * (_i(a["nZ"]) + 2) * max(_i(a["nPhi"]) - 1, 1),)),
    "core.spline_eval": lambda r, a: _array(
        r, F, (np.asarray(a["points"]).shape[0], 12 if a.get("grad") else 3)),
    "core.trace_connection": lambda r, a: (
        _shapes(r, *[(F, (_core_rows(a),))] * 8, *[(I, (_core_rows(a),))] * 2)),
    "core.trace_poincare": lambda r, a: (
        _shapes(r, (I, (_core_rows(a), _n(a["sections"]))),
                *[(F, (_core_rows(a), _n(a["sections"]), _i(a["turns"])))] * 2),
        _within(r[0], 0, _i(a["turns"]), "counts")),
    "core.trace_span_map": lambda r, a: (
        _shapes(r, (I, (_core_rows(a),)), *[(F, (_core_rows(a), _i(a["iterates"])))] * 2),
        _within(r[0], 0, _i(a["iterates"]), "counts")),
    "core.trace_surface_metrics": lambda r, a: (
        _shapes(r, *[(F, (_core_rows(a),))] * 7, (I, (_core_rows(a),))),
        _in(r[7], (0, 1), "alive")),
    "core.trace_tangent_growth": lambda r, a: _tangent_growth(r, a),
    "core.trace_perturbation_response": lambda r, a: _perturbation(r, a),
}


def _tangent_growth(r, a):
    N = _core_rows(a)
    m = (_i(a["max_returns"]) + _i(a["stride"]) - 1) // _i(a["stride"])
    _shapes(r, (I, (N, m)), (F, (N, m)), (F, (N, m)), (F, (N, m, 2, 2)), (I, (N, m)),
            (F, (N, 4)), (I, (N,)))
    _in(r[6], (0, 1, 2), "term")


def _perturbation(r, a):
    N = _core_rows(a)
    m = _rows(a["span"], a["dphi_out"])
    _shapes(r, (F, (N, m)), (F, (N, m)), (F, (N, m, 2, 2)), (F, (N, m, 2)), (I, (N, m)))


def _is(x, t):
    assert isinstance(x, t), f"{type(x).__name__} where {t.__name__} was expected"


def _fail(what):
    raise AssertionError(f"expected {what}")


def generic_contract(result, args):
    """What any entry point returns: None, scalars, strings, arrays, tuples of them."""
    items = result if isinstance(result, (tuple, list)) else (result,)
    for x in items:
        if isinstance(x, np.ndarray):
            assert x.flags.c_contiguous, "output is not C-contiguous"


# --------------------------------------------------------------------------- judging an outcome

_ALL_PARAM_NAMES = {p.name for e in ENTRY_POINTS.values() for p in e.params}
# Names messages may use besides the parameters: sizes the wrappers form, and
# names the wrappers are documented to use for some parameters.
_DERIVED_NAMES = {"N", "nR", "nZ", "nPhi", "n_sec", "N_seg", "All"}
_MESSAGE_ALIASES = {
    "ext.evolve_delta_X_cycle_along_cycle": {"delta_X0": "delta_X_cyc0"},
    "ext.evolve_delta_X_cycle_along_orbit": {"delta_X0": "delta_X_cyc0"},
    "ext.VectorFieldCylind": {"R_grid": "R", "Z_grid": "Z", "Phi_grid": "Phi"},
}
_SUBJECT_END = re.compile(r" (must|have|has|needs|need|takes|do|does) ")


def allowed_errors(call: Call) -> tuple[type, ...]:
    e = call.entry
    allowed = [RuntimeError] if e.module == "ext" else [ValueError]
    if (e.cls or e.attr).startswith("_"):
        allowed = [ValueError]
        if any(p.kind == "object" for p in e.params):
            allowed.append(RuntimeError)  # the binding layer's failed casts
    if call.args.type_error_ok:
        allowed.append(TypeError)
    if call.args.memory_error_ok:
        allowed.append(MemoryError)
    return tuple(allowed)


def check_message(call: Call, exc: Exception):
    e = call.entry
    msg = str(exc)
    assert msg.strip(), "an empty error message"
    if not isinstance(exc, (RuntimeError, ValueError)):
        return
    params = {p.name for p in e.params} | known_misnamed(e.name)
    if call.ctor is not None:
        params |= set(call.ctor.values) | {"R", "Z", "Phi"}
    aliases = _MESSAGE_ALIASES.get(e.name, {})
    if e.cls and e.attr != "__init__":
        aliases = {**_MESSAGE_ALIASES.get(f"{e.module}.{e.cls}", {}), **aliases}
    m = _SUBJECT_END.search(msg)
    subject = msg[:m.start()] if m else ""
    for token in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", subject):
        token = aliases.get(token, token)
        named = token in _ALL_PARAM_NAMES or "_" in token or token != token.lower()
        if named and token not in params and token not in _DERIVED_NAMES:
            raise AssertionError(f"the message {msg!r} names {token!r}, not a parameter "
                                 f"of {e.name}")
    cont = re.fullmatch(r"(\w+) must be C-contiguous", msg)
    if cont:
        name = aliases.get(cont.group(1), cont.group(1))
        values = dict(call.ctor.values if call.ctor else {}) | call.args.values
        v = values.get(name)
        assert isinstance(v, np.ndarray) and v.size and not v.flags.c_contiguous, \
            f"{msg!r}, but {name} is {'absent' if v is None else 'contiguous'}"


def judge(call: Call, outcome, description: str):
    """Raises AssertionError, with the source of the call, when the outcome breaks the contract."""
    try:
        if isinstance(outcome, BaseException):
            allowed = allowed_errors(call)
            if not isinstance(outcome, allowed):
                raise AssertionError(f"{type(outcome).__name__}: {outcome} "
                                     f"(allowed: {', '.join(t.__name__ for t in allowed)})")
            check_message(call, outcome)
            return
        contract = CONTRACTS.get(call.entry.name, generic_contract)
        contract(outcome, call.args.values)
    except AssertionError as err:
        raise AssertionError(f"{call.entry.name}: {err}\n--- the call:\n{description}") from None


# --------------------------------------------------------------------------- child-side targets


def _settings(examples: int):
    campaign = os.environ.get("QUIX_FUZZ_SEED", "")
    return settings(max_examples=examples, derandomize=not campaign, database=None,
                    deadline=None, print_blob=False,
                    suppress_health_check=list(HealthCheck))


def _campaign(test):
    campaign = os.environ.get("QUIX_FUZZ_SEED", "")
    if campaign and campaign != "random":
        return seed(int(campaign))(test)
    return test


def _child_setup():
    warnings.simplefilter("ignore")
    # the binding layer's TypeError messages print every argument: keep that short
    np.set_printoptions(threshold=8, edgeitems=1)
    fuzzing.limit_address_space(6 << 30)


def fuzz_case(name: str, guard):
    """Child side: the hypothesis loop of one entry point."""
    _child_setup()
    entry = ENTRY_POINTS[name]
    stats = {"returned": 0, "calls": 0}
    for friendly in (True, False):
        for call in sweep_calls(entry, guard, friendly):
            if hits_known_fault(call):
                continue
            description = call_source(call)
            judge(call, guard(description, perform, call), description)
        _SRC_CACHE.clear()

    @_campaign
    @_settings(EXAMPLES if entry.params else 1)
    @given(st.data())
    def run(data):
        call = build_call(entry, Draw(data), guard)
        assume(not hits_known_fault(call))
        _SRC_CACHE.clear()
        description = call_source(call)
        outcome = guard(description, perform, call)
        stats["calls"] += 1
        stats["returned"] += not isinstance(outcome, BaseException)
        judge(call, outcome, description)

    run()
    # The coherent settings must carry a good share of the calls into the
    # kernels (a share that a short run may miss by chance).
    assert stats["calls"] < 50 or stats["returned"] >= 0.15 * stats["calls"], \
        f"{name}: only {stats['returned']} of {stats['calls']} calls returned"


COMPONENTS = {"BR", "BZ", "BPhi", "BR_base", "BZ_base", "BPhi_base", "dBR", "dBZ", "dBPhi",
              "BR_pert", "BZ_pert", "BPhi_pert", "data", "c0", "c1", "c2", "p0", "p1", "p2",
              "cBR", "cBZ", "cBPhi", "values"}
LEAK_WARMUP, LEAK_CALLS = 5, 60
LEAK_LIMIT = 4 << 20  # bytes of resident growth over LEAK_CALLS calls
# Under AddressSanitizer freed memory waits in a quarantine before reuse, so
# the resident size grows without a leak: there only live NumPy data counts.
if os.environ.get("QUIX_SANITIZER") == "address":
    LEAK_LIMIT = float("inf")
LEAK_TRACED_LIMIT = 1 << 10  # bytes of NumPy array data: any output leaked per call


def leak_calls(entry: EntryPoint, guard) -> dict[str, Call]:
    """A valid call on a 24 x 24 x 16 grid whose components arrive as float32
    (so each call converts 74 kB per component), the same call with its
    first array a view with a step, and with a string for its last parameter."""
    import random

    w = _world(entry, RandomDraw(random.Random(f"leak {entry.name}")), guard, 0.0, True)
    w._cache["N"] = 8
    w._cache["axes"] = (np.linspace(1.0, 2.0, 24), np.linspace(-0.5, 0.5, 24),
                        np.linspace(0.0, TWO_PI, 16))
    variant = None if entry.attr.startswith("_") else (ext._isa_levels()[-1], 0)
    ctor, base = _ctor_and_args(w, entry)
    for args in (ctor, base):
        if args is not None:
            for k, v in args.values.items():
                if k in COMPONENTS and entry.attr not in ("_pin_field", "_pin_spline"):
                    args.values[k] = np.asarray(v, dtype=np.float32)
    calls = {"valid": Call(entry, base, variant, False, ctor)}
    arrays = [p.name for p in entry.params if p.kind.endswith("array")]
    if arrays:
        a = Args()
        a.values = dict(base.values)
        v = np.asarray(a.values[arrays[0]])
        a.values[arrays[0]] = np.repeat(v.reshape(-1), 2)[::2] if v.size else v
        calls["strided"] = Call(entry, a, variant, False, ctor)
    if entry.params:
        a = Args()
        a.values = dict(base.values)
        a.values[entry.params[-1].name] = "not a number"
        a.type_error_ok = True
        calls["wrong type"] = Call(entry, a, variant, False, ctor)
    return calls


def _numpy_data() -> int:
    """Bytes of NumPy array data alive, as tracemalloc sees them."""
    import tracemalloc

    snap = tracemalloc.take_snapshot().filter_traces(
        [tracemalloc.DomainFilter(True, np.lib.tracemalloc_domain)])
    return sum(t.size for t in snap.traces)


def leak_case(name: str, guard):
    """Child side: resident memory must not grow over repeated identical calls."""
    import gc
    import tracemalloc

    _child_setup()
    gc.collect()
    gc.freeze()  # the modules' objects: later collections only look at the calls'
    for label, call in leak_calls(ENTRY_POINTS[name], guard).items():
        description = call_source(call)
        # the binding layer's TypeError message prints every argument: fewer calls
        calls = LEAK_CALLS // 3 if label == "wrong type" else LEAK_CALLS
        tracemalloc.start()
        for k in range(LEAK_WARMUP + calls):
            if k == LEAK_WARMUP:
                gc.collect()
                rss, traced = fuzzing.resident_bytes(), _numpy_data()
            outcome = guard(description, perform, call)
            if k == 0:
                judge(call, outcome, description)
            del outcome
        gc.collect()
        rss = fuzzing.resident_bytes() - rss
        traced = _numpy_data() - traced
        tracemalloc.stop()
        assert rss < LEAK_LIMIT and traced < LEAK_TRACED_LIMIT, (
            f"{name} ({label}): over {calls} calls the resident memory grew by "
            f"{rss >> 10} kB and the data of live NumPy arrays by {traced} B; the call:\n"
            f"{description}")


# Calls whose outputs need more memory than the child may have: counts just
# under the 2^31-element limits, with the few seeds that make the product large.
_BIG_SEEDS = {"R_seeds": np.full(2**15, 1.5), "Z_seeds": np.zeros(2**15)}
_BIG_TURNS = 2**16 - 1  # 2^15 seeds x (2^16 - 1) turns = 2^31 - 2^15 elements
MEMORY_CALLS = {
    "ext.trace_poincare_batch": {**_BIG_SEEDS, "N_turns": _BIG_TURNS},
    "ext.trace_poincare_batch_twall": {**_BIG_SEEDS, "N_turns": _BIG_TURNS},
    "ext.trace_poincare_multi": {**_BIG_SEEDS, "phi_sections": np.zeros(1),
                                 "N_turns": _BIG_TURNS},
    "ext.trace_poincare_beta_sweep": {**_BIG_SEEDS, "phi_sections": np.zeros(1),
                                      "N_turns": _BIG_TURNS},
    "ext.trace_map_batch_span": {**_BIG_SEEDS, "N_steps": _BIG_TURNS},
    "ext.VectorFieldCylind.trace_map_batch_span": {**_BIG_SEEDS, "N_steps": _BIG_TURNS},
    "ext.trace_orbit_along_phi": {"phi_span": float(I32_MAX - 2), "dphi_out": 1.0},
    "ext.compute_cycle_perturbation_shift": {"phi_span": float(I32_MAX - 2), "dphi_out": 1.0},
    "ext.trace_poincare_dpk_growth": {"max_returns": I32_MAX - 2, "record_stride": 1},
    "ext.trace_poincare_dpk_growth_twall": {"max_returns": I32_MAX - 2, "record_stride": 1},
    "core.trace_poincare": {"R0": np.full(1, 1.5), "Z0": np.zeros(1),
                            "sections": np.zeros(1), "turns": I32_MAX},
    "core.trace_span_map": {"R0": np.full(1, 1.5), "Z0": np.zeros(1), "iterates": I32_MAX},
    "core.trace_tangent_growth": {"R0": np.full(1, 1.5), "Z0": np.zeros(1),
                                  "max_returns": I32_MAX, "stride": 1},
    "core.trace_perturbation_response": {"R0": np.full(1, 1.5), "Z0": np.zeros(1),
                                         "dX0": np.zeros((1, 2)), "span": 9e7,
                                         "dphi_out": 0.1},
}


def memory_case(name: str, guard):
    """Child side: with 1 GB of address space to spare, a call that needs far
    more for its outputs raises MemoryError."""
    import random

    entry = ENTRY_POINTS[name]
    w = _world(entry, RandomDraw(random.Random(f"memory {name}")), guard, 0.0, True)
    w._cache["N"] = 1
    ctor, args = _ctor_and_args(w, entry)
    args.values.update(MEMORY_CALLS[name])
    call = Call(entry, args, None, False, ctor)
    description = call_source(call)
    fuzzing.limit_address_space(1 << 30)
    outcome = guard(description, perform, call)
    assert isinstance(outcome, MemoryError), (
        f"{name}: {type(outcome).__name__} {str(outcome)[:300]} where MemoryError was "
        f"expected, from\n{description}")


# --------------------------------------------------------------------------- tests


def test_every_entry_point_is_found():
    names = set(ENTRY_POINTS)
    for mod_name, mod in MODULES.items():
        for attr in dir(mod):
            obj = getattr(mod, attr)
            if not attr.startswith("__") and callable(obj) and not isinstance(obj, type):
                assert f"{mod_name}.{attr}" in names
    for required in ("ext.VectorFieldCylind", "ext.VectorFieldCylind.trace_map_batch_span",
                     "ext.VectorFieldCylind.find_fixed_points_batch_span",
                     "ext.trace_poincare_batch", "core.trace_poincare", "ext._pin_field"):
        assert required in names
    # every parameter kind is one the generator knows
    kinds = {p.kind for e in ENTRY_POINTS.values() for p in e.params}
    assert kinds <= {"farray", "f32array", "i64array", "ndarray", "float", "int", "bool", "str",
                     "object"}


def test_fuzz_entry_points():
    results = fuzzing.run_cases(__file__, "fuzz_case", sorted(ENTRY_POINTS),
                                call_timeout=CALL_TIMEOUT, timeout=600 + 2 * EXAMPLES, workers=2)
    assert fuzzing.all_passed(results), fuzzing.report(results)


def test_no_leaks():
    results = fuzzing.run_cases(__file__, "leak_case", sorted(ENTRY_POINTS),
                                call_timeout=CALL_TIMEOUT, timeout=600, workers=2)
    assert fuzzing.all_passed(results), fuzzing.report(results)


def test_unallocatable_outputs_raise_memory_error():
    assert set(MEMORY_CALLS) <= set(ENTRY_POINTS)
    results = fuzzing.run_cases(__file__, "memory_case", sorted(MEMORY_CALLS),
                                call_timeout=CALL_TIMEOUT, timeout=300)
    assert fuzzing.all_passed(results), fuzzing.report(results)


def test_runner_reports_crashes_and_hangs(tmp_path):
    script = tmp_path / "target.py"
    script.write_text(
        "import ctypes, time\n"
        "def case(name, guard):\n"
        "    if name == 'crash':\n"
        "        guard('read address 8', ctypes.string_at, 8)\n"
        "    elif name == 'hang':\n"
        "        guard('sleep for a minute', time.sleep, 60)\n"
        "    elif name == 'fail':\n"
        "        guard('nothing', int)\n"
        "        raise AssertionError('wrong output')\n"
        "    else:\n"
        "        guard('nothing', int)\n")
    cases = ["ok", "crash", "hang", "fail", "after"]
    results = fuzzing.run_cases(script, "case", cases, call_timeout=1, timeout=60)
    assert [r.status for r in results] == ["passed", "crashed", "hung", "failed", "passed"]
    # (AddressSanitizer reports the fault and aborts)
    assert "read address 8" in results[1].detail
    assert any(sig in results[1].detail for sig in ("SIGSEGV", "SIGABRT"))
    assert "sleep for a minute" in results[2].detail
    assert "wrong output" in results[3].detail
    assert fuzzing.report(results).startswith("3 of 5 cases did not pass")
