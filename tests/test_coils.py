"""Coil fields: circular loop (elliptic integrals) and filament Biot-Savart.

References come from outside the kernels: the loop field in double precision
from scipy's complete elliptic integrals, the on-axis field and its
near-axis expansion, the exact centre field of a regular polygon, the
straight-wire field in its angle form, Ampere's law and div B = 0.
"""

import numpy as np
import pytest
from scipy.special import ellipe, ellipk

import quix

MU0 = 1.2566370614359173e-06
F32 = np.float32


# ---------------------------------------------------------------- helpers


def f32(*values):
    """Values as the kernels see them (rounded to float32), back in float64."""
    out = [np.float64(F32(v)) for v in values]
    return out[0] if len(out) == 1 else out


def loop_local(a, rho, z, current):
    """(Brho, Bz) of a loop of radius a on the z axis, in double precision."""
    rho = np.asarray(rho, dtype=float)
    z = np.asarray(z, dtype=float)
    G = 2e-7 * current
    S = z * z + (a + rho) ** 2
    T = z * z + (a - rho) ** 2
    m = 4 * a * rho / S
    K, E = ellipk(m), ellipe(m)
    on_axis = rho == 0
    safe = np.where(on_axis, 1.0, rho)
    Brho = np.where(on_axis, 0.0, ((z * z + a * a + rho * rho) * E / T - K) * G * z / (safe * np.sqrt(S)))
    Bz = ((a * a - rho * rho - z * z) * E / T + K) * G / np.sqrt(S)
    return Brho, Bz


def on_axis_bz(a, z, current):
    return MU0 * current * a * a / (2 * (a * a + z * z) ** 1.5)


def loop_cartesian(c, n, a, current, xyz):
    """Cartesian field of a loop (centre c, unit axis n) in double precision."""
    c = np.asarray(c, dtype=float)
    n = np.asarray(n, dtype=float)
    n = n / np.linalg.norm(n)
    d = np.asarray(xyz, dtype=float) - c
    zl = d @ n
    q = d - zl[:, None] * n
    rho = np.linalg.norm(q, axis=1)
    Brho, Bz = loop_local(a, rho, zl, current)
    unit_q = q / np.where(rho > 0, rho, 1.0)[:, None]
    return Bz[:, None] * n + Brho[:, None] * unit_q


def to_cartesian(xyz, BR, BZ, BPhi):
    xyz = np.asarray(xyz, dtype=float)
    p = np.arctan2(xyz[:, 1], xyz[:, 0])
    BR, BZ, BPhi = (np.asarray(b, dtype=float) for b in (BR, BZ, BPhi))
    return np.stack([BR * np.cos(p) - BPhi * np.sin(p), BR * np.sin(p) + BPhi * np.cos(p), BZ], axis=1)


def rel_err(B, ref):
    return np.linalg.norm(B - ref, axis=1) / np.linalg.norm(ref, axis=1)


def circle_polygon(a, n_seg, centre=(0.0, 0.0, 0.0), e1=(1, 0, 0), e2=(0, 1, 0)):
    t = 2 * np.pi * np.arange(n_seg + 1) / n_seg
    e1, e2 = np.asarray(e1, float), np.asarray(e2, float)
    pts = np.asarray(centre, float) + a * (np.cos(t)[:, None] * e1 + np.sin(t)[:, None] * e2)
    return pts[:-1].astype(F32), pts[1:].astype(F32)


def circular(c, n, a, current, xyz):
    return quix.kernels.coil_circular_field(*c, *n, a, current, np.ascontiguousarray(xyz, dtype=F32))


# A tilted, displaced coil used by several tests.
TILT_C = (0.3, -0.2, 0.5)
TILT_N = tuple(np.array([1.0, 2.0, 2.0]) / 3.0)
TILT_A = 0.8
TILT_I = 2500.0


def tilt_basis():
    n = np.array(TILT_N)
    e1 = np.cross(n, [0.0, 0.0, 1.0])
    e1 /= np.linalg.norm(e1)
    return n, e1, np.cross(n, e1)


