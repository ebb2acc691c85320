"""Orbit-sampled tangent evolution: compute_A_matrix_batch against analytic
derivatives, progress_DX_pol_along_orbit and evolve_DPm_along_cycle against
step-by-step references, against the tangent maps of traced orbits, their
edge cases and argument checks."""

import numpy as np
import pytest

from quix import _quix_ext as ext
from quix import fields

from tangent_helpers import field_kw, island_grid, newton, smooth_grid, tangent_map

B0 = 2.0


def poly_field(R, Z, phi):
    """BR, BZ bilinear in (R, Z) and BPhi constant: the trilinear interpolant
    is exact in R and Z on every phi plane, and g = (R*BR, R*BZ)/BPhi is at
    most quadratic in R and linear in Z, so central differences are exact."""
    x = R - 1.0
    BR = -0.8 * Z + 0.3 * x * np.cos(phi) + 0.4 * x * Z
    BZ = 0.8 * x - 0.2 * Z * np.sin(phi) + 0.1
    return BR, BZ, B0 + 0 * R


@pytest.fixture(scope="module")
def poly():
    return fields.sample(poly_field, np.linspace(0.5, 1.5, 11), np.linspace(-0.5, 0.5, 11),
                         np.linspace(0, 2 * np.pi, 33))


def const_grid(BR=0.0, BZ=0.0, BPhi=1.0):
    R, Z, P = np.linspace(0.5, 1.5, 5), np.linspace(-0.5, 0.5, 5), np.linspace(0, 2 * np.pi, 5)
    return fields.sample(lambda R, Z, p: (BR + 0 * R, BZ + 0 * R, BPhi + 0 * R), R, Z, P)


def A_matrix(g, R, Z, phi, **kw):
    return ext.compute_A_matrix_batch(np.atleast_1d(np.asarray(R, float)),
                                      np.atleast_1d(np.asarray(Z, float)),
                                      np.atleast_1d(np.asarray(phi, float)), **field_kw(g), **kw)


def progress(g, R, Z, phi, **kw):
    return ext.progress_DX_pol_along_orbit(np.asarray(R, float), np.asarray(Z, float),
                                           np.asarray(phi, float), **field_kw(g), **kw)


def evolve(g, R, Z, phi, D0):
    return ext.evolve_DPm_along_cycle(np.asarray(R, float), np.asarray(Z, float),
                                      np.asarray(phi, float), np.asarray(D0, float),
                                      **field_kw(g))


# --- compute_A_matrix_batch ------------------------------------------------------

def test_A_matrix_against_analytic_derivatives(poly):
    phi = poly.Phi[[0, 5, 11, 20]]
    R = np.array([1.0, 1.13, 0.77, 1.31])
    Z = np.array([0.0, -0.21, 0.34, 0.08])
    A = A_matrix(poly, R, Z, phi)
    assert A.shape == (4, 2, 2)
    BR, BZ, _ = poly_field(R, Z, phi)
    x = R - 1.0
    ref = np.stack([(BR + R * (0.3 * np.cos(phi) + 0.4 * Z)) / B0,
                    R * (-0.8 + 0.4 * x) / B0,
                    (BZ + R * 0.8) / B0,
                    R * (-0.2 * np.sin(phi)) / B0], axis=1).reshape(4, 2, 2)
    np.testing.assert_allclose(A, ref, rtol=0, atol=1e-10)
    # the stencil half-width only matters through rounding here
    np.testing.assert_allclose(A_matrix(poly, R, Z, phi, eps=1e-2), ref, rtol=0, atol=1e-12)


def test_A_matrix_stencil_leaving_the_grid(poly):
    A = A_matrix(poly, [1.5 - 5e-5, 1.2], [0.1, -0.5 + 5e-5], [0.3, 0.3])
    assert np.isnan(A[0][:, 0]).all() and np.isfinite(A[0][:, 1]).all()
    assert np.isnan(A[1][:, 1]).all() and np.isfinite(A[1][:, 0]).all()


