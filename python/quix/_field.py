"""Sampled magnetic fields and first walls."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Callable

import numpy as np

from . import _quix_ext as _ext
from ._check import as_axis, as_float_array, as_points, check_real

__all__ = ["Field", "Wall"]

# Relative tolerance of the uniform-spacing test of the R and Z axes and of
# the field-period test of the phi axis.
AXIS_RTOL = 1e-6
PERIOD_RTOL = 1e-9
# Largest number of field periods (stored as a 32-bit integer in mgrid files).
MAX_NFP = 2**31 - 1

_COMPONENTS = ("BR", "BZ", "BPhi")
# Steps per grid node from which a run keeps an interleaved copy of the field
# (the kernels' own rule for building one per call).
PIN_STEPS_PER_NODE = 4
# The same for the interleaved copy of the tricubic spline coefficients.
PIN_STEPS_PER_COEFFICIENT = 0.5


def _whole_periods(full: float, part: float) -> int:
    """round(full / part), or 0 when that is no count of field periods (a
    span too small for any nfp below 2^31)."""
    ratio = full / part
    return round(ratio) if ratio < MAX_NFP + 0.5 else 0


def _field_period(Phi: np.ndarray) -> int:
    """nfp of a phi axis spanning 2*pi/nfp; ValueError otherwise."""
    span = float(Phi[-1] - Phi[0])
    nfp = _whole_periods(2 * math.pi, span)
    if nfp >= 1 and abs(span * nfp - 2 * math.pi) <= PERIOD_RTOL * 2 * math.pi:
        return nfp
    n = len(Phi)
    # A period sampled without its closing plane spans (n - 1)/n of the period
    # (n planes of equal spacing, the last one missing).
    step = span / (n - 1)
    open_span = span + step
    nfp_open = _whole_periods(2 * math.pi, open_span)
    if nfp_open >= 1 and abs(open_span * nfp_open - 2 * math.pi) <= 1e-6 * 2 * math.pi:
        raise ValueError(
            f"Phi must include the closing plane: it spans {span:.6g} rad, one step short "
            f"of the field period 2*pi/{nfp_open}; append Phi[0] + 2*pi/{nfp_open} to Phi "
            "and repeat the first phi plane of BR, BZ and BPhi at the end"
        )
    raise ValueError(
        f"Phi must span one field period 2*pi/nfp for a whole number nfp, from its first "
        f"plane to a closing plane that repeats it; it spans {span:.6g} rad"
    )


def _component(value, name: str, shape: tuple[int, int, int], copy: bool) -> np.ndarray:
    a = as_float_array(value, name)
    size = shape[0] * shape[1] * shape[2]
    if a.ndim == 3:
        if a.shape != shape:
            hint = ""
            if sorted(a.shape) == sorted(shape) and a.shape[::-1] == shape:
                hint = f"; an array in (phi, Z, R) order needs {name}.transpose(2, 1, 0)"
            elif sorted(a.shape) == sorted(shape):
                hint = "; its axes are in another order"
            raise ValueError(
                f"{name} has shape {a.shape}, expected (nR, nZ, nPhi) = {shape}{hint}"
            )
    elif a.ndim == 1:
        if a.size != size:
            raise ValueError(
                f"{name} has {a.size} elements, expected nR*nZ*nPhi = {size} "
                f"(shape (nR, nZ, nPhi) = {shape})"
            )
        a = a.reshape(shape)
    else:
        raise ValueError(
            f"{name} must have shape (nR, nZ, nPhi) = {shape} or be flat with {size} "
            f"elements; got shape {a.shape}"
        )
    return _frozen(a, copy)


def _stellsym_half(R, Z, Phi, BR, BZ, BPhi, copy):
    """The validated axes and components of a half period (see Field)."""
    R, Z = as_axis(R, "R"), as_axis(Z, "Z")
    Phi = as_axis(Phi, "Phi", min_length=2)
    for name, ax in (("R", R), ("Z", Z)):
        d = np.diff(ax)
        if not np.allclose(d, d[0], rtol=AXIS_RTOL, atol=0.0):
            raise ValueError(f"{name} must be uniformly spaced")
    if abs(Phi[0]) > 1e-12:
        raise ValueError("stellsym: Phi must start at the symmetry plane phi = 0")
    half = float(Phi[-1])
    nfp = _whole_periods(math.pi, half)
    if nfp < 1 or abs(half * nfp - math.pi) > PERIOD_RTOL * 2 * math.pi:
        raise ValueError(f"stellsym: Phi must span half a field period pi/nfp for a whole "
                         f"number nfp; it spans {half:.6g} rad")
    d = np.diff(Phi)
    if not np.allclose(d, d[0], rtol=AXIS_RTOL, atol=0.0):
        raise ValueError("stellsym: Phi must be uniformly spaced")
    if not np.allclose(Z, -Z[::-1], rtol=0, atol=AXIS_RTOL * float(Z[-1] - Z[0])):
        raise ValueError("stellsym: the Z axis must be symmetric about Z = 0")
    shape = (len(R), len(Z), len(Phi))
    comps = [_component(v, n, shape, copy) for v, n in zip((BR, BZ, BPhi), _COMPONENTS)]
    Phi = Phi.copy()
    Phi[0] = 0.0
    return R, Z, Phi, comps


def _mirror_period(c: np.ndarray, sign: float) -> np.ndarray:
    """A component over the whole period from its half (planes phi_k, k = 0 ..
    n-1, from 0 to pi/nfp): planes k = n-2 .. 1 mirrored to 2*pi/nfp - phi_k
    with Z -> -Z and the sign of the component under the symmetry; the
    closing plane repeats the first exactly (the symmetry makes it so up to
    rounding)."""
    mirror = sign * c[:, ::-1, -2:0:-1]
    return np.ascontiguousarray(np.concatenate([c, mirror, c[:, :, :1]], axis=2))


def _field_from_half(R, Z, Phi_half, BR, BZ, BPhi, interpolation):
    f = Field.__new__(Field)
    f._setup_half(R, Z, Phi_half, (BR, BZ, BPhi), interpolation)
    return f


def _interpolation(value) -> str:
    if value not in ("linear", "cubic"):
        raise ValueError(f"interpolation must be 'linear' or 'cubic', got {value!r}")
    return value


def _frozen(a: np.ndarray, copy: bool = True) -> np.ndarray:
    """A read-only, aligned, C-contiguous float64 array: a private copy of the
    caller's array (copy=True), or the array itself when it is the Field's own
    (copied only if it is misaligned, as an array unpickled from another
    process's buffer can be)."""
    a = np.array(a, dtype=np.float64, order="C", copy=True if copy else None)
    if not a.flags.aligned:
        a = a.copy()
    a.flags.writeable = False
    return a


class Field:
    """A magnetic field sampled on a cylindrical grid (R, Z, phi).

    Parameters
    ----------
    R, Z : 1-D arrays
        Strictly increasing, uniformly spaced radial and vertical axes (m).
    Phi : 1-D array
        Strictly increasing toroidal axis (rad) spanning one field period
        2*pi/nfp, its last plane repeating the first (np.linspace(0,
        2*np.pi/nfp, n)). A single plane means an axisymmetric field.
    BR, BZ, BPhi : arrays of shape (nR, nZ, nPhi), or flat of that size
        Field components at the grid nodes (any float dtype and layout;
        converted once to C-contiguous float64). NaN marks excluded nodes.

    stellsym : bool
        The arrays hold half a field period of a stellarator-symmetric field:
        Phi from 0 to pi/nfp (both planes included) and a Z axis symmetric
        about 0. The other half follows by the symmetry (R, phi, Z) ->
        (R, -phi, -Z), under which BR changes sign and BZ, BPhi do not. Only
        the half is stored: the cubic model evaluates the other half by
        reflection; the arrays BR, BZ, BPhi of the whole period (and the
        linear model, which uses them) are made on first use.
    interpolation : "linear" or "cubic"
        "linear" (default): trilinear interpolation, the model of the
        original kernels, continuous but with kinks at every grid plane.
        "cubic": tricubic splines (twice continuously differentiable,
        periodic in phi over the field period, fourth-order accurate), far
        more accurate per sample for smooth fields; needs a uniform Phi
        axis. `with_interpolation` switches a field without copying it.

    Outside the grid the field is NaN. Field lines are followed in phi:
    dR/dphi = R*BR/BPhi, dZ/dphi = R*BZ/BPhi. The arrays are stored
    read-only, so a Field never changes after it is made.
    """

    __slots__ = ("R", "Z", "Phi", "nfp", "interpolation", "stellsym", "_B", "_half",
                 "_handle", "_coef", "_pin")

    def __init__(self, R, Z, Phi, BR, BZ, BPhi, *, interpolation: str = "linear",
                 stellsym: bool = False):
        if stellsym:
            self._setup_half(*_stellsym_half(R, Z, Phi, BR, BZ, BPhi, copy=True),
                             interpolation=interpolation)
            return
        self._setup(R, Z, Phi, BR, BZ, BPhi, copy=True, interpolation=interpolation)

    def _setup_half(self, R, Z, Phi_half, comps, interpolation):
        """A stellarator-symmetric field from its half period (validated)."""
        self.interpolation = _interpolation(interpolation)
        half = float(Phi_half[-1])
        self.R, self.Z = _frozen(R), _frozen(Z)
        self.Phi = _frozen(np.concatenate([Phi_half, 2 * half - Phi_half[-2::-1]]))
        self.nfp = round(math.pi / half)
        self.stellsym = True
        self._half = (_frozen(Phi_half), *(_frozen(c, False) for c in comps))
        self._B = None
        self._handle = None
        self._pin = None
        self._coef = None

    @classmethod
    def _own(cls, R, Z, Phi, BR, BZ, BPhi, interpolation: str = "linear") -> "Field":
        """A Field over component arrays made for it (not copied again)."""
        f = cls.__new__(cls)
        f._setup(R, Z, Phi, BR, BZ, BPhi, copy=False, interpolation=interpolation)
        return f

    def _setup(self, R, Z, Phi, BR, BZ, BPhi, copy, interpolation="linear"):
        interpolation = _interpolation(interpolation)
        R = as_axis(R, "R")
        Z = as_axis(Z, "Z")
        Phi = as_axis(Phi, "Phi", min_length=1)
        for name, ax in (("R", R), ("Z", Z)):
            d = np.diff(ax)
            if not np.allclose(d, d[0], rtol=AXIS_RTOL, atol=0.0):
                raise ValueError(f"{name} must be uniformly spaced")
        nfp = 1 if len(Phi) == 1 else _field_period(Phi)
        shape = (len(R), len(Z), len(Phi))
        comps = [_component(v, n, shape, copy) for v, n in zip((BR, BZ, BPhi), _COMPONENTS)]
        self.R, self.Z, self.Phi = _frozen(R), _frozen(Z), _frozen(Phi)
        self._B = tuple(comps)
        self._half = None
        self.stellsym = False
        if interpolation == "cubic" and len(Phi) > 2:
            d = np.diff(Phi)
            if not np.allclose(d, d[0], rtol=AXIS_RTOL, atol=0.0):
                raise ValueError("Phi must be uniformly spaced for interpolation='cubic'")
        self.nfp = nfp
        self.interpolation = interpolation
        self._handle = None
        self._pin = None
        self._coef = None

    # The component arrays over the whole period; a stellarator-symmetric
    # field makes them from its half on first use (the cubic model's tracers
    # never need them).
    @property
    def BR(self) -> np.ndarray:
        return self._full()[0]

    @property
    def BZ(self) -> np.ndarray:
        return self._full()[1]

    @property
    def BPhi(self) -> np.ndarray:
        return self._full()[2]

    @property
    def _flat(self) -> tuple[np.ndarray, ...]:
        return tuple(c.reshape(-1) for c in self._full())

    def _full(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        if self._B is None:
            self._B = tuple(_frozen(_mirror_period(c, sign), False)
                            for c, sign in zip(self._half[1:], (-1.0, 1.0, 1.0)))
        return self._B

    def with_interpolation(self, interpolation: str) -> "Field":
        """The same samples with another interpolation ("linear" or "cubic")."""
        if self.stellsym:
            f = Field.__new__(Field)
            f._setup_half(self.R, self.Z, self._half[0], self._half[1:], interpolation)
            return f
        return Field._own(self.R, self.Z, self.Phi, self.BR, self.BZ, self.BPhi,
                          interpolation=interpolation)

    def _model_args(self) -> tuple:
        """(model, c0, c1, c2, R, Z, Phi) of the tracers in quix._core: the samples
        for "linear", the spline coefficients (computed once) for "cubic" (for a
        stellarator-symmetric field, "cubic-sym": those of its half period with
        a ghost plane beyond each end, and the half-period Phi axis)."""
        if self.interpolation == "linear":
            return ("linear", *self._flat, self.R, self.Z, self.Phi)
        from . import _core

        nR, nZ, nP = self.shape
        if self.stellsym:
            if self._coef is None:
                n_half = len(self._half[0]) - 1
                # planes -1 .. n_half + 1 of the periodic coefficients (nP - 1 planes;
                # a half period of one interval wraps round to plane 0 at its end)
                slots = np.r_[nP - 2, np.arange(n_half + 2)] % (nP - 1)
                coef = []
                for c, sign in zip(self._half[1:], (-1.0, 1.0, 1.0)):
                    full = _core.spline_coefficients(_mirror_period(c, sign), nR, nZ, nP)
                    coef.append(np.ascontiguousarray(
                        full.reshape(nR + 2, nZ + 2, nP - 1)[:, :, slots]).reshape(-1))
                self._coef = tuple(coef)
            return ("cubic-sym", *self._coef, self.R, self.Z, self._half[0])
        if self._coef is None:
            self._coef = tuple(_core.spline_coefficients(c, nR, nZ, nP) for c in self._flat)
            for c in self._coef:
                c.flags.writeable = False
        return ("cubic", *self._coef, self.R, self.Z, self.Phi)

    # -- construction ---------------------------------------------------------------

    @classmethod
    def from_function(cls, f: Callable, R, Z, Phi, *, interpolation: str = "linear") -> "Field":
        """Samples a vectorised f(R, Z, phi) -> (BR, BZ, BPhi) on the grid.

        f receives three arrays of shape (nR, nZ, nPhi) (the grid's nodes,
        indexing "ij") and returns three arrays broadcastable to that shape.
        """
        if not callable(f):
            raise TypeError(f"f must be callable, got {type(f).__name__}")
        R, Z, Phi = as_axis(R, "R"), as_axis(Z, "Z"), as_axis(Phi, "Phi", min_length=1)
        RR, ZZ, PP = np.meshgrid(R, Z, Phi, indexing="ij")
        out = f(RR, ZZ, PP)
        try:
            BR, BZ, BPhi = out
        except (TypeError, ValueError):
            raise TypeError("f must return three arrays (BR, BZ, BPhi)") from None
        comps = [np.broadcast_to(as_float_array(c, name), RR.shape)
                 for c, name in zip((BR, BZ, BPhi), _COMPONENTS)]
        return cls(R, Z, Phi, *comps, interpolation=interpolation)

    @classmethod
    def load(cls, path, *, interpolation: str = "linear") -> "Field":
        """Reads a field saved by `save` (.npz with keys R, Z, Phi, BR, BZ, BPhi)."""
        path = Path(os.fspath(path))
        keys = ("R", "Z", "Phi", *_COMPONENTS)
        with open(path, "rb") as fh:
            magic = fh.read(4)
        if magic != b"PK\x03\x04":
            raise ValueError(f"{path}: not a readable .npz field file (no .npz archive)")
        try:
            data = np.load(path, allow_pickle=False)
        except FileNotFoundError:
            raise
        except Exception as e:
            raise ValueError(f"{path}: not a readable .npz field file ({e})") from None
        if not isinstance(data, np.lib.npyio.NpzFile):
            raise ValueError(f"{path}: not a readable .npz field file (it holds one array)")
        with data:
            missing = [k for k in keys if k not in data.files]
            if missing:
                raise ValueError(f"{path}: missing arrays {', '.join(missing)} "
                                 "(a field file holds R, Z, Phi, BR, BZ, BPhi)")
            try:
                arrays = {k: data[k] for k in keys}
            except Exception as e:
                raise ValueError(f"{path}: cannot read the field arrays ({e})") from None
        try:
            return cls._own(**arrays, interpolation=interpolation)
        except (ValueError, TypeError) as e:
            raise type(e)(f"{path}: {e}") from None

    def save(self, path) -> None:
        """Writes the field to an .npz file at exactly `path` (keys R, Z, Phi, BR,
        BZ, BPhi), which `Field.load` reads back."""
        with open(os.fspath(path), "wb") as fh:
            np.savez(fh, R=self.R, Z=self.Z, Phi=self.Phi, BR=self.BR, BZ=self.BZ,
                     BPhi=self.BPhi)

    @classmethod
    def from_geqdsk(cls, path, *, nR: int | None = None, nZ: int | None = None,
                    nphi: int = 1, cocos: int | None = None,
                    clockwise_phi: bool = False) -> "Field":
        """The field of a g-EQDSK equilibrium file on its own grid (or nR x nZ
        nodes over the same box); see `quix.Equilibrium.from_geqdsk` and
        `Equilibrium.field`."""
        from ._equilibrium import Equilibrium

        eq = Equilibrium.from_geqdsk(path, cocos=cocos, clockwise_phi=clockwise_phi)
        return eq.field(nR=nR, nZ=nZ, nphi=nphi)

    @classmethod
    def from_coils(cls, coils, *, R, Z, Phi=None, nfp: int | None = None,
                   progress: bool = False, workers: int | None = None,
                   precision: str = "double") -> "Field":
        """The field of a coil set (a `quix.Coils`, or the path of a MAKEGRID
        coils file) sampled on a grid over one field period, nfp from the
        set's `periods` unless given; see `quix.Coils.field`, which also
        states the accuracy of the double-precision sum (the default) and of
        the single-precision coil functions (precision="single")."""
        from ._coils import Coils

        if not isinstance(coils, Coils):
            if not isinstance(coils, (str, os.PathLike)):
                raise TypeError("coils must be a quix.Coils or the path of a coils file, "
                                f"got {type(coils).__name__}")
            coils = Coils.from_makegrid(coils)
        return coils.field(R, Z, Phi, nfp=nfp, progress=progress, workers=workers,
                           precision=precision)

    @classmethod
    def from_mgrid(cls, path, currents=None) -> "Field":
        """Reads an mgrid netCDF file: the coil groups' fields on (phi, Z, R),
        scaled by the group currents (the file's raw_coil_cur and mgrid_mode
        rules; `currents`, a sequence or a dict by group index or name,
        overrides them), the period closed by repeating the first plane.
        Classic netCDF needs scipy; netCDF-4 files need h5netcdf or netCDF4."""
        from ._mgrid import read_mgrid

        return read_mgrid(path, currents=currents)

    def to_mgrid(self, path, *, group_name: str = "quix", current: float = 1.0,
                 mode: str = "R") -> None:
        """Writes the field as an mgrid netCDF file with one coil group."""
        from ._mgrid import write_mgrid

        write_mgrid(self, path, group_name=group_name, current=current, mode=mode)

    # -- properties -----------------------------------------------------------------

    @property
    def shape(self) -> tuple[int, int, int]:
        """(nR, nZ, nPhi)."""
        return (len(self.R), len(self.Z), len(self.Phi))

    @property
    def period(self) -> float:
        """Toroidal field period 2*pi/nfp (rad)."""
        return 2 * math.pi / self.nfp

    @property
    def axisymmetric(self) -> bool:
        return len(self.Phi) == 1

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        """(R_min, R_max, Z_min, Z_max) of the grid box."""
        return float(self.R[0]), float(self.R[-1]), float(self.Z[0]), float(self.Z[-1])

    @property
    def handle(self) -> "_ext.VectorFieldCylind":
        """The compiled field handle over this field's arrays (made once)."""
        if self._handle is None:
            self._handle = _ext.VectorFieldCylind(self.R, self.Z, self.Phi, *self._flat)
        return self._handle

    def _pin_if_long(self, steps: float, threads: int) -> None:
        """Keeps an interleaved copy of the field for the kernels' calls on
        this field's (read-only) arrays, once a run of about `steps` RK4 steps
        would build one per call anyway: the chunks of a run, and later runs,
        then share it. The trilinear field's samples are copied from four
        steps per grid node; a tricubic field's spline coefficients (the
        Poincare tracer's fixed steps read them) from one step per two
        coefficients."""
        if self._pin is not None:
            return
        if self.interpolation == "linear":
            flat = self._flat
            if steps >= PIN_STEPS_PER_NODE * flat[0].size:
                self._pin = _ext._pin_field(self.R, self.Z, self.Phi, *flat, n_threads=threads)
            return
        if self.stellsym or len(self.Phi) < 2:
            return  # the tracer reads these coefficients directly
        from . import _core

        coef = self._model_args()[1:4]
        if steps >= PIN_STEPS_PER_COEFFICIENT * coef[0].size:
            self._pin = _core._pin_spline(*coef, self.R, self.Z, self.Phi, n_threads=threads)

    def kernel_args(self) -> tuple[np.ndarray, ...]:
        """(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid) as the compiled kernels take them."""
        return (*self._flat, self.R, self.Z, self.Phi)

    def contains(self, R, Z) -> np.ndarray:
        """True where (R, Z) lies in the grid box (bounds included)."""
        R, Z = as_points(R, Z)
        r0, r1, z0, z1 = self.bounds
        return (R >= r0) & (R <= r1) & (Z >= z0) & (Z <= z1)

    # -- evaluation -----------------------------------------------------------------

    def __call__(self, R, Z, phi=0.0) -> np.ndarray:
        """Interpolated (BR, BZ, BPhi) at the points; shape broadcast(R, Z, phi) + (3,).

        The values are those the tracers use (trilinear or tricubic as the
        field's interpolation says; NaN outside the grid, and next to a
        non-finite sample).
        """
        R = np.asarray(as_float_array(R, "R"))
        Z = np.asarray(as_float_array(Z, "Z"))
        phi = np.asarray(as_float_array(phi, "phi"))
        try:
            R, Z, phi = np.broadcast_arrays(R, Z, phi)
        except ValueError:
            raise ValueError("R, Z and phi must broadcast to one shape") from None
        if self.interpolation == "cubic":
            from . import _core

            pts = np.stack([R.reshape(-1), Z.reshape(-1), phi.reshape(-1)], axis=1)
            args = self._model_args()
            return _core.spline_eval(*args[1:], pts,
                                     stellsym=self.stellsym).reshape(R.shape + (3,))
        out = np.empty(R.shape + (3,))
        axes = (self.R, self.Z, self.Phi)
        interp = _ext.interp3d_test
        flat = out.reshape(-1, 3)
        for k, (r, z, p) in enumerate(zip(R.ravel().tolist(), Z.ravel().tolist(),
                                          phi.ravel().tolist())):
            for c in range(3):
                flat[k, c] = interp(r, z, p, self._flat[c], *axes)
        return out

    # -- arithmetic -----------------------------------------------------------------

    def same_grid(self, other: "Field") -> bool:
        return (isinstance(other, Field) and self.shape == other.shape
                and np.array_equal(self.R, other.R) and np.array_equal(self.Z, other.Z)
                and np.array_equal(self.Phi, other.Phi))

    def __add__(self, other):
        """Sum of two fields on the same grid. An axisymmetric field (one phi
        plane) is broadcast over the other field's phi grid when both share
        R and Z, so an equilibrium plus a coil perturbation gives the 3-D field."""
        if not isinstance(other, Field):
            return NotImplemented
        if self.same_grid(other):
            return Field._own(self.R, self.Z, self.Phi, self.BR + other.BR,
                              self.BZ + other.BZ, self.BPhi + other.BPhi,
                              interpolation=self.interpolation)
        same_rz = (self.shape[:2] == other.shape[:2] and np.array_equal(self.R, other.R)
                   and np.array_equal(self.Z, other.Z))
        if same_rz and (self.axisymmetric or other.axisymmetric):
            base = other if self.axisymmetric else self
            return Field._own(base.R, base.Z, base.Phi, self.BR + other.BR,
                              self.BZ + other.BZ, self.BPhi + other.BPhi,
                              interpolation=self.interpolation)
        raise ValueError("fields can only be added on the same grid (R, Z and Phi equal, or "
                         "equal R and Z with one field axisymmetric); sample one field on "
                         "the other's grid first")

    def __sub__(self, other):
        if not isinstance(other, Field):
            return NotImplemented
        return self + (-1.0) * other

    def __mul__(self, factor):
        if isinstance(factor, (bool, np.bool_)) or not isinstance(factor, (int, float, np.number)):
            return NotImplemented
        factor = check_real(factor, "factor")
        return Field._own(self.R, self.Z, self.Phi, self.BR * factor, self.BZ * factor,
                          self.BPhi * factor, interpolation=self.interpolation)

    __rmul__ = __mul__

    def __neg__(self):
        return (-1.0) * self

    def __repr__(self) -> str:
        r0, r1, z0, z1 = self.bounds
        return (f"Field(nR={self.shape[0]}, nZ={self.shape[1]}, nPhi={self.shape[2]}, "
                f"R=[{r0:g}, {r1:g}], Z=[{z0:g}, {z1:g}], nfp={self.nfp}"
                + (", stellsym=True" if self.stellsym else "")
                + (", interpolation='cubic')" if self.interpolation == "cubic" else ")"))

    def __reduce__(self):
        if self.stellsym:
            return (_field_from_half, (self.R, self.Z, *self._half, self.interpolation))
        return (Field._own, (self.R, self.Z, self.Phi, self.BR, self.BZ, self.BPhi,
                             self.interpolation))


class Wall:
    """A first wall: one poloidal polygon, or polygons at several toroidal angles.

    `Wall(R, Z)` is one polygon (vertices in order, closing edge implied)
    used at every phi. `Wall.toroidal(phi_centers, R, Z)` takes R and Z of
    shape (n_phi, n_vertices): polygon k applies where phi is nearest to
    phi_centers[k] (evenly spaced centres cover one period).
    """

    __slots__ = ("R", "Z", "phi_centers")

    def __init__(self, R, Z):
        R = as_float_array(R, "R")
        Z = as_float_array(Z, "Z")
        if R.ndim != 1 or Z.ndim != 1:
            raise ValueError("R and Z of a wall must be 1-D (use Wall.toroidal for "
                             "polygons at several toroidal angles)")
        self._set(np.zeros(1), R[None, :], Z[None, :], toroidal=False)

    def _set(self, phi_centers, R, Z, toroidal):
        if R.shape != Z.shape:
            raise ValueError(f"R and Z of a wall must have the same shape, got {R.shape} "
                             f"and {Z.shape}")
        if R.shape[1] < 3:
            raise ValueError("a wall polygon needs at least 3 vertices")
        if not (np.isfinite(R).all() and np.isfinite(Z).all()):
            raise ValueError("wall vertices must be finite")
        self.R = _frozen(np.ascontiguousarray(R, dtype=np.float64))
        self.Z = _frozen(np.ascontiguousarray(Z, dtype=np.float64))
        self.phi_centers = (_frozen(np.ascontiguousarray(phi_centers, dtype=np.float64))
                            if toroidal else None)

    @classmethod
    def toroidal(cls, phi_centers, R, Z) -> "Wall":
        phi_centers = as_float_array(phi_centers, "phi_centers")
        R = as_float_array(R, "R")
        Z = as_float_array(Z, "Z")
        if phi_centers.ndim != 1 or len(phi_centers) < 1:
            raise ValueError("phi_centers must be a non-empty 1-D array")
        if not np.isfinite(phi_centers).all() or (np.diff(phi_centers) <= 0).any():
            raise ValueError("phi_centers must be finite and strictly increasing")
        if R.ndim != 2:
            raise ValueError(f"R must have shape (n_phi, n_vertices), got {R.shape}")
        if R.shape[0] != len(phi_centers):
            raise ValueError(f"R has {R.shape[0]} polygons but phi_centers has "
                             f"{len(phi_centers)} angles")
        w = cls.__new__(cls)
        w._set(phi_centers, R, Z, toroidal=True)
        return w

    @classmethod
    def box(cls, R_min, R_max, Z_min, Z_max) -> "Wall":
        """The rectangle R_min <= R <= R_max, Z_min <= Z <= Z_max."""
        return cls([R_min, R_max, R_max, R_min], [Z_min, Z_min, Z_max, Z_max])

    @property
    def is_toroidal(self) -> bool:
        return self.phi_centers is not None

    def polygon(self, phi=0.0) -> tuple[np.ndarray, np.ndarray]:
        """(R, Z) vertices of the polygon that applies at phi."""
        k = int(self._nearest(np.asarray([check_real(phi, "phi")]))[0])
        return self.R[k], self.Z[k]

    def slice_args(self) -> tuple[np.ndarray, np.ndarray]:
        """(wall_R, wall_Z) of a one-polygon wall, as the kernels take them."""
        if self.is_toroidal:
            raise ValueError("this analysis takes a wall with one polygon, not a toroidal wall")
        return self.R[0], self.Z[0]

    def toroidal_args(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(wall_phi_centers, wall_R, wall_Z) as the toroidal-wall kernels take them."""
        centers = self.phi_centers if self.is_toroidal else np.zeros(1)
        return centers, self.R, self.Z

    def _nearest(self, phi: np.ndarray) -> np.ndarray:
        c = self.phi_centers if self.is_toroidal else np.zeros(1)
        n = len(c)
        P = 2 * math.pi
        if n > 1:
            span = c[-1] - c[0]
            cand = span + span / (n - 1)
            if math.isfinite(cand) and 0 < cand <= 6.283185370011439:
                P = cand
        red = np.fmod(phi - c[0], P)
        red = np.where(red < 0, red + P, red) + c[0]
        d = np.abs(c[None, :] - red[:, None])
        d = np.minimum(d, P - d)
        idx = np.argmin(np.where(np.isnan(d), np.inf, d), axis=1)
        return np.where(np.isfinite(phi), idx, 0)

    def contains(self, R, Z, phi=0.0) -> np.ndarray:
        """True where (R, Z) lies inside the polygon that applies at phi (even-odd rule)."""
        R, Z = as_points(R, Z)
        phi = np.asarray(as_float_array(phi, "phi"))
        R, Z, phi = np.broadcast_arrays(R, Z, phi)
        shape = R.shape
        R, Z, phi = R.ravel(), Z.ravel(), phi.ravel()
        k = self._nearest(phi)
        inside = np.zeros(R.shape, dtype=bool)
        for poly in np.unique(k):
            sel = k == poly
            inside[sel] = _even_odd(R[sel], Z[sel], self.R[poly], self.Z[poly])
        return inside.reshape(shape)

    def __repr__(self) -> str:
        if self.is_toroidal:
            return f"Wall.toroidal({len(self.phi_centers)} polygons of {self.R.shape[1]} vertices)"
        return f"Wall({self.R.shape[1]} vertices)"

    def __eq__(self, other):
        if not isinstance(other, Wall):
            return NotImplemented
        return (self.is_toroidal == other.is_toroidal and np.array_equal(self.R, other.R)
                and np.array_equal(self.Z, other.Z)
                and (not self.is_toroidal or np.array_equal(self.phi_centers, other.phi_centers)))

    __hash__ = None

    def __reduce__(self):
        if self.is_toroidal:
            return (Wall.toroidal, (self.phi_centers, self.R, self.Z))
        return (Wall, (self.R[0], self.Z[0]))


def _even_odd(R, Z, wR, wZ):
    """The crossing-number test with a ray towards increasing R, vectorised."""
    inside = np.zeros(R.shape, dtype=bool)
    n = len(wR)
    j = n - 1
    with np.errstate(invalid="ignore", divide="ignore"):
        for i in range(n):
            straddle = (wZ[i] > Z) != (wZ[j] > Z)
            x = wR[i] + (Z - wZ[i]) * (wR[j] - wR[i]) / (wZ[j] - wZ[i])
            inside ^= straddle & (x > R)
            j = i
    return inside
