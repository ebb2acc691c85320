"""Coil fields on a cylindrical grid in mgrid netCDF files.

An mgrid file holds, for each coil group g = 1..nextcur, the field b_g of
that group sampled on ir x jz x kp nodes: R = linspace(rmin, rmax, ir),
Z = linspace(zmin, zmax, jz) and phi = k*2*pi/(nfp*kp), k = 0..kp-1 (one
field period without its closing plane). The arrays br_NNN, bp_NNN and
bz_NNN (NNN = 001, 002, ...) are stored in (phi, Z, R) order.

The total field for group currents I_g is B = sum_g c_g * b_g with

- mgrid_mode 'S' (or no mgrid_mode): b_g is per unit current, c_g = I_g;
- mgrid_mode 'R': b_g is the field of the current raw_coil_cur[g], c_g =
  I_g / raw_coil_cur[g].

Without currents the file's own raw_coil_cur are used, so c_g =
raw_coil_cur[g] in mode 'S' and c_g = 1 in mode 'R'.

Classic netCDF (CDF-1 and CDF-2) is read with scipy; netCDF-4 (HDF5) files
need netCDF4 or h5netcdf.
"""

from __future__ import annotations

import math
import numbers
import os
from pathlib import Path

import numpy as np

from ._check import check_real
from ._field import Field

__all__ = ["read_mgrid", "write_mgrid"]

_CDF_MAGIC = (b"CDF\x01", b"CDF\x02")
_HDF5_MAGIC = b"\x89HDF\r\n\x1a\n"

# Length of the coil group names.
STRINGSIZE = 30

# Above this many bytes of field data the file is written with 64-bit offsets
# (CDF-2): CDF-1 offsets are signed 32-bit.
_CDF1_LIMIT = 2**31 - 2**20

_SCALARS = ("ir", "jz", "kp", "nfp", "nextcur", "rmin", "rmax", "zmin", "zmax")
_COMPONENTS = (("br", "BR"), ("bz", "BZ"), ("bp", "BPhi"))


def _group_var(prefix: str, g: int) -> str:
    """Variable name of group g (0-based): br_001 for the first group."""
    return f"{prefix}_{g + 1:03d}"


# -- reading ------------------------------------------------------------------


class _Source:
    """Variables of an open netCDF file as numpy arrays, by name."""

    def __init__(self, names, get, close):
        self.names = set(names)
        self._get = get
        self._close = close

    def __contains__(self, name):
        return name in self.names

    def __getitem__(self, name) -> np.ndarray:
        return np.asarray(self._get(name))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._close()


def _open_classic(fh) -> _Source:
    from scipy.io import netcdf_file

    nc = netcdf_file(fh, "r", mmap=False)
    variables = nc.variables
    return _Source(variables, lambda name: variables[name].data, nc.close)


def _open_hdf5(path: str) -> _Source:
    try:
        import netCDF4
    except ImportError:
        netCDF4 = None
    if netCDF4 is not None:
        ds = netCDF4.Dataset(path, "r")
        for setting in ("set_auto_mask", "set_auto_chartostring"):
            if hasattr(ds, setting):
                getattr(ds, setting)(False)
        variables = ds.variables
        return _Source(variables, lambda name: variables[name][...], ds.close)
    try:
        import h5netcdf
    except ImportError:
        raise ImportError(
            f"{path} is a netCDF-4 (HDF5) file, which needs the netCDF4 or h5netcdf "
            "package: pip install h5netcdf (or save the file as classic netCDF)"
        ) from None
    ds = h5netcdf.File(path, "r")
    variables = ds.variables
    return _Source(variables, lambda name: variables[name][...], ds.close)


class _HDF5Unsupported(ValueError, ImportError):
    """A netCDF-4 file with neither netCDF4 nor h5netcdf installed."""


def _open(path: str, fh) -> _Source:
    magic = fh.read(8)
    if magic[:4] in _CDF_MAGIC:
        fh.seek(0)
        try:
            return _open_classic(fh)
        except Exception as e:
            raise ValueError(f"{path}: cannot read the netCDF file, it is truncated or "
                             f"corrupt ({type(e).__name__}: {e})") from None
    if magic == _HDF5_MAGIC:
        try:
            return _open_hdf5(path)
        except ImportError as e:
            raise _HDF5Unsupported(str(e)) from None
        except Exception as e:
            raise ValueError(f"{path}: cannot read the netCDF-4 file "
                             f"({type(e).__name__}: {e})") from None
    raise ValueError(f"{path}: not an mgrid netCDF file (it starts with {magic[:4]!r}, "
                     "not a netCDF header)")


