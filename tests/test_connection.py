"""Connection length and wall hits: trace_connection_length_twall and
trace_wall_hits_twall.

Expected values come from fields with known lines (a constant drift, whose
lines are straight; circular flux surfaces) and from an independent adaptive
integration of the same interpolated field.
"""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import quix
from quix import fields

TWO_PI = 2 * math.pi
HALVINGS = 2.0 ** -15  # final bracket half-width as a fraction of the step
CONN = quix.kernels.trace_connection_length_twall
HITS = quix.kernels.trace_wall_hits_twall


def run_hits(seeds_R, seeds_Z, phi_start, max_turns, DPhi, grid, centers, wall_R,
             wall_Z, n_threads=-1):
    out = HITS(np.asarray(seeds_R, float), np.asarray(seeds_Z, float), phi_start,
               max_turns, DPhi, *grid.field_args(), np.asarray(centers, float),
               np.asarray(wall_R, float), np.asarray(wall_Z, float), n_threads)
    keys = ("L_fwd", "L_bwd", "R_fwd", "Z_fwd", "phi_fwd", "R_bwd", "Z_bwd",
            "phi_bwd", "term_fwd", "term_bwd")
    return dict(zip(keys, out))


def run_conn(seeds_R, seeds_Z, phi_start, max_turns, DPhi, grid, centers, wall_R,
             wall_Z, n_threads=-1):
    return CONN(np.asarray(seeds_R, float), np.asarray(seeds_Z, float), phi_start,
                max_turns, DPhi, *grid.field_args(), np.asarray(centers, float),
                np.asarray(wall_R, float), np.asarray(wall_Z, float), n_threads)


def angle_diff(a, b):
    return math.remainder(a - b, TWO_PI)


# --- a constant drift: dR/dphi = kR, dZ/dphi = kZ -------------------------------

def drift_grid(kR, kZ):
    """BR = kR, BZ = kZ, BPhi = R: straight lines R = R0 + kR*phi, Z = Z0 + kZ*phi,
    reproduced exactly by trilinear interpolation and RK4; the length element
    is R*|B|/|BPhi| = sqrt(kR^2 + kZ^2 + R^2) per radian."""
    R = np.linspace(0.5, 2.0, 16)
    Z = np.linspace(-1.0, 1.0, 11)
    Phi = np.linspace(0.0, TWO_PI, 3)
    return fields.sample(lambda R, Z, P: (kR + 0 * R, kZ + 0 * R, R), R, Z, Phi)


def one_polygon(R, Z):
    return [0.0], np.array([R], float), np.array([Z], float)


def ray_exit(p, v, poly_R, poly_Z):
    """Smallest s > 0 where p + s*v crosses an edge of the convex polygon."""
    best = math.inf
    n = len(poly_R)
    for i in range(n):
        a = np.array([poly_R[i], poly_Z[i]])
        b = np.array([poly_R[(i + 1) % n], poly_Z[(i + 1) % n]])
        M = np.column_stack([v, a - b])
        if abs(np.linalg.det(M)) < 1e-15:
            continue
        s, u = np.linalg.solve(M, a - p)
        if s > 0 and 0 <= u <= 1:
            best = min(best, s)
    return best


def distance_to_boundary(p, poly_R, poly_Z):
    n = len(poly_R)
    best = math.inf
    for i in range(n):
        a = np.array([poly_R[i], poly_Z[i]])
        b = np.array([poly_R[(i + 1) % n], poly_Z[(i + 1) % n]])
        u = np.clip(np.dot(p - a, b - a) / np.dot(b - a, b - a), 0.0, 1.0)
        best = min(best, float(np.linalg.norm(a + u * (b - a) - p)))
    return best


HEXAGON = (1.2 + 0.3 * np.cos(0.2 + np.arange(6) * np.pi / 3),
           0.1 + 0.3 * np.sin(0.2 + np.arange(6) * np.pi / 3))
BIG_SQUARE = (np.array([0.0, 3.0, 3.0, 0.0]), np.array([-2.0, -2.0, 2.0, 2.0]))
GRID_BOX = (np.array([0.5, 2.0, 2.0, 0.5]), np.array([-1.0, -1.0, 1.0, 1.0]))


