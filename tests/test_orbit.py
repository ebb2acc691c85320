"""Orbit sampling with the m-turn tangent map (trace_orbit_along_phi)."""

import numpy as np
import pytest

from quix import _quix_ext as ext
from quix import fields

from tangent_helpers import (field_kw, island_grid, newton, smooth_grid, toroidal_grid)

NAN4 = [np.nan] * 4


def orbit(g, R0=1.15, Z0=0.05, phi0=0.4, phi_span=1.0, dphi_out=0.3, m=1, **kw):
    return ext.trace_orbit_along_phi(R0, Z0, phi0, phi_span, dphi_out, m, **kw, **field_kw(g))


@pytest.mark.parametrize("phi0, span, dphi_out, offsets, n_rows", [
    (0.4, 1.0, 0.3, [0, 0.3, 0.6, 0.9, 1.0], 5),
    (0.4, -1.0, 0.3, [0, -0.3, -0.6, -0.9, -1.0], 5),
    (0.4, -1.0, -0.3, [0, -0.3, -0.6, -0.9, -1.0], 5),
    # 2.1/0.7 rounds to just above 3: five rows, and the fourth output angle
    # lands within 1e-12 of the end, so the fifth stays empty
    (0.0, 2.1, 0.7, [0, 0.7, 1.4, 2.1], 5),
    (0.4, 0.0, 0.3, [0], 1),
    (0.4, 0.05, 0.3, [0, 0.05], 2),
])
def test_rows_and_output_angles(phi0, span, dphi_out, offsets, n_rows):
    R, Z, phi, DPm, alive = orbit(smooth_grid(), phi0=phi0, phi_span=span, dphi_out=dphi_out)
    assert R.shape == Z.shape == phi.shape == alive.shape == (n_rows,)
    assert DPm.shape == (n_rows, 4) and alive.dtype == np.int32
    k = len(offsets)
    np.testing.assert_allclose(phi[:k], phi0 + np.array(offsets), rtol=0, atol=1e-12)
    assert phi[0] == phi0 and R[0] == 1.15 and Z[0] == 0.05
    assert (alive[:k] == 1).all() and np.isfinite(DPm[:k]).all()
    assert (alive[k:] == 0).all()
    for a in (R[k:], Z[k:], phi[k:], DPm[k:]):
        assert np.isnan(a).all()


def reference_orbit(g, R0, Z0, phi0, phi_span, dphi_out, DPhi):
    """The sampling rule stepped with rk4_step_test."""
    n = int(np.ceil(abs(phi_span) / abs(dphi_out))) + 1
    sgn = 1.0 if phi_span >= 0 else -1.0
    end = phi0 + phi_span
    R, Z, phi = R0, Z0, phi0
    rows = [(R, Z)]
    nxt = phi0 + sgn * abs(dphi_out)
    while len(rows) < n:
        if (sgn > 0 and phi >= end - 1e-12) or (sgn < 0 and phi <= end + 1e-12):
            break
        target = min(nxt, end) if sgn > 0 else max(nxt, end)
        while (sgn > 0 and phi < target - 1e-12) or (sgn < 0 and phi > target + 1e-12):
            h = sgn * min(abs(DPhi), abs(target - phi))
            R, Z = ext.rk4_step_test(R, Z, phi, h, *g.field_args())
            phi = phi + h
        rows.append((R, Z))
        if abs(target - end) <= 1e-12:
            break
        nxt = nxt + sgn * abs(dphi_out)
    return np.array(rows)


@pytest.mark.parametrize("span, dphi_out, DPhi", [(2.5, 0.3, 0.07), (-3.1, 0.45, -0.04)])
def test_orbit_points_follow_the_field_line_step(span, dphi_out, DPhi):
    g = smooth_grid()
    R, Z, phi, DPm, alive = orbit(g, phi_span=span, dphi_out=dphi_out, DPhi=DPhi, m=0)
    ref = reference_orbit(g, 1.15, 0.05, 0.4, span, dphi_out, DPhi)
    assert alive.all() and len(ref) == len(R)
    assert np.array_equal(np.c_[R, Z], ref)
    assert (DPm == [1, 0, 0, 1]).all()  # m_turns_DPm = 0


