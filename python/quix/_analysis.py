"""Field-line analyses on a `Field`: Poincare sections, span maps, connection
lengths, fixed points and rotational-transform profiles.

Every function takes the field, seed positions R0, Z0 (arrays of any one
shape, broadcast together) and keyword-only options with the same names
everywhere: `turns`, `step` (the toroidal RK4 step, rad), `phi` (the section
or start angle, rad), `wall`, `threads` (None: every core) and `progress` (a
progress bar). Results are frozen dataclasses of arrays shaped per seed,
with NaN where there is no value, and a `plot(ax=None)` method.

The batch analyses (poincare, span_map, connection_length, fixed_points,
iota_profile) validate their arguments into keyword options of one chunk
function each (`_CHUNKS`), which traces the seeds of a chunk with one kernel
call. `_run` sends the chunks through `run_chunked` in this process, or with
`client=` to the workers of a Dask cluster (quix._cluster), which call the
same function.
"""

from __future__ import annotations

import enum
import math
from dataclasses import dataclass, field as dc_field

import numpy as np

from . import _quix_ext as _ext
from ._batch import run_chunked
from ._check import as_float_array, as_points, check_int, check_real, check_threads

INT32_MAX = 2 ** 31 - 1
from ._field import Field, Wall

__all__ = [
    "poincare", "span_map", "connection_length", "fixed_points", "iota_profile",
    "magnetic_axis", "Stop", "PointKind", "PoincareResult", "SpanMapResult",
    "ConnectionLengthResult", "FixedPointsResult", "IotaProfileResult",
]


class Stop(enum.IntEnum):
    """Why a traced line stopped."""

    NONE = 0        #: followed for max_turns without stopping
    WALL = 1        #: left the wall polygon
    GRID_EXIT = 2   #: left the field grid
    NON_FINITE = 3  #: the integration broke down (non-finite position)


class PointKind(enum.IntEnum):
    """Kind of a periodic point found by `fixed_points`."""

    FAILED = -1  #: the Newton search did not converge
    OTHER = 0    #: converged, neither X nor O (for example a parabolic point)
    X = 1        #: hyperbolic: real eigenvalues lambda, 1/lambda
    O = 2        #: elliptic: complex-conjugate eigenvalues on the unit circle


# -- argument handling ----------------------------------------------------------------

def _check_field(field) -> Field:
    if not isinstance(field, Field):
        raise TypeError(f"field must be a quix.Field, got {type(field).__name__}")
    return field


def _seeds(R0, Z0):
    R0, Z0 = as_points(R0, Z0, names=("R0", "Z0"))
    shape = R0.shape
    return (np.ascontiguousarray(R0, dtype=np.float64).reshape(-1),
            np.ascontiguousarray(Z0, dtype=np.float64).reshape(-1), shape)


def _check_wall(wall, *, allow_none=True) -> Wall | None:
    if wall is None and allow_none:
        return None
    if not isinstance(wall, Wall):
        raise TypeError(f"wall must be a quix.Wall{' or None' if allow_none else ''}, "
                        f"got {type(wall).__name__}")
    return wall


def _step(step) -> float:
    step = check_real(step, "step", positive=True)
    if step <= MIN_STEP:
        # the kernels' limit for a fixed step: over 6e14 steps to a turn
        raise ValueError(f"step must be greater than {MIN_STEP:g} rad, got {step:g}")
    return step


# Smallest toroidal angle the kernels take as a span or a recording interval (rad).
MIN_ANGLE = 1e-14
# Most rows (over all lines) a perturbation response records (the limit of the
# tracers in quix._core).
MAX_RECORDS = 1e9
# Largest error-controlled step (rad), smallest tolerance.
H_MAX = math.pi / 8
MIN_TOL = 1e-14
# Smallest fixed step (rad), and the most steps one line may take: the
# kernels' limits (past 2^53 steps no run finishes, and a step no longer
# changes the angle it is added to).
MIN_STEP = 1e-14
MAX_LINE_STEPS = 2.0 ** 53
# Steps per turn assumed when sizing chunks of error-controlled runs.
ADAPTIVE_STEPS_PER_TURN = 60


def _integration(field: Field, tol, step: float):
    """None for the original kernels (trilinear field, fixed RK4 step), else
    (method, tol) of the tracers that run on either field model: "rk4"
    with the fixed step, or "dopri5" with error control to tol."""
    if tol is None:
        return None if field.interpolation == "linear" else ("rk4", 0.0)
    tol = check_real(tol, "tol", positive=True)
    if tol < MIN_TOL:
        # below it the error estimate is rounding noise and no step passes
        raise ValueError(f"tol must be at least {MIN_TOL:g} (double precision), got {tol:g}")
    return ("dopri5", tol)


def _check_line(length: float, step: float, mode, what: str) -> None:
    """Refuses lines over `length` rad (`what` names it by the caller's
    keywords, e.g. "2*pi*turns") that take more than MAX_LINE_STEPS steps:
    fixed steps of `step`, or error-controlled steps of at most H_MAX."""
    adaptive = mode is not None and mode[0] == "dopri5"
    n = abs(length) / (H_MAX if adaptive else step)
    if n > MAX_LINE_STEPS:
        per = "(pi/8), the longest error-controlled step," if adaptive else "step"
        raise ValueError(f"{what} / {per} must be at most 2^53 (steps per line), got {n:.4g}")


def _steps_per_turn(mode, step: float) -> float:
    if mode is not None and mode[0] == "dopri5":
        return ADAPTIVE_STEPS_PER_TURN
    return 2 * math.pi / step


