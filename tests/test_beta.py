"""Beta-corrected Poincare sweep."""

import json
import math
import re
import subprocess
import sys

import numpy as np
import pytest

import quix
from quix import _quix_ext as ext
from quix import fields
from quix.fields import Grid

E = np.array([])
TWO_PI = 2 * np.pi
SQUARE_R = np.array([0.6, 1.45, 1.45, 0.6])
SQUARE_Z = np.array([-0.4, -0.4, 0.4, 0.4])


def sweep(g, R, Z, sections=(0.0,), N_turns=3, DPhi=0.05, wall=(E, E), **kw):
    R, Z = np.atleast_1d(np.asarray(R, float)), np.atleast_1d(np.asarray(Z, float))
    return ext.trace_poincare_beta_sweep(R, Z, np.asarray(sections, float), N_turns, DPhi,
                                         *g.field_args(), *wall, **kw)


def same(a, b):
    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


# --- the corrected step, written out with one interpolation per component ----------------

def literal_slope(R, Z, phi, g, beta, R_ax, Z_ax, a, alpha, p0):
    BR_, BZ_, BPhi_, Rg, Zg, Pg = g.field_args()
    Bphi = ext.interp3d_test(R, Z, phi, BPhi_, Rg, Zg, Pg)
    BR = ext.interp3d_test(R, Z, phi, BR_, Rg, Zg, Pg)
    BZ = ext.interp3d_test(R, Z, phi, BZ_, Rg, Zg, Pg)
    if not (math.isfinite(Bphi) and math.isfinite(BR) and math.isfinite(BZ)) or abs(Bphi) < 1e-12:
        return 0.0, 0.0
    if beta != 0 and p0 != 0:
        dR, dZ = R - R_ax, Z - Z_ax
        r2 = dZ * dZ + dR * dR
        r = math.sqrt(r2) + 1e-10
        s = min(r2 / (a * a), 1.0)
        u = max(1 - s, 0.0)
        f = math.pow(u, alpha)
        fp = math.pow(u, alpha - 1) * (-alpha) if u > 0 else 0.0
        B2 = max(BZ * BZ + (BR * BR + Bphi * Bphi), 1e-12)
        c = 1.2566370614359173e-6 * p0
        dia_R = ((((-(c / Bphi)) * fp) * 2) * dR) * (1 / (a * a))
        dia_Z = ((((-(c / Bphi)) * fp) * 2) * dZ) * (1 / (a * a))
        ps_R = (((c / B2) * 2) * (-dZ / (r * R))) * f
        BR, BZ, Bphi = (dia_R + ps_R) + BR, BZ + dia_Z, Bphi + (c / Bphi) * f
    if abs(Bphi) < 1e-12:
        return 0.0, 0.0
    return (R * BR) / Bphi, (R * BZ) / Bphi


def literal_sweep_one(R, Z, phis, N_turns, DPhi, g, beta, R_ax, Z_ax, a, alpha, B_ref):
    p0 = 0.0 if beta == 0 else ((1 + alpha) * ((beta * B_ref) * B_ref)) / 2.5132741228718346e-6
    m = (beta, R_ax, Z_ax, a, alpha, p0)
    phis = [math.fmod(p, TWO_PI) + (TWO_PI if math.fmod(p, TWO_PI) < 0 else 0.0) for p in phis]
    phi = phis[0]
    phi_end = (N_turns + N_turns) * math.pi + phis[0]
    out = [[] for _ in phis]
    while phi_end - 1e-12 > phi:
        h = min(DPhi, phi_end - phi)
        R0, Z0, phi0 = R, Z, phi
        k1 = literal_slope(R, Z, phi, g, *m)
        k2 = literal_slope(R + k1[0] * (0.5 * h), Z + k1[1] * (0.5 * h), phi + 0.5 * h, g, *m)
        k3 = literal_slope(R + k2[0] * (0.5 * h), Z + k2[1] * (0.5 * h), phi + 0.5 * h, g, *m)
        k4 = literal_slope(R + k3[0] * h, Z + k3[1] * h, phi + h, g, *m)
        R = ((((k2[0] + k2[0]) + k1[0]) + (k3[0] + k3[0])) + k4[0]) * (h / 6) + R
        Z = ((((k2[1] + k2[1]) + k1[1]) + (k3[1] + k3[1])) + k4[1]) * (h / 6) + Z
        phi = phi + h
        if abs(phi_end - phi) <= 1e-12:
            phi = phi_end
        for s, phs in enumerate(phis):
            x = (phi0 - phs) / 6.283185307179586
            k = math.ceil(x) + (1 if math.ceil(x) == x else 0)
            cross = (k + k) * math.pi + phs
            if len(out[s]) < N_turns and cross > phi0 and phi >= cross:
                t = (cross - phi0) / (phi - phi0)
                out[s].append((R0 + (R - R0) * t, Z0 + (Z - Z0) * t))
    return out


