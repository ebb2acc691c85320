"""Poincare sections, span maps, toroidal-wall and multi-section tracers, field handle."""

import warnings
from pathlib import Path

import numpy as np
import pytest

import quix
from quix import _quix_ext as ext
from quix import fields
from quix.fields import Grid

from conftest import literal_rk4

E = np.array([])
DATA = Path(__file__).resolve().parent / "data"
TWO_PI = 2 * np.pi
SQUARE_R = np.array([0.6, 1.45, 1.45, 0.6])
SQUARE_Z = np.array([-0.4, -0.4, 0.4, 0.4])


def poincare(g, R, Z, phi=0.0, N_turns=5, DPhi=0.05, wall=(E, E), **kw):
    R, Z = np.atleast_1d(np.asarray(R, float)), np.atleast_1d(np.asarray(Z, float))
    return ext.trace_poincare_batch(R, Z, phi, N_turns, DPhi, *g.field_args(), *wall, **kw)


def twall(g, R, Z, phi=0.0, N_turns=5, DPhi=0.05, wall=None, **kw):
    R, Z = np.atleast_1d(np.asarray(R, float)), np.atleast_1d(np.asarray(Z, float))
    if wall is None:
        wall = (np.array([0.0]), SQUARE_R[None, :], SQUARE_Z[None, :])
    return ext.trace_poincare_batch_twall(R, Z, phi, N_turns, DPhi, *g.field_args(), *wall, **kw)


def toroidal_only(g):
    return Grid(g.R, g.Z, g.Phi, np.zeros_like(g.BR), np.zeros_like(g.BZ), g.BPhi)


# --- analytic check -------------------------------------------------------------------

