"""First-order response to a field perturbation: displacement along sampled
orbits (progress_delta_X_along_orbit, evolve_delta_X_cycle_along_cycle and
its alias) and the cycle shift (compute_cycle_perturbation_shift), checked
against finite differences of traced orbits, the tangent map, and fixed
points found by Newton on the perturbed field."""

import subprocess
import sys

import numpy as np
import pytest

from quix import _quix_ext as ext
from quix import fields

from conftest import needs_cxx, run_cpp_check
from tangent_helpers import island_grid, newton, smooth_grid, tangent_map

DELTA_NAMES = ("progress_delta_X_along_orbit", "evolve_delta_X_cycle_along_cycle",
               "evolve_delta_X_cycle_along_orbit")


def dB_field(R, Z, phi):
    """A smooth perturbation with radial, vertical and toroidal parts."""
    x = R - 1.0
    return 0.2 + 0.1 * Z * np.sin(phi), 0.1 - 0.3 * x, 0.05 * x + 0.02 * Z


def perturbation(g, func=dB_field):
    return fields.sample(func, g.R, g.Z, g.Phi)


def scaled(g, d, eps):
    """The field g + eps*d."""
    return fields.Grid(g.R, g.Z, g.Phi, g.BR + eps * d.BR, g.BZ + eps * d.BZ,
                       g.BPhi + eps * d.BPhi)


def toroidal_grid(BPhi=1.0):
    """BR = BZ = 0: lines stay at fixed (R, Z) and A = 0."""
    R, Z, P = np.linspace(0.5, 1.5, 5), np.linspace(-0.5, 0.5, 5), np.linspace(0, 2 * np.pi, 5)
    return fields.sample(lambda R, Z, p: (0 * R, 0 * R, BPhi + 0 * R), R, Z, P)


def delta_X(g, d, R, Z, phi, dX0=(0.0, 0.0), name="progress_delta_X_along_orbit", **kw):
    return getattr(ext, name)(np.asarray(R, float), np.asarray(Z, float),
                              np.asarray(phi, float), np.asarray(dX0, float), g.BR, g.BZ,
                              g.BPhi, d.BR, d.BZ, d.BPhi, g.R, g.Z, g.Phi, **kw)


def cycle_shift(g, gp, R0=1.15, Z0=0.05, phi0=0.4, phi_span=1.0, dphi_out=0.3, DPhi=0.05,
                fd_eps=1e-4):
    return ext.compute_cycle_perturbation_shift(R0, Z0, phi0, phi_span, dphi_out, DPhi, fd_eps,
                                                g.BR, g.BZ, g.BPhi, gp.BR, gp.BZ, gp.BPhi,
                                                g.R, g.Z, g.Phi)


def orbit(g, R0, Z0, phi0, span, dphi_out, DPhi):
    R, Z, phi, _, alive = ext.trace_orbit_along_phi(R0, Z0, phi0, span, dphi_out, 0, DPhi,
                                                     1e-4, *g.field_args())
    return R, Z, phi, alive


def same(a, b):
    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))


@needs_cxx
def test_cpp_perturb_checks(tmp_path):
    """Both kernels equal literal transcriptions on separate interp3d and
    interp3d_grad calls bit for bit, NaN rows included (random grids with NaN,
    inf and vanishing BPhi samples; random walks with decreasing and repeated
    angles leaving the grid; random spans, spacings and steps)."""
    run_cpp_check(tmp_path, "perturb_check", ['field/field.cpp', 'perturb/perturb.cpp', 'perturb/cycle_shift.cpp'])


# --- displacement along a sampled orbit -------------------------------------------

def test_displacement_is_the_derivative_of_traced_orbits():
    """Along an orbit of the base field, the response to eps*dB agrees with
    (orbit in the field + eps*dB - orbit in the base field)/eps to O(eps)."""
    g, d = smooth_grid(), perturbation(smooth_grid())
    h = 0.01
    R, Z, phi, alive = orbit(g, 1.15, 0.05, 0.4, 6.0, h, h)
    assert alive.all()
    rows = delta_X(g, d, R, Z, phi, max_step=h)
    assert np.isfinite(rows).all() and abs(rows).max() > 0.5
    err = []
    for eps in (1e-3, 1e-4):
        Rp, Zp, _, alive_p = orbit(scaled(g, d, eps), 1.15, 0.05, 0.4, 6.0, h, h)
        assert alive_p.all()
        err.append(abs(rows - np.c_[Rp - R, Zp - Z] / eps).max())
    assert err[0] < 2e-3 and err[1] < err[0] / 5