def test_fused_sweep_matches_literal_corrected_steps_bit_for_bit(tok):
    # a NaN sample and a near-zero BPhi patch exercise the zero-slope branches
    BR = tok.BR.copy()
    BR[::97] = np.nan
    BPhi = tok.BPhi.copy().reshape(len(tok.R), len(tok.Z), len(tok.Phi))
    BPhi[15:18, 21:24, :] = 1e-13  # around the seed (1.0, 0.2)
    g = Grid(tok.R, tok.Z, tok.Phi, BR, tok.BZ, BPhi.ravel())
    params = dict(beta=0.02, R_ax=1.02, Z_ax=0.01, a_eff=0.25, alpha_pressure=1.5, B_ref=1.3)
    seeds = [(1.15, 0.0), (1.0, 0.2), (1.3, -0.1), (0.7, 0.0)]
    sections, N_turns, DPhi = [0.4, 2.5], 2, 0.21
    pR, pZ, counts = sweep(g, [s[0] for s in seeds], [s[1] for s in seeds], sections,
                           N_turns, DPhi, **params)
    for i, (R, Z) in enumerate(seeds):
        ref = literal_sweep_one(R, Z, sections, N_turns, DPhi, g, params["beta"], params["R_ax"],
                                params["Z_ax"], params["a_eff"], params["alpha_pressure"],
                                params["B_ref"])
        for s in range(len(sections)):
            assert counts[i, s] == len(ref[s]) == N_turns
            assert [(pR[i, s, k], pZ[i, s, k]) for k in range(N_turns)] == ref[s]


# --- physics ------------------------------------------------------------------------------

def circle_fit(R, Z):
    A = np.c_[R, Z, np.ones_like(R)]
    D, F, G = np.linalg.lstsq(A, -(R * R + Z * Z), rcond=None)[0]
    return -D / 2, -F / 2, np.sqrt(D * D / 4 + F * F / 4 - G)


@pytest.mark.parametrize("alpha_pressure,a_eff", [(0.0, 0.2), (2.0, 10.0)])
def test_pressure_shifts_the_surfaces_outward(alpha_pressure, a_eff):
    """Circles about (1, 0) with iota about 0.9: with pressure the section curves stay
    closed (same radius over the first and the last 20 turns) and their centres move
    outward in R, further for larger beta (a Shafranov-like shift). Profiles: flat
    (alpha = 0, no diamagnetic R/Z term), and alpha = 2 on a broad disc."""
    g = fields.tokamak_grid(nR=65, nZ=65, nPhi=3)
    r = np.array([0.1, 0.2, 0.3])
    centre = {}
    for beta in (0.0, 1e-3, 3e-3):
        pR, pZ, counts = sweep(g, 1 + r, 0 * r, N_turns=40, beta=beta, R_ax=1.0, Z_ax=0.0,
                               a_eff=a_eff, alpha_pressure=alpha_pressure)
        assert (counts == 40).all()
        c = []
        for i in range(3):
            first = circle_fit(pR[i, 0, :20], pZ[i, 0, :20])
            last = circle_fit(pR[i, 0, 20:], pZ[i, 0, 20:])
            assert first[2] == pytest.approx(r[i], rel=0.05)
            assert last[2] == pytest.approx(first[2], rel=0.05)
            c.append(circle_fit(pR[i, 0], pZ[i, 0])[0] - 1.0)
        centre[beta] = np.array(c)
    assert np.abs(centre[0.0]).max() < 1.5e-4  # grid error only
    assert (centre[1e-3] - centre[0.0] > 5e-5).all()
    assert (centre[3e-3] - centre[1e-3] > 3e-5).all()


