"""Analytic example fields sampled on cylindrical grids.

Used by the demo, the benchmarks and the tests. Arrays follow the module's
layout: components flattened in C order [nR][nZ][nPhi], phi fastest, and a
phi axis whose last plane repeats the first.
"""

from dataclasses import dataclass

import numpy as np


@dataclass
class Grid:
    R: np.ndarray
    Z: np.ndarray
    Phi: np.ndarray
    BR: np.ndarray
    BZ: np.ndarray
    BPhi: np.ndarray

    def field_args(self):
        """(BR, BZ, BPhi, R_grid, Z_grid, Phi_grid) in the kernels' order."""
        return self.BR, self.BZ, self.BPhi, self.R, self.Z, self.Phi


def sample(func, R, Z, Phi, **params):
    """Samples func(R, Z, phi, **params) -> (BR, BZ, BPhi) on the grid."""
    R = np.asarray(R, dtype=float)
    Z = np.asarray(Z, dtype=float)
    Phi = np.asarray(Phi, dtype=float)
    RR, ZZ, PP = np.meshgrid(R, Z, Phi, indexing="ij")
    BR, BZ, BPhi = func(RR, ZZ, PP, **params)
    flat = lambda a: np.ascontiguousarray(np.broadcast_to(a, RR.shape), dtype=float).ravel()
    return Grid(R, Z, Phi, flat(BR), flat(BZ), flat(BPhi))


def circular_field(R, Z, phi, R0=1.0, B0=1.0, q0=1.1, q2=1.5, ripple=0.0, n_ripple=16):
    """Tokamak-like field whose lines turn on circles about (R0, 0).

    BPhi = B0*R0/R*(1 + ripple*cos(n_ripple*phi)) and the poloidal components
    B0*R0/R*(-Z, R - R0)/(q(r)*R) with r^2 = (R - R0)^2 + Z^2 and
    q(r) = q0 + q2*r^2, so that dR/dphi = -Z*w, dZ/dphi = (R - R0)*w with
    w = 1/(q(r)*(1 + ripple*cos(n_ripple*phi))). Every line stays on its
    circle; over one toroidal turn it advances by the poloidal angle
    2*pi/(q(r)*sqrt(1 - ripple^2)), which is its rotational transform iota
    times 2*pi (see `iota`).
    """
    x = R - R0
    q = q0 + q2 * (x * x + Z * Z)
    B_tor = B0 * R0 / R
    BPhi = B_tor * (1.0 + ripple * np.cos(n_ripple * phi))
    BR = -Z * B_tor / (q * R)
    BZ = x * B_tor / (q * R)
    return BR, BZ, BPhi


def iota(r, q0=1.1, q2=1.5, ripple=0.0, **_):
    """Exact rotational transform of circular_field on the circle of radius r."""
    return 1.0 / ((q0 + q2 * r * r) * np.sqrt(1.0 - ripple * ripple))


def tokamak_grid(nR=65, nZ=65, nPhi=33, R_min=0.5, R_max=1.5, Z_half=0.5, **params):
    """circular_field sampled over a full turn, Phi from 0 to 2*pi inclusive."""
    R = np.linspace(R_min, R_max, nR)
    Z = np.linspace(-Z_half, Z_half, nZ)
    Phi = np.linspace(0.0, 2 * np.pi, nPhi)
    return sample(circular_field, R, Z, Phi, **params)


def island_field(R, Z, phi, R0=1.0, B0=1.0, q0=1.1, q2=4.0, m=3, n=2, eps=1e-3):
    """Divergence-free tokamak-like field with an m/n island chain.

    BPhi = B0 and (BR, BZ) = (-dpsi/dZ, dpsi/dR)/R for the flux function
    psi = B0*h(r) + eps*Re(w^m*exp(-i*n*phi)), w = (R - R0) + i*Z, with
    h'(r) = r/q(r) and q(r) = q0 + q2*r^2. Without the perturbation
    (eps = 0) the lines turn on circles about (R0, 0) with rotational
    transform 1/q(r), exactly as in circular_field; the perturbation is
    resonant on the circle q(r) = m/n (see `island_chain`) and opens a chain
    of m islands there. The field-line map preserves area in (R, Z), so the
    m-turn tangent map of a periodic line has determinant 1.
    """
    x = R - R0
    q = q0 + q2 * (x * x + Z * Z)
    w = x + 1j * Z
    # d/dR Re(f(w)) = Re f'(w), d/dZ Re(f(w)) = Re(i f'(w)) = -Im f'(w)
    dpert = eps * m * w ** (m - 1) * np.exp(-1j * n * phi)
    dpsi_dR = B0 * x / q + dpert.real
    dpsi_dZ = B0 * Z / q - dpert.imag
    BR = -dpsi_dZ / R
    BZ = dpsi_dR / R
    BPhi = B0 * np.ones_like(R * Z * phi)
    return BR, BZ, BPhi


def island_chain(R0=1.0, B0=1.0, q0=1.1, q2=4.0, m=3, n=2, eps=1e-3):
    """Lowest-order position of the island chain of island_field on phi = 0.

    Returns (r_res, theta_O, theta_X): the radius of the resonant circle
    q(r) = m/n about (R0, 0) and the poloidal angles of the m O points and m
    X points on the section phi = 0 (from the resonant part
    eps*r^m*cos(m*theta - n*phi) of the flux function; with eps > 0 the O
    points sit at m*theta = 0 mod 2*pi and the X points half-way between).
    """
    r_res = np.sqrt((m / n - q0) / q2)
    k = np.arange(m)
    theta_O = 2 * np.pi * k / m
    theta_X = theta_O + np.pi / m
    if eps < 0:
        theta_O, theta_X = theta_X, theta_O
    return r_res, theta_O, theta_X


def island_grid(nR=129, nZ=129, nPhi=65, R_min=0.5, R_max=1.5, Z_half=0.5, **params):
    """island_field sampled over a full turn, Phi from 0 to 2*pi inclusive."""
    R = np.linspace(R_min, R_max, nR)
    Z = np.linspace(-Z_half, Z_half, nZ)
    Phi = np.linspace(0.0, 2 * np.pi, nPhi)
    return sample(island_field, R, Z, Phi, **params)