def test_homogeneous_displacement_follows_the_tangent_map():
    """Without perturbation a displacement is carried by DX_pol of the line."""
    g = smooth_grid()
    zero = fields.Grid(g.R, g.Z, g.Phi, 0 * g.BR, 0 * g.BZ, 0 * g.BPhi)
    R, Z, phi, alive = orbit(g, 1.15, 0.05, 0.4, 3.0, 0.01, 0.01)
    dX0 = np.array([0.3, -0.2])
    rows = delta_X(g, zero, R, Z, phi, dX0, max_step=0.01)
    assert (rows[0] == dX0).all()
    for k in (50, 150, 300):
        M, _ = tangent_map(g, 1.15, 0.05, 0.4, phi[k] - 0.4, DPhi=0.01)
        np.testing.assert_allclose(rows[k], M.reshape(2, 2) @ dX0, rtol=0, atol=2e-6)
    assert (delta_X(g, zero, R, Z, phi, max_step=0.01) == 0).all()


@pytest.mark.parametrize("phi", [[0.0, 0.7, 1.5, 3.0], [3.0, 1.5, 0.7, 0.0], [1.0, 1.0, 0.2, 0.2]])
def test_constant_source_in_a_toroidal_field(phi):
    """BR = BZ = 0, BPhi = 2 and dBR = c: A = 0 and delta_R grows by
    R*c/BPhi per radian in either direction; equal angles repeat the row."""
    g = toroidal_grid(BPhi=2.0)
    c = 0.3
    d = fields.Grid(g.R, g.Z, g.Phi, c + 0 * g.BR, 0 * g.BZ, 0 * g.BPhi)
    R = np.full(4, 1.2)
    rows = delta_X(g, d, R, 0 * R, phi, (0.1, -0.4), max_step=0.05)
    ref = 0.1 + 1.2 * c / 2.0 * (np.array(phi) - phi[0])
    np.testing.assert_allclose(rows[:, 0], ref, rtol=0, atol=1e-14)
    assert (rows[:, 1] == -0.4).all()
    for i in range(1, 4):
        if phi[i] == phi[i - 1]:
            assert (rows[i] == rows[i - 1]).all()


def test_decreasing_phi_retraces_the_displacement():
    """Integrating the reversed samples from the last row returns to the
    initial displacement (the same equation integrated backwards)."""
    g, d = smooth_grid(), perturbation(smooth_grid())
    R, Z, phi, _ = orbit(g, 1.15, 0.05, 0.4, 4.0, 0.02, 0.02)
    dX0 = np.array([0.01, 0.02])
    fwd = delta_X(g, d, R, Z, phi, dX0, max_step=0.007)
    rev = lambda a: a[::-1].copy()
    back = delta_X(g, d, rev(R), rev(Z), rev(phi), fwd[-1], max_step=0.007)
    np.testing.assert_allclose(back[::-1], fwd, rtol=0, atol=1e-9)


def test_orbit_leaving_the_grid_and_non_finite_samples():
    g = toroidal_grid()
    d = fields.Grid(g.R, g.Z, g.Phi, 0.1 + 0 * g.BR, 0 * g.BZ, 0 * g.BPhi)
    phi = np.arange(7) * 0.1
    # sample 5 lies beyond R = 1.5; sample 6 is back inside but stays NaN
    rows = delta_X(g, d, [1.0, 1.1, 1.2, 1.3, 1.4, 1.6, 1.2], np.zeros(7), phi)
    assert np.isfinite(rows[:5]).all() and np.isnan(rows[5:]).all()
    rows = delta_X(g, d, np.full(7, 1.2), [0, 0, 0, np.nan, 0, 0, 0], phi)
    assert np.isfinite(rows[:3]).all() and np.isnan(rows[3:]).all()