@pytest.mark.parametrize("BPhi, expect", [(1.0, 0.0), (0.0, np.nan), (1e-31, np.nan)])
def test_A_matrix_of_a_toroidal_or_vanishing_field(BPhi, expect):
    A = A_matrix(const_grid(BPhi=BPhi), [1.0, 1.2], [0.0, 0.1], [0.0, 4.0])
    np.testing.assert_array_equal(A, np.full((2, 2, 2), expect))


def test_A_matrix_of_no_points(poly):
    assert A_matrix(poly, [], [], []).shape == (0, 2, 2)


# --- references --------------------------------------------------------------------

def ref_progress(g, R, Z, phi, max_step, n_sub=None):
    """The straight-path RK4 of dM/dphi = A M, with A from compute_A_matrix_batch."""
    M = np.eye(2)
    rows = [M]
    for k in range(1, len(R)):
        a = np.array([R[k - 1], Z[k - 1]])
        b = np.array([R[k], Z[k]])
        pa, pb = phi[k - 1], phi[k]
        d = pb - pa
        if abs(d) > 1e-30:
            n = n_sub or max(1, int(np.ceil(abs(d) / max_step)))
            h = d / n

            def A(p):
                x = a + (p - pa) / d * (b - a)
                return A_matrix(g, x[0], x[1], p)[0]

            p = pa
            for _ in range(n):
                K1 = A(p) @ M
                K2 = A(p + h / 2) @ (M + h / 2 * K1)
                K3 = A(p + h / 2) @ (M + h / 2 * K2)
                K4 = A(p + h) @ (M + h * K3)
                M = M + h / 6 * (K1 + 2 * K2 + 2 * K3 + K4)
                p = p + h
        rows.append(M)
    return np.array(rows)


def ref_evolve(g, R, Z, phi, D0, n_sub=None):
    """RK4 of d(D)/dphi = J D - D J with J at the earlier sample's (R, Z)."""
    D = np.asarray(D0, float).reshape(2, 2)
    rows = [D]
    for k in range(1, len(R)):
        d = phi[k] - phi[k - 1]
        if d > 0:
            n = n_sub or max(1, int(np.ceil(d / 0.005)))
            h = d / n
            p = phi[k - 1]
            for _ in range(n):
                J = A_matrix(g, R[k - 1], Z[k - 1], p)[0]
                Q = lambda X: J @ X - X @ J
                K1 = Q(D)
                K2 = Q(D + h / 2 * K1)
                K3 = Q(D + h / 2 * K2)
                K4 = Q(D + h * K3)
                D = D + h / 6 * (K1 + 2 * K2 + 2 * K3 + K4)
                p = p + h
        rows.append(D)
    return np.array(rows).reshape(-1, 4)


# Samples that step forwards (1.02: three sub-steps of 0.34 at max_step 0.5),
# repeat an angle, and step backwards.
SAMPLES = (np.array([1.1, 1.2, 1.25, 1.05, 0.95]),
           np.array([0.05, -0.1, 0.2, 0.15, -0.2]),
           np.array([0.3, 1.32, 1.32, 0.9, 0.6]))


def test_progress_takes_equal_sub_steps_along_the_straight_path(poly):
    R, Z, phi = SAMPLES
    X = progress(poly, R, Z, phi, max_step=0.5)
    assert X.shape == (5, 2, 2)
    ref = ref_progress(poly, R, Z, phi, 0.5)
    np.testing.assert_allclose(X, ref, rtol=0, atol=1e-12)
    assert np.array_equal(X[2], X[1])  # repeated angle
    assert np.array_equal(X[0], np.eye(2))
    # the sub-step count matters at this step size: 2 or 4 steps differ
    for n in (2, 4):
        assert abs(ref_progress(poly, R[:2], Z[:2], phi[:2], 0.5, n_sub=n)[1] - X[1]).max() > 1e-6


def test_progress_default_step(poly):
    R, Z, phi = SAMPLES
    X = progress(poly, R, Z, phi)
    assert np.array_equal(X, progress(poly, R, Z, phi, max_step=0.005))
    np.testing.assert_allclose(X, ref_progress(poly, R, Z, phi, 0.005), rtol=0, atol=1e-12)


