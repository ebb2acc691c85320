"""An analytic diverted tokamak: a Solov'ev equilibrium with one X point.

Grad-Shafranov with constant p' and FF' in the normalised coordinates
x = R/R0, y = Z/R0: x d/dx(1/x dpsi/dx) + d2psi/dy2 = (1 - A) x^2 + A. Its
solution is a particular one plus twelve homogeneous polynomials in x, y and
ln x, whose coefficients make psi = 0 pass through the outer, inner and top
points of a plasma of inverse aspect ratio eps, elongation kappa and
triangularity delta and through a lower X point, with the curvature of the
boundary there as a smooth shape of that size gives it (the "one size fits
all" construction of analytic Solov'ev equilibria).

The physical flux is psi = psi0 * psibar(R/R0, Z/R0) with
p' = -(1 - A) psi0 / (mu0 R0^4) and FF' = -A psi0 / R0^2 (COCOS 1, psi per
radian), so p and F^2 are linear in psi.
"""

from __future__ import annotations

import math

import numpy as np

MU0 = 4e-7 * math.pi

# terms c * x^a * y^b * (ln x)^k of the homogeneous solutions
_HOMOGENEOUS = [
    [(1, 0, 0, 0)],
    [(1, 2, 0, 0)],
    [(1, 0, 2, 0), (-1, 2, 0, 1)],
    [(1, 4, 0, 0), (-4, 2, 2, 0)],
    [(2, 0, 4, 0), (-9, 2, 2, 0), (3, 4, 0, 1), (-12, 2, 2, 1)],
    [(1, 6, 0, 0), (-12, 4, 2, 0), (8, 2, 4, 0)],
    [(8, 0, 6, 0), (-140, 2, 4, 0), (75, 4, 2, 0), (-15, 6, 0, 1), (180, 4, 2, 1),
     (-120, 2, 4, 1)],
    [(1, 0, 1, 0)],
    [(1, 2, 1, 0)],
    [(1, 0, 3, 0), (-3, 2, 1, 1)],
    [(3, 4, 1, 0), (-4, 2, 3, 0)],
    [(8, 0, 5, 0), (-45, 4, 1, 0), (-80, 2, 3, 1), (60, 4, 1, 1)],
]


def _particular(A):
    return [(1 / 8, 4, 0, 0), (A / 2, 2, 0, 1), (-A / 8, 4, 0, 0)]


def _derive(terms, dx, dy):
    """Exact partial derivative d^(dx+dy)/dx^dx dy^dy of a sum of terms."""
    for _ in range(dx):
        out = []
        for c, a, b, k in terms:
            if a != 0:
                out.append((c * a, a - 1, b, k))
            if k == 1:
                out.append((c, a - 1, b, 0))
        terms = out
    for _ in range(dy):
        terms = [(c * b, a, b - 1, k) for c, a, b, k in terms if b != 0]
    return terms


def _evaluate(terms, x, y):
    x, y = np.asarray(x, float), np.asarray(y, float)
    lx = np.log(x)
    out = np.zeros(np.broadcast(x, y).shape)
    for c, a, b, k in terms:
        out = out + c * x ** a * y ** b * (lx if k else 1.0)
    return out


class SolovevShape:
    """psibar(x, y) of a single-null Solov'ev equilibrium (zero on the separatrix,
    negative inside)."""

    def __init__(self, eps=0.32, kappa=1.7, delta=0.33, A=-0.155):
        self.eps, self.kappa, self.delta, self.A = eps, kappa, delta, A
        alpha = math.asin(delta)
        xs, ys = 1 - 1.1 * delta * eps, -1.1 * kappa * eps
        self.x_point = (xs, ys)
        N1 = -(1 + alpha) ** 2 / (eps * kappa ** 2)
        N2 = (1 - alpha) ** 2 / (eps * kappa ** 2)
        N3 = -kappa / (eps * math.cos(alpha) ** 2)
        outer, inner, top = (1 + eps, 0.0), (1 - eps, 0.0), (1 - delta * eps, kappa * eps)
        # (point, dx, dy, second term (coefficient, dx, dy) or None)
        conds = [
            (outer, 0, 0, None), (inner, 0, 0, None), (top, 0, 0, None), ((xs, ys), 0, 0, None),
            (outer, 0, 1, None), (inner, 0, 1, None), (top, 1, 0, None), ((xs, ys), 1, 0, None),
            ((xs, ys), 0, 1, None),
            (outer, 0, 2, (N1, 1, 0)), (inner, 0, 2, (N2, 1, 0)), (top, 2, 0, (N3, 0, 1)),
        ]
        part = _particular(A)
        M = np.zeros((12, 12))
        rhs = np.zeros(12)
        for i, ((x, y), dx, dy, extra) in enumerate(conds):
            def row(terms):
                v = _evaluate(_derive(terms, dx, dy), x, y)
                if extra is not None:
                    c, ex, ey = extra
                    v = v + c * _evaluate(_derive(terms, ex, ey), x, y)
                return float(v)
            M[i] = [row(h) for h in _HOMOGENEOUS]
            rhs[i] = -row(part)
        self.coef = np.linalg.solve(M, rhs)
        self.terms = part + [(c * ci, a, b, k) for ci, h in zip(self.coef, _HOMOGENEOUS)
                             for c, a, b, k in h]

    def __call__(self, x, y, dx=0, dy=0):
        return _evaluate(_derive(self.terms, dx, dy), x, y)