def _core_wall(wall: Wall | None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(wall_R, wall_Z, centres) of the tracers in quix._core."""
    if wall is None:
        return np.empty(0), np.empty(0), np.empty(0)
    if wall.is_toroidal:
        return wall.R, wall.Z, wall.phi_centers
    return wall.R[0], wall.Z[0], np.empty(0)


def _box_wall(field: Field) -> Wall:
    """A rectangle around the grid box: with it only the grid stops a line."""
    r0, r1, z0, z1 = field.bounds
    dr, dz = r1 - r0, z1 - z0
    # (within the largest double for a grid near it)
    big = np.finfo(float).max
    return Wall.box(*np.clip([r0 - dr, r1 + dr, z0 - dz, z1 + dz], -big, big).tolist())


def _nan_beyond(values: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """values[..., k] for k >= counts[...] set to NaN."""
    k = np.arange(values.shape[-1])
    return np.where(k < counts[..., None], values, np.nan)


def _slice_args(wall: Wall | None) -> tuple[np.ndarray, np.ndarray]:
    return wall.slice_args() if wall is not None else (np.empty(0), np.empty(0))


def _plot(name, result, ax, **kwargs):
    from . import plot

    return getattr(plot, name)(result, ax=ax, **kwargs)


# -- chunks of seeds, here or on a cluster ----------------------------------------------

def _field_for(field, client):
    """(the field to validate the arguments against, its copy on the cluster or None).

    Without a client the field must be a Field. With one it may also be a
    Future of a Field scattered to the cluster: the arguments are then checked
    against a summary of its grid, fetched from a worker."""
    if client is None:
        return _check_field(field), None
    from ._cluster import check_client, resolve_field

    check_client(client)
    return resolve_field(field, client)


def _run_chunk(name: str, field: Field, wall: Wall | None, options: dict, R0: np.ndarray,
               Z0: np.ndarray, threads: int) -> tuple[np.ndarray, ...]:
    """The seeds R0, Z0 of one chunk through the kernel of analysis `name`
    (validated keyword options, `threads` kernel threads): arrays whose first
    axis runs over the seeds."""
    return _CHUNKS[name](field, wall, R0, Z0, threads, **options)


def _run(name, field, wall, options, R0f, Z0f, *, threads, client, remote, steps_per_seed,
         progress, desc, max_chunk=None):
    """The outputs of `_run_chunk` for all seeds, in seed order, bit for bit
    the same here and on a cluster."""
    if client is None:
        # the field's arrays for the kernels (spline coefficients, a stellarator-
        # symmetric field's whole period) are made once, before the first chunk
        # is timed
        field.kernel_args() if options["mode"] is None else field._model_args()
        # interleaved copies serve the trilinear kernels and the Poincare
        # tracer's fixed steps on a tricubic field
        if options["mode"] is None or (name == "poincare" and options["mode"][0] == "rk4"):
            field._pin_if_long(R0f.size * steps_per_seed, threads)

        def call(idx):
            return _run_chunk(name, field, wall, options, R0f[idx], Z0f[idx], threads)

        return run_chunked(R0f.size, call, steps_per_seed=steps_per_seed, threads=threads,
                           progress=progress, desc=desc, max_chunk=max_chunk)
    from ._cluster import run_on_client

    return run_on_client(client, name, field if remote is None else remote, wall, options,
                         R0f, Z0f, threads=threads, steps_per_seed=steps_per_seed,
                         progress=progress, desc=desc, max_chunk=max_chunk)


# -- Poincare sections ----------------------------------------------------------------

@dataclass(frozen=True, eq=False)
class PoincareResult:
    """Section points of each seed.

    R, Z: shape seeds + (turns,), or seeds + (n_sections, turns) when several
    sections were traced; point k is the (k+1)-th crossing, NaN after the
    line stopped. counts: crossings recorded (seeds, or seeds + (n_sections,)).
    """

    R: np.ndarray
    Z: np.ndarray
    counts: np.ndarray
    phi: np.ndarray
    R0: np.ndarray
    Z0: np.ndarray
    wall: Wall | None = dc_field(default=None, repr=False)

    def plot(self, ax=None, **kwargs):
        """Poincare plot coloured by seed (see quix.plot.poincare)."""
        return _plot("poincare", self, ax, **kwargs)


def poincare(field: Field, R0, Z0, *, turns: int, phi: float | None = None,
             sections=None, step: float = 0.02, tol: float | None = None,
             wall: Wall | None = None, direction: int = 1, threads: int | None = None,
             progress: bool = False, client=None) -> PoincareResult:
    """Poincare sections: where each field line crosses the plane(s) phi.

    Each line starts at (R0, Z0) on the section phi (or on the first of
    `sections`) and is traced for `turns` toroidal turns (backwards with
    direction=-1). A line stops when it leaves the wall or the grid.

    Steps: RK4 steps of `step` rad, or with `tol` error-controlled
    Dormand-Prince 5(4) steps keeping the error of each step below tol
    (metres, and relative to the position). On a trilinear field with fixed
    steps, crossings between steps are interpolated linearly (and a
    toroidally varying wall takes one section, recording the point at the
    end of each full turn); with `tol` or on a cubic field the integration
    lands on every section plane, so each point carries the integration's
    own accuracy.

    With `client` (a dask.distributed.Client) the chunks of seeds run on the
    cluster's workers, each with `threads` threads (None: the worker's);
    `field` may then be a Future of a Field already scattered there. The
    results are the same bits.
    """
    field, remote = _field_for(field, client)
    R0f, Z0f, shape = _seeds(R0, Z0)
    turns = check_int(turns, "turns", minimum=0, maximum=INT32_MAX)
    step = _step(step)
    wall = _check_wall(wall)
    threads = check_threads(threads)
    direction = check_int(direction, "direction")
    if direction not in (1, -1):
        raise ValueError(f"direction must be 1 or -1, got {direction}")
    if sections is not None and phi is not None:
        raise ValueError("give either phi or sections, not both")
    mode = _integration(field, tol, step)
    if sections is None:
        phi = 0.0 if phi is None else check_real(phi, "phi")
        multi = None
    else:
        multi = as_float_array(sections, "sections").reshape(-1)
        if multi.size == 0 or not np.isfinite(multi).all():
            raise ValueError("sections must be a non-empty array of finite angles")
        multi = np.ascontiguousarray(multi)
        if wall is not None and wall.is_toroidal and mode is None:
            raise ValueError("a toroidally varying wall takes one section (phi), not sections")
    n_sec = 1 if multi is None else multi.size
    _check_line(2 * math.pi * turns, step, mode, "2*pi*turns")
    options = dict(turns=turns, phi=phi, multi=multi, step=step, mode=mode, direction=direction)
    counts, R, Z = _run("poincare", field, wall, options, R0f, Z0f, threads=threads,
                        client=client, remote=remote,
                        steps_per_seed=turns * _steps_per_turn(mode, step), progress=progress,
                        desc="poincare", max_chunk=INT32_MAX // max(turns * n_sec, 1))
    R, Z = _nan_beyond(R, counts), _nan_beyond(Z, counts)
    tail = (turns,) if multi is None else (n_sec, turns)
    return PoincareResult(R=R.reshape(shape + tail), Z=Z.reshape(shape + tail),
                          counts=counts.reshape(shape + tail[:-1]),
                          phi=np.asarray(phi if multi is None else multi, dtype=float),
                          R0=R0f.reshape(shape), Z0=Z0f.reshape(shape), wall=wall)


def _poincare_chunk(field, wall, R0, Z0, threads, *, turns, phi, multi, step, mode, direction):
    m = len(R0)
    if mode is not None:
        from . import _core

        secs = np.array([phi], dtype=float) if multi is None else multi
        c, R, Z = _core.trace_poincare(*field._model_args(), R0, Z0, secs, turns, direction,
                                       mode[0], step, mode[1], H_MAX, *_core_wall(wall),
                                       n_threads=threads)
        if multi is None:
            return c[:, 0], R[:, 0, :], Z[:, 0, :]
        return c, R, Z
    args = field.kernel_args()
    if multi is not None:
        c, R, Z = _ext.trace_poincare_multi(R0, Z0, multi, turns, step, *args, *_slice_args(wall),
                                            n_threads=threads, direction=direction)
        return c, R.reshape(m, multi.size, turns), Z.reshape(m, multi.size, turns)
    if wall is not None and wall.is_toroidal:
        c, R, Z = _ext.trace_poincare_batch_twall(R0, Z0, phi, turns, step, *args,
                                                  *wall.toroidal_args(), n_threads=threads,
                                                  direction=direction)
    else:
        c, R, Z = _ext.trace_poincare_batch(R0, Z0, phi, turns, step, *args, *_slice_args(wall),
                                            n_threads=threads, direction=direction)
    return c, R.reshape(m, turns), Z.reshape(m, turns)


# -- span maps ------------------------------------------------------------------------

@dataclass(frozen=True, eq=False)
class SpanMapResult:
    """Iterates of the map over a toroidal span: R, Z of shape seeds +
    (iterates,), iterate k being the image after k + 1 spans (NaN after the
    line stopped); counts per seed."""

    R: np.ndarray
    Z: np.ndarray
    counts: np.ndarray
    span: float
    phi: float
    R0: np.ndarray
    Z0: np.ndarray
    wall: Wall | None = dc_field(default=None, repr=False)

    def plot(self, ax=None, **kwargs):
        """Iterates coloured by seed (see quix.plot.poincare)."""
        return _plot("poincare", self, ax, **kwargs)


def span_map(field: Field, R0, Z0, *, iterates: int, span: float | None = None,
             phi: float = 0.0, step: float = 0.02, tol: float | None = None,
             wall: Wall | None = None, threads: int | None = None,
             progress: bool = False, client=None) -> SpanMapResult:
    """Iterates of the field-line map over a toroidal advance `span` (rad, any
    sign; default one field period 2*pi/nfp), each integrated exactly to its
    target angle. A line stops when it leaves the wall (one polygon) or the grid.
    Steps: RK4 of `step` rad, or error-controlled to `tol` (see `poincare`);
    `client` runs it on a Dask cluster (see `poincare`).
    """
    field, remote = _field_for(field, client)
    R0f, Z0f, shape = _seeds(R0, Z0)
    iterates = check_int(iterates, "iterates", minimum=1, maximum=INT32_MAX)
    span = field.period if span is None else check_real(span, "span")
    if abs(span) <= 1e-14:
        raise ValueError("span must be non-zero")
    phi = check_real(phi, "phi")
    step = _step(step)
    wall = _check_wall(wall)
    threads = check_threads(threads)
    _slice_args(wall)  # a toroidal wall is refused here
    mode = _integration(field, tol, step)
    _check_line(iterates * abs(span), step, mode, "iterates*|span|")
    options = dict(iterates=iterates, span=span, phi=phi, step=step, mode=mode)
    per_seed = iterates * abs(span) / (2 * math.pi) * _steps_per_turn(mode, step)
    counts, R, Z = _run("span_map", field, wall, options, R0f, Z0f, threads=threads,
                        client=client, remote=remote, steps_per_seed=per_seed,
                        progress=progress, desc="span map", max_chunk=INT32_MAX // iterates)
    R, Z = _nan_beyond(R, counts), _nan_beyond(Z, counts)
    return SpanMapResult(R=R.reshape(shape + (iterates,)), Z=Z.reshape(shape + (iterates,)),
                         counts=counts.reshape(shape), span=span, phi=phi,
                         R0=R0f.reshape(shape), Z0=Z0f.reshape(shape), wall=wall)


def _span_map_chunk(field, wall, R0, Z0, threads, *, iterates, span, phi, step, mode):
    wR, wZ = _slice_args(wall)
    if mode is None:
        c, R, Z = field.handle.trace_map_batch_span(R0, Z0, phi, span, iterates, step, wR, wZ,
                                                    n_threads=threads)
        return c, R.reshape(len(R0), iterates), Z.reshape(len(R0), iterates)
    from . import _core

    return _core.trace_span_map(*field._model_args(), R0, Z0, phi, span, iterates, mode[0],
                                step, mode[1], H_MAX, wR, wZ, np.empty(0), n_threads=threads)


# -- connection length ----------------------------------------------------------------

@dataclass(frozen=True, eq=False)
class ConnectionLengthResult:
    """Connection lengths and strike points, each of the seeds' shape.

    L_fwd, L_bwd: length (m) along the line towards increasing and
    decreasing phi until it stopped; NaN when it did not stop within
    max_turns. stop_fwd, stop_bwd: `Stop` codes. R_fwd, Z_fwd, phi_fwd (and
    _bwd): where it stopped (NaN for Stop.NONE).
    """

    L_fwd: np.ndarray
    L_bwd: np.ndarray
    R_fwd: np.ndarray
    Z_fwd: np.ndarray
    phi_fwd: np.ndarray
    R_bwd: np.ndarray
    Z_bwd: np.ndarray
    phi_bwd: np.ndarray
    stop_fwd: np.ndarray
    stop_bwd: np.ndarray
    R0: np.ndarray
    Z0: np.ndarray
    max_turns: int
    wall: Wall | None = dc_field(default=None, repr=False)

    @property
    def L(self) -> np.ndarray:
        """Total connection length L_fwd + L_bwd (NaN unless both ends stopped)."""
        return self.L_fwd + self.L_bwd

    def plot(self, ax=None, **kwargs):
        """Map of the connection length over (R0, Z0), logarithmic colours."""
        return _plot("connection_length", self, ax, **kwargs)


def connection_length(field: Field, R0, Z0, *, wall: Wall | None, max_turns: int,
                      phi: float = 0.0, step: float = 0.02, tol: float | None = None,
                      threads: int | None = None, progress: bool = False,
                      client=None) -> ConnectionLengthResult:
    """Length of each field line, forward and backward, until it leaves the wall
    or the grid, with the strike point and the reason it stopped.

    Lines start at (R0, Z0) on the plane phi and are followed for at most
    `max_turns` turns each way. wall=None stops lines only at the grid edge.
    Steps: RK4 of `step` rad, or error-controlled to `tol` (see `poincare`);
    with `tol` or on a cubic field the strike point is located on the line
    to the integration's accuracy. `client` runs it on a Dask cluster (see
    `poincare`).
    """
    field, remote = _field_for(field, client)
    R0f, Z0f, shape = _seeds(R0, Z0)
    wall = _check_wall(wall)
    max_turns = check_int(max_turns, "max_turns", minimum=0, maximum=INT32_MAX)
    phi = check_real(phi, "phi")
    step = _step(step)
    threads = check_threads(threads)
    mode = _integration(field, tol, step)
    _check_line(2 * math.pi * max_turns, step, mode, "2*pi*max_turns")
    options = dict(max_turns=max_turns, phi=phi, step=step, mode=mode)
    out = _run("connection_length", field, wall, options, R0f, Z0f, threads=threads,
               client=client, remote=remote,
               steps_per_seed=2 * max_turns * _steps_per_turn(mode, step), progress=progress,
               desc="connection length")
    out = [a.reshape(shape) for a in out]
    return ConnectionLengthResult(*out, R0=R0f.reshape(shape), Z0=Z0f.reshape(shape),
                                  max_turns=max_turns, wall=wall)


def _connection_length_chunk(field, wall, R0, Z0, threads, *, max_turns, phi, step, mode):
    if mode is None:
        tw = (wall if wall is not None else _box_wall(field)).toroidal_args()
        return _ext.trace_wall_hits_twall(R0, Z0, phi, max_turns, step, *field.kernel_args(),
                                          *tw, n_threads=threads)
    from . import _core

    return _core.trace_connection(*field._model_args(), R0, Z0, phi, max_turns, mode[0], step,
                                  mode[1], H_MAX, *_core_wall(wall), n_threads=threads)


# -- fixed points ---------------------------------------------------------------------

@dataclass(frozen=True, eq=False)
class FixedPointsResult:
    """Periodic points found from each seed, of the seeds' shape.

    R, Z: the point (NaN when the search failed); kind: `PointKind` codes;
    residual: |P(x) - x| at the last iterate (NaN when none was evaluated); DPm: tangent map of one period,
    shape seeds + (2, 2); eigenvalues: complex, seeds + (2,).
    """

    R: np.ndarray
    Z: np.ndarray
    kind: np.ndarray
    residual: np.ndarray
    DPm: np.ndarray
    eigenvalues: np.ndarray
    span: float
    phi: float
    R0: np.ndarray
    Z0: np.ndarray

    @property
    def converged(self) -> np.ndarray:
        return self.kind != PointKind.FAILED

    @property
    def trace(self) -> np.ndarray:
        """trace(DPm) (NaN where the search failed)."""
        tr = self.DPm[..., 0, 0] + self.DPm[..., 1, 1]
        return np.where(self.converged, tr, np.nan)

    @property
    def residue(self) -> np.ndarray:
        """Greene's residue (2 - trace DPm)/4: in (0, 1) for O points, < 0 for X points."""
        return (2.0 - self.trace) / 4.0

    def distinct(self, atol: float = 1e-6) -> "FixedPointsResult":
        """The converged points with duplicates (closer than atol) removed, 1-D."""
        R, Z = self.R.reshape(-1), self.Z.reshape(-1)
        keep = []
        for i in np.flatnonzero(self.converged.reshape(-1)):
            if all(math.hypot(R[i] - R[j], Z[i] - Z[j]) > atol for j in keep):
                keep.append(i)
        keep = np.asarray(keep, dtype=np.intp)
        flat = lambda a, tail=0: a.reshape((-1,) + a.shape[a.ndim - tail:])[keep]
        return FixedPointsResult(R=flat(self.R), Z=flat(self.Z), kind=flat(self.kind),
                                 residual=flat(self.residual), DPm=flat(self.DPm, 2),
                                 eigenvalues=flat(self.eigenvalues, 1), span=self.span,
                                 phi=self.phi, R0=flat(self.R0), Z0=flat(self.Z0))

    def plot(self, ax=None, **kwargs):
        """X points as crosses, O points as circles (see quix.plot.fixed_points)."""
        return _plot("fixed_points", self, ax, **kwargs)


