"""Coil sets: MAKEGRID coils files, the field of filaments and loops, and the
field sampled on a grid.

References come from outside the code under test: a coils file written out
here line by line, the straight-segment Biot-Savart sum in double precision
in NumPy, and the analytic on-axis field of a circular loop.
"""

import math

import numpy as np
import pytest

import quix
import quix._coils as qc
from quix._coils import Coils, Filament, Loop

MU0_4PI = 1e-7

RING_RADIUS, RING_SEGMENTS, RING_CURRENT = 0.5, 64, 2.0e4
HELIX_SEGMENTS, HELIX_CURRENT = 192, -1.5e4
NFP = 3


def ring_points():
    """Closed 64-gon of radius 0.5 m in the z = 0 plane (last point = first)."""
    t = 2 * np.pi * np.arange(RING_SEGMENTS + 1) / RING_SEGMENTS
    p = np.stack([RING_RADIUS * np.cos(t), RING_RADIUS * np.sin(t), np.zeros_like(t)], axis=1)
    p[-1] = p[0]
    return p


def helix_points():
    """Closed helical winding theta = 3 phi on the torus R0 = 1 m, a = 0.3 m."""
    u = 2 * np.pi * np.arange(HELIX_SEGMENTS + 1) / HELIX_SEGMENTS
    R = 1.0 + 0.3 * np.cos(NFP * u)
    p = np.stack([R * np.cos(u), R * np.sin(u), 0.3 * np.sin(NFP * u)], axis=1)
    p[-1] = p[0]
    return p


def segment_sum(points, current, P):
    """Field (n, 3) of a polyline at points P, float64: for each segment
    B = mu0 I/(4 pi) (dl x r1)(L1 + L2)/(L1 L2 (L1 L2 + r1.r2))."""
    S, E = points[:-1], points[1:]
    r1 = P[:, None, :] - S
    r2 = P[:, None, :] - E
    L1 = np.linalg.norm(r1, axis=2)
    L2 = np.linalg.norm(r2, axis=2)
    f = (L1 + L2) / (L1 * L2 * (L1 * L2 + np.einsum("psk,psk->ps", r1, r2)))
    return MU0_4PI * current * (np.cross(E - S, r1) * f[..., None]).sum(axis=1)


def distance_to_polyline(P, points):
    S, E = points[:-1], points[1:]
    d = E - S
    t = np.clip(np.einsum("psk,sk->ps", P[:, None, :] - S, d) / np.einsum("sk,sk->s", d, d), 0, 1)
    return np.linalg.norm(P[:, None, :] - (S + t[..., None] * d), axis=2).min(axis=1)


def fortran(x):
    return f"{x:.16E}".replace("E", "D")


def coils_text():
    """The two coils as a file: the ring in E notation (group 1), the helix in
    Fortran D notation (group 2), keywords in mixed case."""
    lines = ["PERIODS 3", "Begin Filament", "MIRROR NIL"]
    ring = ring_points()
    for x, y, z in ring[:-1]:
        lines.append(f"  {x:.16e} {y:.16e} {z:.16e} {RING_CURRENT:.16e}")
    x, y, z = ring[-1]
    lines.append(f"  {x:.16e} {y:.16e} {z:.16e} 0.0 1 Ring")
    helix = helix_points()
    for x, y, z in helix[:-1]:
        lines.append(f"{fortran(x)} {fortran(y)} {fortran(z)} {fortran(HELIX_CURRENT)}")
    x, y, z = helix[-1]
    lines.append(f"{fortran(x)} {fortran(y)} {fortran(z)} 0.000000D+00 2 Helix_Coil")
    lines.append("END")
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def coil_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("coils") / "coils.test"
    path.write_text(coils_text())
    return path


@pytest.fixture(scope="module")
def coils(coil_file):
    return Coils.from_makegrid(coil_file)


# ---------------------------------------------------------------- reading and the field


