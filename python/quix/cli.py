"""The `quix` command (also `python -m quix`).

    quix demo [--out DIR]
    quix poincare          (--field FILE.npz | --example NAME) [--seeds ...] [options]
    quix connection-length (--field FILE.npz | --example NAME) [--seeds ... | --grid ...]
    quix fixed-points      (--field FILE.npz | --example NAME) --turns M | --span S
    quix iota              (--field FILE.npz | --example NAME) [--axis R,Z]
    quix info              (--field FILE.npz | --example NAME)

Each analysis writes a PNG figure and an .npz of its numbers into --out and
prints a short summary with the wall-clock time. Bad input gives one line on
stderr and exit status 2. `--scheduler ADDRESS` runs an analysis on the Dask
cluster of that scheduler, `--workers N` on a local cluster of N worker
processes (both need dask.distributed).
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import math
import re
import sys
import time
import warnings
from pathlib import Path

import numpy as np

from ._analysis import PointKind, Stop
from ._field import Field, Wall

EXIT_USAGE = 2
MAX_COUNT = 2 ** 31 - 1


class UsageError(Exception):
    """A problem with the command line or its input files."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage dump
        raise UsageError(message)


# -- argument parsing -----------------------------------------------------------------

def _float(text: str, what: str) -> float:
    try:
        x = float(text)
    except ValueError:
        raise UsageError(f"{what}: {text!r} is not a number") from None
    if not math.isfinite(x):
        raise UsageError(f"{what}: {text!r} is not a finite number")
    return x


def _line(spec: str, what: str) -> np.ndarray:
    """'A:B:N' -> N values from A to B."""
    parts = spec.split(":")
    if len(parts) != 3:
        raise UsageError(f"{what}: expected START:STOP:N, got {spec!r}")
    a, b = _float(parts[0], what), _float(parts[1], what)
    try:
        n = int(parts[2])
    except ValueError:
        raise UsageError(f"{what}: N must be a whole number, got {parts[2]!r}") from None
    if n < 1:
        raise UsageError(f"{what}: N must be at least 1, got {n}")
    return np.linspace(a, b, n)


def _pair(spec: str, what: str) -> tuple[float, float]:
    parts = spec.split(",")
    if len(parts) != 2:
        raise UsageError(f"{what}: expected R,Z, got {spec!r}")
    return _float(parts[0], what), _float(parts[1], what)


def _read_points(path: str, what: str) -> tuple[np.ndarray, np.ndarray]:
    """Two columns R Z from a text file, or arrays R, Z (or R0, Z0) from an .npz."""
    p = Path(path)
    if not p.is_file():
        raise UsageError(f"{what}: no such file: {path}")
    try:
        if p.suffix == ".npz":
            with np.load(p, allow_pickle=False) as d:
                for kR, kZ in (("R0", "Z0"), ("R", "Z"), ("wall_R", "wall_Z")):
                    if kR in d.files and kZ in d.files:
                        R, Z = np.ravel(d[kR]).astype(float), np.ravel(d[kZ]).astype(float)
                        if R.shape != Z.shape:
                            raise UsageError(f"{what}: {kR} and {kZ} in {path} differ in "
                                             f"length ({len(R)} and {len(Z)})")
                        return R, Z
            raise UsageError(f"{what}: {path} holds no arrays R0, Z0 (or R, Z)")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a = np.loadtxt(p, ndmin=2)
    except UsageError:
        raise
    except Exception as e:
        raise UsageError(f"{what}: cannot read {path}: {_one_line(e)}") from None
    if a.size == 0:
        raise UsageError(f"{what}: {path} holds no rows of R Z")
    if a.shape[1] != 2:
        raise UsageError(f"{what}: {path} must have two columns R Z, got {a.shape[1]}")
    return a[:, 0].copy(), a[:, 1].copy()