def test_beta_zero_equals_multi_section_tracer_with_nan_padding(tok):
    seeds = ([1.1, 1.3, 1.42, 1.2], [0.0, 0.2, 0.0, -0.1])
    sections = [0.7, 5.5, 2.0]
    for wall in ((E, E), (SQUARE_R, SQUARE_Z)):
        pR, pZ, counts = sweep(tok, *seeds, sections, N_turns=4, wall=wall)
        mc, mR, mZ = ext.trace_poincare_multi(np.array(seeds[0]), np.array(seeds[1]),
                                              np.array(sections), 4, 0.05, *tok.field_args(),
                                              *wall, direction=1)
        assert pR.shape == pZ.shape == (4, 3, 4) and counts.shape == (4, 3)
        assert np.array_equal(counts, mc)
        filled = np.arange(4)[None, None, :] < counts[:, :, None]
        assert np.array_equal(pR[filled], mR.reshape(4, 3, 4)[filled])
        assert np.array_equal(pZ[filled], mZ.reshape(4, 3, 4)[filled])
        assert np.isnan(pR[~filled]).all() and np.isnan(pZ[~filled]).all()
    # the wall stops the seed at R = 1.42 (its circle leaves |Z| <= 0.4) in the first turn
    assert counts[2].tolist() == [0, 0, 1] and (counts[[0, 1, 3]] == 4).all()


def test_no_correction_cases(tok):
    seeds = ([1.1, 1.3], [0.0, 0.1])
    ref = sweep(tok, *seeds, [0.3, 4.0])
    # beta != 0 with B_ref = 0 gives p0 = 0
    assert same(sweep(tok, *seeds, [0.3, 4.0], beta=0.05, B_ref=0.0, R_ax=1.0), ref)
    # circles of radius 0.1 and 0.3 stay outside a pressure disc of radius 0.05 (alpha > 0)
    assert same(sweep(tok, *seeds, [0.3, 4.0], beta=0.05, R_ax=1.0, a_eff=0.05), ref)
    # but a disc reaching them changes the lines
    assert not same(sweep(tok, *seeds, [0.3, 4.0], beta=0.05, R_ax=1.0, a_eff=0.5), ref)


def test_seed_on_the_axis_gets_no_poloidal_correction(tok):
    # BR = BZ = 0 on the axis node (1, 0): with dR = dZ = 0 the correction adds nothing
    # to BR and BZ (no 0/0), so the line stays exactly on the axis
    pR, pZ, counts = sweep(tok, 1.0, 0.0, [0.0, 2.0], N_turns=3, beta=0.05, R_ax=1.0,
                           Z_ax=0.0, a_eff=0.3)
    assert counts.tolist() == [[3, 3]]
    assert (pR == 1.0).all() and (pZ == 0.0).all()


def test_seed_outside_wall_and_outside_grid(tok):
    pR, pZ, counts = sweep(tok, [1.48, 1.6], [0.0, 0.0], [0.0, 1.0], N_turns=2, beta=0.01,
                           R_ax=1.0, wall=(SQUARE_R, SQUARE_Z))
    assert counts.tolist() == [[0, 0], [0, 0]] and np.isnan(pR).all() and np.isnan(pZ).all()
    # without a wall a seed outside the grid records nothing either
    pR, pZ, counts = sweep(tok, [1.6], [0.1], [0.0, 1.0], N_turns=2, beta=0.01, R_ax=1.0)
    assert counts.tolist() == [[0, 0]] and np.isnan(pR).all() and np.isnan(pZ).all()


def test_section_order_sets_the_start(tok):
    # BPhi = R, BZ = c: Z = Z0 + c*(phi - phi0), so a crossing's Z tells its angle
    c, n = 0.01, tok.BR.size
    drift = Grid(tok.R, tok.Z, tok.Phi, np.zeros(n), np.full(n, c),
                 np.repeat(tok.R, len(tok.Z) * len(tok.Phi)))
    pR, pZ, counts = sweep(drift, 1.2, 0.0, [1.0, 0.5], N_turns=2)
    assert counts.tolist() == [[2, 2]]
    assert pZ[0, 0] == pytest.approx(c * np.array([TWO_PI, 2 * TWO_PI]), abs=1e-12)
    assert pZ[0, 1] == pytest.approx(c * (np.array([TWO_PI, 2 * TWO_PI]) - 0.5), abs=1e-12)
    pR, pZ, counts = sweep(drift, 1.2, 0.0, [0.5, 1.0], N_turns=2)
    assert pZ[0, 1] == pytest.approx(c * np.array([0.5, 0.5 + TWO_PI]), abs=1e-12)


