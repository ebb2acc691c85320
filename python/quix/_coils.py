"""Coil sets: filaments and circular loops, their field, and MAKEGRID coils files.

    coils = quix.Coils.from_makegrid("coils.example")
    B = coils.B(xyz)                                  # (n, 3) Cartesian, tesla
    field = coils.field(R, Z, Phi, progress=True)     # a quix.Field over one period
    coils.with_currents({1: 1.2e4}).to_makegrid("scaled.coils")

A coil set holds filaments (polylines of straight segments, closed when the
last point repeats the first) and circular loops. Every coil carries its own
current and belongs to a numbered group; see `Coils` for how group currents
are set.

The field is computed in double precision by default (a compiled, threaded
Biot-Savart sum over all filaments, and the loops' elliptic-integral field);
``precision="single"`` uses the single-precision coil functions instead.
"""

from __future__ import annotations

import math
import multiprocessing
import numbers
import os
import re
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Mapping, Sequence

import numpy as np

from . import _quix_ext as _ext
from ._check import INT32_MAX, as_axis, as_float_array, check_int, check_real
from ._field import AXIS_RTOL, PERIOD_RTOL, Field

__all__ = ["Coils", "Filament", "Loop"]

# Work of one chunk of field points, counted in segment-point evaluations of
# the compiled functions (about 7 ns each, so a chunk is about 0.3 s), and the
# work below which the field is computed in this process rather than in
# worker processes.
CHUNK_WORK = 5e7
IN_PROCESS_WORK = 2e7
# A loop costs about as much as this many straight segments.
LOOP_COST = 16
# Work of one chunk of the double-precision sum per thread (segment-point
# evaluations, about 1.6 ns each: a quarter of a second).
DOUBLE_CHUNK_WORK = 1.5e8
# Phi planes of a grid when none are given (closing plane included).
DEFAULT_NPHI = 33


# -- coils ------------------------------------------------------------------------------

def _group(value, name: str) -> int:
    return check_int(value, name)