@pytest.mark.parametrize("phi", [[0.0, 1e10, 1e10 + 1.0], [-1e308, 1e308, 1e308]])
def test_sub_step_count_beyond_32_bits_ends_the_propagation(phi):
    """ceil(|dphi|/max_step) of 1e13 (or of an overflowing difference) is not
    stepped: the rows from that interval on are NaN."""
    g = toroidal_grid()
    rows = delta_X(g, g, np.full(3, 1.2), np.zeros(3), phi, (0.5, 0.5), max_step=1e-3)
    assert (rows[0] == 0.5).all() and np.isnan(rows[1:]).all()


def test_row_counts():
    g = toroidal_grid()
    assert delta_X(g, g, [], [], []).shape == (0, 2)
    # one sample: the initial displacement, even where nothing can be evaluated
    for R in (1.2, 7.0, np.nan):
        out = delta_X(g, g, [R], [0.0], [0.0], (0.25, -1.5))
        assert out.shape == (1, 2) and out.tolist() == [[0.25, -1.5]]


def test_the_three_names_agree():
    g, d = smooth_grid(), perturbation(smooth_grid())
    R, Z, phi, _ = orbit(g, 1.15, 0.05, 0.4, 2.0, 0.1, 0.05)
    R[-3] = 1.7  # the last rows are NaN
    outs = [delta_X(g, d, R, Z, phi, (0.1, 0.2), name=n, max_step=0.02) for n in DELTA_NAMES]
    assert np.isfinite(outs[0][:-3]).all() and np.isnan(outs[0][-3:]).all()
    assert all(np.array_equal(o, outs[0], equal_nan=True) for o in outs[1:])


def test_displacement_signatures_and_docstrings():
    g = toroidal_grid()
    for name in DELTA_NAMES:  # all positional; the perturbation is the field itself
        out = getattr(ext, name)([1.2, 1.2], [0.0, 0.0], [0.0, 0.5], [0.0, 0.0], g.BR, g.BZ,
                                 g.BPhi, g.BR, g.BZ, g.BPhi, g.R, g.Z, g.Phi, 0.01)
        assert out.tolist() == [[0.0, 0.0], [0.0, 0.0]]
    doc = {n: getattr(ext, n).__doc__ for n in DELTA_NAMES}
    assert "max_step: typing.SupportsFloat | typing.SupportsIndex = 0.005" in doc[DELTA_NAMES[0]]
    assert "delta_X0:" in doc[DELTA_NAMES[0]] and "delta_X_cyc0:" in doc[DELTA_NAMES[2]]
    assert doc[DELTA_NAMES[0]].endswith(
        "Progress delta_X along an already sampled orbit using\n"
        "d(delta_X)/dphi = d(RBpol/Bphi)/d(R,Z) delta_X + delta(RBpol/Bphi).\n"
        "dBR, dBZ and dBPhi are first-order delta-B component arrays.\n")
    assert doc[DELTA_NAMES[1]].endswith(
        "Evolve an already closed periodic cycle displacement delta_X_cyc(phi).\n"
        "This intentionally uses the same inhomogeneous ODE as\n"
        "progress_delta_X_along_orbit; the difference is semantic: delta_X_cyc0\n"
        "is the periodic initial displacement from the cycle closure solve.\n")
    assert doc[DELTA_NAMES[2]].endswith(
        "Compatibility alias for evolve_delta_X_cycle_along_cycle.\n")


def test_registration_order():
    names = list(vars(ext))
    order = ["find_fixed_points_batch_span", *DELTA_NAMES, "trace_orbit_along_phi",
             "compute_cycle_perturbation_shift", "coil_circular_field"]
    idx = [names.index(n) for n in order]
    assert idx == sorted(idx)


STRIDED = lambda a: np.repeat(np.asarray(a, float), 2)[::2]


def delta_args(**over):
    g = toroidal_grid()
    a = dict(R_traj=[1.2, 1.2], Z_traj=[0.0, 0.0], phi_traj=[0.0, 0.5], dX0=[0.0, 0.0],
             BR=g.BR, BZ=g.BZ, BPhi=g.BPhi, dBR=g.BR, dBZ=g.BZ, dBPhi=g.BPhi, R_grid=g.R,
             Z_grid=g.Z, Phi_grid=g.Phi, max_step=0.005)
    a.update(over)
    return list(a.values())