def _text(a: np.ndarray) -> str:
    """A netCDF char array (one row) as a stripped str."""
    a = np.asarray(a)
    if a.dtype.kind in "iu":
        s = bytes(a.astype(np.uint8).ravel()).decode("latin1")
    elif a.dtype.kind in "SUO":
        parts = [p.decode("latin1") if isinstance(p, bytes) else str(p) for p in a.ravel()]
        s = "".join(parts)
    else:
        raise ValueError(f"a text variable of dtype {a.dtype}")
    return s.strip(" \x00")


def _scalar(src: _Source, name: str, where: str):
    a = src[name]
    if a.size != 1 or a.dtype.kind not in "iuf":
        raise ValueError(f"{where}: {name} must be a single number, got "
                         f"{a.dtype} data of shape {a.shape}")
    return a.reshape(()).item()


def _positive_int(src: _Source, name: str, where: str, what: str, minimum: int = 1) -> int:
    x = _scalar(src, name, where)
    if not (isinstance(x, numbers.Integral) or (math.isfinite(x) and x == int(x))):
        raise ValueError(f"{where}: {name} ({what}) must be a whole number, got {x}")
    n = int(x)
    if n <= 0:
        raise ValueError(f"{where}: {name} ({what}) must be positive, got {n}")
    if n < minimum:
        raise ValueError(f"{where}: {name} ({what}) must be at least {minimum}, got {n}")
    return n


def _coefficients(currents, mode: str, raw: np.ndarray | None, names: list[str] | None,
                  nextcur: int, where: str) -> np.ndarray:
    """c_g of each group: I_g in mode 'S', I_g / raw_coil_cur[g] in mode 'R'."""
    if currents is None:
        return raw.copy() if mode == "S" else np.ones(nextcur)
    if isinstance(currents, dict):
        I = raw.copy()
        given = {}
        for key, value in currents.items():
            g = _group_index(key, names, nextcur, where)
            if g in given:
                raise ValueError(f"currents gives group {g} twice")
            given[g] = check_real(value, f"currents[{key!r}]")
            I[g] = given[g]
    else:
        if isinstance(currents, (str, bytes)) or not np.iterable(currents):
            raise TypeError("currents must be a sequence of one current per coil group or "
                            f"a dict {{group index or name: current}}, got "
                            f"{type(currents).__name__}")
        I = np.asarray([check_real(c, "currents") for c in currents], dtype=np.float64)
        if len(I) != nextcur:
            raise ValueError(f"currents has {len(I)} values, the file has {nextcur} coil "
                             f"group{'s' if nextcur != 1 else ''} (nextcur)")
    if mode == "S":
        return I
    c = np.empty(nextcur)
    for g in range(nextcur):
        if I[g] == raw[g]:
            c[g] = 1.0
        elif raw[g] == 0.0:
            if I[g] != 0.0:
                raise ValueError(f"{where}: group {g} cannot be rescaled to current {I[g]:g}: "
                                 "its raw_coil_cur is 0 in mgrid_mode 'R'")
            c[g] = 0.0
        else:
            c[g] = I[g] / raw[g]
    return c


def _group_index(key, names: list[str] | None, nextcur: int, where: str) -> int:
    if isinstance(key, (bool, np.bool_)):
        raise TypeError(f"currents keys must be group indices or names, got {key!r}")
    if isinstance(key, numbers.Integral):
        g = int(key)
        if not 0 <= g < nextcur:
            raise ValueError(f"currents key {g} is not a group index 0..{nextcur - 1}")
        return g
    if isinstance(key, str):
        if names is None:
            raise ValueError(f"{where}: currents key {key!r} is a name but the file has no "
                             "coil_group names; use the group index")
        hits = [g for g, n in enumerate(names) if n == key.strip()]
        if len(hits) == 1:
            return hits[0]
        if hits:
            raise ValueError(f"{where}: coil group name {key!r} is not unique (groups "
                             f"{', '.join(map(str, hits))}); use the group index")
        raise ValueError(f"{where}: no coil group named {key!r} (groups: "
                         f"{', '.join(repr(n) for n in names)})")
    raise TypeError(f"currents keys must be group indices or names, got "
                    f"{type(key).__name__}")