def test_dpm_along_a_cycle_is_conjugate():
    """Along the period-3 orbit of an X point of the 3/2 chain, every sample's
    3-turn map is conjugate to the first one (same trace and determinant) and
    the orbit closes after three turns. With 128 steps per turn the samples
    (every 16 steps) and all integrations share one step grid, so this holds
    for the discrete maps to rounding."""
    g = island_grid()
    h = 2 * np.pi / 128
    r_res, _, theta_X = fields.island_chain()
    out = newton(g, 1.0 + r_res * np.cos(theta_X[0]), r_res * np.sin(theta_X[0]), m_turns=3,
                 DPhi=h)
    assert out[7][0] == 1
    R0, Z0 = out[0][0], out[1][0]
    R, Z, phi, DPm, alive = orbit(g, R0, Z0, 0.0, 6 * np.pi, np.pi / 4, m=3, DPhi=h)
    assert alive.all() and len(R) == 25
    assert np.hypot(R[-1] - R0, Z[-1] - Z0) < 1e-8
    np.testing.assert_allclose(DPm[0], out[4][0], rtol=0, atol=1e-12)
    tr = DPm[:, 0] + DPm[:, 3]
    det = DPm[:, 0] * DPm[:, 3] - DPm[:, 1] * DPm[:, 2]
    np.testing.assert_allclose(tr, tr[0], atol=1e-7)
    np.testing.assert_allclose(det, det[0], atol=1e-7)
    assert tr[0] > 2.3  # a saddle
    assert abs(DPm - DPm[0]).max() > 0.1  # while the matrices themselves differ


def test_negative_step_and_fd_eps():
    g = smooth_grid()
    ref = orbit(g, phi_span=2.0, DPhi=0.05)
    for kw in (dict(DPhi=-0.05), dict(fd_eps=1.0), dict(fd_eps=1e-12)):
        assert all(np.array_equal(a, b) for a, b in zip(orbit(g, phi_span=2.0, **kw), ref))


@pytest.mark.parametrize("m", [0, -2])
def test_non_positive_turns_give_identity(m):
    R, Z, phi, DPm, alive = orbit(smooth_grid(), m=m)
    assert alive.all() and (DPm == [1, 0, 0, 1]).all()


@pytest.mark.parametrize("m, dpm0", [(1, NAN4), (0, [1, 0, 0, 1])])
def test_start_outside_the_grid_writes_one_row(m, dpm0):
    R, Z, phi, DPm, alive = orbit(smooth_grid(), R0=1.6, m=m)
    assert alive.tolist() == [1, 0, 0, 0, 0]
    assert (R[0], Z[0], phi[0]) == (1.6, 0.05, 0.4)
    np.testing.assert_array_equal(DPm[0], dpm0)
    assert np.isnan(R[1:]).all() and np.isnan(DPm[1:]).all()


def test_line_leaving_the_grid_ends_the_sampling():
    # dR/dphi = 0.5*R: from R = 1 the line leaves R <= 1.5 at phi = 2 ln 1.5 = 0.81
    R_ax, Z_ax, P_ax = np.linspace(0.5, 1.5, 6), np.linspace(-0.5, 0.5, 3), np.linspace(0, 2 * np.pi, 3)
    g = fields.sample(lambda R, Z, p: (0.5 + 0 * R, 0 * R, 1.0 + 0 * R), R_ax, Z_ax, P_ax)
    R, Z, phi, DPm, alive = orbit(g, R0=1.0, Z0=0.0, phi0=0.0, phi_span=2.0, dphi_out=0.2, m=0)
    assert alive.tolist() == [1] * 5 + [0] * 6
    np.testing.assert_allclose(R[:5], np.exp(0.5 * phi[:5]), rtol=1e-6)
    assert np.isnan(R[5:]).all() and np.isnan(phi[5:]).all()


