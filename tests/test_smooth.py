"""The tricubic field model and the tracers with landing steps and error control.

References: polynomials the model reproduces exactly, analytic fields whose
lines are known in closed form (a rigid rotation about (1, 0), the circular
tokamak field), and convergence rates measured on grid and step refinement.
"""

import math

import numpy as np
import pytest

import quix
from conftest import needs_cxx, run_cpp_check
from quix import _core, fields

TWO_PI = 2 * math.pi


def grid(nR=17, nZ=15, nphi=9, nfp=1):
    return (np.linspace(0.6, 1.4, nR), np.linspace(-0.4, 0.4, nZ),
            np.linspace(0.0, TWO_PI / nfp, nphi) if nphi > 1 else np.zeros(1))


def rotation(R, Z, phi):
    """dR/dphi = -Z, dZ/dphi = R - 1: lines turn rigidly about (1, 0) by one
    radian per radian of phi; linear in R and Z, so both models hold it exactly."""
    return -Z + 0 * phi, (R - 1) + 0 * phi, R + 0 * phi


def rotated(R0, Z0, angle):
    x, z = R0 - 1, Z0
    return 1 + x * np.cos(angle) - z * np.sin(angle), x * np.sin(angle) + z * np.cos(angle)


def random_points(n, nfp=1, seed=0):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.6, 1.4, n), rng.uniform(-0.4, 0.4, n), rng.uniform(-10, 10, n)


# -- the model ------------------------------------------------------------------------

@needs_cxx
def test_spline_model_checks(tmp_path):
    """Cubic polynomials reproduced with their derivatives on 2- to many-node
    axes, fourth-order convergence of values, interpolation at the nodes,
    periodic phi reduction identical to the trilinear model's, NaN samples
    kept local, points outside the box rejected."""
    run_cpp_check(tmp_path, "spline_check", ["field/spline.cpp", "field/field.cpp"])


def cubic_polynomial(R, Z, phi):
    return (R ** 3 - 2 * R * Z ** 2 + 0.5 + 0 * phi, Z ** 3 + R ** 2 * Z + 0 * phi,
            1 + R * Z ** 3 - R ** 3 * Z ** 2 + 0 * phi)


@pytest.mark.parametrize("nphi", [1, 9])
def test_cubic_model_reproduces_cubic_polynomials(nphi):
    f = quix.Field.from_function(cubic_polynomial, *grid(nphi=nphi), interpolation="cubic")
    R, Z, phi = random_points(200)
    np.testing.assert_allclose(f(R, Z, phi), np.stack(cubic_polynomial(R, Z, phi), axis=-1),
                               rtol=0, atol=1e-12)
    # derivatives too: d/dR and d/dZ of BR = R^3 - 2 R Z^2
    out = _core.spline_eval(*f._model_args()[1:], np.stack([R, Z, phi], axis=1), grad=True)
    np.testing.assert_allclose(out[:, 3], 3 * R ** 2 - 2 * Z ** 2, atol=1e-11)
    np.testing.assert_allclose(out[:, 6], -4 * R * Z, atol=1e-11)
    np.testing.assert_allclose(out[:, 9], 0.0, atol=1e-11)


def smooth(R, Z, phi):
    return (np.sin(2 * R) * np.cos(Z) * np.cos(3 * phi), np.cos(R + Z) * np.sin(2 * phi + 0.3),
            2 + np.sin(R * Z) * np.cos(phi))


def test_cubic_model_converges_at_fourth_order_and_interpolates():
    R, Z, phi = random_points(400, seed=1)
    exact = np.stack(smooth(R, Z, phi), axis=-1)
    err, derr = [], []
    for n in (12, 24, 48):
        f = quix.Field.from_function(smooth, np.linspace(0.6, 1.4, n + 1),
                                     np.linspace(-0.4, 0.4, n + 1),
                                     np.linspace(0, TWO_PI, 4 * n + 1), interpolation="cubic")
        err.append(np.abs(f(R, Z, phi) - exact).max())
        out = _core.spline_eval(*f._model_args()[1:], np.stack([R, Z, phi], axis=1), grad=True)
        dBR_dR = 2 * np.cos(2 * R) * np.cos(Z) * np.cos(3 * phi)
        derr.append(np.abs(out[:, 3] - dBR_dR).max())
        # the spline passes through the samples
        RR, ZZ, PP = np.meshgrid(f.R[::5], f.Z[::7], f.Phi[::3], indexing="ij")
        np.testing.assert_allclose(f(RR, ZZ, PP), np.stack(smooth(RR, ZZ, PP), axis=-1),
                                   atol=1e-13)
    assert err[1] / err[2] > 12 and err[0] / err[1] > 12
    assert derr[1] / derr[2] > 6