@pytest.mark.parametrize(
    "kR, kZ, seed, wall, boundary, term",
    [
        (0.1, 0.05, (1.15, 0.05), HEXAGON, HEXAGON, 1),     # leaves through the wall
        (0.3, 0.02, (1.8, 0.2), BIG_SQUARE, GRID_BOX, 2),   # leaves the grid in R
        (0.05, 0.3, (1.2, 0.72), BIG_SQUARE, GRID_BOX, 2),  # leaves the grid in Z
    ],
    ids=["wall", "grid-R", "grid-Z"],
)
def test_straight_line_stop_length_and_hit_point(kR, kZ, seed, wall, boundary, term):
    g = drift_grid(kR, kZ)
    DPhi, phi_start = 0.05, 1.0
    res = run_hits([seed[0]], [seed[1]], phi_start, 1, DPhi, g, *one_polygon(*wall))
    L_conn = run_conn([seed[0]], [seed[1]], phi_start, 1, DPhi, g, *one_polygon(*wall))
    v = np.array([kR, kZ])
    chord = DPhi * math.hypot(kR, kZ)
    for sgn, tag, L_c in ((1, "fwd", L_conn[0]), (-1, "bwd", L_conn[1])):
        s_cross = ray_exit(np.array(seed), sgn * v, *boundary)
        assert s_cross < TWO_PI
        # The line stops after the first step that ends outside; that step
        # counts in full, each step with the length element at its start.
        n = math.floor(s_cross / DPhi) + 1
        R_starts = seed[0] + sgn * kR * DPhi * np.arange(n)
        L_expect = np.sum(np.sqrt(kR**2 + kZ**2 + R_starts**2)) * DPhi
        assert res["term_" + tag][0] == term
        assert res["L_" + tag][0] == pytest.approx(L_expect, rel=1e-12)
        assert L_c[0] == res["L_" + tag][0]
        hit = np.array([res["R_" + tag][0], res["Z_" + tag][0]])
        phi_hit = res["phi_" + tag][0]
        assert 0.0 <= phi_hit <= TWO_PI
        assert distance_to_boundary(hit, *boundary) <= HALVINGS * chord + 1e-12
        # Within the last step.
        travelled = (sgn * (phi_hit - phi_start)) % TWO_PI
        assert (n - 1) * DPhi < travelled < n * DPhi
        if term == 1:
            # Inside the grid every stage of the step is on the straight line,
            # so the chord is the line: the hit is its crossing with the wall.
            # (At the grid edge the step's outer stages see no field and the
            # step ends short of the line.)
            np.testing.assert_allclose(hit, np.array(seed) + sgn * s_cross * v,
                                       rtol=0, atol=HALVINGS * chord + 1e-12)
            assert abs(angle_diff(phi_hit, phi_start + sgn * s_cross)) <= HALVINGS * DPhi + 1e-12


SEAM_STEP = (TWO_PI - 6.27) + 0.02  # one step from 6.27 to 0.02


@pytest.mark.parametrize("frac", [0.3, 0.7])
@pytest.mark.parametrize("direction", [1, -1])
def test_last_step_across_the_seam(direction, frac):
    # Lines move by +1 m per radian in R inside the box 1.0 <= R <= 1.2; the
    # seed is placed so that the first step (6.27 -> 0.02 forward, 0.02 ->
    # 6.27 backward) crosses the box edge at the fraction `frac` of the step.
    g = drift_grid(1.0, 0.0)
    wall = one_polygon([1.0, 1.2, 1.2, 1.0], [-0.5, -0.5, 0.5, 0.5])
    if direction == 1:
        phi_start, R0, tag = 6.27, 1.2 - frac * SEAM_STEP, "fwd"
    else:
        phi_start, R0, tag = 0.02, 1.0 + frac * SEAM_STEP, "bwd"
    res = run_hits([R0], [0.0], phi_start, 1, SEAM_STEP, g, *wall)
    assert res["term_" + tag][0] == 1
    phi_hit = res["phi_" + tag][0]
    assert 6.27 < phi_hit <= TWO_PI or 0.0 <= phi_hit < 0.02
    expect = phi_start + direction * frac * SEAM_STEP
    assert abs(angle_diff(phi_hit, expect)) <= HALVINGS * SEAM_STEP + 1e-12
    assert res["R_" + tag][0] == pytest.approx(1.2 if direction == 1 else 1.0,
                                               abs=HALVINGS * SEAM_STEP + 1e-12)