def _name(value, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, got {type(value).__name__}")
    return value


def _vector(value, name: str) -> np.ndarray:
    v = as_float_array(value, name)
    if v.shape != (3,):
        raise ValueError(f"{name} must have 3 components (x, y, z), got shape {v.shape}")
    if not np.isfinite(v).all():
        raise ValueError(f"{name} must be finite")
    return v


def _readonly(a: np.ndarray) -> np.ndarray:
    a = np.array(a, dtype=np.float64, order="C", copy=True)
    a.flags.writeable = False
    return a


@dataclass(frozen=True, eq=False)
class Filament:
    """A polyline conductor: points (n >= 2, 3) in metres, Cartesian.

    The current (A) flows from points[0] towards points[-1] along the n - 1
    straight segments; the filament is closed when its last point repeats
    the first. group is the coil group's number, name the group's name.
    """

    points: np.ndarray
    current: float
    group: int = 1
    name: str = ""

    def __post_init__(self):
        p = as_float_array(self.points, "points")
        if p.ndim != 2 or p.shape[1] != 3:
            raise ValueError(f"points must have shape (n, 3), got {p.shape}")
        if len(p) < 2:
            raise ValueError(f"a filament needs at least 2 points, got {len(p)}")
        if not np.isfinite(p).all():
            raise ValueError("points must be finite")
        object.__setattr__(self, "points", _readonly(p))
        object.__setattr__(self, "current", check_real(self.current, "current"))
        object.__setattr__(self, "group", _group(self.group, "group"))
        object.__setattr__(self, "name", _name(self.name, "name"))

    @property
    def closed(self) -> bool:
        return bool(np.array_equal(self.points[0], self.points[-1]))

    @property
    def n_segments(self) -> int:
        return len(self.points) - 1

    def segments(self) -> tuple[np.ndarray, np.ndarray]:
        """(starts, ends), each (n - 1, 3)."""
        return self.points[:-1], self.points[1:]

    def _replace(self, current: float) -> "Filament":
        f = object.__new__(Filament)
        for k, v in (("points", self.points), ("current", float(current)),
                     ("group", self.group), ("name", self.name)):
            object.__setattr__(f, k, v)
        return f

    def __repr__(self) -> str:
        return (f"Filament({len(self.points)} points, current={self.current:g}, "
                f"group={self.group}, name={self.name!r}{', closed' if self.closed else ''})")


@dataclass(frozen=True, eq=False)
class Loop:
    """A circular loop: centre (3,) and axis (3,) in Cartesian coordinates
    (the axis is normalised), radius (m) and current (A); a positive current
    makes a field along +axis at the centre."""

    center: np.ndarray
    axis: np.ndarray
    radius: float
    current: float
    group: int = 1
    name: str = ""

    def __post_init__(self):
        c = _vector(self.center, "center")
        a = _vector(self.axis, "axis")
        norm = float(np.linalg.norm(a))
        if not norm > 0:
            raise ValueError("axis must be a nonzero vector")
        object.__setattr__(self, "center", _readonly(c))
        object.__setattr__(self, "axis", _readonly(a / norm))
        object.__setattr__(self, "radius", check_real(self.radius, "radius", positive=True))
        object.__setattr__(self, "current", check_real(self.current, "current"))
        object.__setattr__(self, "group", _group(self.group, "group"))
        object.__setattr__(self, "name", _name(self.name, "name"))

    def polygon(self, n: int) -> Filament:
        """The loop as a closed regular polygon of n segments with its vertices
        on the circle (same current, group and name)."""
        n = check_int(n, "n", minimum=3)
        ax = self.axis
        # e1 x e2 = axis, so the polygon runs the way the current does
        ref = np.array([0.0, 0.0, 1.0]) if abs(ax[2]) < 0.9 else np.array([1.0, 0.0, 0.0])
        e1 = np.cross(ax, ref)
        e1 /= np.linalg.norm(e1)
        e2 = np.cross(ax, e1)
        t = 2.0 * math.pi * np.arange(n) / n
        pts = self.center + self.radius * (np.cos(t)[:, None] * e1 + np.sin(t)[:, None] * e2)
        pts = np.vstack([pts, pts[:1]])
        return Filament(pts, self.current, self.group, self.name)

    def _replace(self, current: float) -> "Loop":
        lp = object.__new__(Loop)
        for k in ("center", "axis", "radius", "group", "name"):
            object.__setattr__(lp, k, getattr(self, k))
        object.__setattr__(lp, "current", float(current))
        return lp

    def __repr__(self) -> str:
        c = ", ".join(f"{v:g}" for v in self.center)
        a = ", ".join(f"{v:g}" for v in self.axis)
        return (f"Loop(center=({c}), axis=({a}), radius={self.radius:g}, "
                f"current={self.current:g}, group={self.group}, name={self.name!r})")


class Coils:
    """A coil set: filaments and circular loops in groups, with nfp field periods.

    Parameters
    ----------
    filaments : sequence of Filament
    loops : sequence of Loop
    nfp : int
        Field periods of the set (the `periods` of a coils file); the default
        toroidal span of `field` is 2*pi/nfp. The coils themselves are all
        given explicitly: nothing is repeated over the periods.

    Currents and groups
    -------------------
    Every coil carries its own current (A), as read from the file or given
    to Filament / Loop. Coils with the same group number form a group; the
    group's current ``currents[g]`` is the current of its first coil with a
    nonzero current (filaments first, in order, then loops), or 0 when all
    of them carry 0. ``with_currents({g: I})`` multiplies every coil of
    group g by I / currents[g]: the ratios within the group (the alternating
    signs of helical windings, a coil run at half current) are kept, and the
    group's first coil carries exactly I. In a group whose coils all carry
    0, every coil gets I.

    Accuracy
    --------
    With ``precision="double"`` (the default of `B` and `field`) the
    filaments' field is one compiled double-precision sum over every
    segment (the closed-form field of a straight segment, threaded over
    the points) and each loop's field comes from its complete elliptic
    integrals in double precision: the relative error is a few times 1e-15
    away from the wires, growing as 1/(distance to the wire) near them. A
    point on a segment gets no field from that segment.

    With ``precision="single"`` each coil's field is computed in single
    precision by the compiled coil functions (coil geometry, currents and field points rounded to float32,
    the sum over a filament's segments in float32) and the coils are summed
    in double precision. Far from the wires (as far as the coil is large)
    the error of one coil's field is about 1e-6 of that field; nearer, the
    float32 rounding of the positions (6e-8 of the coordinates) dominates
    and the error grows as 1/(distance to the wire). The tests hold every
    point to |dB| <= (3e-6 + 1e-7 * r/d) * sum over coils of |B_coil|, with
    r the size of the coordinates (m) and d the distance to the nearest
    wire (m). For a 0.5 m polygon and a helix, with r = 1.5 m, the largest
    error found was 5e-6 of that sum at d >= 1 cm and 1.2e-6 at d >= 30 cm.
    A straight segment gives no field at points within 0.5 mm of its ends.

    Coils objects never change; `with_currents` returns a new one.
    """

    __slots__ = ("filaments", "loops", "nfp", "_plan", "_arrays")

    def __init__(self, filaments: Iterable[Filament] = (), loops: Iterable[Loop] = (),
                 nfp: int = 1):
        fil = _typed_tuple(filaments, "filaments", Filament)
        lps = _typed_tuple(loops, "loops", Loop)
        self.filaments: tuple[Filament, ...] = fil
        self.loops: tuple[Loop, ...] = lps
        self.nfp: int = check_int(nfp, "nfp", minimum=1)
        self._plan = None
        self._arrays = None

    # -- construction ---------------------------------------------------------------

    @classmethod
    def from_makegrid(cls, path) -> "Coils":
        """Reads a MAKEGRID coils file.

        The file holds ``periods N`` (optional, 1 when absent), ``begin
        filament``, an optional ``mirror TOKEN`` line (any token; nothing is
        mirrored), then the filaments as rows ``x y z I`` and ``end``. A
        filament is a run of rows; the current on a row is that of the
        segment from its point to the next one, and every row of a filament
        must carry the same current. The filament's last row,
        ``x y z I group name``, ends it: its current is ignored (it is 0 by
        convention), group is an integer and name the rest of the line.
        Keywords are case-insensitive; numbers may use a Fortran D exponent
        (1.0D+00). Blank lines are allowed before ``begin filament`` and
        after ``end``, not inside the block. Any other departure raises
        ValueError naming the line.
        """
        path = _path(path)
        data = path.read_bytes()
        if b"\x00" in data:
            raise ValueError(f"{path}: not a text coils file (it holds binary data)")
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError as e:
            raise ValueError(f"{path}: not a text coils file (not UTF-8 text at byte "
                             f"{e.start})") from None
        try:
            nfp, filaments = _parse_makegrid(text)
        except ValueError as e:
            raise ValueError(f"{path}: {e}") from None
        return cls(filaments, (), nfp)

    @classmethod
    def from_segments(cls, filaments=(), loops=(), *, nfp: int = 1,
                      filament_group: int | Sequence[int] = 1,
                      loop_group: int | Sequence[int] = 2) -> "Coils":
        """A coil set from straight segments and loop tuples.

        filaments: sequence of (starts, ends, current), starts and ends of
        shape (n_seg, 3); each run of segments where every end is the next
        start becomes one Filament. loops: sequence of (centre, axis, radius,
        current). filament_group and loop_group: one group number for all, or
        one per item. This is the form of `quix._stellarator.coils()`.
        """
        fil_items, loop_items = list(filaments), list(loops)
        fg = _groups_for(filament_group, len(fil_items), "filament_group")
        lg = _groups_for(loop_group, len(loop_items), "loop_group")
        out = []
        for k, item in enumerate(fil_items):
            try:
                starts, ends, current = item
            except (TypeError, ValueError):
                raise TypeError(f"filaments[{k}] must be (starts, ends, current)") from None
            s = as_float_array(starts, f"filaments[{k}] starts")
            e = as_float_array(ends, f"filaments[{k}] ends")
            if s.ndim != 2 or s.shape[1] != 3 or s.shape != e.shape:
                raise ValueError(f"filaments[{k}]: starts and ends must have one shape "
                                 f"(n_seg, 3), got {s.shape} and {e.shape}")
            if len(s) == 0:
                continue
            breaks = np.flatnonzero((e[:-1] != s[1:]).any(axis=1)) + 1
            for a, b in zip(np.r_[0, breaks], np.r_[breaks, len(s)]):
                out.append(Filament(np.vstack([s[a:b], e[b - 1:b]]), current, fg[k]))
        lps = []
        for k, item in enumerate(loop_items):
            try:
                c, a, radius, current = item
            except (TypeError, ValueError):
                raise TypeError(f"loops[{k}] must be (centre, axis, radius, current)") from None
            lps.append(Loop(c, a, radius, current, lg[k]))
        return cls(out, lps, nfp)

    def to_makegrid(self, path, *, loop_segments: int | None = None) -> None:
        """Writes the set as a MAKEGRID coils file that `from_makegrid` reads
        back to the same points, currents, groups and names (numbers are
        written to round-trip exactly).

        The format has no circular loops: with loops in the set, loop_segments
        must be given and each loop is written as a closed regular polygon
        of that many segments (`Loop.polygon`). A name must be one line with
        single spaces between words.
        """
        filaments = list(self.filaments)
        if not filaments and not self.loops:
            raise ValueError("a MAKEGRID coils file holds at least one filament; these coils "
                             "are empty")
        if self.loops:
            if loop_segments is None:
                raise ValueError(
                    f"loop_segments: these coils hold {len(self.loops)} circular loops, "
                    "which a MAKEGRID file cannot hold; pass loop_segments=n to write "
                    "each as a closed polygon of n segments")
            filaments += [lp.polygon(loop_segments) for lp in self.loops]
        for k, f in enumerate(filaments):
            if f.name != " ".join(f.name.split()):
                raise ValueError(f"filament {k}: name {f.name!r} would not read back (a "
                                 "name is one line with single spaces between words)")
        out = [f"periods {self.nfp}", "begin filament", "mirror NIL"]
        for f in filaments:
            cur = repr(f.current)
            pts = f.points.tolist()
            out.extend(f"{x!r} {y!r} {z!r} {cur}" for x, y, z in pts[:-1])
            x, y, z = pts[-1]
            out.append(f"{x!r} {y!r} {z!r} 0.0 {f.group} {f.name}".rstrip())
        out.append("end")
        with open(os.fspath(path), "w", encoding="utf-8", newline="\n") as fh:
            fh.write("\n".join(out) + "\n")

    # -- groups and currents --------------------------------------------------------

    def _coils(self):
        return (*self.filaments, *self.loops)

    @property
    def groups(self) -> tuple[int, ...]:
        """The group numbers, increasing."""
        return tuple(sorted({c.group for c in self._coils()}))

    @property
    def currents(self) -> dict[int, float]:
        """{group: current (A)}: each group's first nonzero coil current (0 if none)."""
        out: dict[int, float] = {}
        for c in self._coils():
            if out.get(c.group, 0.0) == 0.0:
                out[c.group] = c.current
        return {g: out[g] for g in sorted(out)}

    @property
    def group_names(self) -> dict[int, str]:
        """{group: name}: the first non-empty name of each group's coils."""
        out: dict[int, str] = {}
        for c in self._coils():
            if not out.get(c.group):
                out[c.group] = c.name
        return {g: out[g] for g in sorted(out)}

    def with_currents(self, currents) -> "Coils":
        """A copy whose groups carry the given currents (A).

        currents: {group: current} for some or all groups, or a sequence with
        one current per group in the order of `groups`. Each coil of a group
        is scaled by new/old group current (see the class notes).
        """
        groups = self.groups
        if isinstance(currents, Mapping):
            items = list(currents.items())
        elif isinstance(currents, (str, bytes)) or not isinstance(currents, (Sequence, np.ndarray)):
            raise TypeError("currents must be a dict {group: current} or a sequence of one "
                            f"current per group, got {type(currents).__name__}")
        else:
            values = list(np.asarray(currents).tolist()) if isinstance(currents, np.ndarray) \
                else list(currents)
            if len(values) != len(groups):
                raise ValueError(f"currents must have one value per group ({len(groups)}: "
                                 f"groups {_listing(groups)}), got {len(values)}")
            items = list(zip(groups, values))
        new: dict[int, float] = {}
        for g, value in items:
            if isinstance(g, (bool, np.bool_)) or not isinstance(g, numbers.Integral) \
                    or int(g) not in groups:
                raise ValueError(f"currents: no group {g!r} in these coils "
                                 f"(groups {_listing(groups)})")
            new[int(g)] = check_real(value, f"currents[{g!r}]")
        old = self.currents

        def scaled(c):
            if c.group not in new:
                return c
            ref = old[c.group]
            return c._replace(new[c.group] if ref == 0.0 else new[c.group] * (c.current / ref))

        out = Coils.__new__(Coils)
        out.filaments = tuple(scaled(f) for f in self.filaments)
        out.loops = tuple(scaled(lp) for lp in self.loops)
        out.nfp = self.nfp
        out._plan = None
        out._arrays = None
        return out

    @property
    def n_segments(self) -> int:
        return sum(f.n_segments for f in self.filaments)

    def __len__(self) -> int:
        return len(self.filaments) + len(self.loops)

    def __repr__(self) -> str:
        return (f"Coils({len(self.filaments)} filaments, {self.n_segments} segments, "
                f"{len(self.loops)} loops, groups {_listing(self.groups) or 'none'}, "
                f"nfp={self.nfp})")

    def __reduce__(self):
        return (Coils, (self.filaments, self.loops, self.nfp))

    # -- field ----------------------------------------------------------------------

    def _kernel_plan(self) -> tuple:
        """The compiled calls, one per coil, with their float32 inputs."""
        if self._plan is None:
            plan = []
            for f in self.filaments:
                p = f.points.astype(np.float32)
                plan.append(("segments", np.ascontiguousarray(p[:-1]),
                             np.ascontiguousarray(p[1:]), f.current))
            for lp in self.loops:
                plan.append(("loop", (*lp.center.tolist(), *lp.axis.tolist(),
                                      lp.radius, lp.current)))
            self._plan = tuple(plan)
        return self._plan

    def _cost(self) -> float:
        """Work per field point, in segment evaluations."""
        return max(1.0, self.n_segments + LOOP_COST * len(self.loops))

    def _filament_arrays(self):
        """(vertices (V, 3), offsets (n + 1,), currents (n,)) of the filaments."""
        if self._arrays is None:
            fil = self.filaments
            verts = (np.concatenate([f.points for f in fil]) if fil else np.zeros((0, 3)))
            offsets = np.zeros(len(fil) + 1, dtype=np.int64)
            offsets[1:] = np.cumsum([len(f.points) for f in fil])
            currents = np.array([f.current for f in fil], dtype=np.float64)
            self._arrays = (np.ascontiguousarray(verts), offsets, currents)
        return self._arrays

    def _double_sum(self, xyz: np.ndarray, threads: int) -> np.ndarray:
        """(n, 3) Cartesian field in double precision at the (n, 3) points."""
        from . import _core

        verts, offsets, currents = self._filament_arrays()
        if len(currents):
            B = _core.biot_savart_f64(verts, offsets, currents, xyz, threads)
        else:
            B = np.zeros((len(xyz), 3))
        for lp in self.loops:
            B += _loop_field(lp, xyz)
        return B

    def B(self, xyz, *, precision: str = "double", threads: int | None = None) -> np.ndarray:
        """Field (Bx, By, Bz) in tesla, float64, at Cartesian points xyz (m) of
        shape (..., 3); the result has the shape of xyz. precision: "double"
        or "single" (the single-precision coil functions); threads: for the
        double-precision sum (None: every core). Accuracy: see the class
        notes."""
        precision = _precision(precision)
        xyz = as_float_array(xyz, "xyz")
        if xyz.ndim == 0 or xyz.shape[-1] != 3:
            raise ValueError(f"xyz must have shape (..., 3), got {xyz.shape}")
        if precision == "double":
            threads = 0 if threads is None else check_int(threads, "threads", minimum=1,
                                                          maximum=INT32_MAX)
            pts = np.ascontiguousarray(xyz.reshape(-1, 3), dtype=np.float64)
            return self._double_sum(pts, threads).reshape(xyz.shape)
        p32 = np.ascontiguousarray(xyz.reshape(-1, 3), dtype=np.float32)
        cyl = _kernel_sum(self._kernel_plan(), p32)
        return _cartesian(p32, cyl).reshape(xyz.shape)

    def is_stellsym(self, nfp: int | None = None, *, rtol: float = 1e-9) -> bool:
        """Whether the field has nfp-fold stellarator symmetry: periodic over
        2*pi/nfp, BR odd and BZ, BPhi even under (R, phi, Z) -> (R, -phi, -Z),
        tested at 24 points spread over the coils' box (to rtol of the
        largest |B| there)."""
        nfp = self.nfp if nfp is None else check_int(nfp, "nfp", minimum=1)
        pts = [f.points for f in self.filaments] + [lp.center[None] for lp in self.loops]
        if not pts:
            return True
        allp = np.concatenate(pts)
        rho = np.hypot(allp[:, 0], allp[:, 1])
        rng = np.random.default_rng(12345)
        R = rng.uniform(0.3, 0.9, 24) * max(rho.max(), 1e-3)
        Z = rng.uniform(-0.5, 0.5, 24) * max(np.abs(allp[:, 2]).max(), 1e-3)
        phi = rng.uniform(0, 2 * math.pi / nfp, 24)

        def cyl(R, Z, phi):
            B = self.B(np.stack([R * np.cos(phi), R * np.sin(phi), Z], axis=1))
            c, sn = np.cos(phi), np.sin(phi)
            return np.stack([B[:, 0] * c + B[:, 1] * sn, B[:, 2], B[:, 1] * c - B[:, 0] * sn])

        a, b = cyl(R, Z, phi), cyl(R, -Z, -phi)
        shifted = cyl(R, Z, phi + 2 * math.pi / nfp)
        scale = np.abs(a).max()
        return bool(np.abs(a[0] + b[0]).max() <= rtol * scale
                    and np.abs(a[1:] - b[1:]).max() <= rtol * scale
                    and np.abs(a - shifted).max() <= rtol * scale)

    def field(self, R, Z, Phi=None, *, nfp: int | None = None, progress: bool = False,
              workers: int | None = None, precision: str = "double",
              stellsym: bool | None = None) -> Field:
        """The coils' field sampled on a cylindrical grid over one field period.

        R, Z: 1-D, uniformly spaced, increasing axes (m). Phi: 1-D increasing
        axis spanning one field period 2*pi/nfp, its last plane the closing
        plane (default np.linspace(0, 2*pi/nfp, 33)). nfp: default the set's
        own `nfp`. The field is computed on the nPhi - 1 distinct planes and
        the first plane is copied into the closing one, so the set should
        have the symmetry of nfp periods.

        precision "double" (default) computes the field with the compiled
        double-precision sum in `workers` threads; "single" with the
        single-precision coil functions in `workers` processes (1, or a
        small grid, computes in this process). workers defaults to
        os.cpu_count(); the result does not depend on it. The points are
        taken in chunks of a fraction of a second; progress shows a
        progress bar over them and Ctrl-C stops the call. Accuracy: see the
        class notes.

        stellsym: compute half the period and complete it by stellarator
        symmetry (half the work); None (default) does so when the set has
        the symmetry (`is_stellsym`) and the grid allows it (Phi from 0 with
        an even number of intervals, Z symmetric about 0).

        Returns a `quix.Field` with BR, BZ, BPhi of shape (nR, nZ, nPhi).
        """
        precision = _precision(precision)
        nfp = self.nfp if nfp is None else check_int(nfp, "nfp", minimum=1)
        workers = (os.cpu_count() or 1) if workers is None else check_int(
            workers, "workers", minimum=1, maximum=INT32_MAX)
        if not isinstance(progress, (bool, np.bool_)):
            raise TypeError(f"progress must be True or False, got {type(progress).__name__}")
        R, Z = as_axis(R, "R"), as_axis(Z, "Z")
        for name, ax in (("R", R), ("Z", Z)):
            d = np.diff(ax)
            if not np.allclose(d, d[0], rtol=AXIS_RTOL, atol=0.0):
                raise ValueError(f"{name} must be uniformly spaced")
        period = 2.0 * math.pi / nfp
        if Phi is None:
            Phi = np.linspace(0.0, period, DEFAULT_NPHI)
        Phi = as_axis(Phi, "Phi")
        span = float(Phi[-1] - Phi[0])
        if abs(span - period) > PERIOD_RTOL * 2.0 * math.pi:
            raise ValueError(f"Phi must span one field period 2*pi/nfp = {period:.6g} rad "
                             f"(nfp = {nfp}) including its closing plane; it spans "
                             f"{span:.6g} rad")
        nR, nZ, nP = len(R), len(Z), len(Phi)
        grid_ok = (nP >= 3 and (nP - 1) % 2 == 0 and abs(Phi[0]) <= 1e-12
                   and np.allclose(Z, -Z[::-1], rtol=0, atol=AXIS_RTOL * float(Z[-1] - Z[0]))
                   and np.allclose(np.diff(Phi), Phi[1] - Phi[0], rtol=AXIS_RTOL, atol=0))
        if stellsym is None:
            stellsym = grid_ok and self.is_stellsym(nfp)
        elif stellsym and not grid_ok:
            raise ValueError("stellsym needs Phi uniform from 0 with an even number of "
                             "intervals and a Z axis symmetric about 0")
        if stellsym:
            half = Phi[: (nP - 1) // 2 + 1]
            Phi_c = half.copy()
            Phi_c[-1] = math.pi / nfp
            sub = self._field_planes(R, Z, Phi_c, workers, progress, precision, last=True)
            return Field(R, Z, Phi_c, *sub, stellsym=True)
        comps = self._field_planes(R, Z, Phi, workers, progress, precision, last=False)
        return Field._own(R, Z, Phi, *comps)

    def _field_planes(self, R, Z, Phi, workers, progress, precision, last):
        """BR, BZ, BPhi on the planes of Phi: all of them (last=True), or all but
        the last, which then repeats the first (the closing plane)."""
        nR, nZ, nP = len(R), len(Z), len(Phi)
        planes = Phi if last else Phi[:-1]
        RR, ZZ, PP = np.meshgrid(R, Z, planes, indexing="ij")
        pts = np.stack([RR * np.cos(PP), RR * np.sin(PP), ZZ], axis=-1).reshape(-1, 3)
        if precision == "double":
            B = self._double_field(np.ascontiguousarray(pts), workers, progress)
        else:
            p32 = np.ascontiguousarray(pts, dtype=np.float32)
            cyl = _evaluate(self._kernel_plan(), p32, self._cost(), workers, progress)
            B = _cartesian(p32, cyl)
        c, s = np.cos(PP).reshape(-1), np.sin(PP).reshape(-1)
        comps = []
        for b in (B[:, 0] * c + B[:, 1] * s, B[:, 2], B[:, 1] * c - B[:, 0] * s):
            b = b.reshape(nR, nZ, len(planes))
            comps.append(np.ascontiguousarray(b if last else
                                              np.concatenate([b, b[:, :, :1]], axis=2)))
        return comps

    def _double_field(self, pts: np.ndarray, threads: int, progress: bool) -> np.ndarray:
        """_double_sum over the points in chunks of about DOUBLE_CHUNK_WORK
        segment evaluations (each point's value does not depend on the chunks)."""
        n = len(pts)
        per_chunk = max(1, int(DOUBLE_CHUNK_WORK * threads / self._cost()))
        bounds = [(a, min(n, a + per_chunk)) for a in range(0, n, per_chunk)]
        out = np.empty((n, 3))
        bar = _progress_bar(len(bounds)) if progress and bounds else None
        try:
            for a, b in bounds:
                out[a:b] = self._double_sum(pts[a:b], threads)
                if bar is not None:
                    bar.update(1)
        finally:
            if bar is not None:
                bar.close()
        return out


# -- evaluation -------------------------------------------------------------------------

def _precision(value) -> str:
    if value not in ("double", "single"):
        raise ValueError(f"precision must be 'double' or 'single', got {value!r}")
    return value


def _ellipke(m: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Complete elliptic integrals K(m), E(m) in double precision by the
    arithmetic-geometric mean, for 0 <= m < 1."""
    a = np.ones_like(m)
    g = np.sqrt(1.0 - m)
    c2 = m.copy()           # c_0^2 = m
    s = 0.5 * c2            # sum of 2^(n-1) c_n^2
    p = 0.5
    for _ in range(16):     # quadratic convergence: enough for m up to 1 - 1e-15
        c = 0.5 * (a - g)
        a, g = 0.5 * (a + g), np.sqrt(a * g)
        p *= 2.0
        s = s + p * c * c
    K = 0.5 * np.pi / a
    return K, K * (1.0 - s)


def _loop_field(lp: "Loop", xyz: np.ndarray) -> np.ndarray:
    """(n, 3) Cartesian field of a circular loop in double precision."""
    d = xyz - lp.center
    n = lp.axis
    z = d @ n
    perp = d - z[:, None] * n
    rho = np.sqrt(np.einsum("ij,ij->i", perp, perp))
    a, I = lp.radius, lp.current
    c0 = 2e-7 * I           # mu0 I / (2 pi)
    q = (a + rho) ** 2 + z * z
    t = (a - rho) ** 2 + z * z
    m = np.clip(4.0 * a * rho / q, 0.0, 1.0 - 1e-16)
    K, E = _ellipke(m)
    sq = np.sqrt(q)
    Bz = c0 / sq * (K + (a * a - rho * rho - z * z) / t * E)
    # B_rho: the difference E (a^2 + rho^2 + z^2)/t - K cancels for small rho;
    # near the axis the leading term of its expansion is used instead
    near = rho < 1e-4 * a
    with np.errstate(divide="ignore", invalid="ignore"):
        Brho = np.where(near, 0.0, c0 * z / (rho * sq) * ((a * a + rho * rho + z * z) / t * E - K))
    Brho = np.where(near, 3e-7 * np.pi * I * a * a * z * rho / (a * a + z * z) ** 2.5, Brho)
    on_wire = t == 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        e_rho = np.where(rho[:, None] > 0, perp / np.where(rho > 0, rho, 1.0)[:, None], 0.0)
    B = Brho[:, None] * e_rho + Bz[:, None] * n
    B[on_wire] = 0.0
    return B


def _kernel_sum(plan, p32: np.ndarray) -> np.ndarray:
    """(3, n) float64: BR, BZ, BPhi of every call of the plan at the float32
    points, summed in double precision. The cylindrical components are those
    of the compiled functions, about the z axis at phi = atan2(y, x) of each
    point, the same for every call."""
    acc = np.zeros((3, len(p32)))
    for call in plan:
        if call[0] == "segments":
            out = _ext.coil_biot_savart(call[1], call[2], call[3], p32)
        else:
            out = _ext.coil_circular_field(*call[1], p32)
        for k in range(3):
            acc[k] += out[k]
    return acc


def _cartesian(p32: np.ndarray, cyl: np.ndarray) -> np.ndarray:
    """(n, 3) Cartesian field from the kernels' cylindrical components."""
    p = p32.astype(np.float64)
    phi = np.arctan2(p[:, 1], p[:, 0])
    c, s = np.cos(phi), np.sin(phi)
    BR, BZ, BPhi = cyl
    return np.stack([BR * c - BPhi * s, BR * s + BPhi * c, BZ], axis=1)


_WORKER_PLAN = None


def _worker_init(plan) -> None:
    global _WORKER_PLAN
    _WORKER_PLAN = plan


def _worker_chunk(p32: np.ndarray) -> np.ndarray:
    return _kernel_sum(_WORKER_PLAN, p32)


def _evaluate(plan, p32: np.ndarray, cost: float, workers: int, progress: bool) -> np.ndarray:
    """_kernel_sum over the points in chunks, in worker processes when there
    is enough work. Each point's value comes from the same calls in the
    same order whatever the chunks, so the result is the same bit for bit."""
    n = len(p32)
    work = n * cost
    n_chunks = max(1, min(n, math.ceil(work / CHUNK_WORK)))
    local = workers == 1 or work < IN_PROCESS_WORK or n < 2
    if not local:
        n_chunks = max(n_chunks, min(n, 4 * workers))
    edges = np.linspace(0, n, n_chunks + 1).round().astype(int)
    bounds = [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]
    out = np.empty((3, n))
    bar = None
    try:
        if local:
            bar = _progress_bar(len(bounds)) if progress else None
            for a, b in bounds:
                out[:, a:b] = _kernel_sum(plan, p32[a:b])
                if bar is not None:
                    bar.update(1)
            return out
        with ProcessPoolExecutor(max_workers=min(workers, len(bounds)),
                                 mp_context=_process_context(),
                                 initializer=_worker_init, initargs=(plan,)) as pool:
            try:
                with warnings.catch_warnings():
                    # The workers start here. Python warns about forking a process
                    # that has other threads (NumPy's BLAS pool, a progress bar's
                    # monitor, the caller's): the workers run only the compiled coil
                    # functions and NumPy additions and take none of their locks.
                    warnings.filterwarnings("ignore", message=r".*is multi-threaded, use of fork",
                                            category=DeprecationWarning)
                    futures = {pool.submit(_worker_chunk, p32[a:b]): (a, b)
                               for a, b in bounds}
                bar = _progress_bar(len(bounds)) if progress else None
                for fut in as_completed(futures):
                    a, b = futures[fut]
                    out[:, a:b] = fut.result()
                    if bar is not None:
                        bar.update(1)
            except BaseException:
                pool.shutdown(wait=True, cancel_futures=True)
                raise
        return out
    finally:
        if bar is not None:
            bar.close()


def _process_context():
    """The start method of the worker processes: fork on Linux, so that a
    script calling `Coils.field` at its top level (without an
    ``if __name__ == "__main__":`` guard) works; the platform's default
    elsewhere, which needs that guard."""
    if sys.platform.startswith("linux") and "fork" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context()


def _progress_bar(n: int):
    from tqdm.auto import tqdm

    return tqdm(total=n, desc="coil field", unit="chunk", leave=False, dynamic_ncols=True)


# -- helpers ----------------------------------------------------------------------------

def _typed_tuple(items, name: str, kind) -> tuple:
    if isinstance(items, (str, bytes, kind)) or not isinstance(items, Iterable):
        raise TypeError(f"{name} must be a sequence of {kind.__name__}, got "
                        f"{type(items).__name__}")
    out = tuple(items)
    for k, item in enumerate(out):
        if not isinstance(item, kind):
            raise TypeError(f"{name}[{k}] must be a {kind.__name__}, got {type(item).__name__}")
    return out


def _groups_for(value, n: int, name: str) -> list[int]:
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        return [int(value)] * n
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"{name} must be an integer or a sequence of integers, got "
                        f"{type(value).__name__}")
    values = list(value)
    if len(values) != n:
        raise ValueError(f"{name} must have one group per item ({n}), got {len(values)}")
    return [check_int(v, f"{name}[{k}]") for k, v in enumerate(values)]


def _listing(groups) -> str:
    return ", ".join(str(g) for g in groups)


def _path(path) -> Path:
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or path, got {type(path).__name__}")
    return Path(os.fspath(path))


# -- MAKEGRID text ----------------------------------------------------------------------

_NUMBER_RE = r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?"
_NUMBER = re.compile(_NUMBER_RE)
_PLAIN_ROW = re.compile(r"\s*({0})\s+({0})\s+({0})\s+({0})\s*".format(_NUMBER_RE))
_INTEGER = re.compile(r"[+-]?\d+")
_NON_FINITE = {"nan", "inf", "infinity"}
_ROW = "x y z I (or x y z I group name to end a filament)"


def _shown(line: str) -> str:
    line = line.strip()
    return repr(line if len(line) <= 60 else line[:57] + "...")


def _number(tok: str, lineno: int, line: str) -> float:
    if not _NUMBER.fullmatch(tok):
        if tok.lower().lstrip("+-") in _NON_FINITE:
            raise ValueError(f"line {lineno}: non-finite number {tok!r}")
        raise ValueError(f"line {lineno}: expected {_ROW}, got {_shown(line)}")
    return _row_numbers([tok], lineno)[0]


def _row_numbers(tokens, lineno: int) -> list[float]:
    """The floats of tokens that match _NUMBER."""
    v = [float(t.replace("d", "e").replace("D", "e")) for t in tokens]
    for t, x in zip(tokens, v):
        if not math.isfinite(x):
            raise ValueError(f"line {lineno}: non-finite number {t!r}")
    return v


def _parse_makegrid(text: str) -> tuple[int, list[Filament]]:
    lines = text.split("\n")
    if not text.strip():
        raise ValueError("empty file (a coils file starts with 'periods N' and "
                         "'begin filament')")
    nfp = None
    i = 0
    # header: periods, then begin filament
    while i < len(lines):
        line = lines[i]
        tok = line.split()
        i += 1
        if not tok:
            continue
        key = tok[0].lower()
        if key == "periods" and nfp is not None:
            raise ValueError(f"line {i}: a second 'periods' line")
        if key == "periods":
            if len(tok) != 2 or _INTEGER.fullmatch(tok[1]) is None or int(tok[1]) < 1:
                raise ValueError(f"line {i}: periods must be a positive integer, got "
                                 f"{_shown(line)}")
            nfp = int(tok[1])
            continue
        if key == "begin" and len(tok) == 2 and tok[1].lower() == "filament":
            break
        raise ValueError(f"line {i}: expected 'periods N' or 'begin filament', got "
                         f"{_shown(line)}")
    else:
        raise ValueError("no 'begin filament' line")
    filaments: list[Filament] = []
    pts: list[tuple[float, float, float]] = []
    current = 0.0
    first = 0          # line of the open filament's first row (0: none open)
    rows_seen = False
    ended = False
    while i < len(lines):
        line = lines[i]
        i += 1
        m = _PLAIN_ROW.fullmatch(line)
        if m is not None:
            # the common row, x y z I
            x, y, z, cur = _row_numbers(m.groups(), i)
            if not first:
                first, current = i, cur
            elif cur != current:
                raise ValueError(f"line {i}: current {m.group(4)} differs from {current!r} "
                                 f"on line {first}, the first row of this filament (a "
                                 "filament carries one current)")
            pts.append((x, y, z))
            rows_seen = True
            continue
        tok = line.split()
        if not tok:
            if i == len(lines) and line == "":
                break  # the newline that ends the last line
            raise ValueError(f"line {i}: blank line inside the filament block")
        if len(tok) == 1 and tok[0].lower() == "end":
            if first:
                raise ValueError(f"line {i}: 'end' inside the filament that starts on line "
                                 f"{first}: its closing row 'x y z I group name' is missing")
            ended = True
            break
        if tok[0].lower() == "mirror" and len(tok) == 2 and not rows_seen:
            continue
        if len(tok) < 4:
            raise ValueError(f"line {i}: expected {_ROW}, got {_shown(line)}")
        # the closing row x y z I group name (its current is not used), or an error
        x, y, z, _ = (_number(t, i, line) for t in tok[:4])
        if len(tok) == 4 or _INTEGER.fullmatch(tok[4]) is None:
            raise ValueError(f"line {i}: expected a group number after x y z I, got "
                             f"{_shown(line)}")
        rows_seen = True
        if not first:
            first = i
        pts.append((x, y, z))
        if len(pts) < 2:
            raise ValueError(f"line {i}: a filament needs at least two points (rows "
                             "'x y z I', then the closing row 'x y z I group name')")
        filaments.append(Filament(np.array(pts), current, int(tok[4]), " ".join(tok[5:])))
        pts, first = [], 0
    if not ended:
        if first:
            last = len(lines) - (lines[-1] == "")
            raise ValueError(f"line {last}: the file ends inside the filament that starts "
                             f"on line {first} (no closing row 'x y z I group name' and no "
                             "'end'; truncated file?)")
        raise ValueError("no 'end' line after the filament block (truncated file?)")
    for j in range(i, len(lines)):
        if lines[j].strip():
            raise ValueError(f"line {j + 1}: unexpected text after 'end': {_shown(lines[j])}")
    if not filaments:
        raise ValueError("no filaments between 'begin filament' and 'end'")
    return (1 if nfp is None else nfp), filaments
