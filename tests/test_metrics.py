"""Flux-surface metrics: J x B probe, surface-metrics tracer, profile objectives."""

import json
import math
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import brentq

import quix
from quix import _quix_ext as ext
from quix import fields
from quix.fields import Grid

E = np.array([])
TWO_PI = 2 * np.pi
MU0 = 1.2566370614359173e-06
SQUARE = (np.array([0.0]), np.array([[0.6, 1.45, 1.45, 0.6]]), np.array([[-0.4, -0.4, 0.4, 0.4]]))
BIG = (np.array([0.0]), np.array([[-1.0, 3.0, 3.0, -1.0]]), np.array([[-2.0, -2.0, 2.0, 2.0]]))
NAMES = ("iota", "B_mean", "B2_mean", "B_min", "B_max", "JxB_mean", "turns_traced", "alive")


def metrics(g, R, Z, R_axis=1.0, Z_axis=0.0, phi_start=0.0, N_turns=3, DPhi=0.05, wall=SQUARE, **kw):
    R, Z = np.atleast_1d(np.asarray(R, float)), np.atleast_1d(np.asarray(Z, float))
    out = ext.trace_surface_metrics_batch_twall(R, Z, R_axis, Z_axis, phi_start, N_turns, DPhi,
                                                *g.field_args(), *wall, **kw)
    return dict(zip(NAMES, out))


def probe(g, R, Z, phi=0.3, **kw):
    """One sample of the J x B probe: a single step over one turn, in a wall that
    holds the whole grid."""
    return metrics(g, R, Z, phi_start=phi, N_turns=1, DPhi=7.0, wall=BIG, **kw)


def axisymmetric(R, Z, BR=None, BZ=None, BPhi=None):
    """Field given as functions of (R, Z) on an nPhi = 1 grid."""
    RR, ZZ = np.meshgrid(R, Z, indexing="ij")
    zero = np.zeros_like(RR)
    comp = [(f(RR, ZZ) if f else zero).ravel() for f in (BR, BZ, BPhi)]
    return Grid(R, Z, np.array([0.0]), *comp)


# --- the J x B probe, written out with one interpolation per value -----------------------

def mod2pi(x):
    r = math.fmod(x, TWO_PI)
    return r + TWO_PI if r < 0 else r


def literal_probe(g, R, Z, phi, eR, eZ, eP):
    BR_, BZ_, BPhi_, Rg, Zg, Pg = g.field_args()
    f = lambda c, r, z, p: ext.interp3d_test(r, z, p, c, Rg, Zg, Pg)
    p = mod2pi(phi)
    BR, BPhi, BZ = f(BR_, R, Z, p), f(BPhi_, R, Z, p), f(BZ_, R, Z, p)
    if not all(map(math.isfinite, (BR, BPhi, BZ))) or R <= 1e-12:
        return None
    B2 = BZ * BZ + (BR * BR + BPhi * BPhi)
    eR, eZ, eP = max(eR, 1e-6), max(eZ, 1e-6), max(eP, 1e-6)
    Rp, Rm = min(R + eR, Rg[-1]), max(R - eR, Rg[0])
    Zp, Zm = min(Z + eZ, Zg[-1]), max(Z - eZ, Zg[0])
    Pp, Pm = p + eP, p - eP
    d = []
    for c in (BR_, BPhi_, BZ_):
        v = [f(c, Rp, Z, p), f(c, Rm, Z, p), f(c, R, Zp, p), f(c, R, Zm, p), f(c, R, Z, Pp),
             f(c, R, Z, Pm)]
        if not all(map(math.isfinite, v)):
            return math.sqrt(B2), B2, math.nan
        d.append(((v[0] - v[1]) / (Rp - Rm), (v[2] - v[3]) / (Zp - Zm), (v[4] - v[5]) / (Pp - Pm)))
    (dBR_dR, dBR_dZ, dBR_dP), (dBP_dR, dBP_dZ, dBP_dP), (dBZ_dR, dBZ_dZ, dBZ_dP) = d
    JR = (dBZ_dP / R - dBP_dZ) / MU0
    JZ = ((dBP_dR * R + BPhi) / R - dBR_dP / R) / MU0
    JP = (dBR_dZ - dBZ_dR) / MU0
    FR, FZ, FP = JP * BZ - JZ * BPhi, JR * BPhi - JP * BR, JZ * BR - JR * BZ
    return math.sqrt(B2), B2, math.sqrt(FR * FR + FZ * FZ + FP * FP)