def read_mgrid(path, currents=None) -> Field:
    """The total coil field of an mgrid netCDF file as a `quix.Field`.

    Parameters
    ----------
    path : str or path-like
        A classic netCDF file (CDF-1 or CDF-2), or a netCDF-4 file when
        netCDF4 or h5netcdf is installed.
    currents : sequence or dict, optional
        Coil group currents: one per group (nextcur values in file order), or
        a dict {group index (0-based) or coil_group name: current} that
        replaces the currents of the groups it names, the others keeping
        raw_coil_cur. By default the file's raw_coil_cur.

    The field is B = sum_g c_g * b_g with c_g = I_g in mgrid_mode 'S' (or
    no mgrid_mode) and c_g = I_g / raw_coil_cur[g] in mode 'R'. The arrays
    are reordered from (phi, Z, R) to (R, Z, phi) and the period is closed
    by repeating the first phi plane at Phi = 2*pi/nfp, so the Field has
    kp + 1 phi planes.
    """
    where = str(Path(os.fspath(path)))
    with open(where, "rb") as fh:
        with _open(where, fh) as src:
            return _read(src, where, currents)


def _read(src: _Source, where: str, currents) -> Field:
    missing = [n for n in _SCALARS if n not in src]
    if missing:
        raise ValueError(f"{where}: not an mgrid file, missing variables {', '.join(missing)}")
    ir = _positive_int(src, "ir", where, "R nodes", minimum=2)
    jz = _positive_int(src, "jz", where, "Z nodes", minimum=2)
    kp = _positive_int(src, "kp", where, "phi planes")
    nfp = _positive_int(src, "nfp", where, "field periods")
    nextcur = _positive_int(src, "nextcur", where, "coil groups")
    box = {n: float(_scalar(src, n, where)) for n in ("rmin", "rmax", "zmin", "zmax")}
    bad = [f"{n} = {v}" for n, v in box.items() if not math.isfinite(v)]
    if bad:
        raise ValueError(f"{where}: the grid box is not finite ({', '.join(bad)})")
    if not box["rmin"] < box["rmax"]:
        raise ValueError(f"{where}: rmin = {box['rmin']:g} must be below rmax = {box['rmax']:g}")
    if not box["zmin"] < box["zmax"]:
        raise ValueError(f"{where}: zmin = {box['zmin']:g} must be below zmax = {box['zmax']:g}")

    mode = "S"
    if "mgrid_mode" in src:
        mode = _text(src["mgrid_mode"]).upper() or "S"
        if mode not in ("S", "R"):
            raise ValueError(f"{where}: mgrid_mode is {mode!r}, expected 'S' (scaled) or "
                             "'R' (raw)")
    groups = [_group_var(p, g) for g in range(nextcur) for p in ("br", "bp", "bz")]
    need_raw = currents is None or mode == "R" or isinstance(currents, dict)
    missing = [n for n in groups if n not in src]
    if need_raw and "raw_coil_cur" not in src:
        missing.insert(0, "raw_coil_cur")
    if missing:
        raise ValueError(f"{where}: missing variables {', '.join(missing)} "
                         f"(nextcur = {nextcur})")

    raw = None
    if "raw_coil_cur" in src and need_raw:
        raw = np.asarray(src["raw_coil_cur"], dtype=np.float64).reshape(-1)
        if raw.shape != (nextcur,):
            raise ValueError(f"{where}: raw_coil_cur has {raw.size} values, expected "
                             f"nextcur = {nextcur}")
        if not np.isfinite(raw).all():
            raise ValueError(f"{where}: raw_coil_cur holds non-finite values")
    names = None
    if "coil_group" in src and isinstance(currents, dict):
        cg = src["coil_group"]
        rows = cg.reshape(1, -1) if cg.ndim < 2 else cg.reshape(cg.shape[0], -1)
        names = [_text(r) for r in rows]
    c = _coefficients(currents, mode, raw, names, nextcur, where)

    shape = (kp, jz, ir)
    out = {}
    for prefix, comp in _COMPONENTS:
        total = None
        for g in range(nextcur):
            name = _group_var(prefix, g)
            b = src[name]
            if b.dtype.kind not in "iuf":
                raise ValueError(f"{where}: {name} holds {b.dtype} data, not numbers")
            if b.shape != shape:
                raise ValueError(f"{where}: {name} has shape {b.shape}, expected "
                                 f"(kp, jz, ir) = {shape}")
            term = c[g] * b.astype(np.float64, copy=False)
            total = term if total is None else total + term
        # (phi, Z, R) -> (R, Z, phi), closed by the first plane at 2*pi/nfp
        a = np.empty((ir, jz, kp + 1))
        a[:, :, :kp] = total.transpose(2, 1, 0)
        a[:, :, kp] = a[:, :, 0]
        out[comp] = a
    R = np.linspace(box["rmin"], box["rmax"], ir)
    Z = np.linspace(box["zmin"], box["zmax"], jz)
    Phi = np.linspace(0.0, 2 * math.pi / nfp, kp + 1)
    return Field._own(R, Z, Phi, out["BR"], out["BZ"], out["BPhi"])