@pytest.mark.parametrize("seed", [(2.5, 0.0), (1.0, 1.5), (0.2, -1.3), (3.5, 0.0)])
def test_seed_outside_grid_stops_at_once(seed):
    g = drift_grid(0.1, 0.05)
    DPhi, phi_start = 0.05, 1.0
    wall = one_polygon(*BIG_SQUARE)
    res = run_hits([seed[0]], [seed[1]], phi_start, 3, DPhi, g, *wall)
    L_fwd, L_bwd = run_conn([seed[0]], [seed[1]], phi_start, 3, DPhi, g, *wall)
    assert L_fwd[0] == 0.0 and L_bwd[0] == 0.0
    for sgn, tag in ((1, "fwd"), (-1, "bwd")):
        assert res["term_" + tag][0] == 2
        assert res["L_" + tag][0] == 0.0
        assert res["R_" + tag][0] == seed[0]
        assert res["Z_" + tag][0] == seed[1]
        d = angle_diff(res["phi_" + tag][0], phi_start)
        assert 0 < sgn * d <= HALVINGS * DPhi * (1 + 1e-9)


def test_non_finite_stop_reports_start_of_last_step():
    # An infinite slope (BR = 1e300 over BPhi = 1e-11) sends R to infinity in
    # the first step; a NaN seed stays NaN. Neither adds length.
    R = np.linspace(0.5, 2.0, 4)
    Z = np.linspace(-1.0, 1.0, 3)
    g = fields.sample(lambda R, Z, P: (1e300 + 0 * R, 0 * R, 1e-11 + 0 * R), R, Z, [0.0])
    phi_start = 7.0  # reduced to 7 - 2*pi
    res = run_hits([1.2, np.nan], [0.1, 0.3], phi_start, 2, 0.05, g, *one_polygon(*BIG_SQUARE))
    for tag in ("fwd", "bwd"):
        np.testing.assert_array_equal(res["term_" + tag], [3, 3])
        np.testing.assert_array_equal(res["L_" + tag], [0.0, 0.0])
        np.testing.assert_array_equal(res["R_" + tag], [1.2, np.nan])
        np.testing.assert_array_equal(res["Z_" + tag], [0.1, 0.3])
        np.testing.assert_array_equal(res["phi_" + tag], [7.0 - TWO_PI] * 2)


# --- lines that do not stop --------------------------------------------------

def circle_wall(n_phi, radius=0.45, n_theta=64):
    th = np.linspace(0, TWO_PI, n_theta, endpoint=False)
    R = np.tile(1.0 + radius * np.cos(th), (n_phi, 1))
    Z = np.tile(radius * np.sin(th), (n_phi, 1))
    return np.arange(n_phi) * TWO_PI / n_phi, R, Z


@pytest.mark.parametrize("max_turns, seeds", [
    (0, ([1.2, 1.45, 2.5], [0.0, 0.0, 0.0])),    # no step at all, even outside
    (-2, ([1.2, 2.5], [0.0, 0.0])),
    (5, ([1.1, 1.0, 0.7, 1.3], [0.0, 0.25, 0.1, -0.25])),  # closed surfaces r <= 0.4
])
def test_lines_that_never_stop(max_turns, seeds):
    g = fields.tokamak_grid(ripple=0.05, n_ripple=4)
    wall = circle_wall(4)
    L_fwd, L_bwd = run_conn(*seeds, 0.4, max_turns, TWO_PI / 128, g, *wall)
    assert np.all(L_fwd == 1e30) and np.all(L_bwd == 1e30)
    res = run_hits(*seeds, 0.4, max_turns, TWO_PI / 128, g, *wall)
    for key in ("L_fwd", "L_bwd", "R_fwd", "Z_fwd", "phi_fwd", "R_bwd", "Z_bwd", "phi_bwd"):
        assert np.all(np.isnan(res[key])), key
    assert np.all(res["term_fwd"] == 0) and np.all(res["term_bwd"] == 0)
    assert res["term_fwd"].dtype == np.int32