def test_probe_matches_literal_interpolations_bit_for_bit():
    """A weak, fully three-dimensional field with NaN holes: each seed takes one sample
    and one step, so B_mean, B2_mean and JxB_mean are the probe's own values."""
    def field(R, Z, phi):
        return (0.003 * np.sin(3 * Z) * np.cos(phi) * R, 0.003 * np.cos(2 * R) * np.sin(phi + Z),
                (1 + 0.1 * np.cos(3 * phi)) / R + 0.05 * Z * Z)
    g = fields.sample(field, np.linspace(0.5, 1.5, 21), np.linspace(-0.5, 0.5, 17),
                      np.linspace(0.0, TWO_PI, 13))
    g.BZ = g.BZ.copy()
    g.BZ[::53] = np.nan
    rng = np.random.default_rng(11)
    kinds = set()
    for phi, eps in ((-7.5, (0.02, 0.03, 0.05)), (0.3, (1e-4, 1e-4, 1e-4)),
                     (13.0, (0.0, 0.07, 1e-7))):
        R, Z = rng.uniform(0.6, 1.4, 40), rng.uniform(-0.4, 0.4, 40)
        m = probe(g, R, Z, phi, fd_eps_R=eps[0], fd_eps_Z=eps[1], fd_eps_phi=eps[2])
        for i in range(len(R)):
            ref = literal_probe(g, R[i], Z[i], phi, *eps)
            if ref is None or not math.isfinite(ref[2]):
                kinds.add("lost")
                assert m["alive"][i] == 0 and m["turns_traced"][i] == 0
                assert all(np.isnan(m[k][i]) for k in NAMES[:6])
            else:
                kinds.add("sampled")
                assert m["alive"][i] == 1 and m["turns_traced"][i] == pytest.approx(1, abs=1e-12)
                got = [m[k][i] for k in ("B_mean", "B2_mean", "JxB_mean", "B_min", "B_max")]
                assert got == [ref[0], ref[1], ref[2], ref[0], ref[0]]
    assert kinds == {"lost", "sampled"}


def test_toroidal_field_curl():
    """BPhi = 1/R is curl-free: only the finite-difference error of the trilinear field
    remains (it shrinks with the grid spacing), far below the force density
    B^2/(mu0*R) of a uniform BPhi, whose curl is BPhi/R along Z."""
    seeds = np.array([0.7, 1.01, 1.3])
    rel = []
    for nR in (65, 257):
        R, Z = np.linspace(0.5, 1.5, nR), np.linspace(-0.5, 0.5, 17)
        inv = probe(axisymmetric(R, Z, BPhi=lambda R, Z: 1 / R), seeds, 0 * seeds)
        assert inv["B_mean"] == pytest.approx(1 / seeds, rel=1e-4)
        rel.append(inv["JxB_mean"] * MU0 * seeds / inv["B2_mean"])
    assert (rel[0] < 0.03).all() and (rel[1] < 0.01).all() and (rel[1] < rel[0] / 3).all()
    uni = probe(axisymmetric(R, Z, BPhi=lambda R, Z: 0 * R + 2.0), seeds, 0 * seeds)
    assert uni["JxB_mean"] == pytest.approx(4.0 / (MU0 * seeds), rel=1e-9)


@pytest.mark.parametrize("where,eps", [
    ("corner_max", 1e-4), ("corner_min", 1e-4), ("corner_max", 0.3),
    ("node", 1e-6), ("node", 0.0), ("node", -1.0), ("node", 1e-9), ("node", 4e-7)])
