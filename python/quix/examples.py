"""Built-in example fields, computed by the code itself (no data files).

Each function returns an `Example`: the field, a wall, Poincare seeds on
phi = 0, the magnetic axis, the island chain to look for and a region of
the edge for connection-length maps.

- `tokamak_island()`: a tokamak-like field with a 3/2 magnetic island chain
  and a limiter blade.
- `stellarator()`: a classical l = 2 stellarator made of helical windings and
  toroidal-field coils, sampled over one field period: nested surfaces, an
  island chain near the edge and a stochastic edge inside the wall.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field as dc_field

import numpy as np

from . import fields
from ._field import Field, Wall

__all__ = ["Example", "IslandChain", "tokamak_island", "stellarator", "by_name", "NAMES"]


@dataclass(frozen=True, eq=False)
class IslandChain:
    """An island chain seen on phi = 0: the map over `span` (rad) has its X and
    O points near the guesses (R_X, Z_X) and (R_O, Z_O)."""

    m: int
    span: float
    R_O: np.ndarray
    Z_O: np.ndarray
    R_X: np.ndarray
    Z_X: np.ndarray

    @property
    def R_guess(self) -> np.ndarray:
        return np.concatenate([self.R_O, self.R_X])

    @property
    def Z_guess(self) -> np.ndarray:
        return np.concatenate([self.Z_O, self.Z_X])


@dataclass(frozen=True, eq=False)
class Example:
    name: str
    description: str
    field: Field
    wall: Wall
    R0: np.ndarray
    Z0: np.ndarray
    axis: tuple[float, float]
    island: IslandChain
    edge: tuple[float, float, float, float]
    extra: dict = dc_field(default_factory=dict, repr=False)

    def edge_grid(self, nR: int = 60, nZ: int = 60) -> tuple[np.ndarray, np.ndarray]:
        """Seeds (R, Z) of shape (nZ, nR) covering the edge region on phi = 0."""
        r0, r1, z0, z1 = self.edge
        return np.meshgrid(np.linspace(r0, r1, nR), np.linspace(z0, z1, nZ))


# -- tokamak with a 3/2 island chain ---------------------------------------------------

TOKAMAK_PARAMS = dict(R0=1.0, B0=1.0, q0=1.1, q2=4.0, m=3, n=2, eps=1e-3)


def limiter_wall(R0=1.0, a=0.45, blade_tip=0.30, half_width=0.02) -> Wall:
    """Circular vessel of minor radius a with a blade at the outboard midplane
    reaching in to minor radius blade_tip."""
    delta = math.asin(half_width / a)
    th = np.linspace(delta, 2 * math.pi - delta, 255)
    R = np.concatenate([R0 + a * np.cos(th), [R0 + blade_tip, R0 + blade_tip]])
    Z = np.concatenate([a * np.sin(th), [-half_width, half_width]])
    return Wall(R, Z)


def tokamak_island(nR: int = 129, nZ: int = 129, nphi: int = 65) -> Example:
    """Tokamak-like field (q = 1.1 + 4 r^2, B0 = 1) with a 3/2 island chain of
    width set by eps = 1e-3, on a grid over a full turn, and a limiter blade
    reaching in to r = 0.30 at the outboard midplane."""
    p = TOKAMAK_PARAMS
    g = fields.island_grid(nR=nR, nZ=nZ, nPhi=nphi, **p)
    field = Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    r_res, th_O, th_X = fields.island_chain(**p)
    r = np.linspace(0.02, 0.40, 40)
    island = IslandChain(m=p["m"], span=2 * math.pi * p["m"],
                         R_O=p["R0"] + 1.002 * r_res * np.cos(th_O),
                         Z_O=1.002 * r_res * np.sin(th_O),
                         R_X=p["R0"] + 1.002 * r_res * np.cos(th_X),
                         Z_X=1.002 * r_res * np.sin(th_X))
    return Example(
        name="tokamak-island",
        description=(f"tokamak-like field with a {p['m']}/{p['n']} island chain on a "
                     f"{nR} x {nZ} x {nphi} grid, limiter blade reaching r = 0.30"),
        field=field, wall=limiter_wall(), R0=p["R0"] + r, Z0=np.zeros_like(r),
        axis=(p["R0"], 0.0), island=island,
        edge=(p["R0"] - 0.45, p["R0"] + 0.45, -0.45, 0.45),
        extra=dict(params=p, iota_exact=lambda rr: 1.0 / (p["q0"] + p["q2"] * rr ** 2)),
    )


# -- classical l = 2 stellarator -------------------------------------------------------

def stellarator(nR: int | None = None, nZ: int | None = None, nphi: int | None = None) -> Example:
    """Classical l = 2 stellarator from helical windings and toroidal-field
    coils (coil fields in single precision), sampled over one field period."""
    from . import _stellarator

    kw = {k: v for k, v in dict(nR=nR, nZ=nZ, nphi=nphi).items() if v is not None}
    d = _stellarator.build(**kw)
    field = Field(d["R"], d["Z"], d["Phi"], d["BR"], d["BZ"], d["BPhi"])
    isl = d["island"]
    O = np.asarray(isl["O"], dtype=float).reshape(-1, 2)
    X = np.asarray(isl["X"], dtype=float).reshape(-1, 2)
    island = IslandChain(m=int(isl["m"]), span=float(isl["span"]), R_O=O[:, 0], Z_O=O[:, 1],
                         R_X=X[:, 0], Z_X=X[:, 1])
    eR, eZ = np.asarray(d["edge_seeds_R"]), np.asarray(d["edge_seeds_Z"])
    return Example(
        name="stellarator",
        description=(f"classical l = 2 stellarator, {field.nfp} field periods, on a "
                     f"{field.shape[0]} x {field.shape[1]} x {field.shape[2]} grid over one period"),
        field=field, wall=Wall(d["wall_R"], d["wall_Z"]),
        R0=np.asarray(d["seeds_R"], dtype=float), Z0=np.asarray(d["seeds_Z"], dtype=float),
        axis=tuple(float(a) for a in d["axis"]), island=island,
        edge=(float(eR.min()), float(eR.max()), float(eZ.min()), float(eZ.max())),
    )


NAMES = {"tokamak-island": tokamak_island, "stellarator": stellarator}


def by_name(name: str) -> Example:
    try:
        return NAMES[name]()
    except KeyError:
        raise ValueError(f"unknown example {name!r}; choose from {', '.join(NAMES)}") from None