def test_evolve_holds_the_earlier_sample_and_takes_equal_sub_steps(poly):
    R, Z, _ = SAMPLES
    phi = np.array([0.3, 0.3101, 0.3101, 0.2, 0.1])  # 0.0101: three sub-steps
    D0 = [1.3, 0.4, -0.7, 0.9]
    D = evolve(poly, R, Z, phi, D0)
    assert D.shape == (5, 4)
    ref = ref_evolve(poly, R, Z, phi, D0)
    np.testing.assert_allclose(D, ref, rtol=0, atol=1e-12)
    assert np.array_equal(D[0], D0)
    # repeated and decreasing angles carry D over unchanged
    assert np.array_equal(D[2], D[1]) and np.array_equal(D[4], D[1])
    for n in (2, 4):
        assert abs(ref_evolve(poly, R[:2], Z[:2], phi[:2], D0, n_sub=n)[1] - D[1]).max() > 1e-7
    # the position of the later sample would give another result
    later = ref_evolve(poly, R[1::-1], Z[1::-1], phi[:2], D0)
    assert abs(later[1] - D[1]).max() > 1e-4


# --- against traced orbits ---------------------------------------------------------

def test_progress_matches_the_tangent_map_of_the_traced_orbit():
    """On an orbit sampled by trace_orbit_along_phi, DX_pol from sample 0
    matches the span tangent map of the Newton kernel at every sample and
    the one-turn DPm of the sampler at the end, to second order in the
    sample spacing (the straight path between samples is a chord)."""
    g = smooth_grid()
    errors = []
    for dphi_out in (0.1, 0.05):
        R, Z, phi, DPm, alive = ext.trace_orbit_along_phi(1.15, 0.05, 0.0, 2 * np.pi,
                                                          dphi_out, 1, DPhi=0.01,
                                                          **field_kw(g))
        assert alive.all()
        X = progress(g, R, Z, phi).reshape(-1, 4)
        err = abs(X[-1] - DPm[0]).max()
        for j in range(1, len(R), 9):
            T, _ = tangent_map(g, 1.15, 0.05, 0.0, phi[j], DPhi=0.01)
            err = max(err, abs(X[j] - T).max())
        errors.append(err)
    assert abs(DPm[0] - [1, 0, 0, 1]).max() > 0.5  # a map far from the identity
    assert errors[1] < 1e-4 and errors[1] < errors[0] / 3


@pytest.fixture(scope="module")
def x_cycle():
    """The period-3 orbit through an X point of the 3/2 chain of island_field."""
    g = island_grid()
    h = 2 * np.pi / 128
    r_res, _, theta_X = fields.island_chain()
    out = newton(g, 1.0 + r_res * np.cos(theta_X[0]), r_res * np.sin(theta_X[0]), m_turns=3,
                 DPhi=h)
    assert out[7][0] == 1
    return g, out[0][0], out[1][0], out[4][0], h


def test_evolve_along_a_cycle(x_cycle):
    """DPm carried along the cycle keeps its trace (the commutator equation
    has traceless slopes) and approaches the m-turn maps that the sampler
    integrates at every sample, to first order in the sample spacing (the
    position is held at the earlier sample)."""
    g, R0, Z0, DPm0, h = x_cycle
    errors = []
    for dphi_out in (np.pi / 16, np.pi / 64):
        R, Z, phi, DPm, alive = ext.trace_orbit_along_phi(R0, Z0, 0.0, 6 * np.pi, dphi_out, 3,
                                                          DPhi=h, **field_kw(g))
        assert alive.all()
        np.testing.assert_allclose(DPm[0], DPm0, rtol=0, atol=1e-12)
        D = evolve(g, R, Z, phi, DPm0)
        assert np.array_equal(D[0], DPm0)
        trace = D[:, 0] + D[:, 3]
        np.testing.assert_allclose(trace, DPm0[0] + DPm0[3], rtol=1e-13)
        errors.append(abs(D - DPm).max())
    assert abs(DPm - DPm0).max() > 5  # the maps themselves change a lot
    assert errors[1] < errors[0] / 3


# --- edge cases ----------------------------------------------------------------------