@pytest.mark.parametrize("over, msg", [
    (dict(Z_traj=[0.0], dX0=[0.0], max_step=0.0),
     "R_traj, Z_traj and phi_traj must have the same length"),
    (dict(phi_traj=[0.0, 0.1, 0.2]), "R_traj, Z_traj and phi_traj must have the same length"),
    (dict(dX0=[0.0, 0.0, 0.0], max_step=np.nan), "delta_X0 must have length 2"),
    (dict(dX0=[[0.0, 0.0]], max_step=1.0), None),  # two elements in any shape
    (dict(max_step=0.0, dBR=np.zeros(3)), "max_step must be finite and positive"),
    (dict(max_step=-0.01), "max_step must be finite and positive"),
    (dict(max_step=np.nan), "max_step must be finite and positive"),
    (dict(max_step=np.inf), "max_step must be finite and positive"),
    (dict(dBPhi=np.zeros(3), BR=STRIDED(np.zeros(125))),
     "dBR, dBZ and dBPhi must each have size nR*nZ*nPhi"),
    (dict(BZ=np.zeros(124)), "BR, BZ and BPhi must each have size nR*nZ*nPhi"),
    (dict(R_grid=[1.0]), "R_grid, Z_grid and Phi_grid have invalid lengths"),
    (dict(R_traj=STRIDED([1.2, 1.2]), dBR=STRIDED(np.zeros(125))), "dBR must be C-contiguous"),
    (dict(R_traj=STRIDED([1.2, 1.2]), dX0=STRIDED([0, 0])), "delta_X0 must be C-contiguous"),
    (dict(R_traj=STRIDED([1.2, 1.2]), phi_traj=STRIDED([0.0, 0.5])),
     "phi_traj must be C-contiguous"),
    (dict(R_traj=STRIDED([1.2, 1.2])), "R_traj must be C-contiguous"),
    (dict(BR=STRIDED(np.zeros(125)), Phi_grid=STRIDED(np.linspace(0, 6.28, 5))),
     "Phi_grid must be C-contiguous"),
])
@pytest.mark.parametrize("name", DELTA_NAMES)
def test_displacement_argument_errors(name, over, msg):
    if msg is None:
        assert getattr(ext, name)(*delta_args(**over)).shape == (2, 2)
        return
    with pytest.raises(RuntimeError) as exc:
        getattr(ext, name)(*delta_args(**over))
    assert str(exc.value) == msg


# --- cycle perturbation shift -----------------------------------------------------

@pytest.mark.parametrize("span, dphi_out, offsets", [
    (1.0, 0.3, [0, 0.3, 0.6, 0.9, 1.0]),
    (-1.0, 0.3, [0, -0.3, -0.6, -0.9, -1.0]),
    (-1.0, -0.3, [0, -0.3, -0.6, -0.9, -1.0]),
    (0.05, 0.3, [0, 0.05]),
])
def test_cycle_rows_follow_the_line_and_its_tangent_map(span, dphi_out, offsets):
    """Rows at phi0 + k*dphi_out towards the sign of the span, the last one
    at the end; the line matches the orbit sampler and DP the span tangent
    map; dXpol is the difference of the lines traced in both fields."""
    g, d = smooth_grid(), perturbation(smooth_grid())
    eps = 1e-5
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(g, scaled(g, d, eps),
                                                             phi_span=span, dphi_out=dphi_out)
    n = len(offsets)
    assert R.shape == (n,) and DP.shape == (n, 4) and dXpol.shape == dXcyc.shape == (n, 2)
    assert dXcyc0.shape == (2,) and alive.dtype == np.int32 and alive.all()
    np.testing.assert_allclose(phi, 0.4 + np.array(offsets), rtol=0, atol=1e-12)
    Ro, Zo, _, _ = orbit(g, 1.15, 0.05, 0.4, span, dphi_out, 0.05)
    np.testing.assert_allclose(np.c_[R, Z], np.c_[Ro, Zo], rtol=0, atol=1e-13)
    assert (DP[0] == [1, 0, 0, 1]).all() and (dXpol[0] == 0).all()
    for k in range(1, n):
        M, _ = tangent_map(g, 1.15, 0.05, 0.4, phi[k] - 0.4)
        np.testing.assert_allclose(DP[k], M, rtol=0, atol=1e-8)
    Rp, Zp, _, _ = orbit(scaled(g, d, eps), 1.15, 0.05, 0.4, span, dphi_out, 0.05)
    np.testing.assert_allclose(dXpol, np.c_[Rp - R, Zp - Z], rtol=0, atol=1e-5 * eps)
    assert abs(dXpol[-1]).max() > 1e-3 * eps * abs(span)