def test_wall_without_vertices_stops_after_first_step():
    kR, kZ = 0.1, 0.05
    g = drift_grid(kR, kZ)
    DPhi, phi_start = 0.05, 2.0
    seeds_R, seeds_Z = [1.0, 1.5], [0.0, 0.3]
    centers, wall_R, wall_Z = [0.0, 2.0, 4.0], np.empty((3, 0)), np.empty((3, 0))
    res = run_hits(seeds_R, seeds_Z, phi_start, 2, DPhi, g, centers, wall_R, wall_Z)
    chord = DPhi * math.hypot(kR, kZ)
    for sgn, tag in ((1, "fwd"), (-1, "bwd")):
        np.testing.assert_array_equal(res["term_" + tag], [1, 1])
        expect = np.sqrt(kR**2 + kZ**2 + np.square(seeds_R)) * DPhi
        np.testing.assert_allclose(res["L_" + tag], expect, rtol=1e-13)
        np.testing.assert_allclose(res["R_" + tag], seeds_R, atol=HALVINGS * chord)
        np.testing.assert_allclose(res["Z_" + tag], seeds_Z, atol=HALVINGS * chord)
        np.testing.assert_allclose(res["phi_" + tag], phi_start + sgn * HALVINGS * DPhi,
                                   atol=1e-12)


@pytest.mark.parametrize("max_turns", [2**30, 2**31 - 1])
def test_huge_turn_counts_still_trace(max_turns):
    # 2*pi*max_turns is formed without integer overflow: a seed outside the
    # grid still takes its first step and stops with code 2.
    g = drift_grid(0.1, 0.0)
    wall = one_polygon(*BIG_SQUARE)
    L_fwd, L_bwd = run_conn([2.5], [0.0], 0.0, max_turns, 0.05, g, *wall)
    assert L_fwd[0] == 0.0 and L_bwd[0] == 0.0
    res = run_hits([2.5], [0.0], 0.0, max_turns, 0.05, g, *wall)
    assert res["term_fwd"][0] == 2 and res["term_bwd"][0] == 2


# --- a limiter: independent integration of the same interpolated field ---------

BLADE = 0.15      # half-width (poloidal angle) of the limiter blade
R_TIP = 0.22      # minor radius of the blade tip: the last closed surface
R_VESSEL = 0.4
N_PHI_WALL = 8    # the blade sits in polygon 0 only: |phi| <= pi/8
N_THETA = 72
LIM_DPHI = TWO_PI / 256


def limiter_wall():
    """Circular vessel about (1, 0); polygon 0 carries a radial blade reaching
    in to R_TIP over poloidal angles |theta| < BLADE."""
    th = np.linspace(0, TWO_PI, N_THETA, endpoint=False)
    wall_R = np.tile(1.0 + R_VESSEL * np.cos(th), (N_PHI_WALL, 1))
    wall_Z = np.tile(R_VESSEL * np.sin(th), (N_PHI_WALL, 1))
    arc = np.linspace(BLADE, TWO_PI - BLADE, N_THETA - 2)
    wall_R[0] = np.r_[1.0 + R_VESSEL * np.cos(arc), 1.0 + R_TIP * np.cos([-BLADE, BLADE])]
    wall_Z[0] = np.r_[R_VESSEL * np.sin(arc), R_TIP * np.sin([-BLADE, BLADE])]
    return np.arange(N_PHI_WALL) * TWO_PI / N_PHI_WALL, wall_R, wall_Z