def test_single_and_no_samples(poly):
    X = progress(poly, [1.1], [0.0], [0.3])
    assert X.shape == (1, 2, 2) and np.array_equal(X[0], np.eye(2))
    D = evolve(poly, [1.1], [0.0], [0.3], [1.5, 2.0, -0.5, 0.0])
    assert D.tolist() == [[1.5, 2.0, -0.5, 0.0]]
    assert progress(poly, [], [], []).shape == (0, 2, 2)
    assert evolve(poly, [], [], [], [1, 0, 0, 1]).shape == (0, 4)


@pytest.mark.parametrize("coord", [0, 1, 2])
def test_progress_nan_sample(poly, coord):
    samples = [np.array([1.1, 1.12, 1.14, 1.16, 1.18]), np.array([0.0, 0.02, 0.04, 0.06, 0.08]),
               np.array([0.0, 0.1, 0.2, 0.3, 0.4])]
    samples[coord][3] = np.nan
    X = progress(poly, *samples)
    assert np.isfinite(X[:3]).all() and np.isnan(X[3:]).all()


@pytest.mark.parametrize("phi, max_step, n_ok", [
    ([0.0, 0.5, 1e300], 0.005, 2),            # 2e302 sub-steps
    ([0.0, 0.5, 1.0], 1e-300, 1),             # 5e299 sub-steps
    ([0.0, 0.5, 0.5 + 2**31 * 1e-3], 1e-3, 2),  # 2^31 sub-steps: beyond 32 bits
    ([0.0, 1.7e308, -1.7e308], 0.005, 1),     # the count overflows to +inf
    ([0.0, -1.7e308, 1.7e308], 1e307, 2),     # the difference overflows to +inf
])
def test_progress_sub_step_count_beyond_32_bits(phi, max_step, n_ok):
    X = progress(const_grid(), [1.0, 1.0, 1.0], [0.0, 0.0, 0.0], phi, max_step=max_step)
    assert np.isfinite(X[:n_ok]).all() and np.isnan(X[n_ok:]).all()


def test_progress_path_leaving_the_grid(poly):
    X = progress(poly, [1.2, 1.4, 1.6, 1.4], [0.0, 0.0, 0.0, 0.0], [0.0, 0.1, 0.2, 0.3])
    assert np.isfinite(X[:2]).all() and np.isnan(X[2:]).all()


@pytest.mark.parametrize("bad, n_ok", [
    (np.nan, 2), (np.inf, 2), (-np.inf, 2),
    (1e8, 2),  # 2e10 sub-steps of 0.005
])
def test_evolve_stops_at_a_non_finite_or_huge_angle_step(poly, bad, n_ok):
    R, Z = [1.1, 1.12, 1.14, 1.16], [0.0, 0.02, 0.04, 0.06]
    D = evolve(poly, R, Z, [0.0, 0.1, bad, 0.3], [1.3, 0.4, -0.7, 0.9])
    assert np.isfinite(D[:n_ok]).all() and np.isnan(D[n_ok:]).all()


def test_evolve_nan_position_leaves_dpm_unchanged(poly):
    R, Z, phi = [1.1, np.nan, 1.14, 1.16], [0.0, 0.02, 0.04, 0.06], [0.0, 0.1, 0.2, 0.3]
    D = evolve(poly, R, Z, phi, [1.3, 0.4, -0.7, 0.9])
    assert np.isfinite(D).all()
    assert np.array_equal(D[2], D[1]) and not np.array_equal(D[3], D[2])


def test_poloidal_field_free_samples():
    g = const_grid()
    R, Z, phi = [0.7, 1.1, 1.3], [0.2, -0.1, 0.3], [0.0, 2.5, 1.0]
    assert (A_matrix(g, R, Z, phi) == 0).all()
    assert (progress(g, R, Z, phi) == np.eye(2)).all()
    assert (evolve(g, R, Z, phi, [2.0, 1.0, 0.5, 0.75]) == [2.0, 1.0, 0.5, 0.75]).all()
    # where |BPhi| <= 1e-12 DPm is carried over as it is, even a non-finite one
    D0 = [np.inf, 1.0, 0.0, 1.0]
    assert (evolve(const_grid(BPhi=0.0), R, Z, [0.0, 0.5, 1.0], D0) == D0).all()
    assert (progress(const_grid(BPhi=1e-13), R, Z, phi) == np.eye(2)).all()


