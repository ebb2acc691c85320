"""Figures of quix results (matplotlib, the optional extra ``quix[plot]``).

Each function draws into `ax` (a new figure's axes when None) and returns
the axes. The result types' `plot` methods call these.
"""

from __future__ import annotations

import numpy as np

try:
    import matplotlib.pyplot as plt
    from matplotlib import colors as mcolors
except ImportError as e:  # pragma: no cover - depends on the environment
    raise ImportError("quix.plot needs matplotlib: pip install 'quix[plot]'") from e

from ._analysis import (ConnectionLengthResult, FixedPointsResult, IotaProfileResult,
                        PoincareResult, PointKind, SpanMapResult, TangentGrowthResult)
from ._check import check_int
from ._field import Wall

__all__ = ["poincare", "connection_length", "fixed_points", "iota_profile", "wall", "separatrix",
           "tangent_growth"]


def _axes(ax):
    if ax is None:
        _, ax = plt.subplots(figsize=(6.4, 6.4))
    return ax


def _rz_labels(ax):
    ax.set_xlabel("R [m]")
    ax.set_ylabel("Z [m]")
    ax.set_aspect("equal", adjustable="datalim")


def wall(w: Wall, ax=None, *, phi: float = 0.0, **kwargs):
    """The wall polygon that applies at phi, as a closed line."""
    ax = _axes(ax)
    R, Z = w.polygon(phi)
    style = dict(color="0.15", lw=1.2, zorder=3)
    style.update(kwargs)
    ax.plot(np.append(R, R[0]), np.append(Z, Z[0]), **style)
    return ax


def separatrix(eq, ax=None, *, psi_n=(), refine: int = 3, **kwargs):
    """The separatrix of a `quix.Equilibrium`: the contour psi_n = 1 of its
    flux over the file's grid (divertor legs included), and the contours of
    the given psi_n values as thin grey lines. The flux is evaluated on a
    grid `refine` times finer than the file's. kwargs go to the separatrix
    (default black, 1 pt)."""
    ax = _axes(ax)
    R = np.linspace(eq.R[0], eq.R[-1], refine * (len(eq.R) - 1) + 1)
    Z = np.linspace(eq.Z[0], eq.Z[-1], refine * (len(eq.Z) - 1) + 1)
    RR, ZZ = np.meshgrid(R, Z, indexing="ij")
    pn = eq.psi_n(RR, ZZ)
    levels = np.unique(np.asarray(psi_n, dtype=float).ravel())
    levels = levels[levels != 1.0]
    if levels.size:
        ax.contour(RR, ZZ, pn, levels=levels, colors="0.55", linewidths=0.6)
    style = {"colors": kwargs.pop("color", "k"), "linewidths": kwargs.pop("lw", 1.0), **kwargs}
    ax.contour(RR, ZZ, pn, levels=[1.0], **style)
    _rz_labels(ax)
    return ax


def poincare(result: PoincareResult | SpanMapResult, ax=None, *, section: int = 0,
             cmap: str = "turbo", s: float = 2.0, show_wall: bool = True,
             points: FixedPointsResult | None = None, title: str | None = None):
    """Poincare plot: the section points of each seed in its own colour, the
    wall of the section and, if given, the X and O `points`."""
    ax = _axes(ax)
    R, Z = np.asarray(result.R), np.asarray(result.Z)
    several = isinstance(result, PoincareResult) and np.ndim(result.phi) == 1
    if several:
        n_sec = len(result.phi)
        section = check_int(section, "section")
        if not -n_sec <= section < n_sec:
            raise ValueError(f"section must be 0 to {n_sec - 1} (one of the {n_sec} sections "
                             f"traced), got {section}")
        R, Z = R[..., section, :], Z[..., section, :]
        phi = float(result.phi[section])
    else:
        phi = float(result.phi)
    R = R.reshape(-1, R.shape[-1])
    Z = Z.reshape(-1, Z.shape[-1])
    n = R.shape[0]
    colours = plt.get_cmap(cmap)(np.linspace(0.0, 1.0, max(n, 1)))
    c = np.repeat(colours, R.shape[1], axis=0)
    ok = np.isfinite(R.reshape(-1))
    ax.scatter(R.reshape(-1)[ok], Z.reshape(-1)[ok], s=s, c=c[ok], marker=".",
               linewidths=0, rasterized=True)
    if show_wall and result.wall is not None:
        wall(result.wall, ax, phi=phi)
    if points is not None:
        fixed_points(points, ax)
    _rz_labels(ax)
    ax.set_title(title if title is not None else f"Poincare section, phi = {phi:.3g} rad")
    return ax


def fixed_points(result: FixedPointsResult, ax=None, *, size: float = 60, legend: bool = True):
    """X points as red crosses, O points as blue circles."""
    ax = _axes(ax)
    kind = np.asarray(result.kind).reshape(-1)
    R, Z = np.asarray(result.R).reshape(-1), np.asarray(result.Z).reshape(-1)
    x, o = kind == PointKind.X, kind == PointKind.O
    if x.any():
        ax.scatter(R[x], Z[x], marker="x", s=size, c="red", linewidths=2, zorder=5,
                   label="X points")
    if o.any():
        ax.scatter(R[o], Z[o], marker="o", s=size, facecolors="none", edgecolors="blue",
                   linewidths=2, zorder=5, label="O points")
    if legend and (x.any() or o.any()):
        ax.legend(loc="upper right", fontsize="small")
    return ax