@pytest.mark.parametrize("m", list(range(2, 41)) + [100, 157, 314, 1000])
@pytest.mark.parametrize("sections", [[0.3], [np.pi / 2], [np.pi / 3, 1.0], [5.0, 1.0, 3.0]])
def test_every_turn_is_recorded(tok, m, sections):
    # steps dividing the turn put crossings on step ends; a rounded end angle or turn
    # index must not lose them (never more than N_turns either). The purely toroidal
    # field keeps the lines inside the grid even for steps of half a turn.
    tor = Grid(tok.R, tok.Z, tok.Phi, np.zeros_like(tok.BR), np.zeros_like(tok.BZ), tok.BPhi)
    for N_turns in (4, 9):
        _, _, counts = sweep(tor, [1.2, 1.3], [0.0, 0.1], sections, N_turns=N_turns,
                             DPhi=TWO_PI / m, beta=0.001, R_ax=1.0)
        assert (counts == N_turns).all()


def test_counts_never_exceed_turns(tok):
    # many sections, steps longer than a section spacing and a turn count of one
    sections = np.linspace(0.0, TWO_PI, 13)[:-1]
    for DPhi, N_turns in ((0.05, 1), (0.7, 3), (4.0, 2)):
        pR, _, counts = sweep(tok, [1.2, 1.1], [0.0, 0.05], sections, N_turns=N_turns,
                              DPhi=DPhi, beta=0.001, R_ax=1.0)
        assert counts.max() <= N_turns and pR.shape == (2, 12, N_turns)
        assert np.isfinite(pR).sum() == counts.sum()


def test_zero_turns_and_no_seeds(tok):
    pR, pZ, counts = sweep(tok, [1.2, 1.3], [0.0, 0.0], [0.0, 1.0], N_turns=0)
    assert pR.shape == pZ.shape == (2, 2, 0) and counts.tolist() == [[0, 0], [0, 0]]
    pR, pZ, counts = sweep(tok, [], [], [0.0, 1.0], N_turns=3)
    assert pR.shape == (0, 2, 3) and counts.shape == (0, 2)
    assert pR.dtype == np.float64 and counts.dtype == np.int32