def outside_limiter(phi, R, Z):
    """> 0 where a point with R_TIP < r < R_VESSEL is outside the wall: inside
    the blade's toroidal window and poloidal sector."""
    return min(math.pi / N_PHI_WALL - abs(math.remainder(phi, TWO_PI)),
               BLADE - abs(math.atan2(Z, R - 1.0)))


class Trilinear:
    """Trilinear interpolation of (BR, BZ, BPhi) on a uniform grid, periodic
    in phi, written independently of the module."""

    def __init__(self, g):
        self.n = (len(g.R), len(g.Z), len(g.Phi))
        self.F = np.stack([g.BR, g.BZ, g.BPhi], -1).reshape(*self.n, 3).tolist()
        self.lo = (float(g.R[0]), float(g.Z[0]), float(g.Phi[0]))
        self.h = tuple(float(a[-1] - a[0]) / (len(a) - 1) for a in (g.R, g.Z, g.Phi))
        self.P = float(g.Phi[-1] - g.Phi[0])

    def __call__(self, R, Z, phi):
        x = ((R - self.lo[0]) / self.h[0], (Z - self.lo[1]) / self.h[1],
             ((phi - self.lo[2]) % self.P) / self.h[2])
        idx = [min(int(xi), ni - 2) for xi, ni in zip(x, self.n)]
        t = [xi - i for xi, i in zip(x, idx)]
        out = [0.0, 0.0, 0.0]
        for a in (0, 1):
            wa = t[0] if a else 1 - t[0]
            for b in (0, 1):
                wb = t[1] if b else 1 - t[1]
                row = self.F[idx[0] + a][idx[1] + b]
                for c in (0, 1):
                    w = wa * wb * (t[2] if c else 1 - t[2])
                    v = row[idx[2] + c]
                    out[0] += w * v[0]
                    out[1] += w * v[1]
                    out[2] += w * v[2]
        return out


@pytest.fixture(scope="module")
def limiter():
    g = fields.tokamak_grid(nR=41, nZ=41, nPhi=33, ripple=0.05, n_ripple=4)
    return g, limiter_wall()


# Seeds between the blade tip and the vessel (they strike the blade) and one
# on a closed surface inside the tip. Start angle outside the blade window.
LIM_SEEDS_R = [1.26, 1.28, 1.30, 1.32, 0.70, 0.72, 1.10]
LIM_SEEDS_Z = [0.0, 0.05, -0.1, 0.1, 0.0, 0.1, 0.0]
LIM_PHI_START = 1.0
LIM_TURNS = 30


def reference_hit(B, R0, Z0, phi0, sgn, max_turns):
    """Adaptive integration in the travelled angle s (phi = phi0 + sgn*s) of R,
    Z and the length, stopped at the first entry into the blade. Returns the
    crossing (s, R, Z, L), the step count n of a fixed-step walk whose steps
    end at multiples of LIM_DPHI, the state at s = n*LIM_DPHI and the length
    element f at that point."""

    def rhs(s, y):
        bR, bZ, bP = B(y[0], y[1], phi0 + sgn * s)
        return [sgn * y[0] * bR / bP, sgn * y[0] * bZ / bP,
                y[0] * math.sqrt(bR * bR + bZ * bZ + bP * bP) / abs(bP)]

    def event(s, y):
        return outside_limiter(phi0 + sgn * s, y[0], y[1])

    event.terminal, event.direction = True, 1
    opts = dict(method="RK45", rtol=1e-9, atol=1e-11, max_step=LIM_DPHI / 2)
    sol = solve_ivp(rhs, (0.0, TWO_PI * max_turns), [R0, Z0, 0.0], events=event, **opts)
    assert sol.status == 1, "reference line did not reach the blade"
    s_c, y_c = sol.t_events[0][0], sol.y_events[0][0]
    n = math.floor(s_c / LIM_DPHI) + 1
    y_n = solve_ivp(rhs, (s_c, n * LIM_DPHI), y_c, **opts).y[:, -1]
    return s_c, y_c, n, y_n


def length_element(B, R, Z, phi):
    bR, bZ, bP = B(R, Z, phi)
    return R * math.sqrt(bR * bR + bZ * bZ + bP * bP) / abs(bP)