@pytest.fixture(scope="module")
def box_points():
    """Random points around the tilted coil, at least 0.05 m from its wire."""
    rng = np.random.default_rng(7)
    pts = rng.uniform(-3, 3, size=(20000, 3)) + np.array(TILT_C)
    # a cluster near the coil, including near its axis and its plane
    n, e1, e2 = tilt_basis()
    rho = TILT_A * rng.uniform(0, 1.5, 4000) ** 2
    zl = rng.normal(0, 0.3, 4000)
    ang = rng.uniform(0, 2 * np.pi, 4000)
    near = np.array(TILT_C) + zl[:, None] * n + rho[:, None] * (
        np.cos(ang)[:, None] * e1 + np.sin(ang)[:, None] * e2)
    pts = np.vstack([pts, near]).astype(F32)
    d = pts.astype(float) - np.array(TILT_C)
    zl = d @ n
    rho = np.linalg.norm(d - zl[:, None] * n, axis=1)
    return pts[np.hypot(rho - TILT_A, zl) > 0.05]


# ---------------------------------------------------------------- circular loop


def doc_text(func):
    """The docstring without the signature line the binding layer adds."""
    return func.__doc__.split("\n", 2)[2].rstrip("\n")


def test_docstrings():
    assert doc_text(quix.kernels.coil_circular_field) == (
        "Compute the magnetic field of one circular ring coil at N Cartesian\n"
        "field points. Uses a runtime CUDA backend when available, otherwise\n"
        "falls back to the OpenMP CPU implementation.\n"
        "Returns (BR, BZ, BPhi) \u2014 three (N,) float32 arrays in Tesla.")
    assert doc_text(quix.kernels.coil_biot_savart) == (
        "Compute Biot-Savart field for one arbitrary filamentary coil.\n"
        "seg_starts/seg_ends: (N_seg,3) float32 Cartesian segment endpoints (m).\n"
        "Returns (BR, BZ, BPhi) \u2014 three (N,) float32 arrays in Tesla.\n"
        "Uses a runtime CUDA backend when available.")
    assert doc_text(quix.kernels.cuda_backend_available) == (
        "Return True when the optional runtime CUDA backend is loadable.")


def test_loop_matches_exact_field(box_points):
    out = circular(TILT_C, TILT_N, TILT_A, TILT_I, box_points)
    assert all(b.dtype == F32 and b.shape == (len(box_points),) for b in out)
    # reference at the float32-rounded inputs the kernel works with
    ref = loop_cartesian(f32(*TILT_C), f32(*TILT_N), f32(TILT_A), f32(TILT_I), box_points)
    err = rel_err(to_cartesian(box_points, *out), ref)
    assert err.max() < 5e-6


@pytest.mark.parametrize("z", [-0.5, 0.0, 0.5, 3.0])
def test_near_axis_limit(z):
    # Coil on the global z axis, points at (rho, 0, z): BR = Brho, BPhi = 0.
    # As rho -> 0: Bz -> the on-axis value and Brho -> -(rho/2) dBz/dz,
    # both up to O(rho^2) corrections.
    a, current = 1.0, 1000.0
    rho = np.concatenate([[0.0, 1e-12, 5e-10], np.logspace(-8.7, -4, 25)])
    xyz = np.stack([rho, np.zeros_like(rho), np.full_like(rho, z)], axis=1).astype(F32)
    BR, BZ, BPhi = circular((0, 0, 0), (0, 0, 1), a, current, xyz)
    rho32 = xyz[:, 0].astype(float)
    zz = f32(z)
    bz_axis = on_axis_bz(a, zz, current)
    brho_lin = 0.75 * MU0 * current * a * a * zz * rho32 / (a * a + zz * zz) ** 2.5
    np.testing.assert_allclose(BZ, bz_axis, rtol=1e-6)
    on_axis = rho32 < 1e-9
    assert np.all(BR[on_axis] == 0)
    np.testing.assert_allclose(BR[~on_axis], brho_lin[~on_axis], rtol=2e-6)
    assert np.all(BPhi == 0)


