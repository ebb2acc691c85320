"""Cumulative tangent-map growth (trace_poincare_dpk_growth and its wall
variant): row layout, DP^k against independent references (the span-map
tangent map, an exponential drift, the twist map of circular surfaces),
exponential growth in a chaotic layer against linear growth on good
surfaces, the wall crossing and its term codes, and the argument checks."""

import subprocess
import sys

import numpy as np
import pytest

from quix import _quix_ext as ext
from quix import fields

from conftest import needs_cxx, run_cpp_check
from tangent_helpers import circular_grid, field_kw, span_map, tangent_map, toroidal_grid

TWO_PI = 2 * np.pi
@needs_cxx
def test_cpp_kernel_checks(tmp_path):
    """The kernels called directly: the DP^k guards (rows filled, nothing
    traced, no wall test), the row capacity n_out, and the propagators'
    fallback step and empty inputs."""
    run_cpp_check(tmp_path, "dpk_check", ['field/field.cpp', 'field/wall.cpp', 'tangent/tangent.cpp', 'tangent/dpk.cpp', 'tangent/propagate.cpp', 'tangent/classify.cpp'], flags=('-DQUIX_NO_LANE_KERNELS',))


def dpk(g, R0=1.2, Z0=0.0, phi0=0.0, max_returns=3, **kw):
    return ext.trace_poincare_dpk_growth(R0, Z0, phi0, max_returns, **kw, **field_kw(g))


def square_wall(R_out=1.33, R_in=0.6, Z_half=0.4):
    """One polygon (a rectangle) used at every angle, as a ToroidalWall."""
    R = np.array([[R_in, R_out, R_out, R_in]])
    Z = np.array([[-Z_half, -Z_half, Z_half, Z_half]])
    return dict(wall_phi_centers=np.array([0.0]), wall_R=R, wall_Z=Z)


def dpk_wall(g, R0=1.0, Z0=0.0, phi0=0.0, max_returns=3, wall=None, **kw):
    return ext.trace_poincare_dpk_growth_twall(R0, Z0, phi0, max_returns, **kw,
                                               **field_kw(g), **(wall or square_wall()))


C_DRIFT = 0.01


def drift_grid():
    """BR = c, BZ = 0, BPhi = 1 (exact under trilinear interpolation): the
    line R = R0*exp(c*phi) drifts outwards and DX_pol = diag(exp(c*phi), 1).
    From R0 = 1 it crosses R = 1.33 at phi = ln(1.33)/c (return 4.54) and
    leaves the grid R <= 1.5 at phi = ln(1.5)/c (return 6.45)."""
    R, Z, P = np.linspace(0.5, 1.5, 5), np.linspace(-0.5, 0.5, 5), np.linspace(0, TWO_PI, 3)
    return fields.sample(lambda R, Z, p: (C_DRIFT + 0 * R, 0 * R, 1.0 + 0 * R), R, Z, P)


def assert_unrecorded(out, rows):
    k, R, Z, phi, DPk, eig, alive = out[:7]
    assert (k[rows] == 0).all() and (alive[rows] == 0).all()
    for a in (R[rows], Z[rows], phi[rows], DPk[rows], eig[rows]):
        assert np.isnan(a).all()


def assert_drift_rows(out, ks, phi0=0.0, R0=1.0):
    """Rows 0 .. len(ks)-1 hold returns ks of the exponential drift."""
    k, R, Z, phi, DPk, eig, alive = out[:7]
    n = len(ks)
    assert k[:n].tolist() == list(ks) and (alive[:n] == 1).all()
    ks = np.asarray(ks)
    assert np.array_equal(phi[:n], ks * TWO_PI + phi0)
    growth = np.exp(C_DRIFT * ks * TWO_PI)
    np.testing.assert_allclose(R[:n], R0 * growth, rtol=1e-11)
    assert (Z[:n] == 0).all()
    np.testing.assert_allclose(DPk[:n, 0], growth, rtol=1e-11)
    np.testing.assert_allclose(DPk[:n, 1:], np.tile([0.0, 0.0, 1.0], (n, 1)), rtol=0,
                               atol=1e-12)
    np.testing.assert_allclose(eig[:n, 0], growth, rtol=1e-11)
    np.testing.assert_allclose(eig[:n, 1], 1.0, rtol=1e-12)


# --- rows ------------------------------------------------------------------------