def test_reads_hand_written_file(coils):
    assert coils.nfp == NFP and coils.loops == ()
    ring, helix = coils.filaments
    np.testing.assert_array_equal(ring.points, ring_points())
    np.testing.assert_array_equal(helix.points, helix_points())
    assert (ring.current, ring.group, ring.name) == (RING_CURRENT, 1, "Ring")
    assert (helix.current, helix.group, helix.name) == (HELIX_CURRENT, 2, "Helix_Coil")
    assert ring.closed and helix.closed
    assert coils.groups == (1, 2)
    assert coils.currents == {1: RING_CURRENT, 2: HELIX_CURRENT}
    assert coils.group_names == {1: "Ring", 2: "Helix_Coil"}


@pytest.mark.parametrize("precision", ["single", "double"])
def test_field_matches_double_precision_sum(coils, precision):
    # 50 points in the box around both coils, 25 of them 1-5 cm from a wire
    rng = np.random.default_rng(5)
    ring, helix = ring_points(), helix_points()
    box = rng.uniform([-1.4, -1.4, -0.5], [1.4, 1.4, 0.5], (200, 3))
    wire = np.concatenate([ring, helix])[rng.integers(0, 257, 200)]
    offset = rng.normal(size=(200, 3))
    near = wire + rng.uniform(0.01, 0.05, (200, 1)) * offset / np.linalg.norm(offset, axis=1)[:, None]
    P = []
    for pts in (box, near):
        d = np.minimum(distance_to_polyline(pts, ring), distance_to_polyline(pts, helix))
        P.append(pts[d > 0.01][:25])
    P = np.concatenate(P)
    d = np.minimum(distance_to_polyline(P, ring), distance_to_polyline(P, helix))
    assert len(P) == 50 and d.min() > 0.01 and (d < 0.05).sum() >= 25

    b_ring = segment_sum(ring, RING_CURRENT, P)
    b_helix = segment_sum(helix, HELIX_CURRENT, P)
    B = coils.B(P, precision=precision)
    assert B.shape == (50, 3) and B.dtype == np.float64
    scale = np.linalg.norm(b_ring, axis=1) + np.linalg.norm(b_helix, axis=1)
    err = np.linalg.norm(B - (b_ring + b_helix), axis=1)
    if precision == "single":
        # float32 coils: about 1e-6 of each coil's field from the float32 sum over
        # segments, plus the rounding of the positions (6e-8 of coordinates up to
        # r = 1.5 m) seen over the distance d to the wire, an error of r*1e-7/d
        assert np.all(err <= (3e-6 + 1.5e-7 / d) * scale)
    else:
        # the same sum in double precision, up to rounding
        assert np.all(err <= (1e-14 + 1e-15 / d) * scale)
    # shapes (..., 3) are kept
    np.testing.assert_array_equal(coils.B(P[:6].reshape(2, 3, 3), precision=precision),
                                  B[:6].reshape(2, 3, 3))


@pytest.mark.parametrize("precision, rtol", [("single", 2e-6), ("double", 1e-14)])
@pytest.mark.parametrize("z", [0.0, 0.05, 0.4, -1.3, 5.0])
def test_loop_on_axis_field(z, precision, rtol):
    a, current = 0.7, 3.0e4
    c = np.array([0.2, -0.3, 0.5])
    n = np.array([1.0, -2.0, 2.0]) / 3.0
    coils = Coils(loops=[Loop(c, 3 * n, a, current)])  # the axis is normalised
    B = coils.B(c + z * n, precision=precision)
    expected = 4e-7 * np.pi * current * a * a / (2 * (a * a + z * z) ** 1.5)
    assert np.linalg.norm(B - expected * n) <= rtol * expected


