"""Axisymmetric tokamak equilibria from g-EQDSK files.

Sign conventions follow the COCOS scheme of Sauter and Medvedev (2013):
a convention is fixed by

- e_Bp: psi per radian (0) or the full poloidal flux (1, psi = 2*pi * psi per radian);
- sigma_Bp: B_pol = sigma_Bp * grad(phi) x grad(psi) / (2*pi)^e_Bp;
- sigma_RphiZ: +1 when (R, phi, Z) is right-handed (phi counter-clockwise
  seen from above), -1 when (R, Z, phi) is;
- sigma_rhothetaphi: +1 when (rho, theta, phi) is right-handed;

and the toroidal field is B_tor = F*grad(phi). A file states the signs of the
plasma current Ip, of the vacuum field B0 (and F), of psi_boundary -
psi_axis and of q; these fix sigma_Bp = sign(dpsi)*sign(Ip) and
sigma_rhothetaphi = sign(q)*sign(Ip)*sign(B0). The flux per radian or per
turn is told apart by comparing the file's q with the q that its psi and F
give. The toroidal direction cannot be read off the file: phi is taken
counter-clockwise (odd COCOS) unless clockwise_phi=True or an explicit cocos
says otherwise.

quix works in right-handed (R, phi, Z) with phi counter-clockwise; the
equilibrium is held internally in COCOS 1 (psi per radian, sigma_Bp = +1),
where B_R = psi_Z / R, B_Z = -psi_R / R and B_phi = F / R.
"""

from __future__ import annotations

import math
import os
import warnings
from pathlib import Path

import numpy as np

from ._check import as_float_array, as_points, check_int, check_real
from ._field import Field, Wall

__all__ = ["Equilibrium", "cocos_signs"]

_COCOS_TABLE = {  # base index: (sigma_Bp, sigma_RphiZ, sigma_rhothetaphi)
    1: (+1, +1, +1), 2: (+1, -1, +1), 3: (-1, +1, -1), 4: (-1, -1, -1),
    5: (+1, +1, -1), 6: (+1, -1, -1), 7: (-1, +1, +1), 8: (-1, -1, +1),
}


def cocos_signs(cocos: int) -> tuple[int, int, int, int]:
    """(e_Bp, sigma_Bp, sigma_RphiZ, sigma_rhothetaphi) of a COCOS index 1-8 or 11-18."""
    cocos = check_int(cocos, "cocos")
    base, e = cocos % 10, cocos // 10
    if e not in (0, 1) or base not in _COCOS_TABLE:
        raise ValueError(f"cocos must be 1 to 8 or 11 to 18, got {cocos}")
    return (e, *_COCOS_TABLE[base])


def cocos_index(e_Bp: int, sigma_Bp: int, sigma_RphiZ: int, sigma_rhothetaphi: int) -> int:
    for base, signs in _COCOS_TABLE.items():
        if signs == (sigma_Bp, sigma_RphiZ, sigma_rhothetaphi):
            return base + 10 * e_Bp
    raise AssertionError("every sign combination has an index")


def _sign(x: float) -> int:
    return 1 if x > 0 else -1