def _file_kind(path: Path) -> str:
    """'npz', 'mgrid', 'coils' or 'geqdsk', from the file's first bytes."""
    with open(path, "rb") as fh:
        head = fh.read(4096)
    if head.startswith(b"PK\x03\x04"):
        return "npz"
    if head.startswith(b"CDF") or head.startswith(b"\x89HDF\r\n\x1a\n"):
        return "mgrid"
    try:
        text = head.decode("ascii")
    except UnicodeDecodeError:
        raise UsageError(f"--field: {path} is a binary file of unknown format (expected "
                         ".npz, g-EQDSK, mgrid netCDF or a coils file)") from None
    first = next((line.strip() for line in text.splitlines() if line.strip()), "")
    if first.lower().startswith(("periods", "begin filament")):
        return "coils"
    # a g-EQDSK file's first line ends with the grid sizes nw nh
    if re.fullmatch(r".*\s[+-]?\d+\s+[+-]?\d+", first) or path.suffix.lower() in (".geqdsk",
                                                                                  ".eqdsk"):
        return "geqdsk"
    if path.suffix.lower() == ".npz":
        return "npz"  # damaged archive: the reader says so
    raise UsageError(f"--field: {path} is a text file of unknown format (expected .npz, "
                     "g-EQDSK, mgrid netCDF or a coils file)")


def _field_grid(spec: str, nfp: int):
    """--grid R0:R1:NR,Z0:Z1:NZ[,NPHI] -> (R, Z, Phi over one period)."""
    parts = spec.split(",")
    if len(parts) not in (2, 3):
        raise UsageError(f"--grid: expected R0:R1:NR,Z0:Z1:NZ[,NPHI], got {spec!r}")
    R, Z = _line(parts[0], "--grid"), _line(parts[1], "--grid")
    nphi = 33
    if len(parts) == 3:
        try:
            nphi = int(parts[2])
        except ValueError:
            raise UsageError(f"--grid: NPHI must be a whole number, got {parts[2]!r}") from None
    if len(R) < 2 or len(Z) < 2 or nphi < 2:
        raise UsageError("--grid: needs at least 2 nodes in R and Z and 2 phi planes")
    return R, Z, np.linspace(0.0, 2 * math.pi / nfp, nphi)


def _load(args):
    """(field, wall or None, example or None) from --field / --example / --wall."""
    from . import examples

    if args.example is not None:
        ex = examples.by_name(args.example)
        field, wall = ex.field, ex.wall
    else:
        path = Path(args.field)
        if not path.is_file():
            raise UsageError(f"--field: no such file: {args.field}")
        ex, wall = None, None
        kind = _file_kind(path)
        if getattr(args, "grid", None) and kind != "coils":
            raise UsageError("--grid samples a coils file; this --field is not one")
        if kind == "npz":
            field = Field.load(path)
            wall = _npz_wall(path)
        elif kind == "mgrid":
            field = Field.from_mgrid(path)
        elif kind == "coils":
            from ._coils import Coils

            coils = Coils.from_makegrid(path)
            if not getattr(args, "grid", None):
                raise UsageError("a coils file needs --grid R0:R1:NR,Z0:Z1:NZ[,NPHI] to "
                                 "sample its field on")
            R, Z, Phi = _field_grid(args.grid, coils.nfp)
            field = coils.field(R, Z, Phi, progress=not getattr(args, "no_progress", True))
        else:
            from ._equilibrium import Equilibrium

            eq = Equilibrium.from_geqdsk(path)
            field, wall = eq.field(), eq.wall
    if getattr(args, "wall", None):
        wall = _read_wall(args.wall)
    if getattr(args, "no_wall", False):
        wall = None
    if getattr(args, "cubic", False):
        field = field.with_interpolation("cubic")
    return field, wall, ex


def _npz_wall(path: Path):
    try:
        with np.load(path, allow_pickle=False) as d:
            if "wall_R" in d.files and "wall_Z" in d.files:
                wR, wZ = d["wall_R"], d["wall_Z"]
                if wR.ndim == 2 and wR.shape[0] == 1:  # a Wall's own (1, n) arrays
                    wR, wZ = wR[0], wZ[0]
                return Wall(wR, wZ)
    except ValueError as e:
        raise UsageError(f"--field: bad wall in {path}: {e}") from None
    return None


def _read_wall(spec: str):
    """A wall polygon from a text file of R Z rows, an .npz, or a g-EQDSK file's limiter."""
    p = Path(spec)
    if p.is_file() and p.suffix != ".npz" and _file_kind(p) == "geqdsk":
        with open(p, "rb") as fh:
            first = fh.readline().split()
        if len(first) != 2:
            from ._equilibrium import Equilibrium

            wall = Equilibrium.from_geqdsk(p).wall
            if wall is None:
                raise UsageError(f"--wall: {spec} holds no limiter")
            return wall
    return Wall(*_read_points(spec, "--wall"))