def test_span_just_above_a_multiple_of_dphi_out():
    """2.1/0.7 rounds to just above 3: five rows, of which four are recorded
    (the third output angle lands within 1e-13 of the end)."""
    g, d = smooth_grid(), perturbation(smooth_grid())
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(
        g, scaled(g, d, 1e-4), phi0=0.0, phi_span=2.1, dphi_out=0.7)
    assert alive.tolist() == [1, 1, 1, 1, 0]
    np.testing.assert_allclose(phi[:4], [0, 0.7, 1.4, 2.1], rtol=0, atol=1e-12)
    for a in (R[4:], phi[4:], DP[4:], dXpol[4:], dXcyc[4:]):
        assert np.isnan(a).all()
    # the closure uses the end of the span
    M = DP[3].reshape(2, 2)
    np.testing.assert_allclose((np.eye(2) - M) @ dXcyc0, dXpol[3], rtol=1e-10, atol=0)


def test_zero_span_gives_the_start_row():
    g, d = smooth_grid(), perturbation(smooth_grid())
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(g, scaled(g, d, 0.1),
                                                             phi_span=0.0)
    assert (R.tolist(), Z.tolist(), phi.tolist(), alive.tolist()) == ([1.15], [0.05], [0.4], [1])
    assert DP.tolist() == [[1, 0, 0, 1]]
    assert (dXpol == 0).all() and (dXcyc == 0).all() and (dXcyc0 == 0).all()


@pytest.mark.parametrize("grid", [smooth_grid, toroidal_grid])
def test_identical_fields_give_no_shift(grid):
    """Also through a singular closure: in the toroidal field DP = I."""
    g = grid()
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(g, g, R0=1.2, phi_span=7.0)
    assert alive.all() and len(R) == 25
    assert (dXpol == 0).all() and (dXcyc == 0).all() and (dXcyc0 == 0).all()
    if grid is toroidal_grid:
        assert (DP == [1, 0, 0, 1]).all()


def test_singular_closure_with_a_source_has_no_periodic_shift():
    g = toroidal_grid()
    gp = fields.Grid(g.R, g.Z, g.Phi, g.BR + 1e-3, g.BZ, g.BPhi)
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(g, gp, R0=1.2, phi_span=2.0)
    assert (DP == [1, 0, 0, 1]).all() and alive.all()
    # delta_R grows by R*dBR/BPhi per radian
    np.testing.assert_allclose(dXpol[:, 0], 1.2e-3 * (phi - 0.4), rtol=1e-12, atol=1e-18)
    assert np.isnan(dXcyc0).all() and np.isnan(dXcyc).all()


def test_step_sign_and_fd_eps_change_nothing():
    g, d = smooth_grid(), perturbation(smooth_grid())
    gp = scaled(g, d, 1e-3)
    ref = cycle_shift(g, gp, phi_span=2.0)
    for kw in (dict(DPhi=-0.05), dict(fd_eps=1.0), dict(fd_eps=-3.0)):
        assert same(cycle_shift(g, gp, phi_span=2.0, **kw), ref)


def test_start_outside_the_grid():
    g, d = smooth_grid(), perturbation(smooth_grid())
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(g, scaled(g, d, 1e-3), R0=1.6)
    assert alive.tolist() == [1, 0, 0, 0, 0]
    assert (R[0], Z[0], phi[0]) == (1.6, 0.05, 0.4)
    assert DP[0].tolist() == [1, 0, 0, 1] and dXpol[0].tolist() == [0, 0]
    for a in (R[1:], Z[1:], DP[1:], dXpol[1:], dXcyc, dXcyc0):
        assert np.isnan(a).all()