def test_difference_stencil_edges_and_floor(where, eps):
    """BPhi = 2 + R^2 + Z^2 on a coarse grid (BR = BZ = 0): the interpolated field is
    piecewise linear in R and in Z, so the expected differences follow from np.interp.
    At the grid edges the stencil is clamped and the difference is one-sided; half-widths
    below 1e-6 act as 1e-6, which here straddles a node (4e-7 would not)."""
    Rg, Zg = np.linspace(0.5, 1.5, 11), np.linspace(-0.5, 0.5, 11)
    g = axisymmetric(Rg, Zg, BPhi=lambda R, Z: 2 + R * R + Z * Z)
    R, Z = {"corner_max": (1.5, 0.5), "corner_min": (0.5, -0.5),
            "node": (Rg[4] + 5e-7, Zg[6] + 5e-7)}[where]
    m = probe(g, R, Z, fd_eps_R=eps, fd_eps_Z=eps)
    f = lambda x: np.interp(x, Rg, Rg ** 2)
    h = lambda z: np.interp(z, Zg, Zg ** 2)
    e = max(eps, 1e-6)
    Rp, Rm, Zp, Zm = min(R + e, 1.5), max(R - e, 0.5), min(Z + e, 0.5), max(Z - e, -0.5)
    dR = (f(Rp) - f(Rm)) / (Rp - Rm)
    dZ = (h(Zp) - h(Zm)) / (Zp - Zm)
    B = 2 + f(R) + h(Z)
    cR, cZ = -dZ, (dR * R + B) / R
    assert m["alive"][0] == 1 and m["B_mean"][0] == pytest.approx(B, rel=1e-14)
    assert m["JxB_mean"][0] == pytest.approx(B * math.hypot(cR, cZ) / MU0, rel=1e-8)
    if where == "node":
        # the straddling stencil mixes the slopes of two cells
        assert dR != pytest.approx(Rg[4] + Rg[5], rel=1e-3)


def test_probe_rejects_the_axis_of_a_grid_reaching_R_zero():
    g = axisymmetric(np.linspace(0.0, 1.0, 11), np.linspace(-0.5, 0.5, 5), BPhi=lambda R, Z: 1 + 0 * R)
    m = probe(g, [0.0, 1e-12, 1e-11], [0.0, 0.0, 0.0])
    assert m["alive"].tolist() == [0, 0, 1] and m["turns_traced"].tolist() == [0, 0, 1]
    assert all(np.isnan(m[k][:2]).all() for k in NAMES[:6])
    assert m["JxB_mean"][2] == pytest.approx(1 / (MU0 * 1e-11), rel=1e-9)


# --- surface metrics: physics ---------------------------------------------------------------