def test_step_below_the_angle_rounding_is_refused():
    """1.0 + 1e-300 == 1.0, and from a section at 0 such steps would take for ever: a
    positive step of 1e-14 rad or less is refused before any tracing (run in a child:
    a regression would loop for ever with the interpreter lock held)."""
    code = (
        "import json, numpy as np\n"
        "from quix import _quix_ext as ext, fields\n"
        "g = fields.tokamak_grid(nR=17, nZ=17, nPhi=5)\n"
        "pR, pZ, c = ext.trace_poincare_beta_sweep(np.array([1.2, 1.3]), np.zeros(2),\n"
        "    np.array([1.0, 3.0]), 2, 1e-300, *g.field_args(), np.array([]), np.array([]),\n"
        "    beta=0.01, R_ax=1.0)\n"
        "print(json.dumps([c.tolist(), bool(np.isnan(pR).all() and np.isnan(pZ).all())]))\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert run.stderr.strip().endswith("RuntimeError: DPhi must be finite and non-zero")


@pytest.mark.parametrize("n_threads", [1, 2, 3, 0, -5, 64])
def test_results_do_not_depend_on_thread_count(tok, n_threads):
    rng = np.random.default_rng(5)
    R, Z = rng.uniform(1.0, 1.45, 11), rng.uniform(-0.3, 0.3, 11)
    kw = dict(sections=[0.2, 3.0], N_turns=3, beta=0.005, R_ax=1.0, a_eff=0.4,
              wall=(SQUARE_R, SQUARE_Z))
    assert same(sweep(tok, R, Z, n_threads=1, **kw), sweep(tok, R, Z, n_threads=n_threads, **kw))


# --- arguments ----------------------------------------------------------------------------

def test_signature_defaults_and_docstring(tok):
    assert quix.kernels.trace_poincare_beta_sweep.__wrapped__ is ext.trace_poincare_beta_sweep
    doc = ext.trace_poincare_beta_sweep.__doc__
    signature = doc.splitlines()[0]
    assert re.findall(r"(\w+): ", signature) == [
        "R_seeds", "Z_seeds", "phi_sections", "N_turns", "DPhi", "BR", "BZ", "BPhi", "R_grid",
        "Z_grid", "Phi_grid", "wall_R", "wall_Z", "beta", "R_ax", "Z_ax", "a_eff",
        "alpha_pressure", "B_ref", "n_threads"]
    defaults = re.findall(r"(\w+): [^=,]*= ([^,)]+)", signature)
    assert defaults == [("beta", "0.0"), ("R_ax", "0.0"), ("Z_ax", "0.0"), ("a_eff", "0.2"),
                        ("alpha_pressure", "2.0"), ("B_ref", "1.0"), ("n_threads", "-1")]
    assert doc.rstrip().endswith(
        "Trace Poincare sections for multiple seeds and multiple phi sections\n"
        "with on-the-fly beta field correction (diamagnetic + Pfirsch-Schluter).\n"
        "Returns (poi_R[N,n_sec,N_turns], poi_Z[N,n_sec,N_turns], poi_counts[N,n_sec]).\n"
        "NaN-padded where actual crossing count < N_turns.")
    # lists and other dtypes are converted
    a = ext.trace_poincare_beta_sweep([1.2], np.array([0], np.int64), [0.5], 2, 0.05,
                                      *tok.field_args(), [], [])
    assert same(a, sweep(tok, 1.2, 0.0, [0.5], N_turns=2))


def test_argument_errors_in_order(tok):
    fa = tok.field_args()
    R, Z, S = np.array([1.2]), np.array([0.0]), np.array([0.0])
    strided = lambda a: np.repeat(a, 2)[::2]

    def call(R=R, Z=Z, S=S, N_turns=3, DPhi=0.05, fa=fa, wall=(E, E), **kw):
        return ext.trace_poincare_beta_sweep(R, Z, S, N_turns, DPhi, *fa, *wall, **kw)

    cases = [
        (dict(DPhi=0.0, N_turns=-1), "DPhi must be finite and positive"),
        (dict(DPhi=-0.05), "DPhi must be finite and positive"),
        (dict(DPhi=np.inf), "DPhi must be finite and positive"),
        (dict(DPhi=np.nan), "DPhi must be finite and positive"),
        (dict(N_turns=-1, Z=np.zeros(2)), "N_turns must be non-negative"),
        (dict(Z=np.zeros(2), S=E), "R_seeds and Z_seeds must have the same length"),
        (dict(wall=(SQUARE_R, SQUARE_Z[:3]), S=E), "wall_R and wall_Z must have the same length"),
        (dict(S=E, beta=np.nan), "phi_sections must not be empty"),
        (dict(beta=np.nan, a_eff=0.0), "beta must be finite"),
        (dict(R_ax=np.inf), "R_ax must be finite"),
        (dict(Z_ax=-np.inf), "Z_ax must be finite"),
        (dict(a_eff=0.0), "a_eff must be finite and positive"),
        (dict(a_eff=-0.2), "a_eff must be finite and positive"),
        (dict(a_eff=np.inf), "a_eff must be finite and positive"),
        (dict(alpha_pressure=np.nan), "alpha_pressure must be finite"),
        (dict(B_ref=np.nan), "B_ref must be finite"),
        (dict(fa=(fa[0][:-1],) + fa[1:]), "BR, BZ and BPhi must each have size nR*nZ*nPhi"),
        (dict(fa=fa[:3] + (fa[3][:1],) + fa[4:]), "R_grid, Z_grid and Phi_grid have invalid lengths"),
        (dict(R=np.ones(4), Z=np.ones(4), S=np.zeros(4), N_turns=2 ** 27),
         "N*n_sec*N_turns must be below 2^31"),
        (dict(wall=(strided(SQUARE_R), strided(SQUARE_Z))), "wall_Z must be C-contiguous"),
        (dict(S=strided(np.zeros(2)), R=strided(np.ones(2)), Z=np.zeros(2)),
         "phi_sections must be C-contiguous"),
        (dict(R=strided(np.ones(2)), Z=strided(np.zeros(2))), "Z_seeds must be C-contiguous"),
        (dict(R=strided(np.ones(2)), Z=np.zeros(2)), "R_seeds must be C-contiguous"),
        (dict(fa=(strided(fa[0]),) + fa[1:5] + (strided(fa[5]),)), "Phi_grid must be C-contiguous"),
    ]
    for kw, msg in cases:
        with pytest.raises(RuntimeError) as err:
            call(**kw)
            pytest.fail(f"no error, expected {msg!r}")
        assert str(err.value) == msg