# --- argument checks ---------------------------------------------------------------

def strided(a):
    return np.repeat(np.asarray(a, float), 2)[::2]


S3 = ([1.1, 1.2, 1.3], [0.0, 0.1, 0.2], [0.0, 0.1, 0.2])


@pytest.mark.parametrize("R, Z, phi, kw, msg", [
    (S3[0], S3[1][:2], S3[2], {}, "R_traj, Z_traj and phi_traj must have the same length"),
    (S3[0], S3[1], S3[2] + [0.3], dict(max_step=0.0),
     "R_traj, Z_traj and phi_traj must have the same length"),
    (*S3, dict(max_step=0.0), "max_step must be finite and positive"),
    (*S3, dict(max_step=-0.1), "max_step must be finite and positive"),
    (*S3, dict(max_step=np.nan), "max_step must be finite and positive"),
    (*S3, dict(max_step=np.inf), "max_step must be finite and positive"),
])
def test_progress_argument_errors(poly, R, Z, phi, kw, msg):
    with pytest.raises(RuntimeError) as exc:
        progress(poly, R, Z, phi, **kw)
    assert str(exc.value) == msg


@pytest.mark.parametrize("R, Z, phi, D0, msg", [
    (S3[0], S3[1], S3[2][:2], [1, 0], "R_traj, Z_traj and phi_traj must have the same length"),
    (*S3, [1, 0, 0], "DPm_init must have length 4"),
    (*S3, [], "DPm_init must have length 4"),
])
def test_evolve_argument_errors(poly, R, Z, phi, D0, msg):
    with pytest.raises(RuntimeError) as exc:
        evolve(poly, R, Z, phi, D0)
    assert str(exc.value) == msg


def test_evolve_reads_the_first_four_values_of_a_longer_dpm_init(poly):
    D = evolve(poly, *S3, [[1.3, 0.4], [-0.7, 0.9], [5.0, 6.0]])
    assert np.array_equal(D, evolve(poly, *S3, [1.3, 0.4, -0.7, 0.9]))


def test_A_matrix_argument_errors(poly):
    g = poly
    kw = field_kw(g)
    with pytest.raises(RuntimeError, match="^R_arr, Z_arr and phi_arr must have the same length$"):
        ext.compute_A_matrix_batch(np.ones(3), np.ones(2), np.ones(3), **kw)
    with pytest.raises(RuntimeError, match="^R_arr, Z_arr and phi_arr must have the same length$"):
        ext.compute_A_matrix_batch(np.ones(3), np.ones(3), np.ones(4), **kw)
    # contiguity of the field arrays first, in parameter order
    for names, first in [(("BPhi", "BZ"), "BPhi"), (("BR", "Phi_grid"), "BR"),
                         (("Z_grid", "Phi_grid"), "Z_grid")]:
        bad = dict(kw, **{n: strided(kw[n]) for n in names})
        with pytest.raises(RuntimeError, match=f"^{first} must be C-contiguous$"):
            ext.compute_A_matrix_batch(np.ones(3), np.ones(2), strided(np.ones(3)), **bad)
    # then the lengths, the grid sizes and the points' contiguity, in that order
    short = dict(kw, BZ=g.BZ[:-1])
    with pytest.raises(RuntimeError, match="^R_arr, Z_arr and phi_arr must have the same length$"):
        ext.compute_A_matrix_batch(strided(np.ones(3)), np.ones(2), np.ones(3), **short)
    with pytest.raises(RuntimeError, match=r"^BR, BZ and BPhi must each have size nR\*nZ\*nPhi$"):
        ext.compute_A_matrix_batch(strided(np.ones(3)), np.ones(3), np.ones(3), **short)
    for i, name in enumerate(("R_arr", "Z_arr", "phi_arr")):
        pts = [np.ones(3)] * 3
        pts[i] = strided(np.ones(3))
        if i < 2:
            pts[2] = strided(np.ones(3))
        with pytest.raises(RuntimeError, match=f"^{name} must be C-contiguous$"):
            ext.compute_A_matrix_batch(*pts, **kw)