def iota_errors(n):
    p = dict(ripple=0.1, n_ripple=3)
    g = fields.tokamak_grid(nR=n, nZ=n, nPhi=(n + 1) // 2, **p)
    r = np.array([0.05, 0.1, 0.2, 0.3])
    m = metrics(g, 1 + r, 0 * r, N_turns=20)
    assert (m["alive"] == 1).all() and (m["turns_traced"] == pytest.approx(20, abs=1e-12))
    assert (m["B_min"] <= m["B_mean"]).all() and (m["B_mean"] <= m["B_max"]).all()
    assert (m["B2_mean"] >= m["B_mean"] ** 2).all()
    return np.abs(m["iota"] / fields.iota(r, **p) - 1).max()


def test_iota_of_circular_field_converges_to_the_exact_profile():
    """circular_field has the exact rotational transform 1/(q(r)*sqrt(1 - ripple^2));
    the measured iota approaches it at the second order of the grid spacing."""
    coarse, fine = iota_errors(33), iota_errors(65)
    assert fine < 6e-4 and coarse / fine > 3


def test_solovev_safety_factor_matches_contour_integral():
    """Solov'ev equilibrium psi = C*((R^2 - R0^2)^2/(4*R0^2) + R^2*Z^2/R0^2) (it solves
    the Grad-Shafranov equation with constant p' and F = R*BPhi constant), with
    BR = -dpsi/dZ/R, BZ = dpsi/dR/R. Its safety factor on a surface is
    q = F/(2*pi) * integral dl/(R*|grad psi|), here integrated over the polar angle about
    the axis as rho/(R*dpsi/drho) dtheta; 1/iota of the traced lines must agree."""
    R0, C, F = 1.0, 0.4, 1.0
    psi = lambda R, Z: C * ((R * R - R0 * R0) ** 2 / (4 * R0 * R0) + R * R * Z * Z / (R0 * R0))
    psi_R = lambda R, Z: C * ((R * R - R0 * R0) * R + 2 * R * Z * Z) / (R0 * R0)
    psi_Z = lambda R, Z: C * 2 * R * R * Z / (R0 * R0)

    def q(rho0):
        level = psi(R0 + rho0, 0.0)
        theta = np.linspace(0, TWO_PI, 256, endpoint=False)
        total = 0.0
        for t in theta:
            c, s = math.cos(t), math.sin(t)
            rho = brentq(lambda x: psi(R0 + x * c, x * s) - level, 1e-9, 0.6, xtol=1e-15)
            R, Z = R0 + rho * c, rho * s
            total += rho / (R * (c * psi_R(R, Z) + s * psi_Z(R, Z)))
        return F * total / len(theta)

    g = fields.sample(lambda R, Z, phi: (-psi_Z(R, Z) / R, psi_R(R, Z) / R, F / R + 0 * Z),
                      np.linspace(0.5, 1.5, 81), np.linspace(-0.5, 0.5, 81), [0.0])
    rho = np.array([0.1, 0.2, 0.3])
    m = metrics(g, R0 + rho, 0 * rho, R_axis=R0, N_turns=300, wall=BIG)
    expected = np.array([q(x) for x in rho])
    assert expected[-1] > 1.7 * expected[0]  # a strongly sheared profile
    assert (m["alive"] == 1).all()
    assert 1 / m["iota"] == pytest.approx(expected, rel=3e-3)


def test_iota_drops_the_sense_of_rotation(tok):
    flipped = Grid(tok.R, tok.Z, tok.Phi, -tok.BR, -tok.BZ, tok.BPhi)
    a, b = metrics(tok, [1.1, 1.25], [0.0, 0.0]), metrics(flipped, [1.1, 1.25], [0.0, 0.0])
    assert (a["iota"] > 0).all() and b["iota"] == pytest.approx(a["iota"], rel=1e-9)


# --- surface metrics: stops and edge cases ------------------------------------------------

def test_lines_lost_and_untraced(tok):
    # 0: circle r = 0.42 leaves |Z| <= 0.4 within the first turn; 1: outside the grid;
    # 2: inside the grid but outside the wall (its first step is refused); 3: complete
    m = metrics(tok, [1.42, 1.6, 1.48, 1.2], [0.0, 0.0, 0.0, 0.0], N_turns=2)
    assert m["alive"].tolist() == [0, 0, 0, 1]
    assert 0 < m["turns_traced"][0] < 1 and m["turns_traced"][1:3].tolist() == [0, 0]
    assert m["turns_traced"][3] == pytest.approx(2, abs=1e-12)
    assert all(np.isfinite(m[k][[0, 3]]).all() for k in NAMES[:6])
    assert all(np.isnan(m[k][1:3]).all() for k in NAMES[:6])
    # a wall whose polygons have no vertices refuses every step
    empty = (np.array([0.0, 3.0]), np.zeros((2, 0)), np.zeros((2, 0)))
    m = metrics(tok, [1.2], [0.0], wall=empty)
    assert m["alive"].tolist() == [0] and m["turns_traced"].tolist() == [0.0]


@pytest.mark.parametrize("N_turns", [0, -3])
def test_no_turns_to_trace(tok, N_turns):
    m = metrics(tok, [1.2, 1.6], [0.0, 0.0], N_turns=N_turns)
    assert m["alive"].tolist() == [1, 1] and m["turns_traced"].tolist() == [0.0, 0.0]
    assert all(np.isnan(m[k]).all() for k in NAMES[:6])
    assert m["alive"].dtype == np.int32 and m["iota"].dtype == np.float64


def test_last_step_ends_on_the_final_angle(tok):
    # 0.3 does not divide the turn: the last step is shortened
    m = metrics(tok, [1.2], [0.1], phi_start=-2.0, N_turns=3, DPhi=0.3)
    assert m["alive"][0] == 1 and m["turns_traced"][0] == pytest.approx(3, abs=1e-12)


@pytest.mark.parametrize("phi_start,N_turns,DPhi", [(1e16, 2, 0.5), (1e17, 2, 0.1)])
def test_step_below_the_angle_rounding_loses_the_line(phi_start, N_turns, DPhi):
    """phi + h == phi (a step below the rounding of the angle; at 1e17 the end angle is
    1e17 + 16): the first step cannot advance, so the line is lost after its first
    sample instead of looping for ever (run in a child: a regression would hang with
    the interpreter lock held). Steps of 1e-14 rad and less are refused outright
    (test_hostile_inputs)."""
    code = (
        "import json, numpy as np\n"
        "from quix import _quix_ext as ext, fields\n"
        "g = fields.tokamak_grid(nR=17, nZ=17, nPhi=5)\n"
        f"out = ext.trace_surface_metrics_batch_twall(np.array([1.2]), np.array([0.0]), 1.0, 0.0,\n"
        f"    {phi_start!r}, {N_turns}, {DPhi!r}, *g.field_args(), np.array([0.0]),\n"
        "    np.array([[-1.0, 3.0, 3.0, -1.0]]), np.array([[-2.0, -2.0, 2.0, 2.0]]))\n"
        "print(json.dumps([float(a[0]) for a in out]))\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    m = dict(zip(NAMES, json.loads(run.stdout)))
    assert m["alive"] == 0 and m["turns_traced"] == 0.0
    assert all(math.isnan(m[k]) for k in NAMES[:6])


def test_no_seeds(tok):
    m = metrics(tok, [], [])
    assert all(m[k].shape == (0,) for k in NAMES)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 0, -5, 64])
