"""Finite arguments that would make a call run for ever, and the messages that
refuse them.

A line (everything one trace follows from one seed: all its turns, span-map
iterates or returns, or one map of a Newton search) may take at most 2^53
steps: no run ever gets there, and a step no longer changes an angle
accumulated from that many steps. A fixed step must exceed 1e-14 rad in
magnitude. Both are refused before any output is allocated, after the checks
each function already makes; what is merely long still runs. Every call here
returns at once: the refused ones never start, and the accepted ones start
outside the grid or with a step the kernels ignore.
"""

import math
import re

import numpy as np
import pytest

import quix
from quix import _core as core
from quix import _quix_ext as ext
from quix import fields

TWO_PI = 2 * math.pi
E = np.empty(0)
I32_MAX = 2 ** 31 - 1
I32_MIN = -2 ** 31

G = fields.tokamak_grid(nR=9, nZ=9, nPhi=5)
F = G.field_args()
KW = dict(zip(("BR", "BZ", "BPhi", "R_grid", "Z_grid", "Phi_grid"), F))
HANDLE = ext.VectorFieldCylind(G.R, G.Z, G.Phi, G.BR, G.BZ, G.BPhi)
R1, Z1 = np.array([1.1]), np.array([0.0])
OUT_R = np.array([5.0])  # a seed far outside the grid: its line stops at once
# a toroidal wall of two circles about (1, 0)
_TH = np.linspace(0.0, TWO_PI, 12, endpoint=False)
_W = (np.array([0.0, math.pi]), np.tile(1.0 + 0.45 * np.cos(_TH), (2, 1)),
      np.tile(0.45 * np.sin(_TH), (2, 1)))
SEC = np.array([0.0])


def steps_msg(steps):
    return f"the number of steps per line ({steps}) must be at most 2^53"


TINY = "DPhi must be finite and non-zero"


# --- _quix_ext ---------------------------------------------------------------------

def span_map(map_span=TWO_PI, N_steps=1, DPhi=0.05, R=R1):
    return ext.trace_map_batch_span(R, Z1, 0.0, map_span, N_steps, DPhi, *F, E, E)


def conn(max_turns=1, DPhi=0.05, R=R1):
    return ext.trace_connection_length_twall(R, Z1, 0.0, max_turns, DPhi, *F, *_W)


def hits(max_turns=1, DPhi=0.05, R=R1):
    return ext.trace_wall_hits_twall(R, Z1, 0.0, max_turns, DPhi, *F, *_W)


def metrics(N_turns=1, DPhi=0.05):
    return ext.trace_surface_metrics_batch_twall(R1, Z1, 1.0, 0.0, 0.0, N_turns, DPhi, *F, *_W)


def beta(N_turns=1, DPhi=0.05):
    return ext.trace_poincare_beta_sweep(R1, Z1, SEC, N_turns, DPhi, *F, E, E, beta=0.01,
                                         R_ax=1.0)


def newton(m_turns=1, DPhi=0.05, R=R1):
    return ext.find_fixed_points_batch(R, Z1, 0.0, m_turns, DPhi, **KW)


def newton_span(map_span=TWO_PI, DPhi=0.05, R=R1):
    return ext.find_fixed_points_batch_span(R, Z1, 0.0, map_span, DPhi, **KW)


def orbit(phi_span=1.0, dphi_out=0.5, m_turns_DPm=1, DPhi=0.05):
    return ext.trace_orbit_along_phi(1.1, 0.0, 0.0, phi_span, dphi_out, m_turns_DPm, DPhi, **KW)


def dpk(return_period=TWO_PI, DPhi=0.05):
    return ext.trace_poincare_dpk_growth(1.1, 0.0, 0.0, 1, return_period, 1, DPhi, *F)


def dpk_twall(return_period=TWO_PI, DPhi=0.05):
    return ext.trace_poincare_dpk_growth_twall(1.1, 0.0, 0.0, 1, return_period, 1, DPhi, *F,
                                               *_W)


def shift(phi_span=1.0, dphi_out=0.5, DPhi=0.05, base=F[:3], pert=F[:3]):
    return ext.compute_cycle_perturbation_shift(1.1, 0.0, 0.0, phi_span, dphi_out, DPhi, 1e-4,
                                                *base, *pert, *F[3:])