def test_cubic_model_is_periodic_over_the_field_period():
    R0, Z0, P = grid(nphi=13, nfp=5)
    f = quix.Field.from_function(lambda R, Z, p: (np.cos(5 * p) * R, Z * np.sin(5 * p), R + 1),
                                 R0, Z0, P, interpolation="cubic")
    R, Z, phi = random_points(50, seed=2)
    base = f(R, Z, phi)
    for m in (-3, -1, 1, 7):
        np.testing.assert_allclose(f(R, Z, phi + m * TWO_PI / 5), base, rtol=0, atol=1e-12)
    assert np.isnan(f(2.0, 0.0, 0.0)).all() and np.isnan(f(np.nan, 0.0, 0.0)).all()


# -- tracers --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def rot():
    return quix.Field.from_function(rotation, *grid())


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
@pytest.mark.parametrize("tol", [1e-6, 1e-9, 1e-12])
def test_error_controlled_steps_meet_their_tolerance(rot, interpolation, tol):
    f = rot.with_interpolation(interpolation)
    R0, Z0 = np.array([1.1, 1.25, 0.8]), np.array([0.0, 0.1, -0.2])
    sm = quix.span_map(f, R0, Z0, iterates=20, span=1.0, tol=tol)
    R, Z = rotated(R0[:, None], Z0[:, None], np.arange(1, 21))
    err = np.hypot(sm.R - R, sm.Z - Z).max()
    assert err < 20 * tol and (sm.counts == 20).all()
    if tol == 1e-6:
        assert err > 1e-12  # the tolerance is used, not a fixed tiny step


def test_fixed_steps_are_fourth_order_and_land_on_the_sections(rot):
    f = rot.with_interpolation("cubic")
    R0, Z0 = np.array([1.2]), np.array([0.05])
    errs = []
    for step in (0.2, 0.1):
        pc = quix.poincare(f, R0, Z0, turns=3, sections=[0.0, 1.0, 2.5], step=step)
        # section k at turn t: the line has turned by phi_k + 2 pi t (the first
        # section is the start, so its first point is one turn on)
        angles = np.array([0.0, 1.0, 2.5])[:, None] + TWO_PI * np.arange(3)[None, :]
        angles[0] += TWO_PI
        R, Z = rotated(R0[0], Z0[0], angles)
        errs.append(np.hypot(pc.R[0] - R, pc.Z[0] - Z).max())
    assert 12 < errs[0] / errs[1] < 20
    # the trilinear kernels interpolate between step ends instead: far less accurate
    old = quix.poincare(rot, R0, Z0, turns=3, sections=[0.0, 1.0, 2.5], step=0.1)
    assert np.hypot(old.R[0] - R, old.Z[0] - Z).max() > 30 * errs[1]


def test_connection_length_finds_the_strike_point_on_the_wall(rot):
    # the rotation with BPhi = R: dL/dphi = sqrt(R^2 + r^2) on the circle of radius r
    wall = quix.Wall.box(0.7, 1.3, -0.35, 0.35)
    R0, Z0 = np.array([1.0]), np.array([-0.32])   # r = 0.32, theta0 = -pi/2
    for f, tol in ((rot, 1e-11), (rot.with_interpolation("cubic"), None)):
        cl = quix.connection_length(f, R0, Z0, wall=wall, max_turns=2, tol=tol, step=0.01)
        # forward: R = 1 + r cos(theta0 + phi) reaches 1.3 at theta = -acos(0.3/r)
        r, th0 = 0.32, -math.pi / 2
        phi_hit = -math.acos(0.3 / r) - th0
        assert cl.stop_fwd[0] == quix.Stop.WALL
        assert abs(cl.R_fwd[0] - 1.3) < 1e-9 and abs(cl.phi_fwd[0] - phi_hit) < 1e-8
        p = np.linspace(0, phi_hit, 200001)
        dL = np.sqrt((1 + r * np.cos(th0 + p)) ** 2 + r * r)
        L = (p[1] - p[0]) * (dL.sum() - 0.5 * (dL[0] + dL[-1]))
        assert abs(cl.L_fwd[0] - L) < 1e-7
        # backward, by symmetry R reaches 0.7 after the same angle, on the inboard side
        dL = np.sqrt((1 + r * np.cos(th0 - p)) ** 2 + r * r)
        L = (p[1] - p[0]) * (dL.sum() - 0.5 * (dL[0] + dL[-1]))
        assert cl.stop_bwd[0] == quix.Stop.WALL and abs(cl.R_bwd[0] - 0.7) < 1e-9
        assert abs(cl.phi_bwd[0] + phi_hit) < 1e-8 and abs(cl.L_bwd[0] - L) < 1e-7