class Equilibrium:
    """An axisymmetric equilibrium: psi(R, Z) as a cubic spline, F, p and q as
    functions of the normalised flux psi_n = (psi - psi_axis)/(psi_boundary -
    psi_axis), the magnetic axis, the plasma boundary and the limiter.

    Read one with `Equilibrium.from_geqdsk(path)`; `field()` gives the
    `quix.Field` to trace, `psi_n(R, Z)` and `seeds(psi_n=...)` locate flux
    surfaces, `to_geqdsk(path, cocos=...)` writes a file in any convention.
    """

    def __init__(self, R, Z, psi, psi_n_profile, F, p, q, *, axis, psi_axis, psi_boundary,
                 Ip, B0, R_center, boundary=None, limiter=None, ffprime=None, pprime=None,
                 cocos=1, comment=""):
        """Builds an equilibrium from arrays in COCOS 1 (psi per radian, B_R =
        psi_Z/R, B_Z = -psi_R/R, B_phi = F/R), psi of shape (len(R), len(Z)),
        the profiles F, p, q on the normalised flux grid psi_n_profile."""
        from scipy.interpolate import RectBivariateSpline

        self.R = np.ascontiguousarray(as_float_array(R, "R"))
        self.Z = np.ascontiguousarray(as_float_array(Z, "Z"))
        self.psi = np.ascontiguousarray(as_float_array(psi, "psi"))
        if self.psi.shape != (len(self.R), len(self.Z)):
            raise ValueError(f"psi has shape {self.psi.shape}, expected (nR, nZ) = "
                             f"{(len(self.R), len(self.Z))}")
        if not np.isfinite(self.psi).all():
            raise ValueError("psi must be finite everywhere on the grid")
        self.psi_n_profile = np.asarray(psi_n_profile, dtype=float)
        self.F_profile = np.asarray(F, dtype=float)
        self.p_profile = np.asarray(p, dtype=float)
        self.q_profile = np.asarray(q, dtype=float)
        self.ffprime_profile = None if ffprime is None else np.asarray(ffprime, dtype=float)
        self.pprime_profile = None if pprime is None else np.asarray(pprime, dtype=float)
        self.axis = (float(axis[0]), float(axis[1]))
        self.psi_axis = float(psi_axis)
        self.psi_boundary = float(psi_boundary)
        if not math.isfinite(self.psi_boundary - self.psi_axis) or \
                self.psi_boundary == self.psi_axis:
            raise ValueError("psi at the axis and at the boundary must be finite and differ")
        self.Ip = float(Ip)
        self.B0 = float(B0)
        self.R_center = float(R_center)
        self.boundary = None if boundary is None else tuple(np.asarray(b, float) for b in boundary)
        self.wall = limiter
        self.cocos = int(cocos)
        self.comment = comment
        self._spline = RectBivariateSpline(self.R, self.Z, self.psi, kx=3, ky=3)

    # -- reading and writing ----------------------------------------------------------

    @classmethod
    def from_geqdsk(cls, path, *, cocos: int | None = None,
                    clockwise_phi: bool = False) -> "Equilibrium":
        """Reads a g-EQDSK file.

        The file's COCOS is identified from its own signs (see the module
        docstring); `cocos` states it instead (a warning tells when the file's
        signs disagree with it). Raises ValueError for files that cannot be
        read or whose signs contradict each other.
        """
        data = _read_geqdsk(path)
        return cls._from_geqdsk_data(data, Path(os.fspath(path)), cocos, clockwise_phi)

    @classmethod
    def _from_geqdsk_data(cls, d, path, cocos, clockwise_phi):
        name = str(path)
        nx, ny = d["nx"], d["ny"]
        R = d["rleft"] + np.linspace(0.0, d["rdim"], nx)
        Z = d["zmid"] - 0.5 * d["zdim"] + np.linspace(0.0, d["zdim"], ny)
        psi = np.asarray(d["psi"], dtype=float)
        for key in ("fpol", "pres", "qpsi", "ffprime", "pprime"):
            a = np.asarray(d[key], dtype=float)
            if not np.isfinite(a).all():
                raise ValueError(f"{name}: {key} holds non-finite values")
        if not np.isfinite(psi).all():
            raise ValueError(f"{name}: psi holds non-finite values")
        for key in ("rdim", "zdim", "rleft", "zmid", "rmagx", "zmagx", "simagx", "sibdry",
                    "bcentr", "cpasma", "rcentr"):
            if not math.isfinite(d[key]):
                raise ValueError(f"{name}: {key} is not finite")
        if d["rdim"] <= 0 or d["zdim"] <= 0 or d["rleft"] < 0:
            raise ValueError(f"{name}: the grid box (rleft {d['rleft']}, rdim {d['rdim']}, "
                             f"zdim {d['zdim']}) is not valid")
        fpol, q = np.asarray(d["fpol"], float), np.asarray(d["qpsi"], float)
        dpsi = d["sibdry"] - d["simagx"]
        if dpsi == 0:
            raise ValueError(f"{name}: psi at the axis and at the boundary are equal")
        s_Ip, s_B0 = _sign(d["cpasma"]), _sign(d["bcentr"])
        if d["cpasma"] == 0 or d["bcentr"] == 0:
            raise ValueError(f"{name}: the plasma current and the vacuum field must be non-zero")
        if (np.sign(fpol) != s_B0).any():
            raise ValueError(f"{name}: the signs of F (fpol) and of the vacuum field B0 "
                             "(bcentr) contradict each other")
        q_nonzero = q[q != 0]
        if len(q_nonzero) == 0 or (np.sign(q_nonzero) != np.sign(q_nonzero[0])).any():
            raise ValueError(f"{name}: q changes sign (or is zero) across the profile")
        s_q = _sign(q_nonzero[0])
        pprime = np.asarray(d["pprime"], float)
        # pressure falls towards the boundary: sign(p') = -sign(dpsi)
        if (pprime != 0).any() and np.median(np.sign(pprime[pprime != 0])) == _sign(dpsi):
            warnings.warn(f"{name}: pprime has the sign of psi_boundary - psi_axis, so the "
                          "pressure would rise towards the boundary; the file's signs "
                          "contradict each other", stacklevel=3)
        s_Bp = _sign(dpsi) * s_Ip
        s_rtp = s_q * s_Ip * s_B0
        # per radian or per turn: compare q with the q of psi and F taken per radian
        prof = np.linspace(0.0, 1.0, nx)
        probe = cls(R, Z, psi * s_Bp, prof, fpol, d["pres"], q,
                    axis=(d["rmagx"], d["zmagx"]), psi_axis=d["simagx"] * s_Bp,
                    psi_boundary=d["sibdry"] * s_Bp, Ip=d["cpasma"], B0=d["bcentr"],
                    R_center=d["rcentr"])
        ratio = abs(np.interp(0.5, prof, q)) / abs(probe.q_from_flux(0.5, 256))
        if abs(ratio - 1) < 0.15:
            e_found = 0
        elif abs(ratio - 2 * math.pi) < 0.15 * 2 * math.pi:
            e_found = 1
        else:
            raise ValueError(f"{name}: q(psi_n = 0.5) = {np.interp(0.5, prof, q):.4g} matches "
                             f"neither the flux per radian nor the flux per turn (the flux "
                             f"and F give {probe.q_from_flux(0.5):.4g} per radian)")
        s_RphiZ = -1 if clockwise_phi else 1
        found = cocos_index(e_found, s_Bp, s_RphiZ, s_rtp)
        if cocos is None:
            cocos = found
        else:
            cocos = check_int(cocos, "cocos")
            e, sb, sr, srt = cocos_signs(cocos)
            if (e, sb, srt) != (e_found, s_Bp, s_rtp):
                warnings.warn(f"{name}: the file's signs give COCOS {found} (or its even "
                              f"twin), not the stated COCOS {cocos}; using {cocos}",
                              stacklevel=3)
        e, sb, sr, srt = cocos_signs(cocos)
        # to COCOS 1: psi1 = s_RphiZ*sigma_Bp*psi/(2 pi)^e, F1 = s_RphiZ*F, q1 = sigma_rtp*q
        k = sr * sb / (2 * math.pi) ** e
        limiter = None
        if d["nlim"] >= 3:
            limiter = Wall(np.asarray(d["rlim"], float), np.asarray(d["zlim"], float))
        boundary = None
        if d["nbdry"] >= 3:
            boundary = (np.asarray(d["rbdry"], float), np.asarray(d["zbdry"], float))
        return cls(R, Z, psi * k, prof, sr * fpol, np.asarray(d["pres"], float), srt * q,
                   axis=(d["rmagx"], d["zmagx"]), psi_axis=d["simagx"] * k,
                   psi_boundary=d["sibdry"] * k, Ip=sr * d["cpasma"], B0=sr * d["bcentr"],
                   R_center=d["rcentr"], boundary=boundary, limiter=limiter,
                   ffprime=sr * sr * np.asarray(d["ffprime"], float) / k,
                   pprime=pprime / k, cocos=cocos, comment=d.get("comment", ""))

    def to_geqdsk(self, path, *, cocos: int = 1, label: str | None = None) -> None:
        """Writes the equilibrium as a g-EQDSK file in the convention `cocos`
        (phi counter-clockwise for odd indices, clockwise for even ones)."""
        from freeqdsk import geqdsk

        e, sb, sr, srt = cocos_signs(cocos)
        k = sr * sb * (2 * math.pi) ** e
        n = len(self.R)
        prof = np.linspace(0.0, 1.0, n)
        lim = self.wall.polygon(0.0) if self.wall is not None else (np.zeros(0), np.zeros(0))
        bnd = self.boundary if self.boundary is not None else (np.zeros(0), np.zeros(0))
        ffp = self.ffprime_profile if self.ffprime_profile is not None else np.zeros_like(prof)
        ppr = self.pprime_profile if self.pprime_profile is not None else np.zeros_like(prof)
        data = dict(
            nx=n, ny=len(self.Z), rdim=float(self.R[-1] - self.R[0]),
            zdim=float(self.Z[-1] - self.Z[0]), rcentr=self.R_center, rleft=float(self.R[0]),
            zmid=float(0.5 * (self.Z[0] + self.Z[-1])), rmagx=self.axis[0], zmagx=self.axis[1],
            simagx=self.psi_axis * k, sibdry=self.psi_boundary * k, bcentr=sr * self.B0,
            cpasma=sr * self.Ip,
            fpol=sr * np.interp(prof, self.psi_n_profile, self.F_profile),
            pres=np.interp(prof, self.psi_n_profile, self.p_profile),
            ffprime=np.interp(prof, self.psi_n_profile, ffp) / k,
            pprime=np.interp(prof, self.psi_n_profile, ppr) / k,
            psi=self.psi * k, qpsi=srt * np.interp(prof, self.psi_n_profile, self.q_profile),
            nbdry=len(bnd[0]), nlim=len(lim[0]), rbdry=bnd[0], zbdry=bnd[1],
            rlim=lim[0], zlim=lim[1])
        with open(os.fspath(path), "w") as fh:
            geqdsk.write(data, fh, label=label or "quix")

    # -- flux functions ---------------------------------------------------------------

    def psi_at(self, R, Z) -> np.ndarray:
        """psi (COCOS 1, per radian) at the points."""
        R, Z = as_points(R, Z)
        return self._spline.ev(R, Z)

    def psi_n(self, R, Z) -> np.ndarray:
        """Normalised flux (psi - psi_axis)/(psi_boundary - psi_axis): 0 on the
        axis, 1 on the boundary."""
        return (self.psi_at(R, Z) - self.psi_axis) / (self.psi_boundary - self.psi_axis)

    def F(self, psi_n) -> np.ndarray:
        """F = R*B_phi as a function of psi_n (the boundary value beyond 1)."""
        return np.interp(np.asarray(psi_n, float), self.psi_n_profile, self.F_profile)

    def q(self, psi_n) -> np.ndarray:
        """The safety factor the file states, as a function of psi_n."""
        return np.interp(np.asarray(psi_n, float), self.psi_n_profile, self.q_profile)

    def pressure(self, psi_n) -> np.ndarray:
        return np.interp(np.asarray(psi_n, float), self.psi_n_profile, self.p_profile)

    def B(self, R, Z) -> np.ndarray:
        """(B_R, B_Z, B_phi) at the points, shape broadcast(R, Z) + (3,); the
        vacuum F outside the plasma."""
        R, Z = as_points(R, Z)
        pR = self._spline.ev(R, Z, dx=1)
        pZ = self._spline.ev(R, Z, dy=1)
        pn = self.psi_n(R, Z)
        inside = self.inside(R, Z)
        F = np.where(inside, self.F(np.clip(pn, 0.0, 1.0)), self.F_profile[-1])
        return np.stack([pZ / R, -pR / R, F / R], axis=-1)

    def inside(self, R, Z) -> np.ndarray:
        """True inside the plasma: psi_n < 1 and within the boundary polygon
        (which leaves out the private flux region below an X point)."""
        R, Z = as_points(R, Z)
        pn = self.psi_n(R, Z)
        inside = pn < 1.0
        if self.boundary is not None and len(self.boundary[0]) >= 3:
            inside &= Wall(*self.boundary).contains(R, Z)
        return inside

    # -- flux surfaces ----------------------------------------------------------------

    def surface(self, psi_n: float, n_points: int = 256) -> tuple[np.ndarray, np.ndarray]:
        """(R, Z) of n_points on the flux surface psi_n (< 1), at evenly spaced
        geometric angles about the axis."""
        theta = np.linspace(0.0, 2 * math.pi, n_points, endpoint=False)
        R, Z = self._surfaces(np.array([float(psi_n)]), theta)
        return R[0], Z[0]

    def seeds(self, psi_n, theta=0.0) -> tuple[np.ndarray, np.ndarray]:
        """Points (R, Z) on the flux surfaces psi_n at the geometric poloidal
        angle theta about the axis (0: outboard midplane, counter-clockwise)."""
        pn = np.asarray(as_float_array(psi_n, "psi_n"), dtype=float)
        th = np.asarray(as_float_array(theta, "theta"), dtype=float)
        pn, th = np.broadcast_arrays(pn, th)
        if ((pn < 0) | (pn >= 1)).any() or not np.isfinite(th).all():
            raise ValueError("psi_n of a seed must lie in [0, 1) and theta be finite")
        out_R, out_Z = np.empty(pn.size), np.empty(pn.size)
        flat_pn, flat_th = pn.ravel(), th.ravel()
        for t in np.unique(flat_th):
            sel = flat_th == t
            R, Z = self._surfaces(flat_pn[sel], np.array([t]))
            out_R[sel], out_Z[sel] = R[:, 0], Z[:, 0]
        return out_R.reshape(pn.shape), out_Z.reshape(pn.shape)

    def _surfaces(self, targets: np.ndarray, theta: np.ndarray):
        """Where psi_n first reaches each target along rays from the axis at the
        angles theta: R, Z of shape (len(targets), len(theta))."""
        R0, Z0 = self.axis
        c, s = np.cos(theta), np.sin(theta)
        with np.errstate(divide="ignore", invalid="ignore"):
            tR = np.where(c > 0, (self.R[-1] - R0) / c,
                          np.where(c < 0, (self.R[0] - R0) / c, np.inf))
            tZ = np.where(s > 0, (self.Z[-1] - Z0) / s,
                          np.where(s < 0, (self.Z[0] - Z0) / s, np.inf))
        tmax = np.minimum(tR, tZ)
        t = np.linspace(0.0, 1.0, 400)[None, :] * tmax[:, None]          # (n_theta, 400)
        pn = self.psi_n(R0 + t * c[:, None], Z0 + t * s[:, None])
        above = pn[None, :, :] >= targets[:, None, None]                  # (n_t, n_theta, 400)
        found = above.any(axis=2)
        if not found.all():
            raise ValueError("a flux surface could not be found along a ray from the axis")
        k = np.argmax(above, axis=2)
        rows = np.arange(len(theta))[None, :]
        lo = t[rows, np.maximum(k - 1, 0)]
        hi = t[rows, k]
        cc, ss = np.broadcast_to(c, lo.shape), np.broadcast_to(s, lo.shape)
        tg = np.broadcast_to(targets[:, None], lo.shape)
        for _ in range(55):
            mid = 0.5 * (lo + hi)
            up = self.psi_n(R0 + mid * cc, Z0 + mid * ss) >= tg
            hi = np.where(up, mid, hi)
            lo = np.where(up, lo, mid)
        r = 0.5 * (lo + hi)
        return R0 + r * cc, Z0 + r * ss

    def q_from_flux(self, psi_n, n_points: int = 512) -> np.ndarray:
        """q of the surfaces psi_n (< 1) computed from psi and F alone:
        (1/2 pi) * closed integral of F / (R |grad psi|) dl (psi per radian)."""
        pn = np.atleast_1d(np.asarray(psi_n, dtype=float))
        theta = np.linspace(0.0, 2 * math.pi, n_points, endpoint=False)
        R, Z = self._surfaces(pn, theta)
        Rc, Zc = np.concatenate([R, R[:, :1]], axis=1), np.concatenate([Z, Z[:, :1]], axis=1)
        Rm, Zm = 0.5 * (Rc[:, 1:] + Rc[:, :-1]), 0.5 * (Zc[:, 1:] + Zc[:, :-1])
        dl = np.hypot(np.diff(Rc, axis=1), np.diff(Zc, axis=1))
        grad = np.hypot(self._spline.ev(Rm, Zm, dx=1), self._spline.ev(Rm, Zm, dy=1))
        q = np.sum(self.F(pn)[:, None] / (Rm * grad) * dl, axis=1) / (2 * math.pi)
        return q if np.ndim(psi_n) else float(q[0])

    # -- the field --------------------------------------------------------------------

    def field(self, nR: int | None = None, nZ: int | None = None, nphi: int = 1, *,
              R=None, Z=None) -> Field:
        """The equilibrium's magnetic field on a grid (axisymmetric: every phi
        plane equal): B_R, B_Z from the psi spline, B_phi = F(psi)/R inside the
        plasma and the vacuum F/R outside. The grid defaults to the file's
        (nR x nZ nodes over its box); nphi planes span one turn (nphi = 1: a
        single plane, which the tracers use for every phi)."""
        # the file's own axes unless other node counts are asked for, so that a
        # perturbation sampled on eq.R, eq.Z adds to this field
        if R is None:
            R = self.R if nR is None else np.linspace(self.R[0], self.R[-1],
                                                      check_int(nR, "nR", minimum=2))
        if Z is None:
            Z = self.Z if nZ is None else np.linspace(self.Z[0], self.Z[-1],
                                                      check_int(nZ, "nZ", minimum=2))
        nphi = check_int(nphi, "nphi", minimum=1)
        R, Z = np.asarray(R, float), np.asarray(Z, float)
        RR, ZZ = np.meshgrid(R, Z, indexing="ij")
        B = self.B(RR, ZZ)
        Phi = np.zeros(1) if nphi == 1 else np.linspace(0.0, 2 * math.pi, nphi)
        comps = [np.repeat(B[..., k][:, :, None], len(Phi), axis=2) for k in range(3)]
        return Field(R, Z, Phi, comps[0], comps[1], comps[2])

    def __repr__(self) -> str:
        return (f"Equilibrium(COCOS {self.cocos} file, grid {len(self.R)} x {len(self.Z)}, "
                f"axis ({self.axis[0]:.4g}, {self.axis[1]:.4g}), Ip {self.Ip:.4g} A, "
                f"B0 {self.B0:.4g} T)")