def test_double_precision_loop_is_the_limit_of_fine_polygons():
    # off the axis, near and far: the loop against 20000- and 80000-gons of
    # the same circle
    lp = Loop([0.1, 0.2, -0.1], [0.3, -0.2, 1.0], 0.8, 1.0e4)
    rng = np.random.default_rng(3)
    P = lp.center + 0.5 * rng.normal(size=(200, 3)) * rng.uniform(0.2, 4, (200, 1))
    z = (P - lp.center) @ lp.axis
    rho = np.linalg.norm(P - lp.center - z[:, None] * lp.axis, axis=1)
    P = P[np.hypot(rho - lp.radius, z) > 0.05][:40]   # 5 cm or more from the wire
    P = np.vstack([P, lp.center + 1e-7 * np.array([1.0, 0.0, 0.0])])  # next to the axis
    exact = Coils(loops=[lp]).B(P)
    scale = np.linalg.norm(exact, axis=1)
    err = [np.max(np.linalg.norm(exact - Coils([lp.polygon(n)]).B(P), axis=1) / scale)
           for n in (20000, 80000)]
    # the inscribed polygon converges to the circle as 1/n^2
    assert err[1] < 1e-8 and 14 < err[0] / err[1] < 18


def test_from_segments_matches_builtin_stellarator():
    from quix import _stellarator

    coils = Coils.from_segments(*_stellarator.coils(), nfp=_stellarator.NFP)
    assert len(coils.filaments) == 4 and len(coils.loops) == 18
    assert coils.currents == {1: 170.2e3, 2: 312.5e3}
    xyz = np.random.default_rng(2).uniform([0.6, -0.6, -0.3], [1.4, 0.6, 0.3], (40, 3))
    BR, BZ, BPhi = _stellarator.field_at(xyz)
    B = coils.B(xyz, precision="single")
    np.testing.assert_array_equal(B[:, 2], BZ)
    p = np.arctan2(xyz[:, 1], xyz[:, 0])
    scale = np.abs(BPhi).max()
    np.testing.assert_allclose(B[:, 0] * np.cos(p) + B[:, 1] * np.sin(p), BR, atol=1e-6 * scale)
    np.testing.assert_allclose(B[:, 1] * np.cos(p) - B[:, 0] * np.sin(p), BPhi, atol=1e-6 * scale)


def test_group_currents(coils):
    # a group of two filaments at +I and -I/2: the ratio is kept
    ring = coils.filaments[0]
    pair = Coils([ring, Filament(ring.points + [0, 0, 0.3], -RING_CURRENT / 2, 1, "Ring")]
                 + [coils.filaments[1]], nfp=NFP)
    assert pair.currents == {1: RING_CURRENT, 2: HELIX_CURRENT}
    new = pair.with_currents({1: 5.0e3})
    assert [f.current for f in new.filaments] == [5.0e3, -2.5e3, HELIX_CURRENT]
    assert new.currents == {1: 5.0e3, 2: HELIX_CURRENT} and pair.currents[1] == RING_CURRENT
    assert [f.current for f in pair.with_currents([1.0, 2.0]).filaments] == [1.0, -0.5, 2.0]
    # a group that carries nothing takes the new current on every coil
    zero = pair.with_currents({1: 0.0}).with_currents({1: 7.0})
    assert [f.current for f in zero.filaments[:2]] == [7.0, 7.0]
    # the field is linear in the group currents
    P = np.array([[0.1, 0.2, 0.3], [1.6, 0.0, 0.1], [0.0, -0.4, -0.6]])
    both = coils.with_currents({1: 2 * RING_CURRENT, 2: 0.0}).B(P)
    np.testing.assert_allclose(both, 2 * Coils([ring]).B(P), rtol=1e-12, atol=0)


# ---------------------------------------------------------------- writing