def test_near_axis_example():
    # 1 m loop, 1 kA, 0.5 m along the axis, 1e-7 m off it.
    BR, BZ, _ = circular((0, 0, 0), (0, 0, 1), 1.0, 1000.0, [[1e-7, 0, 0.5]])
    expected = 0.75 * MU0 * 1000 * 0.5 * f32(1e-7) / 1.25 ** 2.5
    assert BR[0] == pytest.approx(expected, rel=1e-6)
    assert BZ[0] == pytest.approx(on_axis_bz(1.0, 0.5, 1000.0), rel=1e-6)


def test_tilted_axis():
    # Points on the axis of a tilted coil land at rho ~ 1e-8 after rounding;
    # the field there is the on-axis field along n.
    n = np.array(TILT_N)
    t = np.linspace(-2, 2, 81)
    xyz = (np.array(TILT_C) + t[:, None] * n).astype(F32)
    B = to_cartesian(xyz, *circular(TILT_C, TILT_N, TILT_A, TILT_I, xyz))
    ref = on_axis_bz(TILT_A, t, TILT_I)[:, None] * n
    assert rel_err(B, ref).max() < 1e-6
    exact = loop_cartesian(f32(*TILT_C), f32(*TILT_N), f32(TILT_A), f32(TILT_I), xyz)
    assert rel_err(B, exact).max() < 1e-6


def test_loop_centre():
    a, current = 0.7, 1500.0
    _, BZ, BPhi = circular((0, 0, 0), (0, 0, 1), a, current, [[0, 0, 0]])
    assert BZ[0] == pytest.approx(MU0 * current / (2 * a), rel=1e-6)
    assert BPhi[0] == 0
    # displaced coil with axis x: the centre field points along x
    c = (1.0, 2.0, 3.0)
    BR, BZ, BPhi = circular(c, (1, 0, 0), a, current, [c])
    p = np.arctan2(2.0, 1.0)
    b = MU0 * current / (2 * a)
    np.testing.assert_allclose([BR[0], BPhi[0]], [b * np.cos(p), -b * np.sin(p)], rtol=1e-6)
    assert abs(BZ[0]) < 1e-6 * b


@pytest.mark.parametrize("flip", ["current", "axis"])
def test_loop_sign_reversal(box_points, flip):
    base = circular(TILT_C, TILT_N, TILT_A, TILT_I, box_points)
    if flip == "current":
        other = circular(TILT_C, TILT_N, TILT_A, -TILT_I, box_points)
    else:
        other = circular(TILT_C, tuple(-np.array(TILT_N)), TILT_A, TILT_I, box_points)
    for b, o in zip(base, other):
        np.testing.assert_array_equal(o, -b)


def test_coil_on_z_axis_has_no_bphi(box_points):
    BR, BZ, BPhi = circular((0, 0, 0.4), (0, 0, 1), 1.2, 800.0, box_points)
    mag = np.sqrt(BR.astype(float) ** 2 + BZ.astype(float) ** 2)
    assert np.all(np.abs(BPhi) <= 1e-6 * mag)


def test_point_on_wire_is_finite():
    BR, BZ, BPhi = circular((0, 0, 0), (0, 0, 1), 1.0, 1000.0, [[1, 0, 0], [0, 1, 0], [1, 0, 1e-6]])
    assert np.all(np.isfinite(BR)) and np.all(np.isfinite(BZ)) and np.all(np.isfinite(BPhi))


def test_loop_divergence_free():
    # 4th-order central differences of the Cartesian field at a few points.
    pts = np.array([[0.4, 0.1, 0.2], [1.1, -0.6, 0.9], [-0.2, 0.3, -0.4], [0.9, 0.9, 0.6]])
    h = 2e-2

    def field(p):
        p = np.asarray(p, dtype=F32)
        return to_cartesian(p, *circular(TILT_C, TILT_N, TILT_A, TILT_I, p))

    div, scale = divergence(field, pts, h)
    assert np.all(np.abs(div) < 1e-4 * scale)