def _read_geqdsk(path) -> dict:
    """The raw contents of a g-EQDSK file, or ValueError with what went wrong."""
    from dataclasses import asdict

    from freeqdsk import geqdsk

    path = Path(os.fspath(path))
    name = str(path)
    try:
        with open(path, "r", errors="strict") as fh:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                data = geqdsk.read(fh)
    except FileNotFoundError:
        raise
    except UnicodeDecodeError:
        raise ValueError(f"{name}: not a g-EQDSK file (binary content)") from None
    except Exception as e:
        raise ValueError(f"{name}: not a readable g-EQDSK file ({_reason(e)})") from None
    d = asdict(data) if not isinstance(data, dict) else dict(data)
    nx, ny = d.get("nx"), d.get("ny")
    if not (isinstance(nx, int) and isinstance(ny, int)) or nx < 3 or ny < 3:
        raise ValueError(f"{name}: grid size {nx} x {ny} is not valid (at least 3 x 3)")
    if np.shape(d["psi"]) != (nx, ny):
        raise ValueError(f"{name}: psi has shape {np.shape(d['psi'])}, expected {(nx, ny)}")
    for key in ("nbdry", "nlim"):
        if d[key] < 0:
            raise ValueError(f"{name}: {key} = {d[key]} is negative")
    return d


def _reason(e: Exception) -> str:
    text = " ".join(str(e).split())
    if isinstance(e, (EOFError, StopIteration)) or "end of file" in text.lower() or not text:
        return "the file ends early"
    return f"{type(e).__name__}: {text}" if len(text) < 200 else type(e).__name__