def test_circular_tokamak_on_a_coarse_cubic_grid():
    g = fields.tokamak_grid(nR=33, nZ=33, nPhi=17)
    lin = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    cub = lin.with_interpolation("cubic")
    R0 = np.linspace(1.05, 1.4, 8)
    Z0 = np.zeros_like(R0)
    r = R0 - 1
    exact_angle = TWO_PI * fields.iota(r)[:, None] * np.arange(1, 41)[None, :]
    out = {}
    for name, f, tol in (("linear", lin, None), ("cubic", cub, 1e-10)):
        pc = quix.poincare(f, R0, Z0, turns=40, tol=tol)
        R, Z = 1 + r[:, None] * np.cos(exact_angle), r[:, None] * np.sin(exact_angle)
        out[name] = np.hypot(pc.R - R, pc.Z - Z).max()
    assert out["cubic"] < 1e-4 and out["linear"] > 100 * out["cubic"]


def test_results_do_not_depend_on_threads_or_chunks(rot):
    f = quix.Field.from_function(smooth, *grid(nphi=17), interpolation="cubic")
    R0 = np.linspace(0.8, 1.2, 23)
    Z0 = np.linspace(-0.1, 0.1, 23)
    runs = [quix.span_map(f, R0, Z0, iterates=5, span=0.7, tol=1e-9, threads=t) for t in (1, 2)]
    one = _core.trace_span_map(*f._model_args(), R0, Z0, 0.0, 0.7, 5, "dopri5", 0.02, 1e-9,
                               math.pi / 8, np.empty(0), np.empty(0), np.empty(0), 1)
    for res in runs:
        np.testing.assert_array_equal(res.counts, one[0])
        np.testing.assert_array_equal(np.nan_to_num(res.R, nan=-1),
                                      np.where(np.arange(5) < one[0][:, None], one[1], -1))


@pytest.mark.parametrize("make, exc, fragment", [
    (lambda f: f.with_interpolation("quadratic"), ValueError, "interpolation must be"),
    (lambda f: quix.Field.from_function(rotation, *grid()[:2], np.array([0, 1, 2.5, TWO_PI]),
                                        interpolation="cubic"),
     ValueError, "uniformly spaced"),
    (lambda f: quix.poincare(f, 1.1, 0.0, turns=2, tol=-1.0), ValueError, "tol"),
    (lambda f: quix.span_map(f, 1.1, 0.0, iterates=2, tol=float("nan")), ValueError, "tol"),
    (lambda f: quix.connection_length(f, 1.1, 0.0, wall=None, max_turns=1, tol=1e-16),
     ValueError, "tol must be at least 1e-14"),
])
def test_argument_errors(rot, make, exc, fragment):
    with pytest.raises(exc, match=fragment):
        make(rot)


def test_lines_stop_outside_the_grid_and_at_undefined_field(rot):
    f = rot.with_interpolation("cubic")
    # outside, NaN, and a line that leaves the grid: the circle through
    # (1.3, 0.3) reaches Z = 0.4 at the top of the grid first
    pc = quix.poincare(f, [1.6, np.nan, 1.3], [0.0, 0.0, 0.3], turns=3, tol=1e-9)
    assert list(pc.counts) == [0, 0, 0]
    cl = quix.connection_length(f, [1.6, 1.3], [0.0, 0.3], wall=None, max_turns=2)
    assert list(cl.stop_fwd) == [quix.Stop.GRID_EXIT] * 2
    assert abs(cl.Z_fwd[1] - 0.4) < 1e-9