def test_round_trip(tmp_path, coils):
    rng = np.random.default_rng(9)
    odd = Filament(np.vstack([rng.normal(size=(5, 3)) * 10.0 ** rng.integers(-8, 8, (5, 1)),
                              [[0.1, -0.0, 1e-300]]]), 1 / 3, -4, "two words")
    loop = Loop([0.0, 0.0, 0.8], [0.0, 0.0, 1.0], 2.0, 1.0e4, 7, "VF")
    src = Coils([*coils.filaments, odd], [loop], nfp=5)
    path = tmp_path / "out.coils"
    src.to_makegrid(path, loop_segments=36)
    back = Coils.from_makegrid(path)
    written = [*src.filaments, loop.polygon(36)]
    assert back.nfp == 5 and len(back.filaments) == len(written)
    for f, g in zip(written, back.filaments):
        np.testing.assert_array_equal(g.points, f.points)
        assert (g.current, g.group, g.name) == (f.current, f.group, f.name)
    assert np.signbit(back.filaments[2].points[-1, 1])
    # the loop's polygon carries its current the same way round
    P = np.array([[0.0, 0.0, 0.8], [0.3, 0.1, 1.0]])
    np.testing.assert_allclose(Coils([written[-1]]).B(P), Coils(loops=[loop]).B(P), rtol=1e-2)


# ---------------------------------------------------------------- damaged files

HEAD = "periods 3\nbegin filament\nmirror NIL\n"
ROWS = "1.0 0.0 0.0 5.0\n0.0 1.0 0.0 5.0\n-1.0 0.0 0.0 5.0\n1.0 0.0 0.0 0.0 1 Coil\n"


@pytest.mark.parametrize("content, fragment", [
    (HEAD + ROWS[:48], "line 6: the file ends inside the filament that starts on line 4"),
    (HEAD + ROWS, "no 'end' line"),
    (HEAD + ROWS.replace("0.0 1.0 0.0 5.0", "0.0 1.0 5.0") + "end\n",
     "line 5: expected x y z I"),
    (HEAD + ROWS.replace("0.0 1.0 0.0 5.0", "nan nan 0.0 5.0") + "end\n",
     "line 5: non-finite number 'nan'"),
    (HEAD.replace("periods 3", "periods -2") + ROWS + "end\n",
     "line 1: periods must be a positive integer"),
    (HEAD.replace("periods 3", "periods x") + ROWS + "end\n",
     "line 1: periods must be a positive integer"),
    (HEAD + ROWS.replace("5.0\n-1", "5.0\n\n-1") + "end\n", "line 6: blank line inside"),
    (HEAD + ROWS.replace("0.0 1.0 0.0 5.0", "0.0 1.0 0.0 6.0") + "end\n",
     "a filament carries one current"),
    (HEAD + ROWS.replace(" 1 Coil", " + Coil") + "end\n",
     "line 7: expected a group number"),
    (ROWS + "end\n", "line 1: expected 'periods N' or 'begin filament'"),
    ("", "empty file"),
    (bytes(range(256)) * 4, "not a text coils file"),
])
def test_damaged_file(tmp_path, content, fragment):
    path = tmp_path / "bad.coils"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    with pytest.raises(ValueError) as exc:
        Coils.from_makegrid(path)
    assert str(exc.value).startswith(f"{path}: ") and fragment in str(exc.value)


def test_missing_periods_means_one(tmp_path):
    path = tmp_path / "one.coils"
    path.write_text(HEAD.replace("periods 3\n", "") + ROWS + "end\n")
    assert Coils.from_makegrid(path).nfp == 1


# ---------------------------------------------------------------- sampling on a grid