def test_results_do_not_depend_on_thread_count(tok, n_threads):
    rng = np.random.default_rng(9)
    R, Z = rng.uniform(0.9, 1.5, 13), rng.uniform(-0.35, 0.35, 13)
    a = metrics(tok, R, Z, N_turns=2, n_threads=1)
    b = metrics(tok, R, Z, N_turns=2, n_threads=n_threads)
    assert all(np.array_equal(a[k], b[k], equal_nan=True) for k in NAMES)
    assert 0 < a["alive"].sum() < 13


def test_metrics_signature_and_docstring():
    assert quix.kernels.trace_surface_metrics_batch_twall.__wrapped__ is ext.trace_surface_metrics_batch_twall
    doc = ext.trace_surface_metrics_batch_twall.__doc__
    signature = doc.splitlines()[0]
    assert re.findall(r"(\w+): ", signature) == [
        "R_seeds", "Z_seeds", "R_axis", "Z_axis", "phi_start", "N_turns", "DPhi", "BR", "BZ",
        "BPhi", "R_grid", "Z_grid", "Phi_grid", "wall_phi_centers", "wall_R", "wall_Z",
        "fd_eps_R", "fd_eps_Z", "fd_eps_phi", "n_threads"]
    assert re.findall(r"(\w+): [^=,]*= ([^,)]+)", signature) == [
        ("fd_eps_R", "0.0001"), ("fd_eps_Z", "0.0001"), ("fd_eps_phi", "0.0001"),
        ("n_threads", "-1")]
    assert doc.rstrip().endswith(
        "Trace flux-surface seeds and return per-surface iota, B statistics and JxB metrics.")