def _exact_periodic_point(R, Z, span, params):
    """Newton on the exact island field (scipy DOP853 at rtol 1e-12, the
    tangent map from the variational equations with a central-difference
    Jacobian of the analytic field): the point and trace(DPm)."""
    from scipy.integrate import solve_ivp

    h = 1e-6

    def rhs(phi, y):
        R_ = np.array([y[0], y[0] + h, y[0] - h, y[0], y[0]])
        Z_ = np.array([y[1], y[1], y[1], y[1] + h, y[1] - h])
        BR, BZ, BP = fields.island_field(R_, Z_, phi, **params)
        f = np.stack([R_ * BR / BP, R_ * BZ / BP])
        J = np.stack([(f[:, 1] - f[:, 2]) / (2 * h), (f[:, 3] - f[:, 4]) / (2 * h)], axis=1)
        return np.r_[f[:, 0], (J @ y[2:].reshape(2, 2)).ravel()]

    x = np.array([R, Z])
    for _ in range(8):
        y = solve_ivp(rhs, (0, span), [*x, 1, 0, 0, 1], method="DOP853", rtol=1e-12,
                      atol=1e-13).y[:, -1]
        F = y[:2] - x
        M = y[2:].reshape(2, 2)
        if np.hypot(*F) < 1e-12:
            break
        x = x - np.linalg.solve(M - np.eye(2), F)
    return x, np.trace(M)


def test_island_chain_tangent_maps_on_the_demo_grid():
    ex = quix.examples.tokamak_island()   # 129 x 129 x 65, the demo's grid
    isl = ex.island
    span = TWO_PI * isl.m
    exact = {kind: _exact_periodic_point(R[0], Z[0], span, quix.examples.TOKAMAK_PARAMS)
             for kind, R, Z in (("O", isl.R_O, isl.Z_O), ("X", isl.R_X, isl.Z_X))}
    for tol in (None, 1e-11):
        fp = quix.fixed_points(ex.field.with_interpolation("cubic"), isl.R_guess, isl.Z_guess,
                               turns=isl.m, tol=tol, residual_tol=1e-11)
        assert list(fp.kind) == [quix.PointKind.O] * 3 + [quix.PointKind.X] * 3
        for k, kind in enumerate("OOOXXX"):
            point, trace = exact[kind]
            assert abs(fp.trace[k] / trace - 1) < 1e-5
            assert abs(fp.residue[k] - (2 - trace) / 4) < 1e-5 * abs((2 - trace) / 4)
            det = np.linalg.det(fp.DPm[k])
            assert abs(det - 1) < 1e-5
        # the first O and X points lie where the exact ones do
        assert np.hypot(fp.R[0] - exact["O"][0][0], fp.Z[0] - exact["O"][0][1]) < 1e-6
        assert np.hypot(fp.R[3] - exact["X"][0][0], fp.Z[3] - exact["X"][0][1]) < 1e-6
    # the trilinear model's tangent maps are 0.1 % off
    lin = quix.fixed_points(ex.field, isl.R_guess, isl.Z_guess, turns=isl.m)
    assert np.abs(lin.trace[:3] / exact["O"][1] - 1).max() > 1e-4


