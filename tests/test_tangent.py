"""Tangent-map integration: DX_pol against finite differences of the traced
map, the analytic twist map of circular flux surfaces, and the C++ kernel
checks (bit-identity with separate interpolations, step sequence, interval
edge cases, eigenvalues and classification)."""

import numpy as np
import pytest

from quix import _quix_ext as ext

from conftest import needs_cxx, run_cpp_check
from tangent_helpers import (circular_grid, newton, smooth_grid, span_map, tangent_map,
                             toroidal_grid, field_kw)


@needs_cxx
def test_cpp_tangent_checks(tmp_path):
    """Slopes, Jacobian and coupled RK4 step bit-identical to a literal
    transcription on separate interp3d_grad calls (grids with NaN, inf and
    vanishing BPhi samples); span +-0.12 with DPhi +-0.05 stepped as 0.05,
    0.05, 0.02; span and DPhi guards; identity for a toroidal field and for
    m_turns <= 0; leaving the grid; eig_abs_2x2 and the classification table,
    including a near-parabolic DPm."""
    run_cpp_check(tmp_path, "tangent_check", ['field/field.cpp', 'tangent/tangent.cpp', 'tangent/newton.cpp', 'tangent/classify.cpp'], flags=('-pthread', '-DQUIX_NO_LANE_KERNELS'))


def central_difference(g, R, Z, phi, span, eps=1e-6):
    mR, mZ = span_map(g, [R + eps, R - eps, R, R], [Z, Z, Z + eps, Z - eps], phi, span)
    return np.array([(mR[0] - mR[1]), (mR[2] - mR[3]), (mZ[0] - mZ[1]),
                     (mZ[2] - mZ[3])]) / (2 * eps)


@pytest.mark.parametrize("span", [2 * np.pi, 4 * np.pi, 1.3, -0.7])
@pytest.mark.parametrize("R, Z, phi", [(1.15, 0.05, 0.3), (0.9, -0.12, 4.0)])
def test_span_tangent_map_matches_finite_differences(span, R, Z, phi):
    g = smooth_grid()
    DPm, residual = tangent_map(g, R, Z, phi, span)
    assert abs(DPm).max() > 0.1 and abs(DPm - np.eye(2).ravel()).max() > 0.1
    np.testing.assert_allclose(DPm, central_difference(g, R, Z, phi, span), rtol=0, atol=1e-8)
    # the residual is the distance the traced map moves the seed
    mR, mZ = span_map(g, [R], [Z], phi, span)
    assert residual == pytest.approx(np.hypot(mR[0] - R, mZ[0] - Z), abs=1e-12)


@pytest.mark.parametrize("m_turns", [1, 2])
def test_turn_tangent_maps_match_finite_differences(m_turns):
    """m-turn DX_pol from the Newton kernel (at its seed) and from the orbit
    sampler (at every sample of an orbit) against the traced m-turn map."""
    g = smooth_grid()
    out = newton(g, 1.1, 0.1, phi_section=0.5, m_turns=m_turns, tol=np.inf)
    fd = central_difference(g, 1.1, 0.1, 0.5, 2 * np.pi * m_turns)
    np.testing.assert_allclose(out[4][0], fd, rtol=0, atol=1e-8)

    R, Z, phi, DPm, alive = ext.trace_orbit_along_phi(1.1, 0.1, 0.5, 1.2, 0.4, m_turns,
                                                      **field_kw(g))
    assert alive.tolist() == [1, 1, 1, 1]
    for j in range(4):
        fd = central_difference(g, R[j], Z[j], phi[j], 2 * np.pi * m_turns)
        np.testing.assert_allclose(DPm[j], fd, rtol=0, atol=1e-8)


def test_negative_step_behaves_like_its_magnitude():
    g = smooth_grid()
    a = tangent_map(g, 1.15, 0.05, 0.3, -0.9, DPhi=0.05)
    b = tangent_map(g, 1.15, 0.05, 0.3, -0.9, DPhi=-0.05)
    assert np.array_equal(a[0], b[0]) and a[1] == b[1]


@pytest.mark.parametrize("m_turns", [1, 2])
@pytest.mark.parametrize("r", [0.1, 0.25])
def test_twist_map_of_circular_surfaces(r, m_turns):
    """circular_field turns every circle by w(r) = 2*pi*m/q(r) in m turns; the
    tangent map of x -> rot(w(r)) x has determinant 1 and trace
    2 cos w - r w'(r) sin w, the same at every point of the circle."""
    g = circular_grid()
    q0, q2 = 1.1, 1.5
    q = q0 + q2 * r * r
    w = 2 * np.pi * m_turns / q
    dw = -2 * np.pi * m_turns * 2 * q2 * r / q ** 2
    R, Z, phi, DPm, alive = ext.trace_orbit_along_phi(1.0 + r, 0.0, 0.0, 2 * np.pi, 0.5,
                                                      m_turns, **field_kw(g))
    assert alive.all()
    np.testing.assert_allclose(np.hypot(R - 1.0, Z), r, atol=5e-4)
    det = DPm[:, 0] * DPm[:, 3] - DPm[:, 1] * DPm[:, 2]
    np.testing.assert_allclose(det, 1.0, atol=3e-3)
    np.testing.assert_allclose(DPm[:, 0] + DPm[:, 3], 2 * np.cos(w) - r * dw * np.sin(w),
                               atol=0.02 * m_turns)


def test_toroidal_field_gives_the_identity():
    g = toroidal_grid()
    out = newton(g, [0.8, 1.3], [0.2, -0.4], phi_section=1.0, m_turns=2)
    assert out[3].tolist() == [1, 1]
    assert out[0].tolist() == [0.8, 1.3] and out[1].tolist() == [0.2, -0.4]
    assert (out[2] == 0).all()
    assert (out[4] == [1.0, 0.0, 0.0, 1.0]).all()
    assert (out[5] == 1.0).all() and (out[6] == 0.0).all() and (out[7] == 0).all()
    R, Z, phi, DPm, alive = ext.trace_orbit_along_phi(1.2, 0.1, 0.0, -3.0, 1.0, 1,
                                                      **field_kw(g))
    assert (R == 1.2).all() and (Z == 0.1).all() and alive.all()
    assert (DPm == [1.0, 0.0, 0.0, 1.0]).all()
