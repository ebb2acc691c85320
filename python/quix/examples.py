"""Built-in example fields, computed by the code itself (no data files).

Each function returns an `Example`: the field, a wall, Poincare seeds on
phi = 0, the magnetic axis, the island chain to look for and a region of
the edge for connection-length maps.

- `tokamak_island()`: a tokamak-like field with a 3/2 magnetic island chain
  and a limiter blade.
- `stellarator()`: a classical l = 2 stellarator made of helical windings and
  toroidal-field coils, sampled over one field period: nested surfaces, an
  island chain near the edge and a stochastic edge inside the wall.

Two more build blocks for tokamak edge studies, used by the demo:

- `diverted_tokamak()`: an analytic single-null equilibrium (`Equilibrium`)
  with a separatrix, an X point and a limiter with divertor targets, ready
  to be written as a g-EQDSK file.
- `rmp_coils()`: resonant magnetic perturbation coils (`Coils`), two rows
  of window-frame coils outside the plasma.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field as dc_field

import numpy as np

from . import fields
from ._field import Field, Wall

__all__ = ["Example", "IslandChain", "tokamak_island", "stellarator", "diverted_tokamak",
           "rmp_coils", "by_name", "NAMES"]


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


# -- diverted tokamak and perturbation coils --------------------------------------------

def diverted_tokamak(nR: int = 129, nZ: int = 161):
    """Single-null diverted tokamak: an analytic (Solov'ev) equilibrium with
    R0 = 1.7 m, a = 0.54 m, elongation 1.7, triangularity 0.33, B0 = 2 T,
    q from 1.7 on the axis to 3.5 at psi_n = 0.99, the X point below the
    plasma at about (1.50, -1.02) m and a limiter polygon with divertor
    targets 0.14 m below it. Returns a `quix.Equilibrium` (COCOS 1) on an
    nR x nZ grid; `eq.to_geqdsk(path)` writes it as a g-EQDSK file."""
    from ._solovev import diverted_tokamak as build

    return build(nR=nR, nZ=nZ)


def rmp_coils(n: int = 2, current: float = 15e3, *, coils_per_row: int = 8,
              R: float = 2.55, rows=((0.45, 0.85), (-0.85, -0.45)),
              phase: float = 0.0, width: float = 0.8, segments_per_side: int = 8):
    """Resonant magnetic perturbation coils: rows of window-frame coils on the
    cylinder of radius R (m) outside the plasma, each row `coils_per_row`
    coils evenly spaced in phi. A coil spans `width` of its share of phi and
    the Z range of its row; the coil at phi_k carries
    current * cos(n * phi_k + phase_row) (A), with phase_row = 0 on the first
    row and `phase` on the others, so that the set has toroidal mode number
    n and the field n field periods (nfp = n when coils_per_row is a
    multiple of n). Groups: 1 for the first row, 2 for the second, ...

    The defaults, with `diverted_tokamak()`, give about 5 mT at psi_n = 0.95
    (2.5e-3 of B0): island chains at q = 5/2 and 3 (psi_n 0.73 and 0.93)
    and a stochastic layer inside the separatrix."""
    from ._check import check_int, check_real
    from ._coils import Coils, Filament

    n = check_int(n, "n", minimum=1)
    m = check_int(coils_per_row, "coils_per_row", minimum=1)
    k_side = check_int(segments_per_side, "segments_per_side", minimum=1)
    current = check_real(current, "current")
    R = check_real(R, "R", positive=True)
    half = 0.5 * check_real(width, "width", positive=True) * 2 * math.pi / m
    filaments = []
    for row, (z0, z1) in enumerate(rows):
        shift = 0.0 if row == 0 else float(phase)
        for k in range(m):
            phi_k = 2 * math.pi * k / m
            a = np.linspace(phi_k - half, phi_k + half, k_side + 1)
            # the bottom edge towards +phi, the top edge back
            ring = np.r_[a, a[::-1], a[:1]]
            Zs = np.r_[np.full(k_side + 1, z0), np.full(k_side + 1, z1), [z0]]
            pts = np.stack([R * np.cos(ring), R * np.sin(ring), Zs], axis=1)
            filaments.append(Filament(pts, current * math.cos(n * phi_k + shift), row + 1,
                                      f"RMP row {row + 1}"))
    nfp = n if m % n == 0 else 1
    return Coils(filaments, nfp=nfp)


NAMES = {"tokamak-island": tokamak_island, "stellarator": stellarator}


def by_name(name: str) -> Example:
    try:
        return NAMES[name]()
    except KeyError:
        raise ValueError(f"unknown example {name!r}; choose from {', '.join(NAMES)}") from None