def test_field_on_grid(coils, monkeypatch):
    # small enough to run in the worker processes only when told to
    monkeypatch.setattr(qc, "IN_PROCESS_WORK", 0)
    monkeypatch.setattr(qc, "CHUNK_WORK", 5e3)
    R = np.linspace(0.6, 1.4, 6)
    Z = np.linspace(-0.2, 0.2, 5)
    Phi = np.linspace(0.0, 2 * np.pi / NFP, 5)
    f1 = coils.field(R, Z, Phi, workers=1)
    f2 = coils.field(R, Z, Phi, workers=2, progress=True)
    # single precision in worker processes: the same bits for any number
    s1 = coils.field(R, Z, Phi, workers=1, precision="single")
    s2 = coils.field(R, Z, Phi, workers=2, precision="single")
    for name in ("BR", "BZ", "BPhi"):
        np.testing.assert_array_equal(getattr(s1, name), getattr(s2, name))
        np.testing.assert_allclose(getattr(s1, name), getattr(f1, name), rtol=0,
                                   atol=1e-5 * np.abs(f1.BPhi).max())
    # double precision chunked and threaded: the same bits as one call
    monkeypatch.setattr(qc, "DOUBLE_CHUNK_WORK", 2e3)
    assert isinstance(f1, quix.Field) and f1.shape == (6, 5, 5) and f1.nfp == NFP
    for name in ("BR", "BZ", "BPhi"):
        np.testing.assert_array_equal(getattr(f1, name), getattr(f2, name))
        a = getattr(f1, name)
        np.testing.assert_array_equal(a[:, :, -1], a[:, :, 0])
    RR, ZZ, PP = np.meshgrid(R, Z, Phi[:-1], indexing="ij")
    B = coils.B(np.stack([RR * np.cos(PP), RR * np.sin(PP), ZZ], axis=-1))
    c, s = np.cos(PP), np.sin(PP)
    scale = np.abs(B).max()
    for got, want in ((f1.BR, B[..., 0] * c + B[..., 1] * s), (f1.BZ, B[..., 2]),
                      (f1.BPhi, B[..., 1] * c - B[..., 0] * s)):
        np.testing.assert_allclose(got[:, :, :-1], want, rtol=0, atol=1e-12 * scale)
    # default Phi: 33 planes over the period
    g = Coils([coils.filaments[0]], nfp=4).field([0.1, 0.2], [0.0, 0.1])
    assert len(g.Phi) == 33 and g.Phi[-1] == pytest.approx(2 * math.pi / 4)


# ---------------------------------------------------------------- argument checks


@pytest.mark.parametrize("make, exc, fragment", [
    (lambda c: Filament(np.zeros(3), 1.0), ValueError, "points must have shape (n, 3)"),
    (lambda c: Filament(np.zeros((1, 3)), 1.0), ValueError, "at least 2 points"),
    (lambda c: Filament(np.ones((2, 3)), "1"), TypeError, "current must be a real number"),
    (lambda c: Loop([0, 0, 0], [0, 0, 0], 1.0, 1.0), ValueError, "axis must be a nonzero"),
    (lambda c: Loop([0, 0, 0], [0, 0, 1], -1.0, 1.0), ValueError, "radius must be positive"),
    (lambda c: Coils([c.filaments[0], "x"]), TypeError, "filaments[1] must be a Filament"),
    (lambda c: Coils(nfp=0), ValueError, "nfp must be at least 1"),
    (lambda c: c.B(np.zeros((4, 2))), ValueError, "xyz must have shape (..., 3)"),
    (lambda c: c.with_currents({9: 1.0}), ValueError, "no group 9"),
    (lambda c: c.with_currents([1.0]), ValueError, "one value per group"),
    (lambda c: c.field([1, 2], [0, 1], workers=0), ValueError, "workers must be at least 1"),
    (lambda c: c.field([1, 2], [0, 1], np.linspace(0, 1, 4)), ValueError,
     "Phi must span one field period"),
    (lambda c: c.field([1, 2, 4], [0, 1]), ValueError, "R must be uniformly spaced"),
    (lambda c: Coils(loops=[Loop([0, 0, 0], [0, 0, 1], 1.0, 1.0)]).to_makegrid("x"),
     ValueError, "loop_segments"),
    (lambda c: Coils.from_makegrid(3), TypeError, "path must be"),
])
def test_argument_errors(coils, make, exc, fragment):
    with pytest.raises(exc) as info:
        make(coils)
    assert fragment in str(info.value)