def test_limiter_against_independent_integration(limiter):
    g, wall = limiter
    res = run_hits(LIM_SEEDS_R, LIM_SEEDS_Z, LIM_PHI_START, LIM_TURNS, LIM_DPHI, g, *wall)
    # The closed surface inside the blade tip never stops.
    assert res["term_fwd"][-1] == 0 and res["term_bwd"][-1] == 0
    B = Trilinear(g)
    d = LIM_DPHI
    # Bounds for lines between the blade tip and the vessel: length element
    # f = R*|B|/|BPhi| in [0.6, 1.45]; (R, Z) turn on circles about (1, 0) at
    # 1/q(r) <= 1/1.1 rad per radian, so |d2(R, Z)/dphi2| <= 0.4/1.1**2 and the
    # chord of a step departs from the line by at most d**2/8 times that; the
    # poloidal speed r/q(r) is at least 0.2 m per radian.
    f_min, f_max = 0.6, 1.45
    chord_dev = d * d / 8 * (0.4 / 1.1**2)
    pos_tol = chord_dev + HALVINGS * d * 0.4 + 1e-6
    phi_tol = pos_tol / 0.2 + HALVINGS * d
    for i in range(len(LIM_SEEDS_R) - 1):
        for sgn, tag in ((1, "fwd"), (-1, "bwd")):
            s_c, y_c, n, y_n = reference_hit(B, LIM_SEEDS_R[i], LIM_SEEDS_Z[i],
                                             LIM_PHI_START, sgn, LIM_TURNS)
            # The reference line is still inside the blade at the end of the
            # step in which it entered, so a fixed-step walk stops there too.
            assert outside_limiter(LIM_PHI_START + sgn * n * d, y_n[0], y_n[1]) > 1e-4
            assert res["term_" + tag][i] == 1
            assert abs(res["R_" + tag][i] - y_c[0]) <= pos_tol
            assert abs(res["Z_" + tag][i] - y_c[1]) <= pos_tol
            assert abs(angle_diff(res["phi_" + tag][i], LIM_PHI_START + sgn * s_c)) <= phi_tol
            # Whole steps up to the stop: between the length to the crossing
            # and that plus one step, up to the rectangle rule's first-order
            # error d/2*(f_end - f_start).
            L = res["L_" + tag][i]
            assert y_c[2] - d / 2 * (f_max - f_min) <= L <= y_c[2] + d * f_max + d / 2 * (f_max - f_min)
            # Sharper: with the step count known, the rectangle rule equals the
            # integral over n steps minus d/2*(f_end - f_start), up to O(d**2).
            frac = s_c / d - (n - 1)
            if 0.01 < frac < 0.99:
                f_end = length_element(B, y_n[0], y_n[1], LIM_PHI_START + sgn * n * d)
                f_start = length_element(B, LIM_SEEDS_R[i], LIM_SEEDS_Z[i], LIM_PHI_START)
                assert L == pytest.approx(y_n[2] - d / 2 * (f_end - f_start), abs=d * d / 6)


def test_results_do_not_depend_on_thread_count(limiter):
    g, wall = limiter
    seeds_R = LIM_SEEDS_R + [2.0, np.nan, 1.0, 1.34, 1.36, 1.15]
    seeds_Z = LIM_SEEDS_Z + [0.0, 0.0, 0.3, 0.0, -0.05, 0.05]
    runs = [run_hits(seeds_R, seeds_Z, LIM_PHI_START, 12, LIM_DPHI, g, *wall, n_threads=t)
            for t in (1, 2, 0, -5)]
    conns = [run_conn(seeds_R, seeds_Z, LIM_PHI_START, 12, LIM_DPHI, g, *wall, n_threads=t)
             for t in (1, 2, 0, -5)]
    for r in runs[1:]:
        for key in r:
            np.testing.assert_array_equal(r[key], runs[0][key], err_msg=key)
    for c in conns[1:]:
        np.testing.assert_array_equal(c[0], conns[0][0])
        np.testing.assert_array_equal(c[1], conns[0][1])
    # Both functions report the same lengths; only the marking of lines that
    # did not stop differs.
    for L_conn, L_hits in ((conns[0][0], runs[0]["L_fwd"]), (conns[0][1], runs[0]["L_bwd"])):
        stopped = ~np.isnan(L_hits)
        np.testing.assert_array_equal(L_conn[stopped], L_hits[stopped])
        assert np.all(L_conn[~stopped] == 1e30)
    assert set(np.unique(runs[0]["term_fwd"])) == {0, 1, 2, 3}