def divergence(field, pts, h):
    div = np.zeros(len(pts))
    scale = np.zeros(len(pts))
    for k in range(3):
        e = np.zeros(3)
        e[k] = h
        d = (8 * (field(pts + e) - field(pts - e)) - (field(pts + 2 * e) - field(pts - 2 * e))) / (12 * h)
        div += d[:, k]
        scale += np.abs(d).sum(axis=1)
    return div, scale


def test_loop_empty_input():
    out = quix.kernels.coil_circular_field(0, 0, 0, 0, 0, 1, 1, 1, np.empty((0, 3), dtype=F32))
    assert [(b.shape, b.dtype) for b in out] == [((0,), F32)] * 3


def test_loop_float64_input_converted(box_points):
    base = circular(TILT_C, TILT_N, TILT_A, TILT_I, box_points)
    conv = quix.kernels.coil_circular_field(*TILT_C, *TILT_N, TILT_A, TILT_I, box_points.astype(np.float64))
    lst = quix.kernels.coil_circular_field(*TILT_C, *TILT_N, TILT_A, TILT_I, box_points[:5].tolist())
    for b, c, l in zip(base, conv, lst):
        assert c.dtype == F32
        np.testing.assert_array_equal(c, b)
        np.testing.assert_array_equal(l, b[:5])


@pytest.mark.parametrize("xyz, msg", [
    (np.zeros((4, 2), F32), "xyz must have shape (N, 3)"),
    (np.zeros(3, F32), "xyz must have shape (N, 3)"),
    (np.zeros((2, 3, 1), F32), "xyz must have shape (N, 3)"),
    (np.zeros((4, 4), F32)[:, ::2], "xyz must have shape (N, 3)"),  # shape before contiguity
    (np.zeros((4, 6), F32)[:, ::2], "xyz must be C-contiguous"),
    (np.zeros((8, 3), F32)[::2], "xyz must be C-contiguous"),
])
def test_loop_errors(xyz, msg):
    with pytest.raises(RuntimeError) as exc:
        quix.kernels.coil_circular_field(0, 0, 0, 0, 0, 1, 1, 1, xyz)
    assert str(exc.value) == msg


def test_loop_non_contiguous_float64_is_converted():
    xyz = np.random.default_rng(3).uniform(-1, 1, (8, 3))
    out = quix.kernels.coil_circular_field(0, 0, 0, 0, 0, 1, 1.5, 1, xyz[::2])
    ref = quix.kernels.coil_circular_field(0, 0, 0, 0, 0, 1, 1.5, 1, np.ascontiguousarray(xyz[::2], F32))
    for o, r in zip(out, ref):
        np.testing.assert_array_equal(o, r)


# ---------------------------------------------------------------- filaments


def segment_field(A, E, current, P):
    """Straight wire from A to E in the angle form, in double precision."""
    A, E, P = (np.asarray(v, dtype=float) for v in (A, E, P))
    u = (E - A) / np.linalg.norm(E - A)
    r1 = P - A
    along = r1 @ u
    perp = r1 - along[:, None] * u
    d = np.linalg.norm(perp, axis=1)
    L = np.linalg.norm(E - A)
    sin2 = (L - along) / np.hypot(L - along, d)
    sin1 = -along / np.hypot(along, d)
    mag = MU0 * current / (4 * np.pi * d) * (sin2 - sin1)
    direction = np.cross(u, perp) / d[:, None]
    return mag[:, None] * direction


def biot(starts, ends, current, xyz):
    c = np.ascontiguousarray
    return quix.kernels.coil_biot_savart(c(starts, F32), c(ends, F32), current, c(xyz, F32))