# -- writing ------------------------------------------------------------------


def write_mgrid(field: Field, path, *, group_name: str = "quix", current: float = 1.0,
                mode: str = "R") -> None:
    """Writes a field as an mgrid file (classic netCDF) with one coil group.

    The closing phi plane, a repeat of the first, is dropped (kp = nPhi - 1),
    so Phi must start at 0 and be uniformly spaced with at least 2 planes.
    raw_coil_cur is [current]; mode 'R' stores the field itself, so
    `read_mgrid(path)` gives it back unchanged, mode 'S' stores field /
    current (per unit current).
    """
    if not isinstance(field, Field):
        raise TypeError(f"field must be a quix.Field, got {type(field).__name__}")
    if not isinstance(group_name, str):
        raise TypeError(f"group_name must be a str, got {type(group_name).__name__}")
    if not group_name.isascii() or len(group_name) > STRINGSIZE:
        raise ValueError(f"group_name must be ASCII of at most {STRINGSIZE} characters, "
                         f"got {group_name!r}")
    current = check_real(current, "current")
    if current == 0.0:
        raise ValueError("current must be non-zero")
    if not isinstance(mode, str):
        raise TypeError(f"mode must be 'R' or 'S', got {type(mode).__name__}")
    if mode.upper() not in ("R", "S"):
        raise ValueError(f"mode must be 'R' (raw) or 'S' (scaled), got {mode!r}")
    mode = mode.upper()

    nR, nZ, nPhi = field.shape
    if nPhi < 2:
        raise ValueError("an mgrid file needs at least 2 phi planes (the closing one is "
                         "dropped); sample an axisymmetric field on several planes first")
    Phi = field.Phi
    step = field.period / (nPhi - 1)
    if abs(Phi[0]) > 1e-9 * field.period:
        raise ValueError(f"mgrid phi planes start at 0, the field's Phi starts at {Phi[0]:g}")
    if not np.allclose(np.diff(Phi), step, rtol=1e-6, atol=0.0):
        raise ValueError("mgrid phi planes are uniformly spaced, the field's Phi is not")
    kp = nPhi - 1

    data = []
    for prefix, comp in _COMPONENTS:
        a = getattr(field, comp)[:, :, :kp].transpose(2, 1, 0)
        if mode == "S":
            a = a / current
        data.append((prefix, np.ascontiguousarray(a, dtype=np.float64)))
    nbytes = sum(a.nbytes for _, a in data)

    from scipy.io import netcdf_file

    with netcdf_file(os.fspath(path), "w", version=2 if nbytes > _CDF1_LIMIT else 1) as nc:
        for name, size in (("stringsize", STRINGSIZE), ("external_coil_groups", 1),
                           ("dim_00001", 1), ("external_coils", 1), ("rad", nR),
                           ("zee", nZ), ("phi", kp)):
            nc.createDimension(name, size)
        for name, value in (("ir", nR), ("jz", nZ), ("kp", kp), ("nfp", field.nfp),
                            ("nextcur", 1)):
            nc.createVariable(name, "i", ())[...] = value
        r0, r1, z0, z1 = field.bounds
        for name, value in (("rmin", r0), ("zmin", z0), ("rmax", r1), ("zmax", z1)):
            nc.createVariable(name, "d", ())[...] = value
        v = nc.createVariable("coil_group", "c", ("external_coil_groups", "stringsize"))
        v[:] = np.frombuffer(group_name.ljust(STRINGSIZE).encode("ascii"),
                             dtype="S1").reshape(1, STRINGSIZE)
        nc.createVariable("mgrid_mode", "c", ("dim_00001",))[:] = np.array([mode.encode()],
                                                                          dtype="S1")
        nc.createVariable("raw_coil_cur", "d", ("external_coils",))[:] = [current]
        for prefix, a in data:
            nc.createVariable(_group_var(prefix, 0), "d", ("phi", "zee", "rad"))[:] = a