@pytest.mark.parametrize("max_returns, stride, ks, n_rows", [
    (10, 3, [3, 6, 9], 4),   # the ceiling leaves the last row unrecorded
    (6, 2, [2, 4, 6], 3),
    (5, 7, [], 1),           # stride beyond max_returns: one row, never recorded
    (4, 1, [1, 2, 3, 4], 4),
    (0, 1, [], 0),
])
@pytest.mark.parametrize("variant", ["plain", "wall"])
def test_rows_follow_the_record_stride(max_returns, stride, ks, n_rows, variant):
    # from R0 = 0.7 the drift reaches R = 1.45 only during return 12
    g = drift_grid()
    if variant == "plain":
        out = dpk(g, R0=0.7, max_returns=max_returns, record_stride=stride)
    else:
        out = dpk_wall(g, R0=0.7, max_returns=max_returns, record_stride=stride,
                       wall=square_wall(R_out=1.45))
        assert out[8].dtype == np.int32 and out[8].tolist() == [0]
        assert out[7].shape == (4,) and np.isnan(out[7]).all()
    k, R, Z, phi, DPk, eig, alive = out[:7]
    assert k.shape == R.shape == Z.shape == phi.shape == alive.shape == (n_rows,)
    assert DPk.shape == (n_rows, 4) and eig.shape == (n_rows, 2)
    assert k.dtype == alive.dtype == np.int32
    assert_drift_rows(out, ks, R0=0.7)
    assert_unrecorded(out, slice(len(ks), None))


def test_rows_match_the_span_map_and_its_tangent_map():
    """Row k against one integration of k*return_period by the span-map
    tracer and by the Newton kernel's span tangent map (steps that divide the
    return period, so both walk the same step grid)."""
    g = circular_grid()
    h = TWO_PI / 128
    for period in (TWO_PI, -TWO_PI):
        k, R, Z, phi, DPk, eig, alive = dpk(g, 1.2, 0.05, 0.3, 12, return_period=period,
                                            DPhi=h)
        assert alive.all()
        for kk in (1, 5, 12):
            T, _ = tangent_map(g, 1.2, 0.05, 0.3, kk * period, DPhi=h)
            mR, mZ = span_map(g, [1.2], [0.05], 0.3, kk * period, DPhi=h)
            np.testing.assert_allclose(DPk[kk - 1], T, rtol=0, atol=1e-10)
            assert R[kk - 1] == pytest.approx(mR[0], abs=1e-12)
            assert Z[kk - 1] == pytest.approx(mZ[0], abs=1e-12)
        assert np.array_equal(phi, np.arange(1, 13) * period + 0.3)
        # eigenvalue magnitudes of each recorded DP^k
        lam = np.abs(np.linalg.eigvals(DPk.reshape(-1, 2, 2)))
        np.testing.assert_allclose(np.sort(eig, axis=1), np.sort(lam, axis=1), rtol=1e-9)


@pytest.mark.parametrize("r", [0.1, 0.25])
def test_twist_map_of_circular_surfaces(r):
    """circular_field turns the circle of radius r by a(k) = 2*pi*k/q(r) in k
    turns: DP^k has determinant 1 and trace 2 cos a - r a'(r) sin a, whose
    magnitude grows at most linearly with k."""
    g = circular_grid()
    q0, q2 = 1.1, 1.5
    q = q0 + q2 * r * r
    ks = np.arange(1, 41)
    a = TWO_PI * ks / q
    da = -TWO_PI * ks * 2 * q2 * r / q ** 2
    k, R, Z, phi, DPk, eig, alive = dpk(g, 1.0 + r, 0.0, 0.0, 40)
    assert alive.all() and k.tolist() == ks.tolist()
    np.testing.assert_allclose(np.hypot(R - 1.0, Z), r, atol=5e-4)
    det = DPk[:, 0] * DPk[:, 3] - DPk[:, 1] * DPk[:, 2]
    np.testing.assert_allclose(det, 1.0, atol=5e-3)
    trace = DPk[:, 0] + DPk[:, 3]
    assert (abs(trace - (2 * np.cos(a) - r * da * np.sin(a))) < 0.02 * ks).all()


def two_chain_field(R, Z, phi, eps=0.01):
    """island_field with both a 3/2 and a 4/3 chain (on r = 0.32 and
    r = 0.24); at eps = 0.01 they overlap into a chaotic layer between them,
    while the circles near the axis stay intact."""
    a = fields.island_field(R, Z, phi, eps=eps)
    b = fields.island_field(R, Z, phi, m=4, n=3, eps=eps)
    c = fields.island_field(R, Z, phi, eps=0.0)
    return tuple(x + y - w for x, y, w in zip(a, b, c))