def circle_errors(n):
    p = dict(ripple=0.1, n_ripple=3)
    g = fields.tokamak_grid(nR=n, nZ=n, nPhi=(n + 1) // 2, **p)
    r = np.array([0.1, 0.2, 0.3])
    N = 20
    counts, R, Z = poincare(g, 1 + r, 0 * r, N_turns=N, DPhi=0.02)
    assert (counts == N).all()
    R, Z = R.reshape(3, N), Z.reshape(3, N)
    turns = np.arange(1, N + 1)
    expected = TWO_PI * fields.iota(r[:, None], **p) * turns
    phase = np.angle(np.exp(1j * (np.arctan2(Z, R - 1) - expected)))
    return np.abs(np.hypot(R - 1, Z) - r[:, None]).max(), np.abs(phase).max()


def test_points_stay_on_circles_and_advance_by_iota():
    """Lines of circular_field turn on circles with a known rotational transform:
    the section points keep their radius and advance by 2*pi*iota per turn, to the
    accuracy of the trilinear grid (second order in the spacing)."""
    dr_coarse, dth_coarse = circle_errors(33)
    dr_fine, dth_fine = circle_errors(65)
    assert dr_fine < 3e-4 and dth_fine < 0.06
    assert dr_coarse / dr_fine > 3 and dth_coarse / dth_fine > 3


def test_fused_tracer_matches_literal_steps_bit_for_bit(tok):
    BR = tok.BR.copy()
    BR[::53] = np.nan
    g = Grid(tok.R, tok.Z, tok.Phi, BR, tok.BZ, tok.BPhi)
    seeds = [(1.2, 0.05), (1.35, -0.2), (1.05, 0.3)]
    span, DPhi, N = 0.7, 0.09, 3
    counts, mR, mZ = ext.trace_map_batch_span(np.array([s[0] for s in seeds]),
                                              np.array([s[1] for s in seeds]), 0.4, span, N,
                                              DPhi, *g.field_args(), E, E, n_threads=2)
    for i, (R, Z) in enumerate(seeds):
        phi = 0.4
        for k in range(1, N + 1):
            target = 0.4 + k * span
            while target - 1e-12 > phi:
                h = min(DPhi, abs(target - phi))
                R, Z = literal_rk4(R, Z, phi, h, g)
                phi = phi + h
            assert (mR[i * N + k - 1], mZ[i * N + k - 1]) == (R, Z)
        assert counts[i] == N


# --- trace_poincare_batch ------------------------------------------------------------

@pytest.mark.parametrize("m", list(range(1, 41)) + [100, 157, 314, 1000])
@pytest.mark.parametrize("direction", [1, -1])
def test_uninterrupted_seed_records_every_turn(tok, m, direction):
    # the last crossing sits on the final angle of the trace (the purely toroidal
    # field keeps the line inside the grid even for a step of a whole turn)
    counts, _, _ = poincare(toroidal_only(tok), 1.2, 0.0, phi=0.3, N_turns=7, DPhi=TWO_PI / m, direction=direction)
    assert counts[0] == 7


@pytest.mark.parametrize("phi_section,DPhi,N_turns", [(np.pi / 2, TWO_PI / 6, 4),
                                                       (np.pi / 3, TWO_PI / 7, 9),
                                                       (-np.pi / 2, TWO_PI / 12, 5)])
def test_planes_reached_a_few_ulps_late_are_not_skipped(tok, phi_section, DPhi, N_turns):
    counts, _, _ = poincare(tok, 1.2, 0.0, phi=phi_section, N_turns=N_turns, DPhi=DPhi)
    assert counts[0] == N_turns


def test_direction_and_step_sign_rules(tok):
    seeds = ([1.1, 1.25, 1.3], [0.0, 0.1, -0.1])
    fwd = poincare(tok, *seeds)
    for kw in (dict(direction=0), dict(DPhi=-0.05), dict(direction=1, DPhi=-0.05)):
        assert all(np.array_equal(a, b) for a, b in zip(poincare(tok, *seeds, **kw), fwd))
    bwd = poincare(tok, *seeds, direction=-1)
    assert all(np.array_equal(a, b) for a, b in zip(poincare(tok, *seeds, direction=-3), bwd))
    # backwards the poloidal angle turns the other way: first points mirror in Z
    assert bwd[2][0] == pytest.approx(-fwd[2][0], abs=2e-3)


def test_phi_section_is_reduced(tok):
    a = poincare(tok, [1.2], [0.0], phi=-np.pi / 2)
    b = poincare(tok, [1.2], [0.0], phi=3 * np.pi / 2)
    assert all(np.allclose(x, y, atol=1e-12) for x, y in zip(a, b))


def test_wall_stops_a_line_before_its_next_crossing(tok):
    # circle of radius 0.42 leaves the square |Z| <= 0.4 within the first turn;
    # radius 0.3 stays inside; a seed outside the wall stops after one step
    counts, R, Z = poincare(tok, [1.42, 1.3, 1.48], [0.0, 0.0, 0.0], N_turns=3,
                            wall=(SQUARE_R, SQUARE_Z))
    assert counts.tolist() == [0, 3, 0]
    assert R[:3].tolist() == [0.0] * 3 and Z[6:].tolist() == [0.0] * 3


# --- lines that leave the grid (all three section tracers) -----------------------------

def drift_grid(tok, c):
    """BR = 0, BZ = c, BPhi = R: every line rises by dZ/dphi = c exactly (the
    trilinear interpolation of these components is exact)."""
    n = tok.BR.size
    return Grid(tok.R, tok.Z, tok.Phi, np.zeros(n), np.full(n, c),
                np.repeat(tok.R, len(tok.Z) * len(tok.Phi)))


def run_tracer(name, g, R, Z, N_turns, direction=1):
    """Runs one of the section tracers with one section at phi = 0; returns counts,
    R and Z of shape (n_seeds, N_turns) and the pre-fill value of unused slots."""
    R, Z = np.atleast_1d(np.asarray(R, float)), np.atleast_1d(np.asarray(Z, float))
    n = len(R)
    if name == "batch":
        c, pR, pZ = ext.trace_poincare_batch(R, Z, 0.0, N_turns, 0.05, *g.field_args(), E, E,
                                             direction=direction)
        fill = 0.0
    elif name == "multi":
        c, pR, pZ = ext.trace_poincare_multi(R, Z, np.array([0.0]), N_turns, 0.05,
                                             *g.field_args(), E, E, direction=direction)
        fill = 0.0
    else:
        assert direction == 1
        pR, pZ, c = ext.trace_poincare_beta_sweep(R, Z, np.array([0.0]), N_turns, 0.05,
                                                  *g.field_args(), E, E, beta=0.01, R_ax=1.0)
        fill = np.nan
    return c.reshape(n), pR.reshape(n, N_turns), pZ.reshape(n, N_turns), fill


TRACERS = [("batch", 1), ("batch", -1), ("multi", 1), ("multi", -1), ("beta", 1)]


@pytest.mark.parametrize("name,direction", TRACERS)
@pytest.mark.parametrize("k", [0, 1, 3])
def test_line_leaving_the_grid_keeps_only_its_earlier_crossings(tok, name, direction, k):
    # Z = direction*c*phi reaches the grid edge |Z| = 0.5 half-way through turn
    # k + 1; at R = 1.4 the line is outside the beta profile (R_ax = 1, a_eff = 0.2)
    c = 0.5 / (TWO_PI * (k + 0.5))
    counts, R, Z, fill = run_tracer(name, drift_grid(tok, c), 1.4, 0.0, 6, direction)
    assert counts.tolist() == [k]
    expect = direction * c * TWO_PI * np.arange(1, k + 1)
    assert Z[0, :k] == pytest.approx(expect, abs=1e-12) and (R[0, :k] == 1.4).all()
    tail = np.concatenate([R[0, k:], Z[0, k:]])
    assert (np.isnan(tail) if np.isnan(fill) else tail == fill).all()


@pytest.mark.parametrize("name,direction", TRACERS)
def test_seeds_outside_the_grid_or_not_finite_record_nothing(tok, name, direction):
    counts, R, Z, fill = run_tracer(name, tok, [1.6, 1.2, np.nan, 1.2, np.inf],
                                    [0.0, 0.6, 0.0, np.nan, 0.0], 3, direction)
    assert counts.tolist() == [0] * 5
    assert (np.isnan(R) if np.isnan(fill) else R == fill).all()


@pytest.mark.parametrize("name,direction", TRACERS)
def test_toroidal_field_returns_the_seed_at_every_turn(tok, name, direction):
    counts, R, Z, _ = run_tracer(name, toroidal_only(tok), [1.2, 0.5, 1.5], [0.1, -0.5, 0.5],
                                 4, direction)
    # seeds on the grid's edge stay inside the (inclusive) grid box
    assert counts.tolist() == [4, 4, 4]
    assert (R == np.array([[1.2], [0.5], [1.5]])).all()
    assert (Z == np.array([[0.1], [-0.5], [0.5]])).all()


def test_lines_that_stay_inside_keep_every_bit(tok):
    """Outputs recorded from the build before lines were stopped at the grid edge
    (tests/data/poincare_inside_ref.npz) for seeds that never leave it."""
    ref = np.load(DATA / "poincare_inside_ref.npz")
    R0, Z0 = ref["R0"], ref["Z0"]
    got = {}
    got["batch"] = ext.trace_poincare_batch(R0, Z0, 0.3, 6, 0.05, *tok.field_args(), E, E)
    got["batchw"] = ext.trace_poincare_batch(R0, Z0, 0.3, 6, 0.05, *tok.field_args(),
                                             SQUARE_R, SQUARE_Z, direction=-1)
    got["multi"] = ext.trace_poincare_multi(R0, Z0, np.array([1.0, 0.5, 4.0]), 4, 0.05,
                                            *tok.field_args(), E, E)
    pR, pZ, c = ext.trace_poincare_beta_sweep(R0, Z0, np.array([0.0, 2.0]), 4, 0.05,
                                              *tok.field_args(), E, E, beta=0.02, R_ax=1.0,
                                              a_eff=0.4)
    got["beta"] = (c, pR, pZ)
    for key, (c, R, Z) in got.items():
        assert np.array_equal(c, ref[key + "_counts"])
        assert np.array_equal(R, ref[key + "_R"]) and np.array_equal(Z, ref[key + "_Z"])


def test_zero_turns_and_no_seeds(tok):
    counts, R, Z = poincare(tok, [1.2, 1.3], [0.0, 0.0], N_turns=0)
    assert counts.tolist() == [0, 0] and R.shape == (0,) and Z.shape == (0,)
    counts, R, Z = poincare(tok, [], [], N_turns=3)
    assert counts.shape == (0,) and R.shape == (0,)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 0, -5, 64])