def test_iota_profile_on_either_model_against_the_exact_transform():
    g = fields.tokamak_grid(nR=33, nZ=33, nPhi=17)
    lin = quix.Field(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi)
    R0 = np.linspace(1.05, 1.4, 8)
    exact = fields.iota(R0 - 1)
    errs = {}
    for name, f, tol in (("linear-tol", lin, 1e-9), ("cubic", lin.with_interpolation("cubic"), None),
                         ("cubic-tol", lin.with_interpolation("cubic"), 1e-10)):
        ip = quix.iota_profile(f, R0, 0.0, turns=30, axis=(1.0, 0.0), tol=tol)
        assert ip.complete.all() and np.allclose(ip.turns_traced, 30)
        errs[name] = np.abs(ip.iota - exact).max()
        # |B| = R0/R sqrt(1 + r^2/(q R)^2) on the circle, the line's angle
        # uniform in phi: the phi-average is the average over the circle
        th = np.linspace(0, TWO_PI, 4001)[:-1]
        r = (R0 - 1)[:, None]
        Rc = 1 + r * np.cos(th)
        B = np.sqrt(1 + (r / ((1.1 + 1.5 * r * r) * Rc)) ** 2) / Rc
        np.testing.assert_allclose(ip.B_mean, B.mean(axis=1), rtol=5e-3)
        assert (ip.B_min <= ip.B_mean).all() and (ip.B_mean <= ip.B_max).all()
    assert errs["cubic"] < 1e-6 and errs["cubic-tol"] < 1e-6 and errs["linear-tol"] > 1e-5
    # a line that leaves the wall (the circle of radius 0.44 reaches Z = 0.43
    # within half a poloidal turn) reports the part it traced
    ip = quix.iota_profile(lin.with_interpolation("cubic"), [1.44], [0.0], turns=3,
                           axis=(1.0, 0.0), wall=quix.Wall.box(0.55, 1.45, -0.43, 0.43))
    assert not ip.complete[0] and 0.1 < ip.turns_traced[0] < 1 and ip.iota[0] > 0.5


def test_cubic_current_density_of_a_vacuum_and_a_current_carrying_field():
    # B = (0, 0, 1/R) is curl-free; B = (0, 0, R) has mu0 J = (0, 2, 0) in
    # (R, Z, phi), so |J x B| = |J_Z B_phi| = 2 R / mu0
    R, Z, P = grid()
    for f_B, expect in ((lambda r, z, p: (0 * r, 0 * r, 1.0 / r), lambda r: 0 * r),
                        (lambda r, z, p: (0 * r, 0 * r, r), lambda r: 2 * r / 4e-7 / np.pi)):
        f = quix.Field.from_function(f_B, R, Z, P, interpolation="cubic")
        # lines along phi only: no poloidal motion, so iota is 0
        ip = quix.iota_profile(f, [0.9, 1.1], [0.1, -0.1], turns=1, axis=(1.0, 0.0))
        np.testing.assert_allclose(ip.iota, 0.0, atol=1e-12)
        # (to 1e-4 of the scale 1 T / (mu0 * 1 m) of the spline's derivative errors)
        np.testing.assert_allclose(ip.JxB_mean, expect(np.array([0.9, 1.1])), rtol=1e-3,
                                   atol=1e-4 / 4e-7 / np.pi)


# -- stellarator symmetry -------------------------------------------------------------

def symmetric(nfp):
    """BR odd, BZ and BPhi even under (R, phi, Z) -> (R, -phi, -Z)."""
    def f(R, Z, p):
        return (np.sin(nfp * p) * R + Z * np.cos(nfp * p), np.cos(nfp * p) + Z * np.sin(nfp * p),
                1 + Z * np.sin(nfp * p) + 0 * R)
    return f


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
def test_half_period_storage_gives_the_full_period_field(interpolation):
    R, Z = np.linspace(0.6, 1.4, 9), np.linspace(-0.4, 0.4, 9)
    full = quix.Field.from_function(symmetric(3), R, Z, np.linspace(0, TWO_PI / 3, 25),
                                    interpolation=interpolation)
    RR, ZZ, PP = np.meshgrid(R, Z, np.linspace(0, math.pi / 3, 13), indexing="ij")
    half = quix.Field(R, Z, PP[0, 0], *symmetric(3)(RR, ZZ, PP), stellsym=True,
                      interpolation=interpolation)
    assert half.nfp == 3 and half.shape == full.shape
    for c in ("BR", "BZ", "BPhi"):
        np.testing.assert_allclose(getattr(half, c), getattr(full, c), rtol=0, atol=1e-13)
    Rp, Zp, php = random_points(30, seed=5)
    np.testing.assert_allclose(half(Rp, Zp, php), full(Rp, Zp, php), atol=1e-12)
    with pytest.raises(ValueError, match="symmetric about Z = 0"):
        quix.Field(R, Z + 0.1, PP[0, 0], *symmetric(3)(RR, ZZ, PP), stellsym=True)
    with pytest.raises(ValueError, match="half a field period"):
        quix.Field(R, Z, PP[0, 0] * 0.9, *symmetric(3)(RR, ZZ, PP), stellsym=True)