def test_metrics_argument_errors_in_order(tok):
    fa = tok.field_args()
    strided = lambda a: np.repeat(a, 2, axis=-1)[..., ::2]
    c, wR, wZ = (np.array([0.0, 3.0]), np.vstack([SQUARE[1]] * 2), np.vstack([SQUARE[2]] * 2))

    def call(R=np.array([1.2, 1.3]), Z=np.array([0.0, 0.0]), DPhi=0.05, fa=fa, wall=(c, wR, wZ)):
        return ext.trace_surface_metrics_batch_twall(R, Z, 1.0, 0.0, 0.0, 2, DPhi, *fa, *wall)

    cases = [
        (dict(wall=(c, wR[0], wZ), DPhi=0.0), "wall_R and wall_Z must be 2-D arrays [n_phi_wall, n_theta_wall]"),
        (dict(wall=(c, wR, wZ[:, :3])), "wall_R and wall_Z shapes must match"),
        (dict(wall=(np.zeros(3), wR, wZ), DPhi=np.nan), "wall_phi_centers length must equal wall_R.shape[0]"),
        (dict(DPhi=0.0, Z=np.zeros(3)), "DPhi must be finite and positive"),
        (dict(DPhi=-0.05), "DPhi must be finite and positive"),
        (dict(DPhi=np.inf), "DPhi must be finite and positive"),
        (dict(Z=np.zeros(3), wall=(E, np.zeros((0, 4)), np.zeros((0, 4)))),
         "R_seeds and Z_seeds must have the same length"),
        (dict(wall=(E, np.zeros((0, 4)), np.zeros((0, 4))), fa=(fa[0][:3],) + fa[1:]),
         "wall_R and wall_Z must hold at least one polygon"),
        (dict(fa=fa[:2] + (fa[2][:-1],) + fa[3:]), "BR, BZ and BPhi must each have size nR*nZ*nPhi"),
        (dict(fa=fa[:5] + (E,)), "R_grid, Z_grid and Phi_grid have invalid lengths"),
        (dict(wall=(c, strided(wR), strided(wZ))), "wall_Z must be C-contiguous"),
        (dict(wall=(strided(c), wR, wZ), R=strided(np.ones(2))), "wall_phi_centers must be C-contiguous"),
        (dict(fa=(strided(fa[0]),) + fa[1:5] + (strided(fa[5]),)), "Phi_grid must be C-contiguous"),
        (dict(R=strided(np.ones(2)), Z=strided(np.zeros(2))), "Z_seeds must be C-contiguous"),
        (dict(R=strided(np.ones(2))), "R_seeds must be C-contiguous"),
    ]
    for kw, msg in cases:
        with pytest.raises(RuntimeError) as err:
            call(**kw)
            pytest.fail(f"no error, expected {msg!r}")
        assert str(err.value) == msg


# --- profile objectives ---------------------------------------------------------------------

OBJ = ("iota_shear_mean", "iota_shear_abs_mean", "mirror_term_mean", "B_mean_avg", "JxB_ratio",
       "JxB_avg", "magnetic_pressure", "n_valid", "shear_penalty")


def objectives(r_eff, iota, B_mean=None, B2_mean=None, B_min=None, B_max=None, JxB_mean=None, a_eff=1.0):
    n = len(r_eff)
    ones = np.ones(n)
    arrays = [np.asarray(x if x is not None else ones, float)
              for x in (r_eff, iota, B_mean, B2_mean, B_min, B_max, JxB_mean)]
    out = ext.summarize_profile_objectives(*arrays, a_eff)
    assert isinstance(out, tuple) and len(out) == 9 and type(out[7]) is int
    return dict(zip(OBJ, out))


def test_objectives_by_hand():
    """Two surfaces r = 0.2 and 0.6 (a_eff = 1) own the annuli [0, 0.4] and [0.4, 1]:
    weights 0.16 and 0.84. iota = 0 and 0.8 give the shear 2 on both; shear parameters
    s = r*q/|iota| are 0 (iota = 0) and 1.5. Rows with NaN or r_eff <= 0 are dropped and
    the input order does not matter."""
    nan = np.nan
    rows = [  # r_eff, iota, B_mean, B2_mean, B_min, B_max, JxB_mean
        (0.6, 0.8, 2.0, 4.0, 0.9, 1.1, 20.0),
        (0.3, nan, 1.0, 1.0, 1.0, 1.0, 1.0),
        (0.2, 0.0, 1.0, 1.0, 1.0, 1.0, 10.0),
        (0.0, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0),
        (0.4, 0.5, 1.0, 1.0, 1.0, np.inf, 1.0),
    ]
    cols = [np.array(c) for c in zip(*rows)]
    o = objectives(*cols, a_eff=1.0)
    w = np.array([0.16, 0.84])
    B2_avg = 0.16 * 1.0 + 0.84 * 4.0
    JxB_avg = 0.16 * 10.0 + 0.84 * 20.0
    expected = dict(
        iota_shear_mean=2.0, iota_shear_abs_mean=2.0,
        mirror_term_mean=0.84 * 0.64 * 0.1 ** 1.5,  # m = 0.2/2 on the outer surface
        B_mean_avg=0.16 * 1.0 + 0.84 * 2.0, JxB_avg=JxB_avg,
        JxB_ratio=2 * MU0 * 1.0 * JxB_avg / B2_avg, magnetic_pressure=0.5 * B2_avg / MU0,
        n_valid=2, shear_penalty=float(w @ np.array([0.0 - 0.25, 1.5 ** 2 - 0.25])))
    for k, v in expected.items():
        assert o[k] == pytest.approx(v, rel=1e-12), k