def poincare(N_turns=1, DPhi=0.05):
    return ext.trace_poincare_batch(R1, Z1, 0.0, N_turns, DPhi, *F, E, E)


def poincare_twall(N_turns=1, DPhi=0.05):
    return ext.trace_poincare_batch_twall(R1, Z1, 0.0, N_turns, DPhi, *F, *_W)


def poincare_multi(N_turns=1, DPhi=0.05):
    return ext.trace_poincare_multi(R1, Z1, SEC, N_turns, DPhi, *F, E, E)


REFUSED = [
    # toroidal spans far beyond any run
    ("span_map", lambda: span_map(map_span=1e300), steps_msg("N_steps*|map_span| / |DPhi|")),
    ("span_map_negative", lambda: span_map(map_span=-1e300),
     steps_msg("N_steps*|map_span| / |DPhi|")),
    ("span_map_iterates", lambda: span_map(map_span=1e7, N_steps=10 ** 8),
     steps_msg("N_steps*|map_span| / |DPhi|")),
    ("handle_span_map", lambda: HANDLE.trace_map_batch_span(R1, Z1, 0.0, 1e300, 1, 0.05),
     steps_msg("N_steps*|map_span| / |DPhi|")),
    ("newton_span", lambda: newton_span(map_span=1e300), steps_msg("|map_span| / |DPhi|")),
    ("handle_newton_span", lambda: HANDLE.find_fixed_points_batch_span(R1, Z1, 0.0, 1e300),
     steps_msg("|map_span| / |DPhi|")),
    ("dpk", lambda: dpk(return_period=1e300),
     steps_msg("max_returns*|return_period| / |DPhi|")),
    ("dpk_twall", lambda: dpk_twall(return_period=-1e300),
     steps_msg("max_returns*|return_period| / |DPhi|")),
    ("orbit_span", lambda: orbit(phi_span=1e300, dphi_out=1e300), steps_msg("|phi_span| / |DPhi|")),
    ("shift_span", lambda: shift(phi_span=-1e300, dphi_out=1e300), steps_msg("|phi_span| / |DPhi|")),
    # positive steps too small to finish a turn
    *[(f"{name}_{h:g}", (lambda f, h: lambda: f(DPhi=h))(f, h), TINY)
      for name, f in [("conn", conn), ("hits", hits), ("metrics", metrics), ("beta", beta)]
      for h in (1e-14, 1e-15, 1e-300, 5e-324)],
    # steps above 1e-14 still too small for the turns asked for
    ("poincare_steps", lambda: poincare(N_turns=10 ** 4, DPhi=1e-12),
     steps_msg("2*pi*N_turns / |DPhi|")),
    ("poincare_twall_steps", lambda: poincare_twall(N_turns=10 ** 4, DPhi=-1e-12),
     steps_msg("2*pi*N_turns / |DPhi|")),
    ("poincare_multi_steps", lambda: poincare_multi(N_turns=10 ** 4, DPhi=1e-12),
     steps_msg("2*pi*N_turns / |DPhi|")),
    ("beta_steps", lambda: beta(N_turns=10 ** 4, DPhi=1e-12), steps_msg("2*pi*N_turns / DPhi")),
    # turn counts near 2^31 with small steps (refused before any output is made)
    ("poincare_turns", lambda: poincare(N_turns=I32_MAX, DPhi=1e-6),
     steps_msg("2*pi*N_turns / |DPhi|")),
    ("newton_turns", lambda: newton(m_turns=I32_MAX, DPhi=1e-6),
     steps_msg("2*pi*|m_turns| / |DPhi|")),
    ("newton_turns_min", lambda: newton(m_turns=I32_MIN, DPhi=-1e-6),
     steps_msg("2*pi*|m_turns| / |DPhi|")),
    ("orbit_turns", lambda: orbit(m_turns_DPm=I32_MAX, DPhi=1e-6),
     steps_msg("2*pi*m_turns_DPm / |DPhi|")),
    ("conn_turns", lambda: conn(max_turns=I32_MAX, DPhi=1e-6), steps_msg("2*pi*max_turns / DPhi")),
    ("hits_turns", lambda: hits(max_turns=I32_MAX, DPhi=1e-6), steps_msg("2*pi*max_turns / DPhi")),
    ("metrics_turns", lambda: metrics(N_turns=I32_MAX, DPhi=1e-6),
     steps_msg("2*pi*N_turns / DPhi")),
    ("beta_turns", lambda: beta(N_turns=I32_MAX, DPhi=1e-6), steps_msg("2*pi*N_turns / DPhi")),
    # the line limit itself: 2^53 steps pass, one ulp more does not
    ("limit", lambda: span_map(map_span=np.nextafter(2.0 ** 53, np.inf), DPhi=1.0, R=OUT_R),
     steps_msg("N_steps*|map_span| / |DPhi|")),
    # wrong-sized field arrays are reported under the caller's names
    ("shift_base", lambda: shift(base=(F[0][:-1],) + F[1:3]),
     "BR_base, BZ_base and BPhi_base must each have size nR*nZ*nPhi"),
    ("shift_pert", lambda: shift(pert=F[:2] + (np.ones(3),)),
     "BR_pert, BZ_pert and BPhi_pert must each have size nR*nZ*nPhi"),
    ("interp3d_data", lambda: ext.interp3d_test(1.1, 0.0, 0.0, F[2][:-1], *F[3:]),
     "data must have size nR*nZ*nPhi"),
    ("delta_X", lambda: ext.progress_delta_X_along_orbit(
        [1.1, 1.1], [0.0, 0.0], [0.0, 0.5], [0.0, 0.0], *F[:3], F[0], F[1][:-1], F[2], *F[3:]),
     "dBR, dBZ and dBPhi must each have size nR*nZ*nPhi"),
    ("delta_X_cycle", lambda: ext.evolve_delta_X_cycle_along_cycle(
        [1.1, 1.1], [0.0, 0.0], [0.0, 0.5], [0.0, 0.0], *F[:3], np.ones(2), F[1], F[2], *F[3:]),
     "dBR, dBZ and dBPhi must each have size nR*nZ*nPhi"),
]