def test_coil_field_built_from_half_a_period():
    from quix import _stellarator

    coils = quix.Coils.from_segments(*_stellarator.coils(), nfp=_stellarator.NFP)
    assert coils.is_stellsym()
    R, Z = np.linspace(0.8, 1.1, 7), np.linspace(-0.15, 0.15, 7)
    Phi = np.linspace(0, TWO_PI / 4, 9)
    a = coils.field(R, Z, Phi, stellsym=True)
    b = coils.field(R, Z, Phi, stellsym=False)
    for c in ("BR", "BZ", "BPhi"):
        np.testing.assert_allclose(getattr(a, c), getattr(b, c), rtol=0,
                                   atol=1e-12 * np.abs(b.BPhi).max())
    # a set without the symmetry: a single tilted loop
    tilted = quix.Coils(loops=[quix.Loop([1.0, 0.2, 0.1], [0.3, 0.2, 1.0], 0.3, 1e4)])
    assert not tilted.is_stellsym()
    with pytest.raises(ValueError, match="stellsym needs"):
        coils.field(R, Z + 0.01, Phi, stellsym=True)


# -- tangent-map growth ---------------------------------------------------------------

@pytest.mark.parametrize("interpolation, tol", [("linear", None), ("cubic", None),
                                                ("cubic", 1e-11), ("linear", 1e-11)])
def test_tangent_growth_of_a_rigid_rotation(rot, interpolation, tol):
    # the map over 1 rad turns the plane by 1 rad about (1, 0): DP^k is the
    # rotation by k radians, both eigenvalues of magnitude 1
    f = rot.with_interpolation(interpolation)
    res = quix.tangent_growth(f, [1.1, 1.2], [0.0, 0.05], returns=10, span=1.0, stride=3,
                              tol=tol, step=0.01)
    assert res.k.shape == (2, 4) and list(res.k[0]) == [3, 6, 9, 0]
    assert list(res.alive[0]) == [True, True, True, False]
    k = np.array([3, 6, 9])
    rotm = np.stack([np.stack([np.cos(k), -np.sin(k)], -1), np.stack([np.sin(k), np.cos(k)], -1)],
                    axis=-2)
    np.testing.assert_allclose(res.DPk[:, :3], np.broadcast_to(rotm, (2, 3, 2, 2)), atol=1e-8)
    np.testing.assert_allclose(res.eig_abs[:, :3], 1.0, atol=1e-8)
    R, Z = rotated(np.array([1.1, 1.2])[:, None], np.array([0.0, 0.05])[:, None], k)
    np.testing.assert_allclose(res.R[:, :3], R, atol=1e-8)
    assert np.isnan(res.R[:, 3]).all() and (res.stop == quix.Stop.NONE).all()


def test_tangent_growth_matches_the_one_seed_kernel_on_the_linear_model(rot):
    from quix import _quix_ext as ext

    res = quix.tangent_growth(rot, [1.1, 1.25], [0.0, 0.1], returns=5, span=0.7, step=0.05)
    for i, (r, z) in enumerate([(1.1, 0.0), (1.25, 0.1)]):
        k, R, Z, _, DPk, _, alive = ext.trace_poincare_dpk_growth(
            r, z, 0.0, 5, 0.7, 1, 0.05, *rot.kernel_args())
        np.testing.assert_array_equal(res.R[i], R)
        np.testing.assert_array_equal(res.DPk[i].reshape(-1, 4), DPk)


@pytest.mark.parametrize("interpolation, tol", [("linear", None), ("cubic", 1e-10)])
@pytest.mark.parametrize("stop_at_wall", [True, False])
def test_tangent_growth_reports_the_first_wall_crossing(rot, interpolation, tol, stop_at_wall):
    # the circle through (1.15, 0.2) about (1, 0) has r = 0.25 and starts at
    # theta0 = atan2(0.2, 0.15); turning by 0.2 rad per return it reaches the
    # wall R = 1.2 at theta = 2 pi - acos(0.8), during return 24
    f = rot.with_interpolation(interpolation)
    wall = quix.Wall.box(0.65, 1.2, -0.35, 0.35)
    res = quix.tangent_growth(f, [1.15], [0.2], returns=30, span=0.2, tol=tol, step=0.01,
                              wall=wall, stop_at_wall=stop_at_wall)
    th0 = math.atan2(0.2, 0.15)
    th_hit = 2 * math.pi - math.acos(0.8)
    k_hit = (th_hit - th0) / 0.2
    assert res.stop[0] == quix.Stop.WALL
    assert abs(res.hit[0, 3] - k_hit) < (1e-6 if tol else 1e-3)
    assert abs(res.hit[0, 0] - 1.2) < (1e-9 if tol else 1e-3)
    n_before = int(math.floor(k_hit))
    assert res.alive[0, :n_before].all()
    assert res.alive[0, n_before:].any() != stop_at_wall