def connection_length(result: ConnectionLengthResult, ax=None, *, which: str = "total",
                      cmap: str = "viridis", show_wall: bool = True, colorbar: bool = True,
                      title: str | None = None):
    """Connection length over the seeds' (R, Z) on a logarithmic colour scale.

    which: "total" (L_fwd + L_bwd), "fwd" or "bwd". Lines that did not stop
    within max_turns take the colour above the scale. Seeds on a regular 2-D
    grid are drawn as a map, other seeds as dots.
    """
    ax = _axes(ax)
    L = {"total": result.L, "fwd": result.L_fwd, "bwd": result.L_bwd}.get(which)
    if L is None:
        raise ValueError(f"which must be 'total', 'fwd' or 'bwd', got {which!r}")
    L = np.asarray(L, dtype=float)
    R0, Z0 = np.asarray(result.R0), np.asarray(result.Z0)
    # seeds outside the wall are left out (their lines stop at once)
    outside = (~result.wall.contains(R0, Z0) if result.wall is not None
               else np.zeros(L.shape, dtype=bool))
    finite = np.isfinite(L) & (L > 0) & ~outside
    if finite.any():
        lo, hi = float(L[finite].min()), float(L[finite].max())
    else:
        lo, hi = 1.0, 10.0
    hi = max(hi, lo * 10)
    norm = mcolors.LogNorm(vmin=lo, vmax=hi)
    cm = plt.get_cmap(cmap).with_extremes(over="white", bad=(0, 0, 0, 0))
    shown = np.where(np.isfinite(L), np.maximum(L, lo), hi * 10)
    shown = np.ma.masked_where(outside, shown)
    if outside.any():
        ax.set_facecolor("0.88")
    if R0.ndim == 2 and min(R0.shape) > 1 and _regular(R0, Z0):
        art = ax.pcolormesh(R0, Z0, shown, norm=norm, cmap=cm, shading="nearest",
                            rasterized=True)
    else:
        art = ax.scatter(R0.reshape(-1), Z0.reshape(-1), c=shown.reshape(-1), norm=norm,
                         cmap=cm, s=12, marker="s", linewidths=0)
    if colorbar:
        cb = ax.figure.colorbar(art, ax=ax, extend="max", shrink=0.8)
        label = {"total": "L_fwd + L_bwd", "fwd": "L_fwd", "bwd": "L_bwd"}[which]
        cb.set_label(f"connection length {label} [m]\n(white: no stop within "
                     f"{result.max_turns} turns)")
    if show_wall and result.wall is not None:
        wall(result.wall, ax, phi=0.0)
    _rz_labels(ax)
    ax.set_title(title if title is not None else "Connection length")
    return ax


def _regular(R0, Z0) -> bool:
    """Seeds from np.meshgrid (either indexing): R constant along one axis,
    Z along the other."""
    return ((np.ptp(R0, axis=0).max() == 0 and np.ptp(Z0, axis=1).max() == 0)
            or (np.ptp(R0, axis=1).max() == 0 and np.ptp(Z0, axis=0).max() == 0))


def iota_profile(result: IotaProfileResult, ax=None, *, x: str = "r", exact=None,
                 title: str | None = None, **kwargs):
    """iota of each line against the seed's distance from the axis (x="r")
    or its R (x="R"); `exact` (an array over the same seeds) is drawn as a line.
    Lines that did not complete their turns are drawn hollow."""
    ax = _axes(ax)
    if x == "r":
        xs, label = np.asarray(result.r).reshape(-1), "distance of the seed from the axis [m]"
    elif x == "R":
        xs, label = np.asarray(result.R0).reshape(-1), "R of the seed [m]"
    else:
        raise ValueError(f"x must be 'r' or 'R', got {x!r}")
    iota = np.asarray(result.iota).reshape(-1)
    done = np.asarray(result.complete).reshape(-1)
    order = np.argsort(xs)
    style = dict(color="C0", lw=1.0)
    style.update(kwargs)
    ax.plot(xs[order], iota[order], "-", **style)
    ax.scatter(xs[done], iota[done], s=14, color=style["color"], zorder=3, label="traced")
    if (~done).any():
        ax.scatter(xs[~done], iota[~done], s=14, facecolors="none",
                   edgecolors=style["color"], zorder=3, label="line stopped early")
    if exact is not None:
        ex = np.asarray(exact, dtype=float).reshape(-1)
        ax.plot(xs[order], ex[order], "k--", lw=1.0, label="exact")
    ax.set_xlabel(label)
    ax.set_ylabel("rotational transform iota")
    ax.grid(alpha=0.3)
    ax.legend(fontsize="small")
    ax.set_title(title if title is not None else "Rotational transform")
    return ax


def tangent_growth(result: TangentGrowthResult, ax=None, *, cmap: str = "turbo",
                   title: str | None = None):
    """Largest |eigenvalue| of DP^k against the return k, one line per seed
    (logarithmic scale): flat on a surface, exponential in a chaotic region."""
    ax = _axes(ax)
    k = np.asarray(result.k).reshape(-1, np.shape(result.k)[-1])
    e = np.asarray(result.eig_abs)[..., 0].reshape(k.shape)
    colours = plt.get_cmap(cmap)(np.linspace(0.0, 1.0, max(len(k), 1)))
    for kk, ee, c in zip(k, e, colours):
        ok = np.isfinite(ee) & (kk > 0)
        ax.semilogy(kk[ok], ee[ok], color=c, lw=1)
    ax.set_xlabel("return k")
    ax.set_ylabel("largest |eigenvalue| of DP^k")
    ax.grid(alpha=0.3, which="both")
    ax.set_title(title if title is not None else "tangent-map growth")
    return ax