def fixed_points(field: Field, R0, Z0, *, turns: int | None = None, span: float | None = None,
                 phi: float = 0.0, step: float = 0.02, tol: float | None = None,
                 max_iter: int = 40, residual_tol: float = 1e-9, threads: int | None = None,
                 progress: bool = False, client=None) -> FixedPointsResult:
    """X and O points: periodic points of the map over `turns` toroidal turns
    (or over a toroidal `span`, for example m*2*pi/nfp), refined from each seed
    by a safeguarded Newton iteration with the tangent map as Jacobian.

    A search stays within 8 grid cells (at least 0.5 mm) of its seed and ends
    when |P(x) - x| < residual_tol. Steps: RK4 of `step` rad, or
    error-controlled to `tol` (see `poincare`); the tangent map is integrated
    with the line, on either field model. `client` runs it on a Dask cluster
    (see `poincare`).
    """
    field, remote = _field_for(field, client)
    R0f, Z0f, shape = _seeds(R0, Z0)
    if (turns is None) == (span is None):
        raise ValueError("give exactly one of turns and span")
    if turns is not None:
        turns = check_int(turns, "turns", minimum=1, maximum=INT32_MAX)
        span_value = 2 * math.pi * turns
    else:
        span_value = check_real(span, "span")
        if abs(span_value) <= 1e-14:
            raise ValueError("span must be non-zero")
    phi = check_real(phi, "phi")
    step = _step(step)
    max_iter = check_int(max_iter, "max_iter", minimum=0, maximum=INT32_MAX)
    residual_tol = check_real(residual_tol, "residual_tol", positive=True)
    threads = check_threads(threads)
    mode = _integration(field, tol, step)
    _check_line(span_value, step, mode, "2*pi*turns" if turns is not None else "|span|")
    options = dict(turns=turns, span=span_value, phi=phi, step=step, mode=mode,
                   max_iter=max_iter, residual_tol=residual_tol)
    # a typical search: a few iterations of a few map evaluations each
    cost = 8 * abs(span_value) / (2 * math.pi) * _steps_per_turn(mode, step)
    R, Z, res, ptype, DPm, eig_r, eig_i = _run(
        "fixed_points", field, None, options, R0f, Z0f, threads=threads, client=client,
        remote=remote, steps_per_seed=cost, progress=progress, desc="fixed points")
    kind = np.where(ptype == 1, PointKind.X,
                    np.where(ptype == 0, np.where(eig_i[:, 0] != 0, PointKind.O, PointKind.OTHER),
                             PointKind.FAILED)).astype(np.int8)
    # the kernel marks a search that never evaluated a residual with 1e30
    res = np.where(res >= 1e30, np.nan, res)
    eig = (eig_r + 1j * eig_i).astype(complex)
    eig[ptype < 0] = np.nan
    DPm = np.where((ptype < 0)[:, None], np.nan, DPm)
    return FixedPointsResult(R=R.reshape(shape), Z=Z.reshape(shape), kind=kind.reshape(shape),
                             residual=res.reshape(shape), DPm=DPm.reshape(shape + (2, 2)),
                             eigenvalues=eig.reshape(shape + (2,)), span=span_value, phi=phi,
                             R0=R0f.reshape(shape), Z0=Z0f.reshape(shape))