def test_single_segment_matches_wire_formula():
    rng = np.random.default_rng(11)
    A, E = np.array([0.2, -0.1, 0.3], F32), np.array([-0.5, 0.7, 1.1], F32)
    pts = rng.uniform(-2, 2, (500, 3)).astype(F32)
    out = biot([A], [E], 1200.0, pts)
    ref = segment_field(A, E, f32(1200.0), pts)
    d = np.linalg.norm(np.cross(pts - A, (E - A) / np.linalg.norm(E - A)), axis=1)
    keep = d > 0.05
    assert rel_err(to_cartesian(pts, *out)[keep], ref[keep]).max() < 1e-5


def test_polygon_centre_field():
    a, current = 0.9, 1000.0
    for n_seg in (3, 4, 64, 360, 4096):
        s, e = circle_polygon(a, n_seg)
        _, BZ, _ = biot(s, e, current, [[0, 0, 0]])
        exact = MU0 * current * n_seg * np.tan(np.pi / n_seg) / (2 * np.pi * a)
        # float32 accumulation over n_seg terms
        assert BZ[0] == pytest.approx(exact, rel=2e-6 + 2e-8 * n_seg)
    assert BZ[0] == pytest.approx(MU0 * current / (2 * a), rel=1e-4)


def test_polygon_approaches_loop(box_points):
    n, e1, e2 = tilt_basis()
    s, e = circle_polygon(TILT_A, 4096, TILT_C, e1, e2)
    # orientation e1 -> e2 = n x e1: the current circulates positively about n
    assert np.allclose(np.cross(e1, e2), n)
    pts = box_points[::10]
    poly = to_cartesian(pts, *biot(s, e, TILT_I, pts))
    loop = to_cartesian(pts, *circular(TILT_C, TILT_N, TILT_A, TILT_I, pts))
    assert rel_err(poly, loop).max() < 3e-5


def test_ampere_law():
    # Closed polygon loop in the xy plane, current +y where it crosses
    # (a, 0, 0). Circulation of B around circles in the xz plane, oriented
    # from +x to +z: -mu0*I around the wire, 0 for a circle beside it.
    # Trapezoid rule on a periodic integrand.
    a, current, r = 1.0, 700.0, 0.15
    s, e = circle_polygon(a, 720)
    t = 2 * np.pi * np.arange(2000) / 2000
    for x0, expected in ((a, -MU0 * current), (a + 0.5, 0.0)):
        path = np.stack([x0 + r * np.cos(t), np.zeros_like(t), r * np.sin(t)], axis=1)
        tangent = np.stack([-r * np.sin(t), np.zeros_like(t), r * np.cos(t)], axis=1)
        B = to_cartesian(path.astype(F32), *biot(s, e, current, path))
        circulation = np.sum(B * tangent) * (2 * np.pi / len(t))
        assert abs(circulation - expected) < 1e-5 * MU0 * current


def test_polygon_divergence_free():
    s, e = circle_polygon(1.0, 360)
    pts = np.array([[0.4, 0.1, 0.2], [1.1, -0.6, 0.3], [-0.2, 0.3, -0.4]])

    def field(p):
        p = np.asarray(p, dtype=F32)
        return to_cartesian(p, *biot(s, e, 500.0, p))

    div, scale = divergence(field, pts, 2e-2)
    assert np.all(np.abs(div) < 1e-4 * scale)


@pytest.mark.parametrize("flip", ["current", "segments"])
def test_filament_sign_reversal(box_points, flip):
    s, e = circle_polygon(1.0, 50, (0.1, 0.2, 0.3), (0.6, 0.8, 0), (0, 0, 1))
    pts = box_points[::20]
    base = biot(s, e, 900.0, pts)
    if flip == "current":
        other = biot(s, e, -900.0, pts)
        for b, o in zip(base, other):
            np.testing.assert_array_equal(o, -b)
    else:
        other = biot(e, s, 900.0, pts)
        B = to_cartesian(pts, *base)
        O = to_cartesian(pts, *other)
        assert rel_err(-O, B).max() < 1e-5