@pytest.mark.parametrize("call, msg", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused(call, msg):
    with pytest.raises(RuntimeError) as exc:
        call()
    assert str(exc.value) == msg


def test_earlier_checks_keep_their_turn():
    # a negative step is still reported as such, a bad wall before the step
    with pytest.raises(RuntimeError, match="^DPhi must be finite and positive$"):
        conn(DPhi=-1e-300)
    with pytest.raises(RuntimeError, match="^wall_R and wall_Z must be 2-D$"):
        ext.trace_connection_length_twall(R1, Z1, 0.0, I32_MAX, 1e-300, *F, _W[0], _W[1][0],
                                          _W[2][0])
    with pytest.raises(RuntimeError, match="^N_steps must be positive$"):
        span_map(map_span=1e300, N_steps=0)
    with pytest.raises(RuntimeError, match=r"^N\*N_turns must be below 2\^31$"):
        ext.trace_poincare_batch(np.ones(2), np.zeros(2), 0.0, I32_MAX, 1e-6, *F, E, E)


ACCEPTED = [
    # exactly 2^53 steps per line is allowed (the seed is outside the grid)
    ("limit", lambda: span_map(map_span=2.0 ** 53, DPhi=1.0, R=OUT_R)[0], [0]),
    # a step the kernels ignore stays no error, whatever the span
    ("span_map_step_zero", lambda: span_map(map_span=1e300, DPhi=0.0)[0], [0]),
    ("span_map_step_tiny", lambda: span_map(map_span=1e300, DPhi=1e-15)[0], [0]),
    ("newton_span_step_zero", lambda: newton_span(map_span=1e300, DPhi=0.0)[2], [1e30]),
    ("newton_turns_step_nan", lambda: newton(m_turns=I32_MAX, DPhi=np.nan)[2], [1e30]),
    # merely long lines still run: turn counts near 2^31 at an ordinary step
    ("newton_turns_min", lambda: newton(m_turns=I32_MIN, R=OUT_R)[2], [1e30]),
    ("newton_turns_max", lambda: newton(m_turns=I32_MAX, R=OUT_R)[2], [1e30]),
    ("conn_turns", lambda: conn(max_turns=I32_MAX, R=OUT_R)[0], [0.0]),
    ("hits_turns", lambda: hits(max_turns=I32_MAX, R=OUT_R)[8], [2]),
    ("orbit_turns_min", lambda: orbit(phi_span=0.0, m_turns_DPm=I32_MIN)[3].ravel(),
     [1.0, 0.0, 0.0, 1.0]),
    ("conn_turns_min", lambda: conn(max_turns=I32_MIN, DPhi=1e-6)[0], [1e30]),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted(call, expected):
    assert np.asarray(call()).tolist() == expected


# --- quix._core (ValueError, as for its other arguments) ---------------------------

M = ("linear", *F)


CORE_TINY = "step must be greater than 1e-14"


def core_opts(method="rk4", step=0.05, tol=0.0, h_max=1.0):
    return (method, step, tol, h_max)


CORE_REFUSED = [
    ("span_map_rk4", lambda: core.trace_span_map(*M, R1, Z1, 0.0, 1e300, 1, *core_opts(), E, E, E),
     steps_msg("iterates*|span| / step")),
    ("span_map_dopri", lambda: core.trace_span_map(
        *M, R1, Z1, 0.0, -1e300, 1, *core_opts("dopri5", 0.05, 1e-8, 0.4), E, E, E),
     steps_msg("iterates*|span| / h_max")),
    ("poincare_step", lambda: core.trace_poincare(
        *M, R1, Z1, SEC, 1, 1, *core_opts(step=1e-300), E, E, E), CORE_TINY),
    ("connection_step", lambda: core.trace_connection(
        *M, R1, Z1, 0.0, 1, *core_opts(step=1e-15), E, E, E), CORE_TINY),
    ("connection_turns", lambda: core.trace_connection(
        *M, R1, Z1, 0.0, I32_MAX, *core_opts(step=1e-6), E, E, E),
     steps_msg("2*pi*max_turns / step")),
    ("metrics_step", lambda: core.trace_surface_metrics(
        *M, R1, Z1, 1.0, 0.0, 0.0, 1, *core_opts(step=5e-324), E, E, E), CORE_TINY),
    ("span_map_step", lambda: core.trace_span_map(
        *M, R1, Z1, 0.0, 1.0, 1, *core_opts(step=1e-14), E, E, E), CORE_TINY),
    ("fixed_points_span", lambda: core.find_fixed_points(
        *M, R1, Z1, 0.0, 1e300, 40, 1e-9, *core_opts()), steps_msg("|span| / step")),
    ("tangent_growth_period", lambda: core.trace_tangent_growth(
        *M, R1, Z1, 0.0, 1e300, 1, 1, *core_opts(), E, E, E, False),
     steps_msg("max_returns*|period| / step")),
    ("response_span", lambda: core.trace_perturbation_response(
        "linear", *F[:3], *F[:3], *F[3:], R1, Z1, np.zeros((1, 2)), 0.0, 1e300, 1e300,
        *core_opts()),
     steps_msg("|span| / step")),
    # no seeds: the row count alone must still fit
    ("response_rows", lambda: core.trace_perturbation_response(
        "linear", *F[:3], *F[:3], *F[3:], E, E, np.zeros((0, 2)), 0.0, 1e10, 0.5, *core_opts()),
     "too many rows to record"),
    # messages naming the parameters passed
    ("tangent_growth_period_zero", lambda: core.trace_tangent_growth(
        *M, R1, Z1, 0.0, 0.0, 1, 1, *core_opts(), E, E, E, False),
     "period must be finite and non-zero"),
    ("tangent_growth_returns", lambda: core.trace_tangent_growth(
        *M, R1, Z1, 0.0, TWO_PI, -1, 1, *core_opts(), E, E, E, False),
     "max_returns must be >= 0"),
    ("span_map_phi0", lambda: core.trace_span_map(
        *M, R1, Z1, np.nan, 1.0, 1, *core_opts(), E, E, E), "phi0 must be finite"),
    ("metrics_axis", lambda: core.trace_surface_metrics(
        *M, R1, Z1, np.inf, 0.0, 0.0, 1, *core_opts(), E, E, E),
     "phi0, R_axis and Z_axis must be finite"),
]


@pytest.mark.parametrize("call, msg", [c[1:] for c in CORE_REFUSED],
                         ids=[c[0] for c in CORE_REFUSED])
def test_core_refused(call, msg):
    with pytest.raises(ValueError) as exc:
        call()
    assert str(exc.value) == msg


@pytest.mark.parametrize("section", [-1e300, 1e20, -7.5, 4 * TWO_PI + 1.0])
def test_core_sections_far_from_the_first_turn(section):
    """A section angle is its plane modulo 2*pi, wherever it is given."""
    R0, Z0 = np.array([1.1, 1.25]), np.array([0.0, 0.05])
    run = lambda s: core.trace_poincare(*M, R0, Z0, np.array([s]), 3, 1, *core_opts(), E, E, E)
    reduced = run(math.fmod(section, TWO_PI) % TWO_PI)
    got = run(section)
    assert got[0].tolist() == [[3], [3]]
    assert all(np.array_equal(a, b) for a, b in zip(got, reduced))


def test_core_error_controlled_first_step_may_be_tiny():
    # with error control the step is only the first one tried
    counts = core.trace_span_map(*M, R1, Z1, 0.0, 1.0, 1, *core_opts("dopri5", 1e-300, 1e-9, 0.4),
                                 E, E, E)[0]
    assert counts.tolist() == [1]


# --- the Python layer (ValueError naming the keyword) ------------------------------

FIELD = quix.Field(G.R, G.Z, G.Phi, G.BR, G.BZ, G.BPhi)
CUBIC = FIELD.with_interpolation("cubic")
LINE = "must be at most 2^53 (steps per line), got "
ADAPTIVE = "(pi/8), the longest error-controlled step,"

LAYER_REFUSED = [
    ("poincare_step", lambda: quix.poincare(FIELD, 1.1, 0.0, turns=1, step=1e-300),
     "step must be greater than 1e-14 rad, got 1e-300"),
    ("poincare_cubic_step", lambda: quix.poincare(CUBIC, 1.1, 0.0, turns=1, step=1e-15),
     "step must be greater than 1e-14 rad, got 1e-15"),
    ("poincare_turns", lambda: quix.poincare(FIELD, 1.1, 0.0, turns=I32_MAX, step=1e-6),
     "2*pi*turns / step " + LINE),
    ("span_map_span", lambda: quix.span_map(FIELD, 1.1, 0.0, iterates=1, span=1e300),
     "iterates*|span| / step " + LINE),
    ("span_map_span_tol", lambda: quix.span_map(FIELD, 1.1, 0.0, iterates=1, span=1e300, tol=1e-8),
     f"iterates*|span| / {ADAPTIVE} " + LINE),
    ("connection_step", lambda: quix.connection_length(FIELD, 1.1, 0.0, wall=None, max_turns=1,
                                                       step=5e-324),
     "step must be greater than 1e-14 rad, got 4.94066e-324"),
    ("connection_turns", lambda: quix.connection_length(FIELD, 1.1, 0.0, wall=None,
                                                        max_turns=I32_MAX, step=1e-6),
     "2*pi*max_turns / step " + LINE),
    ("fixed_points_span", lambda: quix.fixed_points(FIELD, 1.1, 0.0, span=1e300),
     "|span| / step " + LINE),
    ("fixed_points_turns", lambda: quix.fixed_points(FIELD, 1.1, 0.0, turns=I32_MAX, step=1e-6),
     "2*pi*turns / step " + LINE),
    ("tangent_growth_span", lambda: quix.tangent_growth(FIELD, 1.1, 0.0, returns=1, span=1e300),
     "returns*|span| / step " + LINE),
    ("iota_profile_turns", lambda: quix.iota_profile(FIELD, 1.1, 0.0, turns=I32_MAX, step=1e-6,
                                                     axis=(1.0, 0.0)),
     "2*pi*turns / step " + LINE),
    ("perturbation_span", lambda: quix.perturbation_response(FIELD, FIELD, 1.1, 0.0, span=1e300),
     "|span| / step " + LINE),
    ("cycle_shift_turns", lambda: quix.cycle_shift(FIELD, FIELD, 1.1, 0.0, turns=I32_MAX,
                                                   step=1e-6),
     "2*pi*turns / step " + LINE),
]


@pytest.mark.parametrize("call, msg", [c[1:] for c in LAYER_REFUSED],
                         ids=[c[0] for c in LAYER_REFUSED])
def test_layer_refused(call, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg)):
        call()