def _fixed_points_chunk(field, wall, R0, Z0, threads, *, turns, span, phi, step, mode,
                        max_iter, residual_tol):
    if mode is not None:
        from . import _core

        out = _core.find_fixed_points(*field._model_args(), R0, Z0, phi, span, max_iter,
                                      residual_tol, mode[0], step, mode[1], H_MAX,
                                      n_threads=threads)
        R, Z, res, conv, DPm, eig_r, eig_i, ptype = out
        # failed searches carry NaN eigenvalues; the kind needs them as numbers
        eig_i = np.nan_to_num(eig_i)
        res = np.where(np.isnan(res), 1e30, res)
        return R, Z, res, ptype, DPm.reshape(-1, 4), eig_r, eig_i
    if turns is not None:
        out = _ext.find_fixed_points_batch(R0, Z0, phi, turns, step, 1e-4, max_iter,
                                           residual_tol, *field.kernel_args(), n_threads=threads)
    else:
        out = field.handle.find_fixed_points_batch_span(R0, Z0, phi, span, step, 1e-4, max_iter,
                                                        residual_tol, n_threads=threads)
    R, Z, res, conv, DPm, eig_r, eig_i, ptype = out
    return R, Z, res, ptype, DPm, eig_r, eig_i


# -- tangent-map growth ---------------------------------------------------------------