def test_objectives_single_surface_and_outer_surfaces():
    o = objectives([0.3], [0.7], B_mean=[1.7], a_eff=0.5)
    assert (o["n_valid"], o["iota_shear_mean"], o["iota_shear_abs_mean"]) == (1, 0.0, 0.0)
    assert o["shear_penalty"] == -0.25 and o["B_mean_avg"] == 1.7
    # r_eff = (0.5, 2) with a_eff = 1: weights (1, 0); r_eff = (2, 3): the innermost keeps all
    for r in ([0.5, 2.0], [2.0, 3.0]):
        o = objectives(r, [0.5, 0.6], B_mean=[1.0, 5.0], a_eff=1.0)
        assert o["B_mean_avg"] == 1.0 and o["n_valid"] == 2


def test_objectives_mirror_floors_and_shear_floor():
    o = objectives([0.5], [1.0], B_min=[2.0], B_max=[2.0])
    assert o["mirror_term_mean"] == 0.0
    # B_max + B_min = 0 uses the floor 1e-30
    o = objectives([0.5], [1.0], B_min=[-1e-31], B_max=[1e-31])
    assert o["mirror_term_mean"] == pytest.approx(0.64 * 0.2 ** 1.5, rel=1e-12)
    # equal radii: the shear denominator is floored at 1e-12
    o = objectives([0.5, 0.5], [0.25, 0.75])
    assert o["iota_shear_abs_mean"] == pytest.approx(0.5 / 1e-12, rel=1e-12)


def test_objectives_ratio_limits():
    # a negative force measure is raised to 0; a non-positive B2 average gives NaN
    assert objectives([0.5], [1.0], JxB_mean=[-3.0])["JxB_ratio"] == 0.0
    o = objectives([0.5], [1.0], B2_mean=[0.0])
    assert math.isnan(o["JxB_ratio"]) and o["magnetic_pressure"] == 0.0


@pytest.mark.parametrize("r_eff,a_eff,n_valid", [([], 1.0, 0), ([np.nan, -1.0], 1.0, 0),
                                                  ([0.5, 0.7], 0.0, 2), ([0.5], -1.0, 1),
                                                  ([0.5], np.nan, 1)])
def test_objectives_nothing_to_average(r_eff, a_eff, n_valid):
    o = objectives(np.array(r_eff, float), np.full(len(r_eff), 0.5), a_eff=a_eff)
    assert o["n_valid"] == n_valid
    assert all(math.isnan(o[k]) for k in OBJ if k != "n_valid")


def test_objectives_arguments():
    assert ext.summarize_profile_objectives.__doc__.rstrip().endswith(
        "Reduce per-surface metrics to fast Optuna objectives.")
    one, three = np.ones(2), np.ones(3)
    strided = np.ones(4)[::2]
    with pytest.raises(RuntimeError, match="^profile arrays must have identical length$"):
        ext.summarize_profile_objectives(one, one, one, one, one, three, strided, 1.0)
    with pytest.raises(RuntimeError, match="^B_max must be C-contiguous$"):
        ext.summarize_profile_objectives(strided, one, one, one, one, strided, one, 1.0)
    with pytest.raises(RuntimeError, match="^r_eff must be C-contiguous$"):
        ext.summarize_profile_objectives(strided, one, one, one, one, one, one, 1.0)
    with pytest.raises(TypeError):  # a_eff has no default
        ext.summarize_profile_objectives(one, one, one, one, one, one, one)


def test_registration_order():
    names = list(vars(ext))
    order = ["trace_poincare_multi", "trace_surface_metrics_batch_twall",
             "summarize_profile_objectives", "trace_poincare_beta_sweep"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