def test_field_from_coils_takes_a_set_or_a_file(coils, coil_file):
    R, Z = np.linspace(0.7, 1.3, 4), np.linspace(-0.1, 0.1, 3)
    a = quix.Field.from_coils(coil_file, R=R, Z=Z, workers=1)
    b = quix.Field.from_coils(coils, R=R, Z=Z, Phi=np.linspace(0, 2 * np.pi / NFP, 33))
    assert a.nfp == NFP and np.array_equal(a.BPhi, b.BPhi)
    assert quix.Field.from_coils(coils, R=R, Z=Z, nfp=1).nfp == 1
    with pytest.raises(TypeError, match="quix.Coils or the path"):
        quix.Field.from_coils(3, R=R, Z=Z)


def test_example_rmp_coils_have_the_period_they_state():
    coils = quix.examples.rmp_coils(n=2)
    assert coils.nfp == 2 and len(coils) == 16 and coils.groups == (1, 2)
    rng = np.random.default_rng(4)
    R, Z, phi = rng.uniform(1.3, 2.2, 20), rng.uniform(-0.8, 0.8, 20), rng.uniform(0, 6, 20)

    def cylindrical(phi):
        B = coils.B(np.stack([R * np.cos(phi), R * np.sin(phi), Z], axis=1))
        c, s = np.cos(phi), np.sin(phi)
        return np.stack([B[:, 0] * c + B[:, 1] * s, B[:, 2], B[:, 1] * c - B[:, 0] * s])

    a, b = cylindrical(phi), cylindrical(phi + np.pi)
    assert np.abs(a - b).max() < 1e-5 * np.abs(a).max()
    # an n = 2 pattern: a quarter turn reverses the field
    assert np.abs(cylindrical(phi + np.pi / 2) + a).max() < 1e-5 * np.abs(a).max()


# ---------------------------------------------------------------- the double-precision sum


@pytest.mark.parametrize("args, fragment", [
    ((np.zeros((4, 3)), [0, 3], [1.0]), "end at the number of vertices"),
    ((np.zeros((4, 3)), [0, 3, 2, 4], [1.0, 1.0, 1.0]), "must not decrease"),
    ((np.zeros((4, 3)), [0, 4], [1.0, 2.0]), "one entry per filament"),
    ((np.zeros((4, 2)), [0, 4], [1.0]), "vertices must have shape"),
    ((np.full((4, 3), np.nan), [0, 4], [1.0]), "vertices must be finite"),
    ((np.zeros((4, 3)), [0, 4], [np.inf]), "currents must be finite"),
])
def test_double_sum_checks_its_arguments(args, fragment):
    from quix import _core

    with pytest.raises(ValueError, match=fragment):
        _core.biot_savart_f64(*args, np.zeros((2, 3)))


def test_double_sum_on_the_wire_and_across_threads(coils):
    from quix import _core

    # a square loop; points in the middle of a side and at a corner: the
    # segments through them add nothing, the others their whole field
    sq = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 0]], float)
    P = np.array([[0.5, 0.0, 0.0], [1.0, 0.0, 0.0]])
    B = _core.biot_savart_f64(sq, np.array([0, 5]), np.array([3.0]), P, 1)
    for point, drop in zip(P, ([0], [0, 1])):
        keep = [k for k in range(4) if k not in drop]
        want = sum(segment_sum(sq[k:k + 2], 3.0, point[None])[0] for k in keep)
        np.testing.assert_allclose(B[list(P[:, 0]).index(point[0])], want, rtol=1e-13)
    verts, offsets, currents = coils._filament_arrays()
    pts = np.random.default_rng(1).uniform(-1.5, 1.5, (1000, 3))
    np.testing.assert_array_equal(_core.biot_savart_f64(verts, offsets, currents, pts, 1),
                                  _core.biot_savart_f64(verts, offsets, currents, pts, 2))