@dataclass(frozen=True, eq=False)
class TangentGrowthResult:
    """Cumulative tangent maps of each line at its returns, of the seeds' shape.

    k: return numbers of the rows (stride, 2*stride, ...); R, Z: the line at
    each return, seeds + (rows,), NaN after it stopped; DPk: the tangent map
    from the start, seeds + (rows, 2, 2); eig_abs: magnitudes of its
    eigenvalues, largest first, seeds + (rows, 2); alive: the row was
    reached; hit: (R, Z, phi, fractional return) of the first wall crossing
    (NaN without one); stop: `Stop` code (NONE, WALL, or GRID_EXIT for the
    grid, a non-finite state or an undefined field).
    """

    k: np.ndarray
    R: np.ndarray
    Z: np.ndarray
    DPk: np.ndarray
    eig_abs: np.ndarray
    alive: np.ndarray
    hit: np.ndarray
    stop: np.ndarray
    span: float
    phi: float
    R0: np.ndarray
    Z0: np.ndarray

    @property
    def growth_rate(self) -> np.ndarray:
        """log(largest |eigenvalue|)/k per row (NaN where not reached): it
        tends to the largest Lyapunov exponent per return in a chaotic region
        and to 0 on a surface."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(self.alive, np.log(self.eig_abs[..., 0]) / self.k, np.nan)

    def plot(self, ax=None, **kwargs):
        """Largest |eigenvalue| of DP^k against k, one line per seed."""
        return _plot("tangent_growth", self, ax, **kwargs)


def tangent_growth(field: Field, R0, Z0, *, returns: int, span: float = 2 * math.pi,
                   stride: int = 1, phi: float = 0.0, step: float = 0.02,
                   tol: float | None = None, wall: Wall | None = None,
                   stop_at_wall: bool = True, threads: int | None = None,
                   progress: bool = False) -> TangentGrowthResult:
    """Growth of the tangent map DP^k along each line: the line and its
    tangent map are integrated once through returns k = 1 .. `returns` to
    the plane phi + k*span (default one turn), and every `stride`-th return
    is recorded. With a wall, the first crossing is reported in `hit`; the
    line stops there unless stop_at_wall is False.

    Steps: RK4 of `step` rad, or error-controlled to `tol` (see `poincare`).
    On the trilinear model with fixed steps the original one-seed kernels
    run for each seed in turn (wall crossings located by halving the chord
    of the step); otherwise the tracers of either model run on all threads
    (crossings located on the line).
    """
    field = _check_field(field)
    R0f, Z0f, shape = _seeds(R0, Z0)
    returns = check_int(returns, "returns", minimum=0, maximum=INT32_MAX // 2)
    stride = check_int(stride, "stride", minimum=1, maximum=INT32_MAX // 2)
    span = check_real(span, "span")
    if abs(span) <= 1e-14:
        raise ValueError("span must be non-zero")
    phi = check_real(phi, "phi")
    step = _step(step)
    wall = _check_wall(wall)
    if not isinstance(stop_at_wall, (bool, np.bool_)):
        raise TypeError(f"stop_at_wall must be True or False, got {type(stop_at_wall).__name__}")
    threads = check_threads(threads)
    mode = _integration(field, tol, step)
    _check_line(returns * abs(span), step, mode, "returns*|span|")
    rows = (returns + stride - 1) // stride
    if mode is None:
        args = field.kernel_args()
        tw = wall.toroidal_args() if wall is not None else None

        def one(r, z):
            if tw is None:
                k, R, Z, _, DPk, _, alive = _ext.trace_poincare_dpk_growth(
                    r, z, phi, returns, span, stride, step, *args)
                return k, R, Z, DPk, alive, np.full(4, np.nan), 0
            k, R, Z, _, DPk, _, alive, hit, term = _ext.trace_poincare_dpk_growth_twall(
                r, z, phi, returns, span, stride, step, *args, *tw, stop_at_wall)
            return k, R, Z, DPk, alive, hit, int(term[0])

        def call(idx):
            out = [one(float(R0f[i]), float(Z0f[i])) for i in idx]
            k, R, Z, DPk, alive, hit, term = (np.array([o[j] for o in out]) for j in range(7))
            k = k.reshape(len(idx), rows)
            return (k, R.reshape(k.shape), Z.reshape(k.shape), DPk.reshape(k.shape + (2, 2)),
                    alive.reshape(k.shape), hit.reshape(len(idx), 4), term.astype(np.int32))
        chunk_threads = 1
    else:
        from . import _core

        model = field._model_args()
        cw = _core_wall(wall)

        def call(idx):
            return _core.trace_tangent_growth(*model, R0f[idx], Z0f[idx], phi, span, returns,
                                              stride, mode[0], step, mode[1], H_MAX, *cw,
                                              stop_at_wall, n_threads=threads)
        chunk_threads = threads
    # the tangent map costs about three times the line alone
    per_seed = 3 * returns * abs(span) / (2 * math.pi) * _steps_per_turn(mode, step)
    k, R, Z, DPk, alive, hit, term = run_chunked(
        R0f.size, call, steps_per_seed=per_seed, threads=chunk_threads, progress=progress,
        desc="tangent growth", max_chunk=max(1, INT32_MAX // max(rows * 4, 1)))
    alive = alive.astype(bool)
    with np.errstate(invalid="ignore"):
        eig = np.abs(np.linalg.eigvals(np.where(alive[..., None, None], DPk, 0.0)))
    eig = np.where(alive[..., None], -np.sort(-eig, axis=-1), np.nan)
    stop = np.where(term == 1, Stop.WALL, np.where(term == 2, Stop.GRID_EXIT, Stop.NONE))
    tail = (rows,)
    return TangentGrowthResult(
        k=k.reshape(shape + tail), R=R.reshape(shape + tail), Z=Z.reshape(shape + tail),
        DPk=DPk.reshape(shape + tail + (2, 2)), eig_abs=eig.reshape(shape + tail + (2,)),
        alive=alive.reshape(shape + tail), hit=hit.reshape(shape + (4,)),
        stop=stop.astype(np.int8).reshape(shape), span=span, phi=phi,
        R0=R0f.reshape(shape), Z0=Z0f.reshape(shape))


# -- perturbation response -------------------------------------------------------------

@dataclass(frozen=True, eq=False)
class PerturbationResult:
    """Each line with its tangent map and its first-order displacement under a
    field perturbation, recorded at the angles phi (rows).

    R, Z: seeds + (rows,); DP: tangent map from the start, seeds + (rows, 2,
    2); dX: displacement (dR, dZ), seeds + (rows, 2); alive: the row was
    reached (NaN elsewhere). For `cycle_shift`, dX_cyc0 (seeds + (2,)) is the
    periodic initial displacement solving (I - DP_end) dX_cyc0 = dX_end and
    dX_cyc = dX + DP dX_cyc0 the displacement of the whole cycle (for
    `perturbation_response` both are None).
    """

    phi: np.ndarray
    R: np.ndarray
    Z: np.ndarray
    DP: np.ndarray
    dX: np.ndarray
    alive: np.ndarray
    R0: np.ndarray
    Z0: np.ndarray
    dX_cyc0: np.ndarray | None = None
    dX_cyc: np.ndarray | None = None


def _perturbation_fields(field: Field, dB: Field) -> tuple[Field, Field]:
    """The base field and the perturbation on one grid (an axisymmetric one
    broadcast over the other's phi planes)."""
    field = _check_field(field)
    if not isinstance(dB, Field):
        raise TypeError(f"dB must be a quix.Field, got {type(dB).__name__}")
    if field.same_grid(dB):
        return field, dB.with_interpolation(field.interpolation)
    try:
        base = field + 0.0 * dB
        pert = (dB + 0.0 * field).with_interpolation(field.interpolation)
    except ValueError:
        raise ValueError("dB must be sampled on the field's grid (or share its R and Z, one "
                         "of them axisymmetric)") from None
    return base.with_interpolation(field.interpolation), pert


def _response(field, dB, R0, Z0, span, dX0, record_every, phi, step, tol, threads, progress,
              desc, span_name="|span|"):
    base, pert = _perturbation_fields(field, dB)
    R0f, Z0f, shape = _seeds(R0, Z0)
    span = check_real(span, "span")
    phi = check_real(phi, "phi")
    step = _step(step)
    threads = check_threads(threads)
    d = 0.1 if record_every is None else check_real(record_every, "record_every", positive=True)
    if d <= MIN_ANGLE:
        raise ValueError(f"record_every must be above {MIN_ANGLE:g} rad, got {d:g}")
    if span != 0 and abs(span) <= MIN_ANGLE:
        raise ValueError(f"span must be 0 or of magnitude above {MIN_ANGLE:g} rad, got {span:g}")
    d = min(d, abs(span)) if span != 0 else d
    mode = _integration(base, tol, step)
    _check_line(span, step, mode, span_name)
    if (abs(span) / d + 1) * max(R0f.size, 1) > MAX_RECORDS:
        raise ValueError(f"record_every = {d:g} rad over the span {span:g} rad asks for "
                         f"more than {MAX_RECORDS:g} rows of {R0f.size} lines")
    dX0 = np.broadcast_to(as_float_array(dX0, "dX0"), shape + (2,)).reshape(-1, 2)
    if not np.isfinite(dX0).all():
        raise ValueError("dX0 must be finite")
    dX0 = np.ascontiguousarray(dX0)
    rows = int(math.ceil(abs(span) / d)) + 1
    if mode is None:
        args = base.kernel_args()
        p_args = (base + pert).kernel_args()[:3]

        def call(idx):
            out = ([], [], [], [], [])
            for i in idx:
                R, Z, _, DP, dXpol, _, _, alive = _ext.compute_cycle_perturbation_shift(
                    float(R0f[i]), float(Z0f[i]), phi, span, d, step, 1e-4, *args[:3],
                    *p_args, *args[3:])
                DP = DP.reshape(-1, 2, 2)
                # the response is linear in its start value
                for lst, a in zip(out, (R, Z, DP, dXpol + DP @ dX0[i], alive)):
                    lst.append(a)
            tails = ((rows,), (rows,), (rows, 2, 2), (rows, 2), (rows,))
            return tuple(np.array(lst).reshape((len(idx),) + t) for lst, t in zip(out, tails))
        chunk_threads = 1
    else:
        from . import _core

        model = base._model_args()
        p = pert._model_args()[1:4]

        def call(idx):
            return _core.trace_perturbation_response(*model[:4], *p, *model[4:], R0f[idx],
                                                     Z0f[idx], dX0[idx], phi, span, d, mode[0],
                                                     step, mode[1], H_MAX, n_threads=threads)
        chunk_threads = threads
    per_seed = 4 * abs(span) / (2 * math.pi) * _steps_per_turn(mode, step)
    R, Z, DP, dX, alive = run_chunked(R0f.size, call, steps_per_seed=per_seed,
                                      threads=chunk_threads, progress=progress, desc=desc)
    alive = alive.astype(bool)
    sgn = -1.0 if span < 0 else 1.0
    phis = phi + sgn * d * np.arange(rows)
    phis[-1] = phi + span
    nan = np.nan
    R = np.where(alive, R, nan)
    Z = np.where(alive, Z, nan)
    DP = np.where(alive[..., None, None], DP, nan)
    dX = np.where(alive[..., None], dX, nan)
    return phis, R, Z, DP, dX, alive, R0f, Z0f, shape


def perturbation_response(field: Field, dB: Field, R0, Z0, *, span: float, dX0=(0.0, 0.0),
                          record_every: float | None = None, phi: float = 0.0,
                          step: float = 0.02, tol: float | None = None,
                          threads: int | None = None,
                          progress: bool = False) -> PerturbationResult:
    """First-order displacement of field lines by a field perturbation dB
    (a Field of the increments, on the field's grid): along each line of
    `field` from (R0, Z0) over the toroidal `span`, its tangent map DP and
    the displacement dX from dX0, d(dX)/dphi = J dX + b with J the Jacobian
    of the line's slope and b the slope's first-order change. Rows every
    `record_every` rad (default 0.1), the last at phi + span.

    Steps: RK4 of `step` rad, or error-controlled to `tol` (see `poincare`);
    on the trilinear model with fixed steps the original one-seed kernel
    runs for each seed in turn.
    """
    phis, R, Z, DP, dX, alive, R0f, Z0f, shape = _response(
        field, dB, R0, Z0, span, dX0, record_every, phi, step, tol, threads, progress,
        "perturbation response")
    rows = (len(phis),)
    return PerturbationResult(phi=phis, R=R.reshape(shape + rows), Z=Z.reshape(shape + rows),
                              DP=DP.reshape(shape + rows + (2, 2)),
                              dX=dX.reshape(shape + rows + (2,)),
                              alive=alive.reshape(shape + rows), R0=R0f.reshape(shape),
                              Z0=Z0f.reshape(shape))


def cycle_shift(field: Field, dB: Field, R0, Z0, *, turns: int | None = None,
                span: float | None = None, record_every: float | None = None,
                phi: float = 0.0, step: float = 0.02, tol: float | None = None,
                threads: int | None = None, progress: bool = False) -> PerturbationResult:
    """How far a closed cycle (an X or O point of the map over `turns` turns,
    or over a toroidal `span`, as `fixed_points` finds it) moves under the
    field perturbation dB, to first order: the periodic displacement dX_cyc0
    at the start solves (I - DP) dX_cyc0 = dX(end) for the zero-start
    response dX, and dX_cyc = dX + DP dX_cyc0 follows the cycle (NaN for a
    singular I - DP with a non-zero response, 0 with a zero one). See
    `perturbation_response` for the rest.
    """
    if (turns is None) == (span is None):
        raise ValueError("give exactly one of turns and span")
    if turns is not None:
        span = 2 * math.pi * check_int(turns, "turns", minimum=1, maximum=INT32_MAX)
    phis, R, Z, DP, dX, alive, R0f, Z0f, shape = _response(
        field, dB, R0, Z0, span, (0.0, 0.0), record_every, phi, step, tol, threads, progress,
        "cycle shift", "|span|" if turns is None else "2*pi*turns")
    A = np.eye(2) - DP[:, -1]
    b = dX[:, -1]
    det = np.linalg.det(A)
    with np.errstate(invalid="ignore", divide="ignore"):
        safe = np.abs(det) > 1e-30
        x = np.where(safe[:, None],
                     np.linalg.solve(np.where(safe[:, None, None], A, np.eye(2)),
                                     np.where(safe[:, None], b, 0.0)[..., None])[..., 0],
                     np.where((np.hypot(b[:, 0], b[:, 1]) < 1e-30)[:, None], 0.0, np.nan))
    dX_cyc = dX + (DP @ x[:, None, :, None])[..., 0]
    rows = (len(phis),)
    return PerturbationResult(phi=phis, R=R.reshape(shape + rows), Z=Z.reshape(shape + rows),
                              DP=DP.reshape(shape + rows + (2, 2)),
                              dX=dX.reshape(shape + rows + (2,)),
                              alive=alive.reshape(shape + rows), R0=R0f.reshape(shape),
                              Z0=Z0f.reshape(shape), dX_cyc0=x.reshape(shape + (2,)),
                              dX_cyc=dX_cyc.reshape(shape + rows + (2,)))


def magnetic_axis(field: Field, guess=None, *, phi: float = 0.0, step: float = 0.02,
                  tol: float | None = None, residual_tol: float = 1e-10) -> tuple[float, float]:
    """(R, Z) of the magnetic axis on the plane phi: the O point of the
    field-period map nearest to `guess` (default: the centre of the grid box).

    Raises ValueError when no O point is found within 8 grid cells of the guesses.
    """
    field = _check_field(field)
    r0, r1, z0, z1 = field.bounds
    guesses = [(0.5 * (r0 + r1), 0.5 * (z0 + z1))]
    if guess is not None:
        gR, gZ = as_points(*guess, names=("guess R", "guess Z"))
        guesses = list(zip(gR.reshape(-1).tolist(), gZ.reshape(-1).tolist())) + guesses
    R = np.array([g[0] for g in guesses])
    Z = np.array([g[1] for g in guesses])
    fp = fixed_points(field, R, Z, span=field.period, phi=phi, step=step, tol=tol,
                      residual_tol=residual_tol)
    for k in range(len(R)):
        if fp.kind[k] == PointKind.O:
            return float(fp.R[k]), float(fp.Z[k])
    raise ValueError("no magnetic axis (O point of the field-period map) found near "
                     f"{', '.join(f'({a:.4g}, {b:.4g})' for a, b in guesses)}; pass axis=(R, Z)")


# -- rotational transform -------------------------------------------------------------

@dataclass(frozen=True, eq=False)
class IotaProfileResult:
    """Per-line rotational transform and |B| statistics, of the seeds' shape.

    iota: mean poloidal turns (about `axis`) per toroidal turn; B_mean,
    B_min, B_max, B2_mean: |B| statistics over the line's samples; JxB_mean:
    mean |J x B|; turns_traced; complete: the line ran all its turns. Lines
    that stopped keep the values of the part traced (NaN if none).
    """

    iota: np.ndarray
    B_mean: np.ndarray
    B2_mean: np.ndarray
    B_min: np.ndarray
    B_max: np.ndarray
    JxB_mean: np.ndarray
    turns_traced: np.ndarray
    complete: np.ndarray
    axis: tuple[float, float]
    R0: np.ndarray
    Z0: np.ndarray

    @property
    def q(self) -> np.ndarray:
        """Safety factor 1/iota."""
        with np.errstate(divide="ignore"):
            return 1.0 / self.iota

    @property
    def r(self) -> np.ndarray:
        """Distance of each seed from the axis (m)."""
        return np.hypot(self.R0 - self.axis[0], self.Z0 - self.axis[1])

    def plot(self, ax=None, **kwargs):
        """iota against the seeds' distance from the axis (see quix.plot.iota_profile)."""
        return _plot("iota_profile", self, ax, **kwargs)


def iota_profile(field: Field, R0, Z0, *, turns: int = 100, axis=None, phi: float = 0.0,
                 step: float = 0.02, tol: float | None = None, wall: Wall | None = None,
                 threads: int | None = None, progress: bool = False,
                 client=None) -> IotaProfileResult:
    """Rotational transform and |B| statistics of the line through each seed.

    iota is the mean poloidal angle advance about `axis` (R, Z) per toroidal
    turn over `turns` turns; the axis defaults to the magnetic axis found
    near the first seed. The axis point is the same at every phi, so it
    must stay inside the surfaces measured. Steps: RK4 of `step` rad, or
    error-controlled to `tol` (see `poincare`). On the trilinear model with
    fixed steps the statistics are means over the steps' start samples;
    otherwise averages over phi (each sample weighted by its step), with
    J = curl B from the spline's own derivatives on the cubic model.
    `client` runs it on a Dask cluster (see `poincare`).
    """
    field, remote = _field_for(field, client)
    R0f, Z0f, shape = _seeds(R0, Z0)
    turns = check_int(turns, "turns", minimum=1, maximum=INT32_MAX)
    phi = check_real(phi, "phi")
    step = _step(step)
    wall = _check_wall(wall)
    threads = check_threads(threads)
    mode = _integration(field, tol, step)
    _check_line(2 * math.pi * turns, step, mode, "2*pi*turns")
    if axis is None:
        guess = (R0f[:1], Z0f[:1]) if R0f.size else None
        if remote is None:
            axis = magnetic_axis(field, guess, phi=phi, step=step, tol=tol)
        else:
            from ._cluster import magnetic_axis_of

            axis = magnetic_axis_of(client, remote, guess, phi=phi, step=step, tol=tol)
    else:
        try:
            aR, aZ = axis
        except (TypeError, ValueError):
            raise TypeError("axis must be a pair (R, Z)") from None
        axis = (check_real(aR, "axis R"), check_real(aZ, "axis Z"))
        if not field.contains(*axis):
            raise ValueError(f"axis ({axis[0]:g}, {axis[1]:g}) lies outside the field grid")
    options = dict(turns=turns, axis=axis, phi=phi, step=step, mode=mode)
    # the metrics probe costs about as much as three RK4 steps
    out = _run("iota_profile", field, wall, options, R0f, Z0f, threads=threads, client=client,
               remote=remote, steps_per_seed=3 * turns * _steps_per_turn(mode, step),
               progress=progress, desc="iota profile")
    iota, Bm, B2, Bmin, Bmax, JxB, tt, alive = (a.reshape(shape) for a in out)
    return IotaProfileResult(iota=iota, B_mean=Bm, B2_mean=B2, B_min=Bmin, B_max=Bmax,
                             JxB_mean=JxB, turns_traced=tt, complete=alive.astype(bool),
                             axis=axis, R0=R0f.reshape(shape), Z0=Z0f.reshape(shape))


def _iota_profile_chunk(field, wall, R0, Z0, threads, *, turns, axis, phi, step, mode):
    if mode is None:
        tw = (wall if wall is not None else _box_wall(field)).toroidal_args()
        return _ext.trace_surface_metrics_batch_twall(R0, Z0, axis[0], axis[1], phi, turns, step,
                                                      *field.kernel_args(), *tw,
                                                      n_threads=threads)
    from . import _core

    return _core.trace_surface_metrics(*field._model_args(), R0, Z0, axis[0], axis[1], phi,
                                       turns, mode[0], step, mode[1], H_MAX, *_core_wall(wall),
                                       n_threads=threads)


_CHUNKS = {"poincare": _poincare_chunk, "span_map": _span_map_chunk,
           "connection_length": _connection_length_chunk, "fixed_points": _fixed_points_chunk,
           "iota_profile": _iota_profile_chunk}