def test_results_do_not_depend_on_thread_count(tok, n_threads):
    rng = np.random.default_rng(3)
    R, Z = rng.uniform(1.0, 1.45, 11), rng.uniform(-0.3, 0.3, 11)
    ref = poincare(tok, R, Z, N_turns=4, n_threads=1, wall=(SQUARE_R, SQUARE_Z))
    got = poincare(tok, R, Z, N_turns=4, n_threads=n_threads, wall=(SQUARE_R, SQUARE_Z))
    assert all(np.array_equal(a, b) for a, b in zip(ref, got))
    for f in (lambda nt: twall(tok, R, Z, N_turns=3, n_threads=nt),
              lambda nt: ext.trace_map_batch_span(R, Z, 0.1, 1.3, 3, 0.05, *tok.field_args(),
                                                  SQUARE_R, SQUARE_Z, n_threads=nt),
              lambda nt: ext.trace_poincare_multi(R, Z, np.array([0.5, 2.0]), 3, 0.05,
                                                  *tok.field_args(), E, E, n_threads=nt)):
        assert all(np.array_equal(a, b) for a, b in zip(f(1), f(n_threads)))



def misaligned(a):
    """The same float64 values at an address that is not a multiple of 8, as
    arrays received from another process's buffer can be."""
    raw = np.zeros(a.size * 8 + 1, np.uint8)
    out = raw[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


def test_misaligned_arrays_give_the_same_bits(tok):
    from quix import _core

    R, Z = np.linspace(1.05, 1.4, 7), np.linspace(-0.2, 0.2, 7)
    ref = poincare(tok, R, Z, N_turns=3, wall=(SQUARE_R, SQUARE_Z))
    field = [misaligned(a) for a in tok.field_args()]
    got = ext.trace_poincare_batch(misaligned(R), misaligned(Z), 0.0, 3, 0.05, *field,
                                   misaligned(SQUARE_R), misaligned(SQUARE_Z))
    assert all(np.array_equal(a, b) for a, b in zip(ref, got))
    vals = np.arange(4 * 5 * 3, dtype=float) ** 1.5
    assert np.array_equal(_core.spline_coefficients(misaligned(vals), 4, 5, 3),
                          _core.spline_coefficients(vals, 4, 5, 3))
    with pytest.raises(ValueError, match="aligned C-contiguous float64"):
        ext._pin_field(tok.R, tok.Z, tok.Phi, misaligned(tok.BR), tok.BZ, tok.BPhi)
    # a Field keeps aligned arrays of its own (and so its interleaved copy)
    shape = (len(tok.R), len(tok.Z), len(tok.Phi))
    f = quix.Field._own(*(misaligned(a) for a in (tok.R, tok.Z, tok.Phi)),
                        *(misaligned(c.reshape(shape)) for c in (tok.BR, tok.BZ, tok.BPhi)))
    assert all(a.flags.aligned for a in f.kernel_args())

# --- span maps -----------------------------------------------------------------------------

def span_map(g, R, Z, phi=0.0, span=TWO_PI, N_steps=3, DPhi=0.05, wall=(E, E), **kw):
    R, Z = np.atleast_1d(np.asarray(R, float)), np.atleast_1d(np.asarray(Z, float))
    return ext.trace_map_batch_span(R, Z, phi, span, N_steps, DPhi, *g.field_args(), *wall, **kw)


def test_full_turn_span_map_equals_poincare_points(tok):
    # with a step that divides the turn both take the same steps
    counts, R, Z = span_map(tok, [1.2, 1.3], [0.0, 0.1], N_steps=4, DPhi=TWO_PI / 128)
    pc, pR, pZ = poincare(tok, [1.2, 1.3], [0.0, 0.1], N_turns=4, DPhi=TWO_PI / 128)
    assert counts.tolist() == [4, 4]
    assert np.allclose(R, pR, atol=1e-9) and np.allclose(Z, pZ, atol=1e-9)


def test_negative_span_inverts_the_map(tok):
    _, R, Z = span_map(tok, [1.2], [0.1], phi=0.3, span=1.1, N_steps=1)
    counts, R2, Z2 = span_map(tok, R, Z, phi=1.4, span=-1.1, N_steps=1)
    # back to the seed up to the RK4 error
    assert counts[0] == 1 and R2[0] == pytest.approx(1.2, abs=1e-7) and Z2[0] == pytest.approx(0.1, abs=1e-7)


def test_span_map_step_rules(tok):
    # DPhi = 0 (or non-finite) does nothing without an error; its sign does not matter
    for DPhi in (0.0, np.nan, 1e-15):
        counts, R, Z = span_map(tok, [1.2], [0.0], DPhi=DPhi)
        assert counts.tolist() == [0] and R.tolist() == [0.0] * 3
    assert all(np.array_equal(a, b) for a, b in zip(span_map(tok, [1.2], [0.0], DPhi=-0.05),
                                                     span_map(tok, [1.2], [0.0], DPhi=0.05)))
    # a step at least as long as the span: each iterate is one RK4 step
    _, R, Z = span_map(tok, [1.2], [0.05], phi=0.2, span=0.3, N_steps=1, DPhi=0.5)
    assert (R[0], Z[0]) == ext.rk4_step_test(1.2, 0.05, 0.2, 0.3, *tok.field_args())


def test_span_map_seed_and_exit_rules(tok):
    # on the grid edge accepted; NaN, outside the grid or outside the wall give 0
    counts, R, _ = span_map(toroidal_only(tok), [0.5, np.nan, 1.6, 1.44], [0.0, 0.0, 0.0, 0.0], N_steps=2,
                            wall=(np.array([0.4, 1.42, 1.42, 0.4]), SQUARE_Z))
    assert counts.tolist() == [2, 0, 0, 0]
    # a line leaving the grid during the second span ends with count 1
    g = fields.tokamak_grid(nR=33, nZ=33, nPhi=9, R_min=0.5, R_max=1.5, Z_half=0.25)
    # (the circle of radius 0.3 reaches |Z| = 0.25 at a poloidal angle of 0.99)
    counts, R, Z = span_map(g, [1.3], [0.0], span=1.0, N_steps=3)
    assert counts.tolist() == [1] and R[1:].tolist() == [0.0, 0.0]


# --- toroidal wall and multi-section -----------------------------------------------------------

def test_twall_points_are_full_turns_in_both_directions(tok):
    counts, R, Z = twall(tok, [1.2], [0.0], phi=-0.5, N_turns=3)
    # same points as the span map over full turns from 2*pi - 0.5
    _, mR, mZ = span_map(tok, [1.2], [0.0], phi=TWO_PI - 0.5, N_steps=3)
    assert counts[0] == 3
    assert counts[0] == 3 and np.allclose(R, mR, atol=1e-9) and np.allclose(Z, mZ, atol=1e-9)
    b = twall(tok, [1.2], [0.0], N_turns=2, direction=-1)
    _, mR, mZ = span_map(tok, [1.2], [0.0], span=-TWO_PI, N_steps=2)
    assert np.allclose(b[1], mR, atol=1e-9)
    assert all(np.array_equal(x, y) for x, y in zip(twall(tok, [1.2], [0.0], direction=0),
                                                     twall(tok, [1.2], [0.0])))


def test_twall_wall_and_grid_stops(tok):
    # polygon 1 (phi near pi) is a narrow band that the circle r = 0.3 leaves
    wide = (SQUARE_R, SQUARE_Z)
    narrow = (np.array([0.6, 1.45, 1.45, 0.6]), np.array([-0.1, -0.1, 0.1, 0.1]))
    centers = np.array([0.0, np.pi])
    wall = (centers, np.vstack([wide[0], narrow[0]]), np.vstack([wide[1], narrow[1]]))
    counts, _, _ = twall(tok, [1.3, 1.05, 1.6], [0.0, 0.0, 0.0], N_turns=3, wall=wall)
    assert counts.tolist() == [0, 3, 0]
    # polygons without vertices stop every line at its first step
    counts, _, _ = twall(tok, [1.2], [0.0], wall=(centers, np.zeros((2, 0)), np.zeros((2, 0))))
    assert counts.tolist() == [0]


def multi(g, R, Z, sections, N_turns=3, DPhi=0.05, wall=(E, E), **kw):
    R, Z = np.atleast_1d(np.asarray(R, float)), np.atleast_1d(np.asarray(Z, float))
    return ext.trace_poincare_multi(R, Z, np.asarray(sections, float), N_turns, DPhi,
                                    *g.field_args(), *wall, **kw)


def test_multi_with_one_section_equals_batch(tok):
    seeds = ([1.1, 1.3, 1.42], [0.0, 0.2, 0.0])
    for direction in (1, -1):
        m = multi(tok, *seeds, [0.7], wall=(SQUARE_R, SQUARE_Z), direction=direction)
        b = poincare(tok, *seeds, phi=0.7, N_turns=3, wall=(SQUARE_R, SQUARE_Z), direction=direction)
        assert m[0].shape == (3, 1)
        assert np.array_equal(m[0][:, 0], b[0]) and np.array_equal(m[1], b[1]) and np.array_equal(m[2], b[2])


def test_multi_section_order_sets_the_start(tok):
    # BPhi = R, BZ = c (both exact under trilinear interpolation): Z = Z0 + c*(phi - phi0),
    # so the Z of a crossing tells the angle travelled
    c = 0.01
    n = tok.BR.size
    drift = Grid(tok.R, tok.Z, tok.Phi, np.zeros(n), np.full(n, c),
                 np.repeat(tok.R, len(tok.Z) * len(tok.Phi)))
    counts, R, Z = multi(drift, [1.2], [0.0], [1.0, 0.5], N_turns=2, DPhi=0.05)
    Z = Z.reshape(2, 2)  # [section][turn]
    # start at phi = 1.0: section 1.0 at 1 + 2*pi, section 0.5 at 0.5 + 2*pi
    assert counts.tolist() == [[2, 2]]
    assert Z[0] == pytest.approx(c * np.array([TWO_PI, 2 * TWO_PI]), abs=1e-12)
    assert Z[1] == pytest.approx(c * (np.array([TWO_PI, 2 * TWO_PI]) - 0.5), abs=1e-12)
    counts, R, Z = multi(drift, [1.2], [0.0], [0.5, 1.0], N_turns=2, DPhi=0.05)
    Z = Z.reshape(2, 2)
    # start at 0.5: section 1.0 is first crossed at 1.0, within the first turn
    assert counts.tolist() == [[2, 2]]
    assert Z[1] == pytest.approx(c * np.array([0.5, 0.5 + TWO_PI]), abs=1e-12)


# --- field handle ------------------------------------------------------------------------------

def handle(g):
    return ext.VectorFieldCylind(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)


def test_handle_properties_and_span_map(tok):
    h = handle(tok)
    assert (h.nR, h.nZ, h.nPhi) == (len(tok.R), len(tok.Z), len(tok.Phi))
    R, Z = np.array([1.2, 1.3, 1.44]), np.array([0.0, 0.1, 0.0])
    for wall in ((E, E), (SQUARE_R, SQUARE_Z)):
        free = ext.trace_map_batch_span(R, Z, 0.2, TWO_PI / 3, 4, 0.05, *tok.field_args(), *wall)
        got = h.trace_map_batch_span(R, Z, 0.2, TWO_PI / 3, 4, 0.05, *wall)
        assert all(np.array_equal(a, b) for a, b in zip(free, got))
    assert all(np.array_equal(a, b) for a, b in zip(
        h.trace_map_batch_span(R, Z, 0.2, 1.0, 2, 0.05),
        ext.trace_map_batch_span(R, Z, 0.2, 1.0, 2, 0.05, *tok.field_args(), E, E)))
    # the handle sees later changes to the arrays it was given (no copy)
    BPhi = tok.BPhi.copy()
    h2 = ext.VectorFieldCylind(tok.R, tok.Z, tok.Phi, tok.BR, tok.BZ, BPhi)
    before = h2.trace_map_batch_span(R, Z, 0.2, 1.0, 1, 0.05)[1]
    BPhi *= 2
    after = h2.trace_map_batch_span(R, Z, 0.2, 1.0, 1, 0.05)[1]
    assert not np.array_equal(before, after)
    assert "C-contiguous VectorFieldCylind handle" in ext.VectorFieldCylind.__init__.__doc__


def test_handle_constructor_checks_in_order(tok):
    R, Z, P, BR, BZ, BPhi = tok.R, tok.Z, tok.Phi, tok.BR, tok.BZ, tok.BPhi
    strided = lambda a: np.repeat(a, 2)[::2]
    cases = [
        ((R, Z, strided(P), BR, BZ, BPhi), "Phi must be C-contiguous"),
        ((strided(R), Z, strided(P), BR, BZ, BPhi), "R must be C-contiguous"),
        ((R[:1], Z, P, BR, BZ, BPhi), "R_grid, Z_grid and Phi_grid have invalid lengths"),
        ((R, Z[:1], P, BR, BZ, BPhi), "R_grid, Z_grid and Phi_grid have invalid lengths"),
        ((R, Z, P[:0], BR, BZ, BPhi), "R_grid, Z_grid and Phi_grid have invalid lengths"),
        ((R, Z, P, BR, BZ[:-1], BPhi), "BR, BZ and BPhi must each have size nR*nZ*nPhi"),
    ]
    for args, msg in cases:
        with pytest.raises(RuntimeError, match=f"^{msg.replace('*', '[*]')}$"):
            ext.VectorFieldCylind(*args)
    # nPhi = 1 is a valid (axisymmetric) grid; components may be 3-D
    n = len(R) * len(Z)
    h = ext.VectorFieldCylind(R, Z, [0.0], np.zeros((len(R), len(Z), 1)), np.zeros(n), np.ones(n))
    assert h.nPhi == 1


def test_handle_methods_name_stored_arrays_as_the_constructor_does(tok):
    # A stored component whose strides are widened after construction is no
    # longer C-contiguous; both methods report it as "BR", the handle's name.
    n = tok.BR.size
    backing = np.repeat(tok.BR, 2)
    BR = backing[:n]
    h = ext.VectorFieldCylind(tok.R, tok.Z, tok.Phi, BR, tok.BZ, tok.BPhi)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            BR.strides = (2 * BR.itemsize,)
        except (AttributeError, TypeError, ValueError):
            pytest.skip("this NumPy cannot change the strides of an array in place")
    assert not BR.flags.c_contiguous
    R, Z = np.array([1.2]), np.array([0.0])
    for call in (lambda: h.trace_map_batch_span(R, Z, 0.0, 1.0, 1, 0.05),
                 lambda: h.find_fixed_points_batch_span(R, Z, 0.0, 1.0)):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == "BR must be C-contiguous"


@pytest.mark.parametrize("use_handle", [False, True])
def test_span_map_argument_errors(tok, use_handle):
    h = handle(tok)

    def call(R=np.array([1.2]), Z=np.array([0.0]), phi=0.0, span=1.0, N_steps=2, wall=(E, E)):
        if use_handle:
            return h.trace_map_batch_span(R, Z, phi, span, N_steps, 0.05, *wall)
        return ext.trace_map_batch_span(R, Z, phi, span, N_steps, 0.05, *tok.field_args(), *wall)

    cases = [
        (dict(span=1e-15, N_steps=0), "map_span must be finite and non-zero"),
        (dict(span=np.nan), "map_span must be finite and non-zero"),
        (dict(N_steps=0, Z=np.zeros(3)), "N_steps must be positive"),
        (dict(Z=np.zeros(2), wall=(E, np.zeros(1))), "R_seeds and Z_seeds must have the same length"),
        (dict(wall=(SQUARE_R, SQUARE_Z[:3])), "wall_R and wall_Z must have the same length"),
        (dict(R=np.repeat([1.2, 1.3], 2)[::2], Z=np.zeros(2)), "R_seeds must be C-contiguous"),
        (dict(R=np.zeros(4)[::2], Z=np.zeros(4)[::2], wall=(np.zeros(8)[::2], np.zeros(4))),
         "wall_R must be C-contiguous"),
        (dict(N_steps=2 ** 30, Z=np.zeros(3), R=np.ones(3)), "N*N_steps must be below 2^31"),
        # no span can be traced from a non-finite seed angle; checked after the
        # lengths and before any output or contiguity
        (dict(phi=np.nan, wall=(SQUARE_R, SQUARE_Z[:3])), "wall_R and wall_Z must have the same length"),
        (dict(phi=np.nan, R=np.repeat([1.2, 1.3], 2)[::2], Z=np.zeros(2)), "phi_section must be finite"),
        (dict(phi=np.inf), "phi_section must be finite"),
        (dict(phi=-np.inf, N_steps=2 ** 30, Z=np.zeros(3), R=np.ones(3)), "phi_section must be finite"),
    ]
    for kw, msg in cases:
        with pytest.raises(RuntimeError) as err:
            call(**kw)
        assert str(err.value) == msg


def test_span_map_at_an_unresolvable_angle_stops_instead_of_hanging():
    """At phi_section = 1e17 neighbouring angles are 16 apart, so a step of 0.05
    leaves phi unchanged and no span can be completed: the line stops with no
    iterate, through the free function and the handle alike."""
    import subprocess
    import sys
    code = (
        "import numpy as np; from quix import _quix_ext as ext, fields\n"
        "g = fields.tokamak_grid(nR=9, nZ=9, nPhi=5)\n"
        "R, Z, E = np.array([1.2, 1.3]), np.array([0.0, 0.1]), np.array([])\n"
        "a = ext.trace_map_batch_span(R, Z, 1e17, 100.0, 3, 0.05, *g.field_args(), E, E)\n"
        "h = ext.VectorFieldCylind(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)\n"
        "b = h.trace_map_batch_span(R, Z, -1e17, -100.0, 3, 0.05)\n"
        "print(a[0].tolist(), b[0].tolist(), a[1].tolist() + b[2].tolist())\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[0, 0] [0, 0] " + str([0.0] * 12)


def test_tracer_argument_errors(tok):
    fa = tok.field_args()
    R, Z = np.array([1.2]), np.array([0.0])
    wall2 = (np.array([0.0]), SQUARE_R[None, :], SQUARE_Z[None, :])
    BR_short = (fa[0][:-1],) + fa[1:]
    cases = [
        (lambda: ext.trace_poincare_batch(R, Z, 0.0, 3, 0.0, *fa, E, E), "DPhi must be finite and non-zero"),
        (lambda: ext.trace_poincare_batch(R, Z, 0.0, 3, np.inf, *fa, E, E), "DPhi must be finite and non-zero"),
        (lambda: ext.trace_poincare_batch(R, Z, 0.0, -1, 0.1, *fa, E, E), "N_turns must be non-negative"),
        (lambda: ext.trace_poincare_batch(R, np.zeros(2), 0.0, 3, 0.1, *fa, E, E),
         "R_seeds and Z_seeds must have the same length"),
        (lambda: ext.trace_poincare_batch(R, Z, 0.0, 3, 0.1, *fa, SQUARE_R, SQUARE_Z[:2]),
         "wall_R and wall_Z must have the same length"),
        (lambda: ext.trace_poincare_batch(R, Z, 0.0, 3, 0.1, *BR_short, E, E),
         "BR, BZ and BPhi must each have size nR*nZ*nPhi"),
        (lambda: ext.trace_poincare_batch(np.ones(4), np.ones(4), 0.0, 2 ** 29, 0.1, *fa, E, E),
         "N*N_turns must be below 2^31"),
        (lambda: ext.trace_poincare_batch(R, Z, 0.0, 3, 0.1, *fa, np.zeros(8)[::2], np.zeros(8)[::2]),
         "wall_Z must be C-contiguous"),
        # twall: the wall shape checks come first
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, 3, 0.0, *fa, np.array([0.0]), SQUARE_R, SQUARE_Z),
         "wall_R and wall_Z must be 2-D arrays [n_phi_wall, n_theta_wall]"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, 3, 0.1, *fa, np.zeros(3), np.zeros((3, 10)),
                                                np.zeros((3, 11))), "wall_R and wall_Z shapes must match"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, 3, 0.1, *fa, np.zeros(4), np.zeros((3, 4)),
                                                np.zeros((3, 4))),
         "wall_phi_centers length must equal wall_R.shape[0]"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, 3, 0.0, *fa, *wall2), "DPhi must be finite and non-zero"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, -2, 0.1, *fa, *wall2), "N_turns must be non-negative"),
        (lambda: ext.trace_poincare_batch_twall(R, np.zeros(3), 0.0, 2, 0.1, *fa, *wall2),
         "R_seeds and Z_seeds must have the same length"),
        # a non-finite section angle: no turn is traced from it (checked after
        # the seed lengths, before the polygon count)
        (lambda: ext.trace_poincare_batch_twall(R, np.zeros(3), np.nan, 2, 0.1, *fa, *wall2),
         "R_seeds and Z_seeds must have the same length"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, np.nan, 2, 0.1, *fa, *wall2), "phi_section must be finite"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, -np.inf, 2, 0.1, *fa, E, np.zeros((0, 4)),
                                                np.zeros((0, 4))), "phi_section must be finite"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, 2, 0.1, *fa, E, np.zeros((0, 4)), np.zeros((0, 4))),
         "wall_R and wall_Z must hold at least one polygon"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, 2, 0.1, *BR_short, *wall2),
         "BR, BZ and BPhi must each have size nR*nZ*nPhi"),
        (lambda: ext.trace_poincare_batch_twall(R, Z, 0.0, 2, 0.1, *fa, np.array([0.0, 0, 3, 0])[::2],
                                                np.vstack([SQUARE_R] * 2), np.vstack([SQUARE_Z] * 2)),
         "wall_phi_centers must be C-contiguous"),
        # multi
        (lambda: ext.trace_poincare_multi(R, Z, np.array([0.0]), 3, np.nan, *fa, E, E), "DPhi must be finite and non-zero"),
        (lambda: ext.trace_poincare_multi(R, Z, np.array([0.0]), -1, 0.1, *fa, E, E), "N_turns must be non-negative"),
        (lambda: ext.trace_poincare_multi(R, Z, E, 3, 0.1, *fa, E, E), "phi_sections must not be empty"),
        (lambda: ext.trace_poincare_multi(np.ones(2), Z, np.array([0.0]), 3, 0.1, *fa, E, E),
         "R_seeds and Z_seeds must have the same length"),
        (lambda: ext.trace_poincare_multi(R, Z, np.array([0.0]), 3, 0.1, *fa, SQUARE_R[:2], SQUARE_Z),
         "wall_R and wall_Z must have the same length"),
        (lambda: ext.trace_poincare_multi(np.ones(2), np.ones(2), np.zeros(4), 2 ** 28, 0.1, *fa, E, E),
         "N*n_sec*N_turns must be below 2^31"),
        (lambda: ext.trace_poincare_multi(R, Z, np.zeros(4)[::2], 3, 0.1, *fa, E, E),
         "phi_sections must be C-contiguous"),
        (lambda: ext.trace_poincare_multi(np.ones(4)[::2], np.ones(2), np.zeros(2), 3, 0.1, *fa, E, E),
         "R_seeds must be C-contiguous"),
        (lambda: ext.trace_poincare_multi(np.ones(4)[::2], np.ones(4)[::2], np.zeros(2), 3, 0.1, *fa, E, E),
         "Z_seeds must be C-contiguous"),
        (lambda: ext.trace_poincare_multi(R, Z, np.zeros(4)[::2], 3, 0.1, *fa[:5], fa[5][::1].repeat(2)[::2], E, E),
         "Phi_grid must be C-contiguous"),
    ]
    for call, msg in cases:
        with pytest.raises(RuntimeError) as err:
            call()
            pytest.fail(f"no error, expected {msg!r}")
        assert str(err.value) == msg


def test_all_entry_points_share_the_module():
    for name in ("trace_poincare_batch", "trace_map_batch_span", "trace_poincare_batch_twall",
                 "trace_poincare_multi", "VectorFieldCylind"):
        exported = getattr(quix.kernels, name)
        assert getattr(exported, "__wrapped__", exported) is getattr(ext, name)
    assert ext.trace_poincare_multi.__doc__.rstrip().endswith(
        "Returns (poi_counts [N_seeds x n_sec], poi_R_flat, poi_Z_flat).")


def test_non_finite_section_records_nothing(tok):
    counts, R, Z = multi(tok, [1.2], [0.0], [0.5, np.nan, np.inf, 1.5], N_turns=2)
    assert counts.tolist() == [[2, 0, 0, 2]]
    assert np.array_equal(R.reshape(4, 2)[3], multi(tok, [1.2], [0.0], [0.5, 1.5], N_turns=2)[1][2:])