def test_tangent_growth_at_an_x_point_is_its_eigenvalue():
    ex = quix.examples.tokamak_island()
    f = ex.field.with_interpolation("cubic")
    isl = ex.island
    fp = quix.fixed_points(f, isl.R_X[:1], isl.Z_X[:1], turns=isl.m, tol=1e-11,
                           residual_tol=1e-11)
    lam = np.abs(fp.eigenvalues[0]).max()
    res = quix.tangent_growth(f, fp.R, fp.Z, returns=2 * isl.m, tol=1e-11)
    # after m and 2m turns: lambda and lambda^2 (the line stays on the point)
    np.testing.assert_allclose(res.eig_abs[0, [isl.m - 1, 2 * isl.m - 1], 0], [lam, lam ** 2],
                               rtol=1e-6)
    assert res.growth_rate[0, -1] == pytest.approx(math.log(lam) / isl.m, rel=1e-6)


# -- perturbation response ------------------------------------------------------------

@pytest.mark.parametrize("interpolation, tol", [("linear", None), ("cubic", None),
                                                ("cubic", 1e-11)])
def test_cycle_shift_of_a_rotation_centre(rot, interpolation, tol):
    # a constant dBZ = c adds c to dZ/dphi (BPhi = R): the lines then turn
    # about (1 - c, 0), so the cycle at the centre moves by (-c, 0), exactly
    # to first order (the system is linear)
    f = rot.with_interpolation(interpolation)
    c = 1e-3
    dB = quix.Field.from_function(lambda R, Z, p: (0 * R, c + 0 * R, 0 * R), f.R, f.Z, f.Phi)
    res = quix.cycle_shift(f, dB, [1.0], [0.0], span=1.0, record_every=0.25, tol=tol, step=0.01)
    np.testing.assert_allclose(res.phi, [0.0, 0.25, 0.5, 0.75, 1.0])
    np.testing.assert_allclose(res.dX_cyc0[0], [-c, 0.0], atol=1e-9)
    # the displaced cycle is the new centre at every angle
    np.testing.assert_allclose(res.dX_cyc[0], np.tile([-c, 0.0], (5, 1)), atol=1e-9)
    assert res.alive.all()


def test_perturbation_response_without_perturbation_follows_the_tangent_map(rot):
    f = rot.with_interpolation("cubic")
    zero = 0.0 * f
    res = quix.perturbation_response(f, zero, [1.1, 1.2], [0.0, 0.1], span=-2.0,
                                     dX0=[[1e-3, 0.0], [0.0, 2e-3]], tol=1e-11)
    assert res.phi[0] == 0 and res.phi[-1] == -2.0 and len(res.phi) == 21
    dX0 = np.array([[1e-3, 0.0], [0.0, 2e-3]])
    np.testing.assert_allclose(res.dX, np.einsum("srij,sj->sri", res.DP, dX0), atol=1e-14)
    # DP is the rotation by phi
    c, s = np.cos(res.phi), np.sin(res.phi)
    np.testing.assert_allclose(res.DP[0, :, 0, 0], c, atol=1e-9)
    np.testing.assert_allclose(res.DP[0, :, 1, 0], s, atol=1e-9)