def diverted_tokamak(nR: int = 129, nZ: int = 161, *, R0: float = 1.7, B0: float = 2.0,
                     q_axis: float = 1.7, eps: float = 0.32, kappa: float = 1.7,
                     delta: float = 0.33, A: float = -0.155, n_profile: int | None = None):
    """A single-null diverted tokamak as an `Equilibrium` (COCOS 1, Ip > 0, B0 > 0).

    psi0 is set so that q on the magnetic axis is q_axis. The grid covers
    the plasma and the divertor region below the X point; the limiter is a
    polygon around both. The profiles (F, p, q and the derivatives) are
    given on nR values of psi_n as a g-EQDSK file holds them; q comes from
    contour integrals of psi and F.
    """
    from ._equilibrium import Equilibrium
    from ._field import Wall

    shape = SolovevShape(eps, kappa, delta, A)
    xs, ys = shape.x_point
    R = np.linspace(R0 * (1 - eps - 0.18), R0 * (1 + eps + 0.12), nR)
    Z = np.linspace(R0 * (ys - 0.18), R0 * (kappa * eps + 0.12), nZ)
    RR, ZZ = np.meshgrid(R, Z, indexing="ij")
    pbar = shape(RR / R0, ZZ / R0)
    # magnetic axis: minimum of psibar (Newton from the grid minimum)
    i, j = np.unravel_index(np.argmin(np.where((ZZ > R0 * ys) , pbar, np.inf)), pbar.shape)
    x, y = RR[i, j] / R0, ZZ[i, j] / R0
    for _ in range(30):
        g = np.array([shape(x, y, 1, 0), shape(x, y, 0, 1)])
        H = np.array([[shape(x, y, 2, 0), shape(x, y, 1, 1)],
                      [shape(x, y, 1, 1), shape(x, y, 0, 2)]])
        step = np.linalg.solve(H, g)
        x, y = x - step[0], y - step[1]
        if np.hypot(*step) < 1e-14:
            break
    axis_bar = float(shape(x, y))
    F0 = R0 * B0

    def build(psi0):
        psi = psi0 * pbar
        psi_axis, psi_b = psi0 * axis_bar, 0.0
        pprime = -(1 - A) * psi0 / (MU0 * R0 ** 4)
        ffprime = -A * psi0 / R0 ** 2
        n = n_profile or nR
        prof = np.linspace(0.0, 1.0, n)
        psi_prof = psi_axis + prof * (psi_b - psi_axis)
        F = np.sqrt(F0 ** 2 + 2 * ffprime * (psi_prof - psi_b))
        p = pprime * (psi_prof - psi_b)
        eq = Equilibrium(R, Z, psi, prof, F, p, np.ones(n), axis=(x * R0, y * R0),
                         psi_axis=psi_axis, psi_boundary=psi_b, Ip=1.0, B0=B0, R_center=R0,
                         ffprime=np.full(n, ffprime), pprime=np.full(n, pprime))
        return eq, prof

    # q on the axis scales as 1/psi0: one probe fixes psi0
    eq, prof = build(1.0)
    q_probe = eq.q_from_flux(1e-3)
    eq, prof = build(q_probe / q_axis)
    # q from contour integrals on a few surfaces, interpolated to the profile
    # grid (q grows without bound at the separatrix: it is held at psi_n = 0.995)
    from scipy.interpolate import CubicSpline

    knots = np.concatenate([[1e-3], np.linspace(0.05, 0.995, 24)])
    q_knots = eq.q_from_flux(knots)
    eq.q_profile = CubicSpline(knots, q_knots)(np.clip(prof, 1e-3, 0.995))
    # separatrix (just inside psi_n = 1) as the boundary polygon
    theta = np.linspace(0.0, 2 * math.pi, 361)[:-1]
    bR, bZ = eq._surfaces(np.array([1 - 1e-6]), theta)
    eq.boundary = (bR[0], bZ[0])
    # total current: integral of j_phi = -R p' - FF'/(mu0 R) over the plasma
    dA = (R[1] - R[0]) * (Z[1] - Z[0])
    inside = eq.inside(RR, ZZ)
    jphi = -RR * eq.pprime_profile[0] - eq.ffprime_profile[0] / (MU0 * RR)
    eq.Ip = float(np.sum(jphi[inside]) * dA)
    # limiter: around the plasma, closing below the X point into a divertor
    a = eps * R0
    # vertices in units of the minor radius a about (R0, 0); the divertor
    # targets lie 0.25 a below the X point
    top, xr, xz = kappa * a, xs * R0, ys * R0
    wR = np.array([R0 - 1.3 * a, R0 - 1.3 * a, R0 - 0.75 * a, R0 + 0.1 * a, R0 + 0.95 * a,
                   R0 + 1.35 * a, R0 + 1.35 * a, R0 + 0.9 * a, xr + 0.7 * a, xr + 0.6 * a,
                   xr - 0.55 * a, xr - 0.6 * a])
    wZ = np.array([-0.5 * top, 0.55 * top, top + 0.25 * a, top + 0.3 * a, 0.7 * top,
                   0.2 * top, -0.35 * top, -0.85 * top, xz - 0.05 * a, xz - 0.25 * a,
                   xz - 0.25 * a, xz + 0.3 * a])
    eq.wall = Wall(wR, wZ)
    eq.comment = "Solov'ev single-null"
    return eq