# --- arguments ----------------------------------------------------------------

@pytest.mark.parametrize("kw, msg", [
    (dict(dphi_out=0.0), "dphi_out must be finite and non-zero"),
    (dict(dphi_out=1e-15, DPhi=0.0), "dphi_out must be finite and non-zero"),
    (dict(dphi_out=np.nan), "dphi_out must be finite and non-zero"),
    (dict(DPhi=-1e-14), "DPhi must be finite and non-zero"),
    (dict(DPhi=np.inf, phi_span=np.nan), "DPhi must be finite and non-zero"),
    (dict(phi_span=np.nan), "phi_span must be finite"),
    (dict(phi_span=-np.inf, phi0=np.nan), "phi_span must be finite"),
    (dict(phi_span=1e10, dphi_out=1e-3),
     "the number of output rows (|phi_span| / |dphi_out| + 1) must be below 2^31"),
    (dict(phi_span=1e300, dphi_out=1e-13),
     "the number of output rows (|phi_span| / |dphi_out| + 1) must be below 2^31"),
    (dict(phi0=np.inf), "phi0 must be finite"),
])
def test_argument_errors(kw, msg):
    with pytest.raises(RuntimeError) as exc:
        orbit(smooth_grid(), **kw)
    assert str(exc.value) == msg


def test_grid_and_contiguity_errors():
    g = smooth_grid()
    short = fields.Grid(g.R, g.Z, g.Phi, g.BR[:-1], g.BZ, g.BPhi)
    with pytest.raises(RuntimeError, match="^BR, BZ and BPhi must each have size nR\\*nZ\\*nPhi$"):
        orbit(short)
    with pytest.raises(RuntimeError, match="^phi_span must be finite$"):
        orbit(short, phi_span=np.nan)
    strided = lambda a: np.repeat(a, 2)[::2]
    with pytest.raises(RuntimeError, match="^Phi_grid must be C-contiguous$"):
        orbit(fields.Grid(g.R, g.Z, strided(g.Phi), strided(g.BR), g.BZ, g.BPhi))
    with pytest.raises(RuntimeError, match="^BR must be C-contiguous$"):
        orbit(fields.Grid(g.R, g.Z, g.Phi, strided(g.BR), g.BZ, g.BPhi))


def test_positional_call_and_docstring():
    g = toroidal_grid()
    out = ext.trace_orbit_along_phi(1.2, 0.0, 0.0, 1.0, 0.5, 1, 0.05, 1e-4, *g.field_args())
    assert len(out) == 5 and out[4].tolist() == [1, 1, 1]
    assert ext.trace_orbit_along_phi.__doc__.endswith(
        "Integrate field line from (R0,Z0,phi0) for phi_span radians, outputting\n"
        "(R,Z,phi,DPm[n,4],alive[n]) at evenly-spaced phi_out intervals.\n"
        "DPm(φ)=DX_pol(φ,φ+2π·m_turns_DPm) via analytic DX_pol evolution — used for "
        "cycle visualisation.\n")


def test_huge_start_angle_does_not_hang():
    """At phi0 = 1e17 (angle spacing 16) a step of 0.05 does not move phi: the
    sampling stops after the start row instead of stepping forever."""
    import subprocess
    import sys
    code = (
        "import numpy as np; from quix import _quix_ext as ext, fields\n"
        "R, Z, P = np.linspace(0.5, 1.5, 5), np.linspace(-0.5, 0.5, 5), np.linspace(0, 2 * np.pi, 5)\n"
        "g = fields.sample(lambda R, Z, p: (0 * R, 0 * R, 1.0 + 0 * R), R, Z, P)\n"
        "out = ext.trace_orbit_along_phi(1.2, 0.0, 1e17, 1000.0, 100.0, 0, 0.05, 1e-4, *g.field_args())\n"
        "print(out[4].tolist())\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str([1] + [0] * 10)