@pytest.fixture(scope="module")
def two_chains():
    return fields.sample(two_chain_field, np.linspace(0.5, 1.5, 65),
                         np.linspace(-0.5, 0.5, 65), np.linspace(0, TWO_PI, 33))


def running_max_eig(g, r, n=400):
    k, R, Z, phi, DPk, eig, alive = dpk(g, 1.0 + r, 0.0, 0.0, n, DPhi=0.1)
    assert alive.all()
    return k, np.maximum.accumulate(eig.max(axis=1)), np.hypot(R - 1.0, Z)


@pytest.mark.parametrize("r", [0.25, 0.26, 0.27])
def test_chaotic_layer_grows_exponentially(two_chains, r):
    k, m, radius = running_max_eig(two_chains, r)
    assert radius.max() - radius.min() > 0.05  # the line wanders across the layer
    slope = np.polyfit(k[100:], np.log(m[100:]), 1)[0]
    assert slope > 0.03  # exp(0.03 k): a factor of 8000 over 300 returns
    assert m[-1] > 1e10 and m[-1] > 1e4 * m[99]


@pytest.mark.parametrize("r", [0.05, 0.1, 0.15])
def test_good_surfaces_grow_at_most_linearly(two_chains, r):
    k, m, radius = running_max_eig(two_chains, r)
    assert radius.max() - radius.min() < 0.01  # the line stays on its circle
    # linear growth gives a factor of 4 from k = 100 to k = 400
    assert m[-1] < 5 * m[99] and m[-1] < 1e3


# --- special fields and arguments ------------------------------------------------

def test_purely_toroidal_field():
    g = toroidal_grid()
    for out in (dpk(g, 1.2, 0.1, 0.4, 5), dpk_wall(g, 1.2, 0.1, 0.4, 5)):
        k, R, Z, phi, DPk, eig, alive = out[:7]
        assert alive.all() and (R == 1.2).all() and (Z == 0.1).all()
        assert (DPk == [1, 0, 0, 1]).all() and (eig == 1).all()
    assert out[8].tolist() == [0] and np.isnan(out[7]).all()


def test_negative_period_and_sign_of_the_step():
    g = drift_grid()
    out = dpk(g, R0=1.3, phi0=0.5, max_returns=4, return_period=-TWO_PI)
    k, R, Z, phi, DPk, eig, alive = out
    assert alive.all() and np.array_equal(phi, 0.5 - TWO_PI * np.arange(1, 5))
    shrink = np.exp(-C_DRIFT * TWO_PI * np.arange(1, 5))
    np.testing.assert_allclose(R, 1.3 * shrink, rtol=1e-11)
    np.testing.assert_allclose(DPk[:, 0], shrink, rtol=1e-11)
    for a, b in zip(out, dpk(g, R0=1.3, phi0=0.5, max_returns=4, return_period=-TWO_PI,
                             DPhi=-0.05)):
        assert np.array_equal(a, b)


def test_defaults_and_positional_call():
    g = drift_grid()
    full = ext.trace_poincare_dpk_growth(1.0, 0.0, 0.0, 3, TWO_PI, 1, 0.05, *g.field_args())
    for a, b in zip(full, dpk(g, R0=1.0)):
        assert np.array_equal(a, b, equal_nan=True)
    w = square_wall()
    full = ext.trace_poincare_dpk_growth_twall(1.0, 0.0, 0.0, 3, TWO_PI, 1, 0.05,
                                               *g.field_args(), w["wall_phi_centers"],
                                               w["wall_R"], w["wall_Z"], True)
    for a, b in zip(full, dpk_wall(g)):
        assert np.array_equal(a, b, equal_nan=True)


def test_line_leaving_the_grid_ends_the_trace():
    out = dpk(drift_grid(), R0=1.0, max_returns=9)
    assert out[6].tolist() == [1] * 6 + [0] * 3
    assert_drift_rows(out, range(1, 7))
    assert_unrecorded(out, slice(6, None))


# --- wall ------------------------------------------------------------------------

PHI_HIT = np.log(1.33) / C_DRIFT


def assert_wall_hit(hit):
    assert hit[0] == pytest.approx(1.33, abs=1e-7)
    assert hit[1] == 0
    assert hit[2] == pytest.approx(PHI_HIT, abs=1e-5)
    assert hit[3] == hit[2] / TWO_PI and 4 < hit[3] <= 5