def _seeds(args, field: Field, ex):
    if args.seeds is not None:
        if ":" in args.seeds and not Path(args.seeds).exists():
            R0 = _line(args.seeds, "--seeds")
            Z0 = np.full_like(R0, args.z if args.z is not None else
                              (ex.axis[1] if ex else 0.5 * (field.Z[0] + field.Z[-1])))
        else:
            R0, Z0 = _read_points(args.seeds, "--seeds")
    elif ex is not None:
        R0, Z0 = ex.R0, ex.Z0
    else:
        r0, r1, z0, z1 = field.bounds
        Rc, Zc = 0.5 * (r0 + r1), 0.5 * (z0 + z1) if args.z is None else args.z
        R0 = np.linspace(Rc, Rc + 0.45 * (r1 - r0), 32)
        Z0 = np.full_like(R0, Zc)
    inside = field.contains(R0, Z0)
    if not inside.all():
        k = int(np.flatnonzero(~inside)[0])
        r0, r1, z0, z1 = field.bounds
        raise UsageError(f"--seeds: {int((~inside).sum())} seed(s) outside the grid "
                         f"R in [{r0:g}, {r1:g}], Z in [{z0:g}, {z1:g}], first at "
                         f"({R0[k]:g}, {Z0[k]:g})")
    return R0, Z0


def _number(text):
    try:
        x = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(x):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return x


def _positive(text):
    x = _number(text)
    if x <= 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return x


def _finite(text):
    return _number(text)


