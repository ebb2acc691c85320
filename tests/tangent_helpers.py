"""Fields and reference computations shared by the tangent-map tests."""

import functools

import numpy as np

from quix import _quix_ext as ext
from quix import fields

E = np.array([])
FAILED = dict(R=np.nan, Z=np.nan, residual=1e30, converged=0, DPm=[0, 0, 0, 0],
              eig_r=[0, 0], eig_i=[0, 0], point_type=-1)
NAMES = ("R", "Z", "residual", "converged", "DPm", "eig_r", "eig_i", "point_type")


def smooth_field(R, Z, phi, k=0.8, a=0.1, b=-0.1, c=0.3, d=0.2, e=0.1):
    """Components bilinear in (R, Z) with phi-dependent coefficients: the
    trilinear interpolant reproduces them exactly in R and Z, so the traced
    map is a smooth function of the start point (no cell-face kinks)."""
    x = R - 1.0
    return (-k * Z + a * x * np.cos(phi) + c * x * Z,
            k * x + b * Z * np.sin(phi),
            1.0 + d * x + e * Z)


@functools.lru_cache(maxsize=None)
def smooth_grid():
    return fields.sample(smooth_field, np.linspace(0.5, 1.5, 11), np.linspace(-0.5, 0.5, 11),
                         np.linspace(0.0, 2 * np.pi, 33))


@functools.lru_cache(maxsize=None)
def circular_grid():
    """circular_field on 65 x 65 x 33 points: R and Z nodes 1/64 apart, so the
    Newton trust radius is 8/64 = 0.125; the magnetic axis (1, 0) is a node."""
    return fields.tokamak_grid(nR=65, nZ=65, nPhi=33)


@functools.lru_cache(maxsize=None)
def island_grid():
    return fields.island_grid(nR=129, nZ=129, nPhi=65)


def toroidal_grid():
    R, Z, P = np.linspace(0.5, 1.5, 5), np.linspace(-0.5, 0.5, 5), np.linspace(0, 2 * np.pi, 5)
    return fields.sample(lambda R, Z, p: (0 * R, 0 * R, 1.0 + 0 * R), R, Z, P)


def newton(g, R, Z, phi_section=0.0, m_turns=1, **kw):
    return ext.find_fixed_points_batch(np.atleast_1d(np.asarray(R, float)),
                                       np.atleast_1d(np.asarray(Z, float)), phi_section,
                                       m_turns, **kw, **field_kw(g))


def newton_span(g, R, Z, phi_section, map_span, **kw):
    return ext.find_fixed_points_batch_span(np.atleast_1d(np.asarray(R, float)),
                                            np.atleast_1d(np.asarray(Z, float)), phi_section,
                                            map_span, **kw, **field_kw(g))


def field_kw(g):
    return dict(BR=g.BR, BZ=g.BZ, BPhi=g.BPhi, R_grid=g.R, Z_grid=g.Z, Phi_grid=g.Phi)


def tangent_map(g, R, Z, phi, span, DPhi=0.05):
    """DX_pol of the span map at (R, Z): a search that accepts its seed at once
    (tol = inf) returns the tangent map of the seed and |P(x) - x|."""
    out = newton_span(g, R, Z, phi, span, DPhi=DPhi, tol=np.inf)
    assert out[3][0] == 1 and out[0][0] == R and out[1][0] == Z
    return out[4][0], out[2][0]


def span_map(g, R, Z, phi, span, DPhi=0.05):
    R = np.ascontiguousarray(R, dtype=float)
    Z = np.ascontiguousarray(Z, dtype=float)
    counts, mR, mZ = ext.trace_map_batch_span(R, Z, phi, span, 1, DPhi, *g.field_args(), E, E)
    assert (counts == 1).all()
    return mR, mZ


def record(out, i):
    return {name: out[k][i] for k, name in enumerate(NAMES)}


def assert_failed_record(out, i, residual=1e30):
    rec = record(out, i)
    assert np.isnan(rec["R"]) and np.isnan(rec["Z"])
    assert rec["residual"] == residual
    assert rec["converged"] == 0 and rec["point_type"] == -1
    assert (rec["DPm"] == 0).all() and (rec["eig_r"] == 0).all() and (rec["eig_i"] == 0).all()