def test_crossing_during_return_5_stops_the_trace():
    out = dpk_wall(drift_grid(), max_returns=6)
    assert_drift_rows(out, [1, 2, 3, 4])
    assert_unrecorded(out, slice(4, None))
    assert_wall_hit(out[7])
    assert out[8].tolist() == [1]


def test_without_stop_at_wall_the_trace_goes_on():
    out = dpk_wall(drift_grid(), max_returns=6, stop_at_wall=False)
    assert_drift_rows(out, range(1, 7))
    assert_wall_hit(out[7])
    assert out[8].tolist() == [1]


def test_later_grid_exit_turns_term_1_into_2():
    out = dpk_wall(drift_grid(), max_returns=9, stop_at_wall=False)
    assert_drift_rows(out, range(1, 7))
    assert_unrecorded(out, slice(6, None))
    assert_wall_hit(out[7])
    assert out[8].tolist() == [2]


def test_grid_exit_without_crossing():
    out = dpk_wall(drift_grid(), max_returns=9, wall=square_wall(R_out=1.6))
    assert_drift_rows(out, range(1, 7))
    assert out[8].tolist() == [2] and np.isnan(out[7]).all()


@pytest.mark.parametrize("stop, alive", [(True, [0, 0, 0]), (False, [1, 1, 1])])
def test_start_outside_the_wall(stop, alive):
    out = dpk_wall(drift_grid(), R0=1.1, phi0=0.7, stop_at_wall=stop,
                   wall=square_wall(R_out=1.0))
    assert out[6].tolist() == alive
    assert out[7].tolist() == [1.1, 0.0, 0.7, 0.0] and out[8].tolist() == [1]


def test_no_returns_make_no_wall_test():
    out = dpk_wall(drift_grid(), R0=1.4, max_returns=0)
    assert out[6].shape == (0,) and np.isnan(out[7]).all() and out[8].tolist() == [0]