def _count(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {n}")
    if n > MAX_COUNT:
        raise argparse.ArgumentTypeError(f"must be below 2^31, got {n}")
    return n


def _build_parser() -> argparse.ArgumentParser:
    from .examples import NAMES

    parser = _Parser(prog="quix", description="Magnetic field-line analysis.")
    parser.add_argument("--version", action="version", version=_version())
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    def field_options(p, seeds=True, out=True):
        src = p.add_mutually_exclusive_group(required=True)
        src.add_argument("--field", metavar="FILE",
                         help="field file: .npz (arrays R, Z, Phi, BR, BZ, BPhi, optional "
                              "wall_R, wall_Z), g-EQDSK, mgrid netCDF, or a coils file with "
                              "--grid")
        src.add_argument("--example", choices=sorted(NAMES), help="built-in example field")
        p.add_argument("--wall", metavar="FILE",
                       help="wall polygon: text file with columns R Z, .npz with wall_R, "
                            "wall_Z, or a g-EQDSK file (its limiter)")
        p.add_argument("--grid", metavar="R0:R1:NR,Z0:Z1:NZ[,NPHI]",
                       help="grid to sample a coils file on (NPHI planes over one period)")
        p.add_argument("--no-wall", action="store_true", help="ignore the field's wall")
        p.add_argument("--cubic", action="store_true",
                       help="tricubic interpolation of the field (default: trilinear)")
        if seeds:
            p.add_argument("--seeds", metavar="R0:R1:N|FILE",
                           help="seeds along Z = --z from R0 to R1, or a file of R Z rows")
            p.add_argument("--z", type=_finite, default=None, help="Z of the seed line")
            p.add_argument("--phi", type=_finite, default=0.0, help="section angle (rad)")
            p.add_argument("--step", type=_positive, default=0.02, help="toroidal RK4 step (rad)")
            p.add_argument("--tol", type=_positive, default=None,
                           help="error-controlled steps to this tolerance (m) instead of "
                                "fixed RK4 steps")
            p.add_argument("--threads", type=_count, default=None,
                           help="threads (default: all, or each Dask worker's)")
            p.add_argument("--no-progress", action="store_true", help="no progress bar")
            where = p.add_mutually_exclusive_group()
            where.add_argument("--scheduler", metavar="ADDRESS",
                               help="run on the Dask cluster of this scheduler "
                                    "(tcp://host:8786)")
            where.add_argument("--workers", type=_count, metavar="N",
                               help="run on a local Dask cluster of N single-threaded worker "
                                    "processes")
        if out:
            p.add_argument("--out", default="quix_output", metavar="DIR",
                           help="output directory")

    p = sub.add_parser("demo", help="the example analyses, with figures")
    p.add_argument("--out", default="demo_output", metavar="DIR", help="output directory")
    p.add_argument("--quick", action="store_true", help="smaller grids and fewer turns")

    p = sub.add_parser("poincare", help="Poincare plot")
    field_options(p)
    p.add_argument("--turns", type=_count, default=300)

    p = sub.add_parser("connection-length", help="connection lengths and strike points")
    field_options(p)
    p.add_argument("--map", metavar="R0:R1:NR,Z0:Z1:NZ",
                   help="seeds on a regular (R, Z) grid (a connection-length map)")
    p.add_argument("--max-turns", type=_count, default=50)

    p = sub.add_parser("fixed-points", help="X and O points")
    field_options(p)
    per = p.add_mutually_exclusive_group()
    per.add_argument("--turns", type=_count, help="period in toroidal turns")
    per.add_argument("--span", type=_finite, help="period as a toroidal span (rad)")

    p = sub.add_parser("iota", help="rotational transform profile")
    field_options(p)
    p.add_argument("--turns", type=_count, default=100)
    p.add_argument("--axis", metavar="R,Z", help="magnetic axis (default: found)")

    p = sub.add_parser("info", help="describe a field")
    field_options(p, seeds=False, out=False)
    return parser


def _version() -> str:
    from . import __version__

    return f"quix {__version__}"


# -- commands -------------------------------------------------------------------------

def _figure():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _out_dir(args) -> Path:
    out = Path(args.out)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise UsageError(f"--out: cannot create {out}: {e.strerror or e}") from None
    return out


def _save(fig, path: Path):
    fig.savefig(path, dpi=130, bbox_inches="tight")
    fig.clf()


def _common(args, client):
    return dict(threads=args.threads, progress=not args.no_progress, tol=args.tol,
                client=client)


@contextlib.contextmanager
def _client(args):
    """A dask.distributed Client for --scheduler or --workers, else None."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    flag = "--scheduler" if args.scheduler is not None else "--workers"
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise UsageError(f"{flag} needs dask.distributed: pip install quix[dask]") from None
    cluster = None
    try:
        if args.scheduler is not None:
            client = Client(args.scheduler)
        else:
            # no dashboard, its HTTP server on a free port (no warning when
            # another cluster holds the usual one), and the workers' logs
            # silent: a failed chunk is raised here, and closing the cluster
            # can log a heartbeat cut short
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   dashboard_address="127.0.0.1:0",
                                   scheduler_kwargs={"dashboard": False},
                                   silence_logs=logging.CRITICAL)
            client = Client(cluster)
    except Exception as e:
        if cluster is not None:
            cluster.close()
        what = (f"cannot reach the scheduler at {args.scheduler}" if cluster is None and
                args.scheduler is not None else "cannot start a local cluster")
        raise UsageError(f"{flag}: {what}: {_one_line(e)}") from None
    try:
        yield client
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def _on(client) -> str:
    """' on N Dask workers' for a summary line, or ''."""
    if client is None:
        return ""
    n = len(client.nthreads())
    return f" on {n} Dask worker{'s' if n != 1 else ''}"


def cmd_poincare(args):
    import quix

    field, wall, ex = _load(args)
    R0, Z0 = _seeds(args, field, ex)
    out = _out_dir(args)
    with _client(args) as client:
        t0 = time.perf_counter()
        res = quix.poincare(field, R0, Z0, turns=args.turns, phi=args.phi, step=args.step,
                            wall=wall, **_common(args, client))
        dt = time.perf_counter() - t0
        on = _on(client)
    np.savez_compressed(out / "poincare.npz", R=res.R, Z=res.Z, counts=res.counts, R0=R0, Z0=Z0,
                        phi=args.phi)
    plt = _figure()
    fig, ax = plt.subplots(figsize=(7, 7))
    res.plot(ax)
    _save(fig, out / "poincare.png")
    full = int((res.counts == args.turns).sum())
    print(f"poincare: {len(R0)} lines x {args.turns} turns in {dt:.2f} s{on}; {full} ran all "
          f"turns, {len(R0) - full} stopped early")
    print(f"wrote {out / 'poincare.png'} and {out / 'poincare.npz'}")


def _grid_seeds(spec: str):
    parts = spec.split(",")
    if len(parts) != 2:
        raise UsageError(f"--map: expected R0:R1:NR,Z0:Z1:NZ, got {spec!r}")
    R = _line(parts[0], "--map")
    Z = _line(parts[1], "--map")
    return np.meshgrid(R, Z)


def cmd_connection_length(args):
    import quix

    field, wall, ex = _load(args)
    if args.map is not None:
        if args.seeds is not None:
            raise UsageError("give --seeds or --map, not both")
        R0, Z0 = _grid_seeds(args.map)
        inside = field.contains(R0, Z0)
        if not inside.all():
            raise UsageError("--map: the map reaches outside the field grid")
    elif args.seeds is None and ex is not None:
        R0, Z0 = ex.edge_grid(40, 40)
    else:
        R0, Z0 = _seeds(args, field, ex)
    out = _out_dir(args)
    with _client(args) as client:
        t0 = time.perf_counter()
        res = quix.connection_length(field, R0, Z0, wall=wall, max_turns=args.max_turns,
                                     phi=args.phi, step=args.step, **_common(args, client))
        dt = time.perf_counter() - t0
        on = _on(client)
    np.savez_compressed(out / "connection_length.npz", R0=R0, Z0=Z0, L_fwd=res.L_fwd,
                        L_bwd=res.L_bwd, stop_fwd=res.stop_fwd, stop_bwd=res.stop_bwd,
                        R_fwd=res.R_fwd, Z_fwd=res.Z_fwd, phi_fwd=res.phi_fwd,
                        R_bwd=res.R_bwd, Z_bwd=res.Z_bwd, phi_bwd=res.phi_bwd)
    plt = _figure()
    fig, ax = plt.subplots(figsize=(7.5, 7))
    res.plot(ax)
    _save(fig, out / "connection_length.png")
    stops = {s.name.lower(): int(((res.stop_fwd == s) | (res.stop_bwd == s)).sum()) for s in Stop}
    print(f"connection-length: {R0.size} lines, up to {args.max_turns} turns each way, "
          f"in {dt:.2f} s{on}; lines stopped by: wall {stops['wall']}, grid exit "
          f"{stops['grid_exit']}, non-finite {stops['non_finite']}; "
          f"{int(np.isnan(res.L).sum())} did not stop in both directions")
    print(f"wrote {out / 'connection_length.png'} and {out / 'connection_length.npz'}")


def cmd_fixed_points(args):
    import quix

    field, wall, ex = _load(args)
    if args.turns is None and args.span is None:
        if ex is None:
            raise UsageError("give --turns or --span (the period of the points sought)")
        span = ex.island.span
    else:
        span = 2 * math.pi * args.turns if args.turns is not None else args.span
    if args.seeds is None and ex is not None:
        R0, Z0 = ex.island.R_guess, ex.island.Z_guess
    else:
        R0, Z0 = _seeds(args, field, ex)
    out = _out_dir(args)
    n_turns = max(50, int(200 * field.period / (2 * math.pi)))
    with _client(args) as client:
        t0 = time.perf_counter()
        if args.turns is not None:
            res = quix.fixed_points(field, R0, Z0, turns=args.turns, phi=args.phi,
                                    step=args.step, **_common(args, client))
        else:
            res = quix.fixed_points(field, R0, Z0, span=span, phi=args.phi, step=args.step,
                                    **_common(args, client))
        dt = time.perf_counter() - t0
        on = _on(client)
        bg = quix.poincare(field, R0, Z0, turns=n_turns, phi=args.phi, step=args.step,
                           wall=wall, threads=args.threads, client=client)
    pts = res.distinct()
    np.savez_compressed(out / "fixed_points.npz", R=pts.R, Z=pts.Z, kind=pts.kind,
                        residual=pts.residual, DPm=pts.DPm, eigenvalues=pts.eigenvalues,
                        residue=pts.residue, span=span)
    plt = _figure()
    fig, ax = plt.subplots(figsize=(7, 7))
    bg.plot(ax, points=pts, title=f"X and O points of the map over {span:.4g} rad")
    _save(fig, out / "fixed_points.png")
    print(f"fixed-points: {len(R0)} seeds in {dt:.2f} s{on}: "
          f"{int((pts.kind == PointKind.X).sum())} X, {int((pts.kind == PointKind.O).sum())} O, "
          f"{int((pts.kind == PointKind.OTHER).sum())} other distinct points; "
          f"{int((~res.converged).sum())} searches failed")
    for k in range(len(pts.R)):
        print(f"  {PointKind(int(pts.kind[k])).name:5s} R = {pts.R[k]:.6f}  Z = {pts.Z[k]:+.6f}"
              f"  residue = {pts.residue[k]:+.6f}")
    print(f"wrote {out / 'fixed_points.png'} and {out / 'fixed_points.npz'}")


def cmd_iota(args):
    import quix

    field, wall, ex = _load(args)
    R0, Z0 = _seeds(args, field, ex)
    axis = _pair(args.axis, "--axis") if args.axis else (ex.axis if ex else None)
    if axis is not None and not field.contains(*axis):
        r0, r1, z0, z1 = field.bounds
        raise UsageError(f"--axis: ({axis[0]:g}, {axis[1]:g}) lies outside the grid R in "
                         f"[{r0:g}, {r1:g}], Z in [{z0:g}, {z1:g}]")
    out = _out_dir(args)
    with _client(args) as client:
        t0 = time.perf_counter()
        res = quix.iota_profile(field, R0, Z0, turns=args.turns, axis=axis, phi=args.phi,
                                step=args.step, wall=wall, **_common(args, client))
        dt = time.perf_counter() - t0
        on = _on(client)
    np.savez_compressed(out / "iota.npz", R0=R0, Z0=Z0, iota=res.iota, r=res.r,
                        B_mean=res.B_mean, B_min=res.B_min, B_max=res.B_max,
                        complete=res.complete, axis=np.asarray(res.axis))
    plt = _figure()
    fig, ax = plt.subplots(figsize=(7, 4.5))
    res.plot(ax)
    _save(fig, out / "iota.png")
    ok = res.complete & np.isfinite(res.iota)
    rng = (f"iota from {np.nanmin(res.iota[ok]):.4f} to {np.nanmax(res.iota[ok]):.4f}"
           if ok.any() else "no line completed its turns")
    print(f"iota: {len(R0)} lines x {args.turns} turns about the axis ({res.axis[0]:.4f}, "
          f"{res.axis[1]:+.4f}) in {dt:.2f} s{on}; {rng}")
    print(f"wrote {out / 'iota.png'} and {out / 'iota.npz'}")


def cmd_info(args):
    field, wall, ex = _load(args)
    r0, r1, z0, z1 = field.bounds
    nR, nZ, nP = field.shape
    B = np.sqrt(field.BR ** 2 + field.BZ ** 2 + field.BPhi ** 2)
    print(f"field: {nR} x {nZ} x {nP} grid, R in [{r0:g}, {r1:g}] m, Z in [{z0:g}, {z1:g}] m, "
          f"phi over 2*pi/{field.nfp} ({field.nfp} field period{'s' if field.nfp > 1 else ''})")
    if np.isfinite(B).any():
        print(f"|B| from {np.nanmin(B):.4g} to {np.nanmax(B):.4g}; "
              f"{int((~np.isfinite(B)).sum())} non-finite nodes")
    print(f"memory: {3 * field.BR.nbytes / 2 ** 20:.1f} MiB; {field.interpolation} "
          "interpolation")
    if wall is not None:
        print(f"wall: {wall!r}")
    if ex is not None:
        print(f"example: {ex.description}; axis at ({ex.axis[0]:.4f}, {ex.axis[1]:+.4f})")


def cmd_demo(args):
    from . import demo

    return demo.run(args.out, quick=args.quick)


def _one_line(e) -> str:
    text = str(e.args[0]) if isinstance(e, KeyError) and e.args else str(e)
    return " ".join(text.split())


COMMANDS = {"poincare": cmd_poincare, "connection-length": cmd_connection_length,
            "fixed-points": cmd_fixed_points, "iota": cmd_iota, "info": cmd_info,
            "demo": cmd_demo}


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        args = _build_parser().parse_args(argv)
        return COMMANDS[args.command](args) or 0
    except (UsageError, ValueError, TypeError, KeyError) as e:
        print(f"quix: error: {_one_line(e)}", file=sys.stderr)
    except OSError as e:
        where = f": {e.filename}" if getattr(e, "filename", None) else ""
        print(f"quix: error: {_one_line(e.strerror or e)}{where}", file=sys.stderr)
    except KeyboardInterrupt:
        print("quix: interrupted", file=sys.stderr)
        return 130
    return EXIT_USAGE


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