def test_cycle_shift_of_an_island_o_point_matches_the_moved_fixed_point():
    ex = quix.examples.tokamak_island(nR=65, nZ=65, nphi=33)
    p = dict(quix.examples.TOKAMAK_PARAMS)
    field = ex.field.with_interpolation("cubic")
    d_eps = 2e-6
    grid_args = (field.R, field.Z, field.Phi)
    dB = quix.Field.from_function(
        lambda R, Z, ph: tuple(a - b for a, b in zip(
            fields.island_field(R, Z, ph, **{**p, "eps": p["eps"] + d_eps}),
            fields.island_field(R, Z, ph, **p))), *grid_args)
    isl = ex.island
    fp0 = quix.fixed_points(field, isl.R_O[:1], isl.Z_O[:1], turns=isl.m, tol=1e-12,
                            residual_tol=1e-13)
    fp1 = quix.fixed_points(field + dB, isl.R_O[:1], isl.Z_O[:1], turns=isl.m, tol=1e-12,
                            residual_tol=1e-13)
    moved = np.array([fp1.R[0] - fp0.R[0], fp1.Z[0] - fp0.Z[0]])
    res = quix.cycle_shift(field, dB, fp0.R, fp0.Z, turns=isl.m, tol=1e-12)
    assert np.hypot(*moved) > 1e-6
    np.testing.assert_allclose(res.dX_cyc0[0], moved, rtol=0, atol=0.02 * np.hypot(*moved))


def test_angles_too_large_for_their_steps_stop_instead_of_repeating(rot):
    # at phi = 1e20 a span of 1 rad is lost to rounding: no made-up iterates
    f = rot.with_interpolation("cubic")
    sm = quix.span_map(f, [1.2], [0.0], iterates=3, span=1.0, phi=1e20, tol=1e-9)
    assert sm.counts[0] == 0 and np.isnan(sm.R).all()
    tg = quix.tangent_growth(f, [1.2], [0.0], returns=3, span=1.0, phi=1e20)
    assert not tg.alive.any() and tg.stop[0] == quix.Stop.GRID_EXIT
    # connection lengths and fixed points start from the angle reduced to [0, 2 pi)
    a = quix.connection_length(f, [1.25], [0.2], wall=quix.Wall.box(0.7, 1.3, -0.35, 0.35),
                               max_turns=2, phi=4 * math.pi + 0.5)
    b = quix.connection_length(f, [1.25], [0.2], wall=quix.Wall.box(0.7, 1.3, -0.35, 0.35),
                               max_turns=2, phi=0.5)
    assert np.isfinite(b.L_fwd[0]) and a.L_fwd[0] == b.L_fwd[0] and a.phi_fwd[0] == b.phi_fwd[0]


def test_stellarator_symmetric_cubic_field_keeps_half_the_period():
    import pickle

    R, Z = np.linspace(0.6, 1.4, 17), np.linspace(-0.4, 0.4, 17)
    RR, ZZ, PP = np.meshgrid(R, Z, np.linspace(0, math.pi / 3, 13), indexing="ij")
    half = quix.Field(R, Z, PP[0, 0], *symmetric(3)(RR, ZZ, PP), stellsym=True,
                      interpolation="cubic")
    full = quix.Field.from_function(symmetric(3), R, Z, np.linspace(0, TWO_PI / 3, 25),
                                    interpolation="cubic")
    # values and derivatives from the half period, by reflection in the other half
    Rp, Zp, php = random_points(200, seed=8)
    pts = np.stack([Rp, Zp, php], axis=1)
    a = _core.spline_eval(*half._model_args()[1:], pts, grad=True, stellsym=True)
    b = _core.spline_eval(*full._model_args()[1:], pts, grad=True)
    np.testing.assert_allclose(a, b, atol=1e-11)
    np.testing.assert_allclose(half(Rp, Zp, php), full(Rp, Zp, php), atol=1e-12)
    # the tracers run on the half: the whole-period arrays are never made
    pc_h = quix.poincare(half, [0.9, 1.1], [0.0, 0.1], turns=5, tol=1e-10)
    pc_f = quix.poincare(full, [0.9, 1.1], [0.0, 0.1], turns=5, tol=1e-10)
    np.testing.assert_allclose(pc_h.R, pc_f.R, atol=1e-9)
    assert half._B is None and half._model_args()[0] == "cubic-sym"
    # pickled and restored, and on the linear model (which makes the whole period)
    back = pickle.loads(pickle.dumps(half))
    assert back.stellsym and back._B is None and back.shape == full.shape
    np.testing.assert_allclose(back.with_interpolation("linear").BR,
                               full.BR, atol=1e-13)