def test_empty_seed_arrays():
    g = drift_grid(0.1, 0.0)
    out = HITS([], [], 0.0, 3, 0.05, *g.field_args(), *one_polygon(*BIG_SQUARE))
    assert len(out) == 10 and all(a.shape == (0,) for a in out)
    assert out[8].dtype == np.int32 and out[0].dtype == np.float64
    assert [a.shape for a in CONN([], [], 0.0, 3, 0.05, *g.field_args(),
                                  *one_polygon(*BIG_SQUARE))] == [(0,), (0,)]


# --- argument checks -----------------------------------------------------------

NAMES = ["R_seeds", "Z_seeds", "phi_start", "max_turns", "DPhi", "BR", "BZ", "BPhi",
         "R_grid", "Z_grid", "Phi_grid", "wall_phi_centers", "wall_R", "wall_Z"]
ARRAY_NAMES = [n for n in NAMES if n not in ("phi_start", "max_turns", "DPhi")]


def base_args():
    g = drift_grid(0.1, 0.05)
    th = np.linspace(0, TWO_PI, 6, endpoint=False)
    wall_R = np.tile(1.2 + 0.3 * np.cos(th), (2, 1))
    wall_Z = np.tile(0.3 * np.sin(th), (2, 1))
    return dict(R_seeds=np.array([1.1, 1.2]), Z_seeds=np.array([0.0, 0.1]),
                phi_start=0.0, max_turns=2, DPhi=0.05, BR=g.BR, BZ=g.BZ, BPhi=g.BPhi,
                R_grid=g.R, Z_grid=g.Z, Phi_grid=g.Phi,
                wall_phi_centers=np.array([0.0, np.pi]), wall_R=wall_R, wall_Z=wall_Z)


def strided(a):
    """Same values, not C-contiguous."""
    return np.repeat(a, 2, axis=-1)[..., ::2]


def call(func, args, **kw):
    with pytest.raises(RuntimeError) as e:
        func(*[args[n] for n in NAMES], **kw)
    return str(e.value)


def no_polygon(a):
    a.update(wall_phi_centers=np.empty(0), wall_R=np.empty((0, 6)), wall_Z=np.empty((0, 6)))


# Each entry breaks one argument; the list is in the order the checks run.
FAULTS = [
    ("wall_R and wall_Z must be 2-D", lambda a: a.update(wall_R=a["wall_R"].ravel())),
    ("wall_R and wall_Z shapes must match",
     lambda a: a.update(wall_Z=np.hstack([a["wall_Z"], a["wall_Z"][:, :1]]))),
    ("wall_phi_centers length must equal wall_R.shape[0]",
     lambda a: a.update(wall_phi_centers=np.array([0.0, 1.0, 2.0]))),
    ("DPhi must be finite and positive", lambda a: a.update(DPhi=0.0)),
    ("phi_start must be finite", lambda a: a.update(phi_start=math.nan)),
    ("R_seeds and Z_seeds must have the same length",
     lambda a: a.update(Z_seeds=a["Z_seeds"][:1])),
    ("BR, BZ and BPhi must each have size nR*nZ*nPhi", lambda a: a.update(BZ=a["BZ"][:-1])),
    ("R_seeds must be C-contiguous", lambda a: a.update(R_seeds=strided(a["R_seeds"]))),
]