@pytest.mark.parametrize("fn", ["progress", "evolve"])
def test_grid_and_contiguity_errors(poly, fn):
    g = poly
    call = (lambda h, R=S3[0], Z=S3[1], phi=S3[2], **kw: progress(h, R, Z, phi, **kw)) \
        if fn == "progress" else \
        (lambda h, R=S3[0], Z=S3[1], phi=S3[2], D0=(1, 0, 0, 1): evolve(h, R, Z, phi, D0))
    short = fields.Grid(g.R, g.Z, g.Phi, g.BR, g.BZ, g.BPhi[:-1])
    with pytest.raises(RuntimeError, match=r"^BR, BZ and BPhi must each have size nR\*nZ\*nPhi$"):
        call(short)
    with pytest.raises(RuntimeError, match="^R_grid, Z_grid and Phi_grid have invalid lengths$"):
        call(fields.Grid(g.R, g.Z, g.Phi[:0], g.BR, g.BZ, g.BPhi))
    with pytest.raises(RuntimeError, match="^R_traj, Z_traj and phi_traj must have the same length$"):
        call(short, Z=S3[1][:2])
    with pytest.raises(RuntimeError, match="^Phi_grid must be C-contiguous$"):
        call(fields.Grid(g.R, g.Z, strided(g.Phi), g.BR, g.BZ, g.BPhi), R=strided(S3[0]))
    with pytest.raises(RuntimeError, match="^BR must be C-contiguous$"):
        call(fields.Grid(g.R, g.Z, g.Phi, strided(g.BR), g.BZ, g.BPhi), R=strided(S3[0]))
    with pytest.raises(RuntimeError, match="^phi_traj must be C-contiguous$"):
        call(g, R=strided(S3[0]), phi=strided(S3[2]))
    with pytest.raises(RuntimeError, match="^R_traj must be C-contiguous$"):
        call(g, R=strided(S3[0]))
    if fn == "evolve":
        with pytest.raises(RuntimeError, match="^DPm_init must be C-contiguous$"):
            call(g, R=strided(S3[0]), D0=strided([1, 0, 0, 1]))
        with pytest.raises(RuntimeError, match="^DPm_init must have length 4$"):
            call(short, D0=[1, 0, 0])


def test_docstrings_and_defaults(poly):
    assert ext.compute_A_matrix_batch.__doc__.endswith(
        "Compute the 2x2 A-matrix at N orbit points using C++ trilinear interpolation.\n"
        "Returns ndarray of shape (N, 2, 2).\n"
        "A[k] = [[dg0/dR, dg0/dZ], [dg1/dR, dg1/dZ]] where g=[R*BR/BPhi, R*BZ/BPhi].\n")
    assert ext.progress_DX_pol_along_orbit.__doc__.endswith(
        "Progress DX_pol(phi_e, phi_s) along an already sampled orbit.\n"
        "Returns ndarray of shape (N, 2, 2), with DX_pol[0] = identity.\n"
        "The orbit samples are used as the path; this does not retrace field lines.\n")
    assert ext.evolve_DPm_along_cycle.__doc__.endswith(
        "Integrate DPm along a known cycle orbit using the commutator ODE\n"
        "d(DPm)/dφ = J·DPm - DPm·J.  Requires only the orbit (R,Z,φ) and\n"
        "initial DPm from Newton at φ=0 — no additional field-line tracing.\n")
    pts = [np.array(a) for a in S3]
    assert np.array_equal(ext.compute_A_matrix_batch(*pts, *poly.field_args()),
                          ext.compute_A_matrix_batch(*pts, *poly.field_args(), 1e-4))
    assert np.array_equal(ext.progress_DX_pol_along_orbit(*pts, *poly.field_args()),
                          ext.progress_DX_pol_along_orbit(*pts, *poly.field_args(), 0.005))