def test_line_leaving_the_grid():
    # dR/dphi = 0.5*R: from R = 1 the line leaves R <= 1.5 at phi = 2 ln 1.5 = 0.81
    R_ax, Z_ax, P_ax = np.linspace(0.5, 1.5, 6), np.linspace(-0.5, 0.5, 3), np.linspace(0, 2 * np.pi, 3)
    g = fields.sample(lambda R, Z, p: (0.5 + 0 * R, 0 * R, 1.0 + 0 * R), R_ax, Z_ax, P_ax)
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(
        g, scaled(g, g, 1e-3), R0=1.0, Z0=0.0, phi0=0.0, phi_span=2.0, dphi_out=0.2)
    assert alive.tolist() == [1] * 5 + [0] * 6
    np.testing.assert_allclose(R[:5], np.exp(0.5 * phi[:5]), rtol=1e-6)
    # dR/dR0 = exp(phi/2) as well
    np.testing.assert_allclose(DP[:5, 0], np.exp(0.5 * phi[:5]), rtol=1e-6)
    assert np.isnan(R[5:]).all() and np.isnan(dXcyc0).all() and np.isnan(dXcyc).all()


@pytest.fixture(scope="module")
def chain_points():
    """An O point and an X point of the 3/2 chain, on 128 steps per turn."""
    g = island_grid()
    r_res, theta_O, theta_X = fields.island_chain()
    th = np.array([theta_O[0], theta_X[0]])
    h = 2 * np.pi / 128
    out = newton(g, 1.0 + r_res * np.cos(th), r_res * np.sin(th), m_turns=3, DPhi=h, tol=1e-12)
    assert out[3].tolist() == [1, 1] and out[7].tolist() == [0, 1]
    return g, h, out[0], out[1]


def chain_dB(R, Z, phi):
    x = R - 1.0
    return 0.02 * Z, 0.01 + 0.02 * x * np.cos(phi), 0.01 * x


@pytest.mark.parametrize("i", [0, 1], ids=["O point", "X point"])
def test_cycle_shift_matches_the_moved_fixed_point(chain_points, i):
    """dXcyc0 for the field + delta*dB is the shift of the periodic point found
    by Newton on that field, to first order in delta; carried once around the
    cycle by evolve_delta_X_cycle_along_cycle it returns to itself."""
    g, h, Rf, Zf = chain_points
    d = perturbation(g, chain_dB)
    delta = 1e-4
    gp = scaled(g, d, delta)
    moved = newton(gp, Rf[i], Zf[i], m_turns=3, DPhi=h, tol=1e-12)
    assert moved[3][0] == 1
    shift = np.array([moved[0][0] - Rf[i], moved[1][0] - Zf[i]])
    # output angles on the Newton step grid (every 8 steps)
    out = cycle_shift(g, gp, Rf[i], Zf[i], 0.0, 6 * np.pi, 2 * np.pi / 16, h)
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = out
    assert alive.all() and len(R) == 49
    assert np.hypot(R[-1] - Rf[i], Z[-1] - Zf[i]) < 1e-9
    assert np.linalg.norm(shift) > 1e-3 * delta
    np.testing.assert_allclose(dXcyc0, shift, rtol=0, atol=1e-3 * np.linalg.norm(shift))

    # dense samples for the straight-segment path of the propagator
    R, Z, phi, DP, dXpol, dXcyc, dXcyc0, alive = cycle_shift(g, gp, Rf[i], Zf[i], 0.0,
                                                             6 * np.pi, h / 4, h)
    assert alive.all()
    diff = fields.Grid(g.R, g.Z, g.Phi, gp.BR - g.BR, gp.BZ - g.BZ, gp.BPhi - g.BPhi)
    rows = delta_X(g, diff, R, Z, phi, dXcyc0, name="evolve_delta_X_cycle_along_cycle",
                   max_step=h)
    tol = 1e-3 * np.linalg.norm(dXcyc0)
    np.testing.assert_allclose(rows[-1], dXcyc0, rtol=0, atol=tol)
    np.testing.assert_allclose(rows, dXcyc, rtol=0, atol=tol)


def shift_args(**over):
    g = toroidal_grid()
    a = dict(R0=1.2, Z0=0.0, phi0=0.0, phi_span=1.0, dphi_out=0.5, DPhi=0.05, fd_eps=1e-4,
             BR_base=g.BR, BZ_base=g.BZ, BPhi_base=g.BPhi, BR_pert=g.BR, BZ_pert=g.BZ,
             BPhi_pert=g.BPhi, R_grid=g.R, Z_grid=g.Z, Phi_grid=g.Phi)
    a.update(over)
    return list(a.values())


ROWS_MSG = "the number of output rows (|phi_span| / |dphi_out| + 1) must be below 2^31"