def test_huge_start_angle_does_not_hang():
    """At phi0 = 1e17 (angle spacing 16) a step of 0.05 does not move phi: the
    trace ends at once (term 2) instead of stepping forever."""
    code = (
        "import numpy as np; from quix import _quix_ext as ext, fields\n"
        "R, Z, P = np.linspace(0.5, 1.5, 5), np.linspace(-0.5, 0.5, 5), np.linspace(0, 2 * np.pi, 5)\n"
        "g = fields.sample(lambda R, Z, p: (0 * R, 0 * R, 1.0 + 0 * R), R, Z, P)\n"
        "w = np.array([[0.6, 1.4, 1.4, 0.6]]), np.array([[-0.4, -0.4, 0.4, 0.4]])\n"
        "a = ext.trace_poincare_dpk_growth(1.2, 0.0, 1e17, 3, 100.0, 1, 0.05, *g.field_args())\n"
        "b = ext.trace_poincare_dpk_growth_twall(1.2, 0.0, 1e17, 3, 100.0, 1, 0.05,\n"
        "    *g.field_args(), np.array([0.0]), *w)\n"
        "print(a[6].tolist(), b[6].tolist(), b[8].tolist())\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[0, 0, 0] [0, 0, 0] [2]"


# --- argument checks -------------------------------------------------------------

@pytest.mark.parametrize("kw, msg", [
    (dict(max_returns=-1, record_stride=0), "max_returns must be non-negative"),
    (dict(record_stride=0, return_period=np.nan), "record_stride must be positive"),
    (dict(record_stride=-2), "record_stride must be positive"),
    (dict(return_period=1e-14, DPhi=0.0), "return_period must be finite and non-zero"),
    (dict(return_period=-np.inf), "return_period must be finite and non-zero"),
    (dict(DPhi=-1e-14, phi0=np.nan), "DPhi must be finite and non-zero"),
    (dict(DPhi=np.nan), "DPhi must be finite and non-zero"),
    (dict(phi0=np.inf), "phi0 must be finite"),
    (dict(phi0=np.nan, max_returns=2**31 - 1), "phi0 must be finite"),
    (dict(max_returns=2**31 - 1), "max_returns + record_stride must be below 2^31"),
    (dict(max_returns=2**31 - 100, record_stride=100),
     "max_returns + record_stride must be below 2^31"),
])
@pytest.mark.parametrize("variant", ["plain", "wall"])
def test_argument_errors(kw, msg, variant):
    g = toroidal_grid()
    call = dpk if variant == "plain" else dpk_wall
    with pytest.raises(RuntimeError) as exc:
        call(g, **kw)
    assert str(exc.value) == msg


@pytest.mark.parametrize("wall, msg", [
    (dict(wall_R=np.zeros(4)), "wall_R and wall_Z must be 2-D arrays [n_phi_wall, n_theta_wall]"),
    (dict(wall_Z=np.zeros((1, 3))), "wall_R and wall_Z shapes must match"),
    (dict(wall_phi_centers=np.zeros(2)), "wall_phi_centers length must equal wall_R.shape[0]"),
    (dict(wall_phi_centers=np.zeros(0), wall_R=np.zeros((0, 4)), wall_Z=np.zeros((0, 4))),
     "wall_R and wall_Z must hold at least one polygon"),
])
def test_wall_errors(wall, msg):
    w = {**square_wall(), **wall}
    with pytest.raises(RuntimeError) as exc:
        dpk_wall(toroidal_grid(), wall=w)
    assert str(exc.value) == msg
    # the scalar checks come first, the added ones after the wall checks
    with pytest.raises(RuntimeError, match="^DPhi must be finite and non-zero$"):
        dpk_wall(toroidal_grid(), wall=w, DPhi=0.0)
    if "polygon" not in msg:
        with pytest.raises(RuntimeError) as exc:
            dpk_wall(toroidal_grid(), wall=w, phi0=np.nan)
        assert str(exc.value) == msg


def strided(a):
    return np.repeat(np.asarray(a, float), 2, axis=-1)[..., ::2]


def test_grid_and_contiguity_errors():
    g = toroidal_grid()
    short = fields.Grid(g.R, g.Z, g.Phi, g.BR, g.BZ[:-1], g.BPhi)
    for call in (dpk, dpk_wall):
        with pytest.raises(RuntimeError, match=r"^BR, BZ and BPhi must each have size nR\*nZ\*nPhi$"):
            call(short)
        with pytest.raises(RuntimeError, match="^R_grid, Z_grid and Phi_grid have invalid lengths$"):
            call(fields.Grid(g.R[:1], g.Z, g.Phi, g.BR, g.BZ, g.BPhi))
        with pytest.raises(RuntimeError, match="^phi0 must be finite$"):
            call(short, phi0=np.nan)
        with pytest.raises(RuntimeError, match="^Phi_grid must be C-contiguous$"):
            call(fields.Grid(g.R, g.Z, strided(g.Phi), strided(g.BR), g.BZ, g.BPhi))
        with pytest.raises(RuntimeError, match="^BR must be C-contiguous$"):
            call(fields.Grid(g.R, g.Z, g.Phi, strided(g.BR), g.BZ, g.BPhi))
    w = square_wall()
    w = {k: np.concatenate([v, v]) for k, v in w.items()}  # two polygons
    w["wall_phi_centers"] = np.array([0.0, np.pi])
    w_strided = dict(w, wall_Z=strided(w["wall_Z"]), wall_phi_centers=strided(w["wall_phi_centers"]))
    with pytest.raises(RuntimeError, match="^wall_Z must be C-contiguous$"):
        dpk_wall(fields.Grid(g.R, g.Z, g.Phi, strided(g.BR), g.BZ, g.BPhi), wall=w_strided)
    with pytest.raises(RuntimeError, match="^wall_phi_centers must be C-contiguous$"):
        dpk_wall(g, wall=dict(w, wall_phi_centers=strided(w["wall_phi_centers"])))


def test_docstrings():
    assert ext.trace_poincare_dpk_growth.__doc__.endswith(
        "Trace one seed and record cumulative DP^k at Poincare returns.\n"
        "Returns (k, R, Z, phi, DPk[n,4], eig_abs[n,2], alive[n]).\n"
        "This integrates the orbit and variational equation once, so k=1..500\n"
        "is O(k) rather than repeated Python-level DP^m tracing.\n")
    assert ext.trace_poincare_dpk_growth_twall.__doc__.endswith(
        "Wall-aware cumulative DP^k tracing.\n"
        "Returns (k, R, Z, phi, DPk[n,4], eig_abs[n,2], alive[n], hit[4], term[1]).\n"
        "hit=[R,Z,phi,k_float] records first wall crossing. term: 0=none, 1=wall, "
        "2=grid/nonfinite.\n"
        "With stop_at_wall=False, tracing continues after the first wall hit.\n")