def test_filament_empty_cases(box_points):
    none = np.empty((0, 3), F32)
    BR, BZ, BPhi = quix.kernels.coil_biot_savart(none, none, 100.0, box_points[:7])
    for b in (BR, BZ, BPhi):
        assert b.dtype == F32
        np.testing.assert_array_equal(b, np.zeros(7, F32))
    s, e = circle_polygon(1.0, 8)
    out = quix.kernels.coil_biot_savart(s, e, 100.0, none)
    assert [(b.shape, b.dtype) for b in out] == [((0,), F32)] * 3


def test_zero_length_segment_contributes_nothing(box_points):
    s, e = circle_polygon(1.0, 16)
    pts = box_points[::50]
    base = biot(s, e, 300.0, pts)
    p = np.array([[0.3, 0.4, 0.5]], F32)
    with_zero = biot(np.vstack([s, p]), np.vstack([e, p]), 300.0, pts)
    for b, w in zip(base, with_zero):
        np.testing.assert_array_equal(w, b)
    alone = biot(p, p, 300.0, pts)
    for b in alone:
        np.testing.assert_array_equal(b, 0)


def test_endpoint_exclusion():
    A, E = [0.0, 0.0, 0.0], [1.0, 0.0, 0.0]
    inside = [[0.0, 4e-4, 0.0], [1.0, 0.0, 3e-4], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]
    out = biot([A], [E], 1000.0, inside)
    for b in out:
        np.testing.assert_array_equal(b, 0)
    outside = np.array([[0.0, 6e-4, 0.0], [1.0, 0.0, 7e-4]], F32)
    B = to_cartesian(outside, *biot([A], [E], 1000.0, outside))
    assert rel_err(B, segment_field(A, E, 1000.0, outside)).max() < 1e-4


def test_point_on_segment_is_finite():
    out = biot([[0, 0, 0]], [[1, 0, 0]], 1000.0, [[0.5, 0, 0], [0.25, 0, 0], [2.0, 0, 0]])
    for b in out:
        assert np.all(np.isfinite(b))


def test_filament_float64_input_converted(box_points):
    s, e = circle_polygon(1.0, 32)
    pts = box_points[::40]
    base = biot(s, e, 300.0, pts)
    conv = quix.kernels.coil_biot_savart(s.astype(float), e.astype(float).tolist(), 300.0, pts.astype(float))
    for b, c in zip(base, conv):
        assert c.dtype == F32
        np.testing.assert_array_equal(c, b)


def _seg(n=4, cols=3):
    return np.zeros((n, cols), F32)


@pytest.mark.parametrize("args, msg", [
    ((_seg(4, 2), _seg(4, 2), _seg(5, 2)), "seg_starts must have shape (N_seg, 3)"),
    ((np.zeros(12, F32), _seg(), _seg()), "seg_starts must have shape (N_seg, 3)"),
    ((_seg(), _seg(4, 2), _seg(5, 2)), "seg_ends must have shape (N_seg, 3)"),
    ((_seg(), _seg(), _seg(5, 2)), "xyz must have shape (N, 3)"),
    ((_seg(), _seg(), np.zeros((2, 3, 1), F32)), "xyz must have shape (N, 3)"),
    ((_seg(8)[::2], _seg(), _seg()), "All arrays must be C-contiguous"),
    ((_seg(), _seg(8)[::2], _seg()), "All arrays must be C-contiguous"),
    ((_seg(), _seg(), _seg(8)[::2]), "All arrays must be C-contiguous"),
    ((_seg(8)[::2], _seg(3), _seg()), "All arrays must be C-contiguous"),
    ((_seg(4), _seg(3), _seg()), "seg_starts and seg_ends must have the same shape"),
    ((_seg(3), _seg(4), _seg()), "seg_starts and seg_ends must have the same shape"),
    ((_seg(0), _seg(1), _seg()), "seg_starts and seg_ends must have the same shape"),
])
def test_filament_errors(args, msg):
    with pytest.raises(RuntimeError) as exc:
        quix.kernels.coil_biot_savart(args[0], args[1], 1.0, args[2])
    assert str(exc.value) == msg