@pytest.mark.parametrize("over, msg", [
    (dict(Z_grid=STRIDED(np.linspace(-0.5, 0.5, 5)), BR_pert=STRIDED(np.zeros(125))),
     "Z_grid must be C-contiguous"),
    (dict(BPhi_pert=STRIDED(np.ones(125)), dphi_out=0.0, BZ_pert=np.zeros(3)),
     "BPhi_pert must be C-contiguous"),
    (dict(BR_base=STRIDED(np.zeros(125)), BZ_base=STRIDED(np.zeros(125))),
     "BR_base must be C-contiguous"),
    (dict(dphi_out=0.0, phi_span=np.nan, DPhi=0.0), "dphi_out must be finite and non-zero"),
    (dict(dphi_out=-1e-14), "dphi_out must be finite and non-zero"),
    (dict(dphi_out=np.inf), "dphi_out must be finite and non-zero"),
    (dict(phi_span=np.nan, DPhi=0.0), "phi_span must be finite"),
    (dict(phi_span=-np.inf), "phi_span must be finite"),
    (dict(DPhi=0.0, phi_span=1e10, dphi_out=1e-3), "DPhi must be finite and non-zero"),
    (dict(DPhi=np.nan), "DPhi must be finite and non-zero"),
    (dict(DPhi=1e-15), "DPhi must be finite and non-zero"),
    (dict(phi_span=1e10, dphi_out=1e-3, phi0=np.nan), ROWS_MSG),
    (dict(phi_span=1e300, dphi_out=1e-13), ROWS_MSG),
    (dict(phi0=np.inf, BZ_pert=np.zeros(3)), "phi0 must be finite"),
    (dict(phi0=np.nan), "phi0 must be finite"),
    (dict(BZ_pert=np.zeros(124)), "BR_pert, BZ_pert and BPhi_pert must each have size nR*nZ*nPhi"),
    (dict(BPhi_base=np.ones(126)), "BR_base, BZ_base and BPhi_base must each have size nR*nZ*nPhi"),
    (dict(Phi_grid=[]), "R_grid, Z_grid and Phi_grid have invalid lengths"),
])
def test_cycle_shift_argument_errors(over, msg):
    with pytest.raises(RuntimeError) as exc:
        ext.compute_cycle_perturbation_shift(*shift_args(**over))
    assert str(exc.value) == msg


def test_cycle_shift_signature_and_docstring():
    out = ext.compute_cycle_perturbation_shift(*shift_args())
    assert len(out) == 8 and out[7].tolist() == [1, 1, 1]
    doc = ext.compute_cycle_perturbation_shift.__doc__
    assert "DPhi: typing.SupportsFloat | typing.SupportsIndex = 0.05" in doc
    assert "fd_eps: typing.SupportsFloat | typing.SupportsIndex = 0.0001" in doc
    assert doc.endswith(
        "Integrate the first-order field-line response along one cycle.\n"
        "Returns (R, Z, phi, DP[n,4], dXpol[n,2], dXcyc[n,2], dXcyc0[2], alive[n]).\n"
        "dXpol is the zero-initial particular solution; dXcyc is the periodic\n"
        "cycle displacement satisfying (I-DP) dXcyc0 = dXpol(end).\n")


def test_huge_start_angle_does_not_hang():
    """At phi0 = 1e17 (angle spacing 16) a step of 0.05 does not move phi: the
    line cannot be continued, so its rows after the first are NaN and there
    is no periodic shift."""
    code = (
        "import numpy as np; from quix import _quix_ext as ext, fields\n"
        "R, Z, P = np.linspace(0.5, 1.5, 5), np.linspace(-0.5, 0.5, 5), np.linspace(0, 2 * np.pi, 5)\n"
        "g = fields.sample(lambda R, Z, p: (0 * R, 0 * R, 1.0 + 0 * R), R, Z, P)\n"
        "out = ext.compute_cycle_perturbation_shift(1.2, 0.0, 1e17, 1000.0, 100.0, 0.05, 1e-4,\n"
        "    *g.field_args()[:3], g.BR, g.BZ + 0.1, g.BPhi, g.R, g.Z, g.Phi)\n"
        "print(out[7].tolist(), np.isnan(out[6]).all(), np.isnan(out[0][1:]).all())\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str([1] + [0] * 10) + " True True"