@pytest.mark.parametrize("func", [CONN, HITS], ids=["conn", "hits"])
@pytest.mark.parametrize("message, fault", [
    ("wall_R and wall_Z must be 2-D", lambda a: a.update(wall_Z=a["wall_Z"][None])),
    ("wall_R and wall_Z must be 2-D",
     lambda a: a.update(wall_R=a["wall_R"].ravel(), wall_Z=a["wall_Z"].ravel())),
    ("wall_R and wall_Z shapes must match", lambda a: a.update(wall_Z=a["wall_Z"][:1])),
    ("wall_phi_centers length must equal wall_R.shape[0]",
     lambda a: a.update(wall_phi_centers=np.array([0.0]))),
    ("DPhi must be finite and positive", lambda a: a.update(DPhi=-0.05)),
    ("DPhi must be finite and positive", lambda a: a.update(DPhi=math.nan)),
    ("DPhi must be finite and positive", lambda a: a.update(DPhi=math.inf)),
    # from a non-finite angle the line would never move
    ("phi_start must be finite", lambda a: a.update(phi_start=math.nan)),
    ("phi_start must be finite", lambda a: a.update(phi_start=-math.inf)),
    ("R_seeds and Z_seeds must have the same length",
     lambda a: a.update(R_seeds=a["R_seeds"][:1])),
    ("R_grid, Z_grid and Phi_grid have invalid lengths",
     lambda a: a.update(R_grid=a["R_grid"][:1])),
    ("R_grid, Z_grid and Phi_grid have invalid lengths",
     lambda a: a.update(Phi_grid=np.empty(0))),
    ("BR, BZ and BPhi must each have size nR*nZ*nPhi",
     lambda a: a.update(BR=np.append(a["BR"], 0.0))),
    ("wall_R and wall_Z must hold at least one polygon", no_polygon),
])
def test_argument_errors(func, message, fault):
    args = base_args()
    fault(args)
    assert call(func, args) == message


@pytest.mark.parametrize("func", [CONN, HITS], ids=["conn", "hits"])
@pytest.mark.parametrize("first", range(len(FAULTS)))
def test_checks_run_in_order(func, first):
    # With every fault from `first` on present at once, the earliest wins.
    args = base_args()
    for _, fault in FAULTS[first:]:
        fault(args)
    assert call(func, args) == FAULTS[first][0]


@pytest.mark.parametrize("func", [CONN, HITS], ids=["conn", "hits"])
def test_missing_polygon_is_checked_after_grid_and_before_contiguity(func):
    args = base_args()
    no_polygon(args)
    args["R_seeds"] = strided(args["R_seeds"])
    assert call(func, args) == "wall_R and wall_Z must hold at least one polygon"
    args["BZ"] = args["BZ"][:-1]
    assert call(func, args) == "BR, BZ and BPhi must each have size nR*nZ*nPhi"


@pytest.mark.parametrize("func", [CONN, HITS], ids=["conn", "hits"])
@pytest.mark.parametrize("name", ARRAY_NAMES)
def test_non_contiguous_arrays(func, name):
    args = base_args()
    args[name] = strided(args[name])
    assert call(func, args) == name + " must be C-contiguous"


@pytest.mark.parametrize("func", [CONN, HITS], ids=["conn", "hits"])
@pytest.mark.parametrize("i", range(len(ARRAY_NAMES) - 1))
def test_contiguity_reports_the_later_parameter(func, i):
    args = base_args()
    earlier, later = ARRAY_NAMES[i], ARRAY_NAMES[i + 1]
    args[earlier] = strided(args[earlier])
    args[later] = strided(args[later])
    assert call(func, args) == later + " must be C-contiguous"


@pytest.mark.parametrize("func", [CONN, HITS], ids=["conn", "hits"])
def test_conversions_and_keywords(func):
    # Lists and integer arrays are converted; all parameters can be given by
    # keyword, n_threads included.
    args = base_args()
    args["wall_phi_centers"] = np.array([0.0, 3.0])
    ref = func(*[args[n] for n in NAMES])
    args.update(R_seeds=args["R_seeds"].tolist(), Z_seeds=args["Z_seeds"].tolist(),
                wall_phi_centers=np.array([0, 3]))
    out = func(**args, n_threads=1)
    assert len(out) == len(ref)
    for a, b in zip(out, ref):
        np.testing.assert_array_equal(a, b)
